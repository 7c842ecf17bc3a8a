/*
 * Parses a command line against a tree of Command objects and runs the chosen one, printing help,
 * usage, version text or shell completions along the way. Command::execute first walks the words
 * to find the subcommand (Engine::find), then parses flags GNU-style against that command's local,
 * persistent and inherited FlagSets, checks the positional arguments with its ArgsValidator and
 * calls its run function. Each Flag writes straight into a variable the caller owns and records
 * whether the command line set it. Refusals by the parser or a command become CodedErrors with
 * code "usage" and a hint naming the help. addBuiltinCommands attaches help, completion scripts
 * and a hidden __complete command that those scripts call.
 */
#include "platform/cli/cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "platform/text.h"

namespace tolvo::cli {

using text::quote;

// ---------------------------------------------------------------- flags

namespace {

// Only these twelve spellings count, so "yes", "on" or "tRuE" are refused; the comma expressions
// store the value and report success in one return.
bool parseBool(const std::string& v, bool& out) {
    static const std::set<std::string> yes = {"1", "t", "T", "true", "TRUE", "True"};
    static const std::set<std::string> no = {"0", "f", "F", "false", "FALSE", "False"};
    if (yes.count(v)) return out = true, true;
    if (no.count(v)) return out = false, true;
    return false;
}

Status parseInt(const std::string& v, long long& out) {
    const char* b = v.data();
    const char* e = v.data() + v.size();
    // std::from_chars refuses a leading '+', so it is stepped over here: "+42" gives 42, while "+"
    // alone leaves b == e and fails as "not an integer".
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, out);
    if (ec == std::errc::result_out_of_range) return fail("value out of range");
    // Trailing text also fails: "12abc" stops p before e, and the empty string fails through b ==
    // e before any digit is read.
    if (ec != std::errc() || p != e || b == e) return fail("not an integer");
    return {};
}

// std::to_chars gives the shortest text that reads back to the same double, so 0.0 becomes "0",
// which usageWithDefault then treats as a zero default and leaves out of the help.
std::string formatFloat(double d) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, p);
}

// Names the flag as help shows it, "-o, --output" or "--output", for use in error messages.
std::string flagDisplayName(const Flag& f) {
    return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
}

}  // namespace

