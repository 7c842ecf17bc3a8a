// A small command tree in the style of nested-subcommand parsers: GNU long and
// short flags, persistent flags inherited by subcommands, positional-argument
// rules, generated help and usage, `help` and `completion` commands.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tolvo::cli {

class Command;

enum class FlagKind { Bool, String, Int, Float, StringArray, IntSlice };

// A value a flag is known to take, and what it means (zsh and fish show it
// beside the candidate; empty when the value says it all).
struct FlagValue {
    std::string value;
    std::string help;
};

struct Flag {
    std::string name;       // long name without dashes
    std::string shorthand;  // one character or empty
    std::string usage;      // help text
    FlagKind kind;
    std::string defValue;   // default as printed in help ("" / "false" / "0" / "[]")
    bool changed = false;   // set on the command line
    bool hidden = false;
    // The values completion offers and the command description lists;
    // empty for free text. Nothing here checks a value given.
    std::vector<FlagValue> values;
    // The environment variable the help text names ("(env: NAME"), read
    // from it at registration so that the two cannot disagree.
    std::string env;
    // Storage bound at registration; exactly one is set, matching kind.
    bool* b = nullptr;
    std::string* s = nullptr;
    long long* i = nullptr;
    double* f = nullptr;
    std::vector<std::string>* sa = nullptr;
    std::vector<long long>* is = nullptr;

    bool takesValue() const { return kind != FlagKind::Bool; }
    // Parses and stores one occurrence; the text is the parse failure reason.
    Status set(const std::string& value);
    void reset();
    std::string typeName() const;
};

// Registration of flags into a command's local or persistent set. The storage
// must outlive the command tree; values start at the default given.
class FlagSet {
public:
    Flag& boolVar(bool* p, const std::string& name, const std::string& shorthand, bool def,
                  const std::string& usage);
    Flag& stringVar(std::string* p, const std::string& name, const std::string& shorthand,
                    const std::string& def, const std::string& usage);
    Flag& intVar(long long* p, const std::string& name, const std::string& shorthand, long long def,
                 const std::string& usage);
    Flag& floatVar(double* p, const std::string& name, const std::string& shorthand, double def,
                   const std::string& usage);
    // Repeatable text flag: every occurrence appends one value, commas untouched.
    Flag& stringArrayVar(std::vector<std::string>* p, const std::string& name,
                         const std::string& shorthand, const std::string& usage);
    // Repeatable integer list: every occurrence appends its comma-separated values.
    Flag& intSliceVar(std::vector<long long>* p, const std::string& name,
                      const std::string& shorthand, const std::string& usage);

    Flag* lookup(const std::string& name);
    Flag* lookupShort(char c);
    const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

private:
    Flag& add(std::unique_ptr<Flag> f);
    std::vector<std::unique_ptr<Flag>> flags_;
};

using Args = std::vector<std::string>;
using Handler = std::function<Status(Command&, const Args&)>;
using ArgsValidator = std::function<Status(Command&, const Args&)>;

// Positional-argument rules, with the parser's messages.
ArgsValidator anyArgs();
ArgsValidator noArgs();  // "unknown command %q for %q"
ArgsValidator exactArgs(int n);  // "accepts %d arg(s), received %d"
ArgsValidator maximumNArgs(int n);  // "accepts at most %d arg(s), received %d"

class Command {
public:
    // use: the usage string; its first word is the command's name.
    Command(std::string use, std::string shortDesc, std::string longDesc = "");

    std::string use;
    std::string shortDesc;
    std::string longDesc;
    std::string version;  // root only: enables --version/-v
    ArgsValidator args;   // null means anyArgs for leaves; root/groups reject unknown words as set up
    Handler run;          // null: the command prints its help
    bool silenceUsage = false;
    bool hidden = false;
    bool disableFlagParsing = false;  // every word after the command is positional
    std::map<std::string, std::string> annotations;
    // The file kinds the positional arguments name (".xlsx", lower case),
    // for completion and the command description; empty: any file.
    std::vector<std::string> fileExtensions;
    // Returns the version report printed by --version; defaults to "<name> version <version>\n".
    std::function<std::string(Command&)> versionTemplate;

