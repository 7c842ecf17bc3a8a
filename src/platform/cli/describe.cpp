// The command tree as one JSON document, for programs that drive the
// program: built from the same tree as help, the manual pages and the
// completions, so it says what they say.
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/cli/cli.h"
#include "platform/json/writer.h"

namespace tolvo::cli {

namespace {

// Builds the `help --json` document for a command subtree. describeTo writes the schema number and
// the root's version, then command() walks the tree recursively: path, names, descriptions, and
// for runnable commands the usage line and arguments, then flags and visible children. After the
// tree come the exit-status, environment and file tables of ManualInfo. Every value goes through
// one json::Emitter, and each begin call is closed in the same function that opens it. Hidden
// flags and hidden commands are left out, and the rest appear in the order help lists them.
constexpr int kSchemaVersion = 1;

// Gives the kind names the document uses; the empty string is returned only for a value outside
// the enum.
const char* kindName(FlagKind k) {
    switch (k) {
        case FlagKind::Bool: return "bool";
        case FlagKind::String: return "string";
        case FlagKind::Int: return "int";
        case FlagKind::Float: return "float";
        case FlagKind::StringArray: return "stringArray";
        case FlagKind::IntSlice: return "intSlice";
    }
    return "";
}

// The default in the flag's own type; the help shows it as text.
void defaultValue(json::Emitter& w, const Flag& f) {
    switch (f.kind) {
        // The default is true only when the help text is exactly "true"; any other text gives
        // false.
        case FlagKind::Bool: w.boolean(f.defValue == "true"); return;
        case FlagKind::String: w.string(f.defValue); return;
        // strtoll turns "42" into 42 and text that is not a number into 0.
        case FlagKind::Int: w.integer(std::strtoll(f.defValue.c_str(), nullptr, 10)); return;
        case FlagKind::Float:
            // Registered from a finite double, so it prints.
            (void)w.number(std::strtod(f.defValue.c_str(), nullptr));
            return;
        // List flags always show an empty array, whatever defValue holds.
        case FlagKind::StringArray:
        case FlagKind::IntSlice:
            w.beginArray();
            w.endArray();
            return;
    }
}

// inherited: a persistent flag of an ancestor; persistent: passed on to
// the commands below the one that has it (always so for an inherited one).
void flag(json::Emitter& w, const Flag& f, bool persistent, bool inherited) {
    w.beginObject();
    w.key("name");
    w.string(f.name);
    if (!f.shorthand.empty()) {
        w.key("shorthand");
        w.string(f.shorthand);
    }
    w.key("kind");
    w.string(kindName(f.kind));
    w.key("default");
    defaultValue(w, f);
    w.key("help");
    w.string(f.usage);
    if (!f.env.empty()) {
        w.key("env");
        w.string(f.env);
    }
    if (!f.values.empty()) {
        w.key("values");
        w.beginArray();
        for (const FlagValue& v : f.values) w.string(v.value);
        w.endArray();
    }
    w.key("persistent");
    w.boolean(persistent || inherited);
    w.key("inherited");
    w.boolean(inherited);
    w.endObject();
}

// Takes the list by value, so the caller's vector is not changed; hidden flags are dropped and the
// rest sorted by long name.
std::vector<Flag*> shown(std::vector<Flag*> flags) {
    std::erase_if(flags, [](Flag* f) { return f->hidden; });
    std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    return flags;
}

// The positional arguments the usage string names: "<file>" is required,
// "[<spreadsheet>]" optional.
void arguments(json::Emitter& w, const Command& c) {
    w.beginArray();
    std::vector<std::string_view> words;
    std::string_view use = c.use;
    for (std::size_t at = use.find(' '); at != std::string_view::npos;) {
        std::size_t end = use.find(' ', at + 1);
        std::string_view word = use.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        if (!word.empty()) words.push_back(word);
        at = end;
    }
    for (std::string_view word : words) {
        bool optional = word.starts_with('[');
        // "[<spreadsheet>]" becomes "<spreadsheet>"; a "[" without a closing "]" loses only the
        // bracket.
        if (optional) word = word.substr(1, word.size() - (word.ends_with(']') ? 2 : 1));
        // "[flags]" is not an argument; the flags get their own list.
        if (word == "flags") continue;
        bool placeholder = word.starts_with('<') && word.ends_with('>');
        if (placeholder) word = word.substr(1, word.size() - 2);
        w.beginObject();
        w.key("name");
        w.string(word);
        w.key("required");
        w.boolean(!optional);
        // Every argument carries the same extension list, the command's own.
        if (!c.fileExtensions.empty()) {
            w.key("extensions");
            w.beginArray();
            for (const auto& e : c.fileExtensions) w.string(e);
            w.endArray();
        }
        w.endObject();
    }
    w.endArray();
}

void command(json::Emitter& w, Command& c) {
    w.beginObject();
    w.key("path");
    w.string(c.commandPath());
    w.key("name");
    w.string(c.name());
    w.key("short");
    w.string(c.shortDesc);
    if (!c.longDesc.empty()) {
        w.key("long");
        w.string(c.longDesc);
    }
    w.key("runnable");
    // Only a command with a handler is runnable; usage and arguments are written only for those.
    w.boolean(static_cast<bool>(c.run));
    if (c.run) {
        w.key("usage");
        w.string(c.useLine());
        w.key("arguments");
        arguments(w, c);
    }
    // As help lists them: the command's own flags, then those it inherits.
    std::vector<Flag*> local;
    for (auto& f : c.flags().all()) local.push_back(f.get());
    for (auto& f : c.persistentFlags().all()) local.push_back(f.get());
    w.key("flags");
    w.beginArray();
    // A flag from the persistent set is found again by lookup and so is marked persistent, while a
    // local flag is not.
    for (Flag* f : shown(local)) flag(w, *f, c.persistentFlags().lookup(f->name) == f, false);
    for (Flag* f : shown(c.inheritedFlags())) flag(w, *f, true, true);
    w.endArray();
    w.key("commands");
    w.beginArray();
    // Recurses into each child help shows, so a hidden command's whole subtree is left out.
    for (Command* k : visibleChildren(c)) command(w, *k);
    w.endArray();
    w.endObject();
}

}  // namespace

Status describeTo(std::ostream& out, Command& cmd, const ManualInfo& info) {
    return json::jsonEmitTo(out, [&](json::Emitter& w) {
        w.beginObject();
        w.key("schema_version");
        w.integer(kSchemaVersion);
        w.key("version");
        // The version is always the root's, even when cmd is a subcommand.
        w.string(cmd.root().version);
        w.key("command");
        command(w, cmd);
        w.key("exit_statuses");
        w.beginArray();
        for (const auto& [code, meaning] : info.exitStatus) {
            w.beginObject();
            w.key("code");
            // Codes are kept as text; "2" becomes 2 and text that is not a number becomes 0.
            w.integer(std::strtoll(code.c_str(), nullptr, 10));
            w.key("description");
            w.string(meaning);
            w.endObject();
        }
        w.endArray();
        w.key("environment");
        w.beginArray();
        for (const auto& [name, meaning] : info.environment) {
            w.beginObject();
            w.key("name");
            w.string(name);
            w.key("description");
            w.string(meaning);
            w.endObject();
        }
        w.endArray();
        w.key("files");
        w.beginArray();
        for (const ManualFile& f : info.files) {
            w.beginObject();
            w.key("path");
            w.string(f.path);
            w.key("mode");
            w.string(f.mode);
            w.key("description");
            w.string(f.description);
            w.endObject();
        }
        w.endArray();
        w.endObject();
    });
}

}  // namespace tolvo::cli