// Converts the text for the flag's kind and writes it through the matching target pointer; changed
// turns true only after a value was accepted, so a refused value leaves the flag counted as unset.
Status Flag::set(const std::string& value) {
    switch (kind) {
        case FlagKind::Bool: {
            bool v;
            // Bool targets are reached with "--name=value" or by the parser passing "true" for a
            // bare switch.
            if (!parseBool(value, v)) return fail("not a boolean (true or false)");
            *b = v;
            break;
        }
        case FlagKind::String:
            *s = value;
            break;
        case FlagKind::Int: {
            long long v;
            TRY(parseInt(value, v));
            *i = v;
            break;
        }
        case FlagKind::Float: {
            // strtod would turn "" into 0 with end at the start; this check gives the clearer
            // message first.
            if (value.empty()) return fail("not a number");
            errno = 0;
            char* end = nullptr;
            double v = std::strtod(value.c_str(), &end);
            // The whole text must be consumed and NaN is refused; strtod's own spellings such as
            // "inf" still pass.
            if (end != value.c_str() + value.size() || std::isnan(v)) return fail("not a number");
            // Only overflow is refused: "1e999" sets ERANGE and returns infinity, while an
            // underflow such as "1e-999" sets ERANGE with a finite result and is accepted.
            if (errno == ERANGE && std::isinf(v)) return fail("value out of range");
            *f = v;
            break;
        }
        case FlagKind::StringArray:
            // The first use on the command line drops the default; later uses append, so "--x a
            // --x b" yields [a, b].
            if (!changed) sa->clear();
            sa->push_back(value);
            break;
        case FlagKind::IntSlice: {
            // As for string arrays, the first use replaces the default and later uses append
            // across repeated flags.
            if (!changed) is->clear();
            // Numbers are gathered in a local vector first, so a bad element such as the empty
            // middle of "1,,2" adds none of this value's numbers.
            std::vector<long long> parsed;
            std::size_t start = 0;
            while (true) {
                std::size_t comma = value.find(',', start);
                // With comma == npos the length is huge and substr takes the rest of the string;
                // spaces around each element are trimmed, so "1, 2,3" gives 1, 2 and 3.
                std::string part = text::trimSpace(value.substr(start, comma - start));
                long long v;
                TRY(parseInt(part, v));
                parsed.push_back(v);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            is->insert(is->end(), parsed.begin(), parsed.end());
            break;
        }
    }
    changed = true;
    return {};
}

// The type word shown after the flag name in help; Bool gives none because a switch is written
// without a value.
std::string Flag::typeName() const {
    switch (kind) {
        case FlagKind::Bool: return "";
        case FlagKind::String: return "string";
        case FlagKind::Int: return "int";
        case FlagKind::Float: return "float";
        case FlagKind::StringArray: return "stringArray";
        case FlagKind::IntSlice: return "ints";
    }
    return "";
}

namespace {

// The variable a help text names as "(env: NAME" ("(env: TOLVO_LOCALE;
// otherwise ..."), or empty.
std::string envNamed(const std::string& usage) {
    // For "(env: TOLVO_LOCALE; otherwise ..." the scan starts after the tag and stops at the ';',
    // giving "TOLVO_LOCALE"; a tag followed by a lowercase letter gives "".
    const std::string tag = "(env: ";
    auto at = usage.find(tag);
    if (at == std::string::npos) return "";
    std::size_t start = at + tag.size(), end = start;
    auto nameChar = [](unsigned char c) { return std::isupper(c) || std::isdigit(c) || c == '_'; };
    while (end < usage.size() && nameChar(static_cast<unsigned char>(usage[end]))) ++end;
    return usage.substr(start, end - start);
}

}  // namespace

// The environment variable name is read from the usage text at registration, so it follows
// whatever the help says.
Flag& FlagSet::add(std::unique_ptr<Flag> f) {
    f->env = envNamed(f->usage);
    flags_.push_back(std::move(f));
    return *flags_.back();
}

// Each registration writes the default into the caller's variable at once, so code reading it sees
// the default when the flag never appears; defValue keeps the text form for help.
Flag& FlagSet::boolVar(bool* p, const std::string& name, const std::string& sh, bool def,
                       const std::string& usage) {
    *p = def;
    auto f = std::make_unique<Flag>(Flag{name, sh, usage, FlagKind::Bool, def ? "true" : "false"});
    f->b = p;
    return add(std::move(f));
}

Flag& FlagSet::stringVar(std::string* p, const std::string& name, const std::string& sh,
                         const std::string& def, const std::string& usage) {
    *p = def;
    auto f = std::make_unique<Flag>(Flag{name, sh, usage, FlagKind::String, def});
    f->s = p;
    return add(std::move(f));
}

Flag& FlagSet::intVar(long long* p, const std::string& name, const std::string& sh, long long def,
                      const std::string& usage) {
    *p = def;
    auto f = std::make_unique<Flag>(Flag{name, sh, usage, FlagKind::Int, std::to_string(def)});
    f->i = p;
    return add(std::move(f));
}

Flag& FlagSet::floatVar(double* p, const std::string& name, const std::string& sh, double def,
                        const std::string& usage) {
    *p = def;
    auto f = std::make_unique<Flag>(Flag{name, sh, usage, FlagKind::Float, formatFloat(def)});
    f->f = p;
    return add(std::move(f));
}

// List flags start empty, and "[]" as defValue lets usageWithDefault omit the default from help.
Flag& FlagSet::stringArrayVar(std::vector<std::string>* p, const std::string& name,
                              const std::string& sh, const std::string& usage) {
    p->clear();
    auto f = std::make_unique<Flag>(Flag{name, sh, usage, FlagKind::StringArray, "[]"});
    f->sa = p;
    return add(std::move(f));
}

Flag& FlagSet::intSliceVar(std::vector<long long>* p, const std::string& name, const std::string& sh,
                           const std::string& usage) {
    p->clear();
    auto f = std::make_unique<Flag>(Flag{name, sh, usage, FlagKind::IntSlice, "[]"});
    f->is = p;
    return add(std::move(f));
}

// Searches only this set by long name; Command::flag is the lookup that also reaches persistent
// and inherited flags.
Flag* FlagSet::lookup(const std::string& name) {
    for (auto& f : flags_)
        if (f->name == name) return f.get();
    return nullptr;
}

// Matches one-letter shorthands only; a longer shorthand string never matches here.
Flag* FlagSet::lookupShort(char c) {
    for (auto& f : flags_)
        if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
    return nullptr;
}

// ---------------------------------------------------------------- argument rules

ArgsValidator anyArgs() {
    return [](Command&, const Args&) -> Status { return {}; };
}

// Refuses any positional word with the same wording as an unknown subcommand, e.g. unknown command
// "foo" for "tolvo sheet".
ArgsValidator noArgs() {
    return [](Command& c, const Args& a) -> Status {
        if (!a.empty())
            return fail("unknown command " + quote(a[0]) + " for " + quote(c.commandPath()));
        return {};
    };
}

// Counts only positional arguments; flags have already been removed by the parser.
ArgsValidator exactArgs(int n) {
    return [n](Command&, const Args& a) -> Status {
        if (static_cast<int>(a.size()) != n)
            return fail("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(a.size()));
        return {};
    };
}

ArgsValidator maximumNArgs(int n) {
    return [n](Command&, const Args& a) -> Status {
        if (static_cast<int>(a.size()) > n)
            return fail("accepts at most " + std::to_string(n) + " arg(s), received " +
                        std::to_string(a.size()));
        return {};
    };
}

// ---------------------------------------------------------------- commands

Command::Command(std::string u, std::string s, std::string l)
    : use(std::move(u)), shortDesc(std::move(s)), longDesc(std::move(l)) {
    // The name is the first word of the use line: "help [command]" gives "help".
    name_ = use.substr(0, use.find(' '));
    // Every command gets its own local -h/--help switch, read back in execute through helpFlag_.
    local_.boolVar(&helpFlag_, "help", "h", false, "help for " + name_);
}

Command& Command::add(std::unique_ptr<Command> child) {
    // The parent owns the child through children_; parent_ is a plain back pointer used for paths,
    // inherited flags and output streams.
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

Command& Command::root() {
    Command* c = this;
    while (c->parent_) c = c->parent_;
    return *c;
}

Command* Command::findChild(const std::string& name) const {
    for (auto& c : children_)
        if (c->name() == name) return c.get();
    return nullptr;
}

std::string Command::name() const { return name_; }

std::string Command::commandPath() const {
    // The root contributes its display name and each level its plain name, so a child of a child
    // gives "root child grandchild".
    return parent_ ? parent_->commandPath() + " " + name_ : displayName();
}

std::string Command::displayName() const {
    // An empty "display-name" annotation falls back to the command's own name.
    auto it = annotations.find("display-name");
    return it != annotations.end() && !it->second.empty() ? it->second : name_;
}

// Ancestors' persistent flags, nearest ancestor first; a name this command defines itself, or that
// a closer ancestor already gave, is skipped, so the closest definition shadows the others.
std::vector<Flag*> Command::inheritedFlags() {
    std::vector<Flag*> out;
    std::set<std::string> seen;
    for (auto& f : local_.all()) seen.insert(f->name);
    for (auto& f : persistent_.all()) seen.insert(f->name);
    for (Command* p = parent_; p; p = p->parent_)
        for (auto& f : p->persistent_.all())
            if (seen.insert(f->name).second) out.push_back(f.get());
    return out;
}

// Order matters: flag() returns the first match, so local flags win over persistent ones, and both
// over inherited ones.
std::vector<Flag*> Command::allFlags() {
    std::vector<Flag*> out;
    for (auto& f : local_.all()) out.push_back(f.get());
    for (auto& f : persistent_.all()) out.push_back(f.get());
    auto inherited = inheritedFlags();
    out.insert(out.end(), inherited.begin(), inherited.end());
    return out;
}

Flag* Command::flag(const std::string& name) {
    for (Flag* f : allFlags())
        if (f->name == name) return f;
    return nullptr;
}

// False both for an unknown name and for a flag the command line never set.
bool Command::flagChanged(const std::string& name) {
    Flag* f = flag(name);
    return f && f->changed;
}

// The first stream set on this command or an ancestor; setting the root's streams redirects every
// command, and with none set standard output is used.
std::ostream& Command::out() {
    for (Command* c = this; c; c = c->parent_)
        if (c->out_) return *c->out_;
    return std::cout;
}

std::ostream& Command::err() {
    for (Command* c = this; c; c = c->parent_)
        if (c->err_) return *c->err_;
    return std::cerr;
}

void Command::setOutput(std::ostream* o, std::ostream* e) {
    out_ = o;
    err_ = e;
}

// ---------------------------------------------------------------- help and usage

std::string usageWithDefault(const Flag& f) {
    // Defaults that read as zero or empty are left out of the help; others are appended, quoted
    // for strings only: a string default text gives (default "text"), an int default 30 gives
    // (default 30).
    bool zero = f.defValue.empty() || f.defValue == "false" || f.defValue == "0" || f.defValue == "[]";
    if (zero) return f.usage;
    return f.usage + (f.kind == FlagKind::String ? " (default " + quote(f.defValue) + ")" : " (default " + f.defValue + ")");
}

// Hidden commands are left out of help, suggestions and completion; the rest are sorted by name.
std::vector<Command*> visibleChildren(const Command& c) {
    std::vector<Command*> out;
    for (auto& ch : c.children())
        if (!ch->hidden) out.push_back(ch.get());
    std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
    return out;
}

namespace {

bool visible(const Flag* f) { return !f->hidden; }

// The left column is the same width with or without a shorthand: "      --" and "  -o, --" are
// both eight characters, so long names line up.
std::string flagUsages(std::vector<Flag*> flags) {
    flags.erase(std::remove_if(flags.begin(), flags.end(), [](Flag* f) { return !visible(f); }),
                flags.end());
    std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t width = 0;
    for (Flag* f : flags) {
        std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
        if (!f->typeName().empty()) left += " " + f->typeName();
        std::string right = usageWithDefault(*f);
        // Width counts code points, not bytes, so names with non-ASCII letters pad correctly; each
        // line then gets three spaces before its description.
        width = std::max(width, text::codePoints(left));
        lines.emplace_back(left, right);
    }
    std::string out;
    for (auto& [l, r] : lines) out += text::padRight(l, width) + "   " + r + "\n";
    return out;
}

std::string trimTrailingSpace(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
    return s;
}

bool isRunnable(const Command& c) { return static_cast<bool>(c.run); }

}  // namespace

std::string Command::useLine() const {
    // The parent's full path is prefixed, so a child's use "get <id>" prints as "root sheet get
    // <id>".
    std::string line = parent_ ? parent_->commandPath() + " " + use : use;
    // " [flags]" is appended unless the use text already places it.
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

// Sections appear only when they have content: the use line only for a runnable command, the
// command list only with visible children.
std::string Command::usageText() {
    std::string s = "Usage:";
    auto kids = visibleChildren(*this);
    if (isRunnable(*this)) s += "\n  " + useLine();
    if (!kids.empty()) s += "\n  " + commandPath() + " [command]";
    if (!kids.empty()) {
        // Command names are padded to at least 11 code points, or to the longest visible name when
        // that is wider.
        std::size_t pad = 11;
        for (Command* k : kids) pad = std::max(pad, text::codePoints(k->name()));
        s += "\n\nAvailable Commands:";
        for (Command* k : kids) s += "\n  " + text::padRight(k->name(), pad) + " " + k->shortDesc;
    }
    std::vector<Flag*> local;
    for (auto& f : local_.all()) local.push_back(f.get());
    // Flags shows this command's local and persistent flags; Global Flags shows those inherited
    // from ancestors.
    for (auto& f : persistent_.all()) local.push_back(f.get());
    std::string localText = flagUsages(local);
    if (!localText.empty()) s += "\n\nFlags:\n" + trimTrailingSpace(localText);
    std::string inherited = flagUsages(inheritedFlags());
    if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + trimTrailingSpace(inherited);
    if (!kids.empty())
        s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
    return s + "\n";
}

std::string Command::helpText() {
    // The long description is preferred; trailing spaces and newlines are cut so exactly one blank
    // line precedes the usage.
    std::string desc = trimTrailingSpace(longDesc.empty() ? shortDesc : longDesc);
    std::string s;
    if (!desc.empty()) s = desc + "\n\n";
    return s + usageText();
}

// ---------------------------------------------------------------- execution

struct Engine {
    Command& root;

    // Walks the words that name subcommands; flags and their values are
    // skipped so persistent flags may stand before the subcommand words.
    // Returns the command and the arguments left once its words are removed.
    static Command* find(Command& root, const Args& args, Args& rest) {
        // Flag lookups use the command reached so far, so a flag defined only on a deeper
        // subcommand is unknown at this point of the walk.
        Command* cmd = &root;
        std::vector<bool> isWord(args.size(), false);
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--") break;
            // "--name=value" is one word; "--name value" skips the next word only when the flag is
            // known and takes a value.
            if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
                if (a.find('=') != std::string::npos) continue;
                Flag* f = cmd->flag(a.substr(2));
                if (f && f->takesValue()) ++i;
                continue;
            }
            if (a.size() > 1 && a[0] == '-') {
                // In a group such as "-vo", the first value-taking shorthand ends the group; when
                // it is the group's last letter its value is the next word, which is skipped.
                for (std::size_t k = 1; k < a.size(); ++k) {
                    Flag* f = cmd->local_.lookupShort(a[k]);
                    if (!f) f = cmd->persistent_.lookupShort(a[k]);
                    if (!f)
                        for (Flag* g : cmd->inheritedFlags())
                            if (g->shorthand.size() == 1 && g->shorthand[0] == a[k]) f = g;
                    if (f && f->takesValue()) {
                        if (k + 1 == a.size()) ++i;
                        break;
                    }
                }
                continue;
            }
            Command* child = cmd->findChild(a);
            // The first word that names no child ends the walk; it and everything after stay for
            // the chosen command.
            if (!child) break;
            cmd = child;
            isWord[i] = true;
        }
        rest.clear();
        // The returned arguments keep their order with only the subcommand words removed.
        for (std::size_t i = 0; i < args.size(); ++i)
            if (!isWord[i]) rest.push_back(args[i]);
        return cmd;
    }

    // Searches local, persistent and inherited flags in that order, unlike find, which looks at
    // local and persistent before inherited ones separately.
    static Flag* shortFlag(Command& cmd, char c) {
        for (Flag* f : cmd.allFlags())
            if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f;
        return nullptr;
    }

    static Status setFlag(Flag& f, const std::string& value) {
        // The flag's own message is wrapped, e.g. invalid argument "abc" for "-n, --count" flag:
        // not an integer.
        auto r = f.set(value);
        if (!r)
            return fail("invalid argument " + quote(value) + " for " + quote(flagDisplayName(f)) +
                        " flag: " + r.error().text());
        return {};
    }

    // GNU-style flag parsing; returns the positional arguments and the first
    // error. Parsing goes on past an error, so that a switch further on
    // (--json) still decides how the failure is reported.
    static Status parseFlags(Command& cmd, const Args& args, Args& positional) {
        // A lone "-" is a positional word (size below 2), and every word after "--" is positional
        // even when it starts with a dash.
        positional.clear();
        std::optional<Error> first;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--") {
                positional.insert(positional.end(), args.begin() + i + 1, args.end());
                break;
            }
            if (a.size() < 2 || a[0] != '-') {
                positional.push_back(a);
                continue;
            }
            // Only the first error is kept; later words are still parsed so that their flags are
            // set.
            if (auto r = parseFlagWord(cmd, args, i); !r && !first) first = std::move(r).error();
        }
        if (first) return fail(std::move(*first));
        return {};
    }

    // One word that starts with a dash, and the value after it when it takes one.
    static Status parseFlagWord(Command& cmd, const Args& args, std::size_t& i) {
        const std::string& a = args[i];
        if (a[1] == '-') {
            std::string body = a.substr(2);
            // "---x" and "--=x" are refused; a bare "--" never reaches here because parseFlags
            // handles it first.
            if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
            auto eq = body.find('=');
            std::string name = body.substr(0, eq);
            Flag* f = cmd.flag(name);
            if (!f) return fail("unknown flag: --" + name);
            if (eq != std::string::npos) {
                TRY(setFlag(*f, body.substr(eq + 1)));
            } else if (!f->takesValue()) {
                TRY(setFlag(*f, "true"));
            } else if (i + 1 < args.size()) {
                TRY(setFlag(*f, args[++i]));
            } else {
                // A value-taking long flag as the last word has nothing to take.
                return fail("flag needs an argument: --" + name);
            }
            return {};
        }
        // One or more shorthand flags: -abc, -ovalue, -o=value, -o value.
        for (std::size_t k = 1; k < a.size(); ++k) {
            char c = a[k];
            Flag* f = shortFlag(cmd, c);
            if (!f) return fail(std::string("unknown shorthand flag: '") + c + "' in " + a);
            std::string rest = a.substr(k + 1);
            if (!rest.empty() && rest[0] == '=') {
                TRY(setFlag(*f, rest.substr(1)));
                break;
            }
            if (!f->takesValue()) {
                TRY(setFlag(*f, "true"));
                continue;
            }
            if (!rest.empty()) {
                TRY(setFlag(*f, rest));
            } else if (i + 1 < args.size()) {
                TRY(setFlag(*f, args[++i]));
            } else {
                return fail(std::string("flag needs an argument: '") + c + "' in -" + c);
            }
            break;
        }
        return {};
    }

    // Offers visible children within edit distance 2 of the typed word, case-insensitively, or
    // that start with it: "lst" matches "list" at distance 1.
    static std::vector<std::string> suggestions(Command& cmd, const std::string& typed) {
        auto distance = [](const std::string& a, const std::string& b) {
            // Levenshtein distance kept in two rows of length b.size()+1, swapped after each row
            // of a, so the answer is left in prev.
            std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
            for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
            for (std::size_t i = 1; i <= a.size(); ++i) {
                cur[0] = i;
                for (std::size_t j = 1; j <= b.size(); ++j)
                    cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
                std::swap(prev, cur);
            }
            return prev[b.size()];
        };
        std::vector<std::string> out;
        std::string lower = text::toLower(typed);
        for (Command* c : visibleChildren(cmd)) {
            std::string name = text::toLower(c->name());
            // The prefix test is skipped for an empty word, which would otherwise match every
            // command.
            if (distance(lower, name) <= 2 || (!lower.empty() && text::startsWith(name, lower)))
                out.push_back(c->name());
        }
        return out;
    }

    static std::string withSuggestions(std::string msg, Command& cmd, const std::string& word) {
        auto sugg = suggestions(cmd, word);
        if (!sugg.empty()) {
            msg += "\n\nDid you mean this?";
            for (auto& s : sugg) msg += "\n\t" + s;
        }
        return msg;
    }

    static Error unknownCommand(Command& cmd, const std::string& word) {
        return usageError(cmd, withSuggestions("unknown command " + quote(word) + " for " + quote(cmd.commandPath()),
                                               cmd, word));
    }

    // A command line the parser refuses, whatever refused it (the flags,
    // an argument rule), keeps its text and gains the code programs test.
    static Error usageError(Command& cmd, const std::string& msg) {
        // The hint names this command's help, e.g. see 'root sheet --help'.
        return Error::of<CodedError>("usage", msg, "see '" + cmd.commandPath() + " --help'");
    }
    static Error usageError(Command& cmd, const Error& e) {
        // An error that already carries a code is passed on unchanged, keeping its code and hint.
        if (e.is<CodedError>()) return e;
        return usageError(cmd, e.text());
    }

    static void printUsageOnFailure(Command& cmd) {
        // Silencing on the root silences every command below it.
        if (cmd.silenceUsage || cmd.root().silenceUsage) return;
        cmd.err() << cmd.usageText() << "\n";
    }
};