    Command& add(std::unique_ptr<Command> child);
    Command* parent() const { return parent_; }
    Command& root();
    const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
    Command* findChild(const std::string& name) const;

    FlagSet& flags() { return local_; }
    FlagSet& persistentFlags() { return persistent_; }
    // Looks a flag up among the local, own persistent and inherited persistent flags.
    Flag* flag(const std::string& name);
    bool flagChanged(const std::string& name);

    std::string name() const;
    std::string commandPath() const;
    std::string displayName() const;  // the "display-name" annotation, else name()
    std::string useLine() const;
    std::string usageText();  // the "Usage:" block with commands and flags
    std::string helpText();   // long (or short) description, an empty line, then usageText()

    // Where help, usage and completion go; the process streams by default.
    std::ostream& out();
    std::ostream& err();
    void setOutput(std::ostream* out, std::ostream* err);

    // Runs the tree over args (program name excluded). Help, version and
    // completion output end in success; parse errors carry the exact messages.
    Status execute(const Args& argv);

    // Persistent flags of the ancestors, and every flag the command accepts.
    std::vector<Flag*> inheritedFlags();
    std::vector<Flag*> allFlags();

private:
    friend struct Engine;
    std::string name_;
    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
    FlagSet local_, persistent_;
    bool helpFlag_ = false;
    bool versionFlag_ = false;
    std::ostream* out_ = nullptr;
    std::ostream* err_ = nullptr;
};

// A flag's help text with its default, as the help's flag lists show it:
// "Output path (default \"out.png\")"; nothing added for a zero default.
std::string usageWithDefault(const Flag& f);

// The children help lists, in the order it lists them (by name, hidden ones left out).
std::vector<Command*> visibleChildren(const Command& c);

// A file the program keeps between runs.
struct ManualFile {
    std::string path;         // "$TOLVO_CONFIG_DIR/config.json"
    std::string mode;         // "0600"
    std::string description;  // what it holds, where else it may be
};

// What manual pages say that the tree does not know.
struct ManualInfo {
    std::string source;  // page footer: "tolvo 0.14.0"
    std::string manual;  // page header: "Tolvo Manual"
    std::vector<std::pair<std::string, std::string>> exitStatus;   // {"2", "findings ..."}
    std::vector<std::pair<std::string, std::string>> environment;  // {"TOLVO_API_KEY", "..."}
    std::vector<ManualFile> files;
};

// Adds the `help` and `completion` commands to a root; call once after the
// tree is built. info adds to `help --json` what the tree does not know; it
// is called only then.
void addBuiltinCommands(Command& root, std::function<ManualInfo()> info = {});

// The command `help` names by these words (the root for none), or the
// usage error "unknown help topic".
Result<Command*> helpTopic(Command& root, const Args& words);

// The document `help --json` prints: cmd and every command under it that
// help shows, with arguments, flags (kind, default, environment, values),
// and the exit statuses, environment and files of info; ordered as help
// lists them. Its schema_version changes only when a member changes
// meaning or goes away.
Status describeTo(std::ostream& out, Command& cmd, const ManualInfo& info);

// The manual page (roff, man macros) of one command: name, synopsis, the
// long help as description, subcommands, options with defaults, inherited
// options, exit status, environment and see-also, from the same tree help
// is printed from.
std::string manualPage(Command& cmd, const ManualInfo& info);

// "tolvo-xlsx-lint.1" for `tolvo xlsx lint`.
std::string manualPageName(const Command& cmd);

// Adds the hidden `__man <directory>` command that writes the page of every
// command help shows into the folder (which must exist). info is called
// only then: a normal run pays nothing for it.
void addManualCommand(Command& root, std::function<ManualInfo()> info);

}  // namespace tolvo::cli