Status Command::execute(const Args& argv) {
    Args rest;
    Command* cmd = Engine::find(*this, argv, rest);
    // The version switch is added to the root lazily, only when a version is set and no flag named
    // "version" exists, so a repeated execute does not register it twice.
    if (!version.empty() && !local_.lookup("version"))
        local_.boolVar(&versionFlag_, "version", "v", false, "version for " + name_);

    Args positional;
    if (cmd->disableFlagParsing) {
        positional = rest;
    } else if (auto r = Engine::parseFlags(*cmd, rest, positional); !r) {
        Engine::printUsageOnFailure(*cmd);
        return fail(Engine::usageError(*cmd, r.error()));
    }
    if (cmd->helpFlag_) {
        cmd->out() << cmd->helpText();
        return {};
    }
    // Only the root honours the version switch, since versionFlag_ lives in the root's own flag
    // set.
    if (cmd == this && versionFlag_) {
        cmd->out() << (versionTemplate ? versionTemplate(*this) : name_ + " version " + version + "\n");
        return {};
    }
    if (!cmd->run) {
        // A word that names no command is a typo, at any level: succeeding
        // with the help would tell a script that it worked.
        if (!positional.empty()) return fail(Engine::unknownCommand(*cmd, positional[0]));
        cmd->out() << cmd->helpText();
        return {};
    }
    if (cmd->args) {
        if (auto r = cmd->args(*cmd, positional); !r) {
            Engine::printUsageOnFailure(*cmd);
            return fail(Engine::usageError(*cmd, r.error()));
        }
    }
    // Argument rules run before run, so run sees only argument lists they accepted.
    auto r = cmd->run(*cmd, positional);
    // An ExitError ends the run without the usage text; any other failure prints it.
    if (!r && !r.error().is<ExitError>()) Engine::printUsageOnFailure(*cmd);
    // A flag value or combination the command itself refused is a usage
    // error as the parser's are, with the same pointer to the help.
    if (!r) {
        // A usage error with no hint is rebuilt with the hint that names this command's help; one
        // that has a hint is returned as it is.
        if (const auto* coded = r.error().as<CodedError>(); coded && coded->code == "usage" && coded->hint.empty())
            return fail(Engine::usageError(*cmd, r.error().text()));
    }
    return r;
}

// ---------------------------------------------------------------- help and completion commands

namespace {

std::string bashScript(const std::string& name) {
    // The script runs the program's hidden __complete command with the words before the cursor and
    // the current word; the last output line is the directive and every line before it is a
    // candidate, cut at its tab.
    return "# bash completion for " + name + "\n"
           "_" + name + "_complete() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
           "    local -a lines\n"
           "    mapfile -t lines < <(\"${COMP_WORDS[0]}\" __complete \"${COMP_WORDS[@]:1:COMP_CWORD-1}\" \"$cur\" 2>/dev/null)\n"
           "    local n=${#lines[@]}\n"
           "    COMPREPLY=()\n"
           "    [ \"$n\" -gt 0 ] || return 0\n"
           "    local directive=${lines[n-1]} line\n"
           "    for line in \"${lines[@]:0:n-1}\"; do\n"
           "        COMPREPLY+=(\"${line%%$'\\t'*}\")\n"
           "    done\n"
           "    [ ${#COMPREPLY[@]} -eq 0 ] && [[ $directive == :files* ]] || return 0\n"
           "    local -a exts=(${directive#:files})\n"
           "    if [ ${#exts[@]} -eq 0 ]; then\n"
           "        compopt -o default 2>/dev/null\n"
           "        return 0\n"
           "    fi\n"
           "    compopt -o filenames 2>/dev/null\n"
           "    local f e\n"
           "    while IFS= read -r f; do\n"
           "        if [ -d \"$f\" ]; then COMPREPLY+=(\"$f\"); continue; fi\n"
           "        for e in \"${exts[@]}\"; do\n"
           "            if [[ ${f,,} == *\"$e\" ]]; then COMPREPLY+=(\"$f\"); break; fi\n"
           "        done\n"
           "    done < <(compgen -f -- \"$cur\")\n"
           "}\n"
           "complete -F _" + name + "_complete " + name + "\n";
}

// Colons in candidate words are escaped because _describe splits word and description at ':'; the
// (#i) glob keeps files by extension ignoring case.
std::string zshScript(const std::string& name) {
    return "#compdef " + name + "\n"
           "_" + name + "() {\n"
           "    local -a lines cands exts\n"
           "    local line directive\n"
           "    lines=(\"${(@f)$(${words[1]} __complete \"${(@)words[2,CURRENT-1]}\" \"${words[CURRENT]}\" 2>/dev/null)}\")\n"
           "    directive=${lines[-1]}\n"
           "    for line in \"${(@)lines[1,-2]}\"; do\n"
           "        [[ -n $line ]] || continue\n"
           "        if [[ $line == *$'\\t'* ]]; then\n"
           "            cands+=(\"${${line%%$'\\t'*}//:/\\\\:}:${line#*$'\\t'}\")\n"
           "        else\n"
           "            cands+=(\"${line//:/\\\\:}\")\n"
           "        fi\n"
           "    done\n"
           "    if (( ${#cands} )); then\n"
           "        _describe -t candidates " + name + " cands\n"
           "    elif [[ $directive == :files* ]]; then\n"
           "        exts=(${=directive#:files})\n"
           "        if (( ${#exts} )); then\n"
           "            _files -g \"*(#i)(${(j:|:)exts})\"\n"
           "        else\n"
           "            _files\n"
           "        fi\n"
           "    fi\n"
           "}\n"
           "if [ \"$funcstack[1]\" = \"_" + name + "\" ]; then\n"
           "    _" + name + " \"$@\"\n"
           "else\n"
           "    compdef _" + name + " " + name + "\n"
           "fi\n";
}

// Candidates are printed with their tab and help for fish to show; file names are used only when
// no candidate came back, keeping directories and names whose ending matches an extension ignoring
// case.
std::string fishScript(const std::string& name) {
    return "# fish completion for " + name + "\n"
           "function __" + name + "_complete\n"
           "    set -l tokens (commandline -opc)\n"
           "    set -l current (commandline -ct)\n"
           "    set -l lines ($tokens[1] __complete $tokens[2..-1] \"$current\" 2>/dev/null)\n"
           "    set -l n (count $lines)\n"
           "    test $n -gt 0; or return\n"
           "    set -l directive $lines[$n]\n"
           "    set -e lines[$n]\n"
           "    if test (count $lines) -gt 0\n"
           "        printf '%s\\n' $lines\n"
           "        return\n"
           "    end\n"
           "    string match -q ':files*' -- $directive; or return\n"
           "    set -l exts (string split ' ' -- $directive)\n"
           "    set -e exts[1]\n"
           "    for path in (__fish_complete_path \"$current\" | string replace -r '\\t.*' '')\n"
           "        if test (count $exts) -eq 0; or string match -q '*/' -- $path\n"
           "            printf '%s\\n' $path\n"
           "            continue\n"
           "        end\n"
           "        for ext in $exts\n"
           "            if string match -qi -- \"*$ext\" $path\n"
           "                printf '%s\\n' $path\n"
           "                break\n"
           "            end\n"
           "        end\n"
           "    end\n"
           "end\n"
           "complete -c " + name + " -f -a '(__" + name + "_complete)'\n";
}

// One candidate line: the word, and after a tab what it means (zsh and
// fish show it; bash drops it). The text is one line, without tabs.
void candidate(std::ostream& out, const std::string& word, std::string help) {
    out << word;
    // Tabs and newlines in the help would split a candidate over lines or mimic the tab separator,
    // so they become spaces; with no help no tab is written.
    std::replace_if(help.begin(), help.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
    if (!help.empty()) out << '\t' << help;
    out << '\n';
}

// The directive that sends the shell to file names: ":files", then the
// extensions to keep (any file when there are none).
std::string filesDirective(const std::vector<std::string>& extensions) {
    // For extensions ".csv" and ".txt" this gives ":files .csv .txt"; with none, ":files" lets the
    // shell complete any file.
    std::string d = ":files";
    for (const auto& e : extensions) d += " " + e;
    return d + "\n";
}

// Prints the candidates for the last word, one a line with its help after
// a tab, then a directive line: ":files" (with the extensions to keep)
// when the shell should fall back to file names, ":none" otherwise.
Status complete(Command& root, const Args& words) {
    std::ostream& out = root.out();
    // The last word is the one being completed and may be empty; only the words before it pick the
    // command.
    Args before(words.begin(), words.end() - (words.empty() ? 0 : 1));
    std::string cur = words.empty() ? "" : words.back();
    Args rest;
    Command* cmd = Engine::find(root, before, rest);
    // A value-taking flag just before the cursor: the values it is known to
    // take, else free text or a file.
    if (!before.empty()) {
        const std::string& prev = before.back();
        Flag* f = nullptr;
        // Only "--name" without '=' or an exact two-character "-x" counts as a flag waiting for
        // its value.
        if (text::startsWith(prev, "--") && prev.find('=') == std::string::npos) f = cmd->flag(prev.substr(2));
        else if (prev.size() == 2 && prev[0] == '-') f = Engine::shortFlag(*cmd, prev[1]);
        if (f && f->takesValue()) {
            // With no listed values the flag takes free text, so the shell falls back to any file
            // name.
            if (f->values.empty()) {
                out << ":files\n";
                return {};
            }
            for (const FlagValue& v : f->values)
                if (text::startsWith(v.value, cur)) candidate(out, v.value, v.help);
            out << ":none\n";
            return {};
        }
    }
    // A word starting with '-' completes to long and short names of visible flags, sorted, with
    // each flag's usage as help.
    if (text::startsWith(cur, "-")) {
        std::vector<std::pair<std::string, const Flag*>> names;
        for (Flag* f : cmd->allFlags()) {
            if (f->hidden) continue;
            names.emplace_back("--" + f->name, f);
            if (!f->shorthand.empty()) names.emplace_back("-" + f->shorthand, f);
        }
        std::sort(names.begin(), names.end());
        for (auto& [n, f] : names)
            if (text::startsWith(n, cur)) candidate(out, n, f->usage);
        out << ":none\n";
        return {};
    }
    bool any = false;
    bool positionalSeen = false;
    for (auto& w : rest)
        if (!w.empty() && w[0] != '-') positionalSeen = true;
    // Subcommands are offered until a positional word has been typed on a runnable command; a
    // command that cannot run offers them always.
    if (!positionalSeen || !cmd->run) {
        for (Command* c : visibleChildren(*cmd))
            if (text::startsWith(c->name(), cur)) {
                candidate(out, c->name(), c->shortDesc);
                any = true;
            }
    }
    // File names are suggested only when no subcommand matched and the command can run, filtered
    // by its extensions.
    out << (any || !cmd->run ? ":none\n" : filesDirective(cmd->fileExtensions));
    return {};
}

}  // namespace

// Follows each word down from the root; the error names the whole topic and suggests children of
// the last command reached.
Result<Command*> helpTopic(Command& root, const Args& words) {
    Command* target = &root;
    for (auto& a : words) {
        Command* next = target->findChild(a);
        if (!next) {
            std::string topic;
            for (auto& w : words) topic += (topic.empty() ? "" : " ") + w;
            return fail(Engine::usageError(
                *target, Engine::withSuggestions("unknown help topic " + quote(topic), *target, a)));
        }
        target = next;
    }
    return target;
}

void addBuiltinCommands(Command& root, std::function<ManualInfo()> info) {
    std::string name = root.name();

    auto help = std::make_unique<Command>(
        "help [command]", "Help about any command",
        "Help provides help for any command in the application.\nSimply type " + name +
            " help [path to command] for full details.");
    // An unknown topic is reported like an unknown command: the message alone.
    help->silenceUsage = true;
    // The switch's storage is shared with the run lambda, so it stays valid after this function
    // returns.
    auto json = std::make_shared<bool>(false);
    help->flags().boolVar(json.get(), "json", "", false,
                          "Describe the command and every command under it as one JSON document");
    help->run = [json, info = std::move(info)](Command& self, const Args& args) -> Status {
        TRY_ASSIGN(Command* target, helpTopic(self.root(), args));
        // The manual info is fetched only when JSON is asked for, and an empty ManualInfo is used
        // when no provider was given.
        if (*json) return describeTo(self.out(), *target, info ? info() : ManualInfo{});
        self.out() << target->helpText();
        return {};
    };
    root.add(std::move(help));

    auto comp = std::make_unique<Command>(
        "completion", "Generate the autocompletion script for the specified shell",
        "Generate the autocompletion script for " + name + " for the specified shell.\n"
        "See each sub-command's help for details on how to use the generated script.");
    struct Shell {
        const char* name;
        std::string (*script)(const std::string&);
        const char* how;
    };
    static const Shell shells[] = {
        {"bash", bashScript, "To load completions in your current shell session:\n\n\tsource <(%s completion bash)"},
        {"zsh", zshScript, "To load completions in your current shell session:\n\n\tsource <(%s completion zsh)"},
        {"fish", fishScript, "To load completions in your current shell session:\n\n\t%s completion fish | source"},
    };
    for (const Shell& sh : shells) {
        std::string how = sh.how;
        // Each help text holds one "%s", replaced by the program's name.
        how.replace(how.find("%s"), 2, name);
        auto c = std::make_unique<Command>(sh.name, std::string("Generate the autocompletion script for ") + sh.name,
                                           std::string("Generate the autocompletion script for the ") + sh.name +
                                               " shell.\n\n" + how);
        // Each shell command refuses arguments, so "completion bash extra" fails with the unknown
        // command message.
        c->args = noArgs();
        auto script = sh.script;
        c->run = [script, name](Command& self, const Args&) -> Status {
            self.out() << script(name);
            return {};
        };
        comp->add(std::move(c));
    }
    root.add(std::move(comp));

    auto hiddenComplete = std::make_unique<Command>("__complete", "Print completion candidates");
    hiddenComplete->hidden = true;
    hiddenComplete->silenceUsage = true;
    // Flag parsing is off so partial flags such as "--fo" reach complete as plain words; silenced
    // usage keeps help text out of the candidate output.
    hiddenComplete->disableFlagParsing = true;
    hiddenComplete->run = [](Command& self, const Args& args) -> Status { return complete(self.root(), args); };
    root.add(std::move(hiddenComplete));
}

}  // namespace tolvo::cli
