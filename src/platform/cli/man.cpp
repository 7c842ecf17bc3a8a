// Manual pages from the command tree: the same descriptions, flags and
// defaults help prints, as roff with the man macros. The pages are written
// at build time by the program itself, so they cannot drift from --help.
#include <algorithm>
#include <cstdio>

#include "platform/cli/cli.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace tolvo::cli {

namespace {

// Tabs to spaces at eight-column stops: tabs mean nothing fixed to roff.
std::string expandTabs(std::string_view line) {
    std::string out;
    for (char c : line) {
        if (c == '\t') {
            out.append(8 - out.size() % 8, ' ');
        } else {
            out += c;
        }
    }
    return out;
}

// One line of text as roff input: characters roff would take as requests,
// escapes or typographic quotes written so they print as typed, anything
// beyond ASCII as a named code point (no input encoding to guess), other
// control characters dropped.
std::string escapeLine(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c >= 0x80) {
            std::size_t n = text::utf8SequenceLength(line, i);
            if (n == 0) {
                out += "\\[uFFFD]";
                ++i;
                continue;
            }
            unsigned cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
            for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\[u%04X]", cp);
            out += buf;
            i += n;
            continue;
        }
        switch (c) {
        case '\\': out += "\\e"; break;
        case '-': out += "\\-"; break;
        case '\'': out += "\\(aq"; break;
        case '`': out += "\\(ga"; break;
        case '~': out += "\\(ti"; break;
        case '^': out += "\\(ha"; break;
        default:
            if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
        }
        ++i;
    }
    // A leading dot would start a request (a leading quote is \(aq by now).
    if (!out.empty() && out[0] == '.') out.insert(0, "\\&");
    return out;
}

std::vector<std::string> splitLines(std::string_view s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) nl = s.size();
        std::string line = expandTabs(s.substr(start, nl - start));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    return lines;
}

// The help's free text: paragraphs of plain lines are filled; a paragraph
// with indented lines (lists, examples, headings over them) keeps its lines
// and indentation as written.
std::string descriptionBody(std::string_view desc) {
    std::string out;
    std::vector<std::string> para;
    auto flush = [&] {
        if (para.empty()) return;
        bool laidOut = std::any_of(para.begin(), para.end(), [](const std::string& l) { return l[0] == ' '; });
        out += ".PP\n";
        if (laidOut) out += ".nf\n";
        for (const auto& l : para) out += escapeLine(laidOut ? l : text::trimSpace(l)) + "\n";
        if (laidOut) out += ".fi\n";
        para.clear();
    };
    for (auto& line : splitLines(desc)) {
        if (line.empty()) {
            flush();
        } else {
            para.push_back(std::move(line));
        }
    }
    flush();
    return out;
}

std::string flagTag(const Flag& f) {
    std::string tag;
    if (!f.shorthand.empty()) tag += "\\fB\\-" + escapeLine(f.shorthand) + "\\fR, ";
    tag += "\\fB\\-\\-" + escapeLine(f.name) + "\\fR";
    if (!f.typeName().empty()) tag += " \\fI" + f.typeName() + "\\fR";
    return tag;
}

std::string optionList(std::vector<Flag*> flags) {
    flags.erase(std::remove_if(flags.begin(), flags.end(), [](Flag* f) { return f->hidden; }), flags.end());
    std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    std::string out;
    for (Flag* f : flags) {
        // Filled like any paragraph: a line break in the text is a space.
        std::string usage = usageWithDefault(*f);
        std::replace(usage.begin(), usage.end(), '\n', ' ');
        out += ".TP\n" + flagTag(*f) + "\n" + escapeLine(usage) + "\n";
    }
    return out;
}

std::string pageRef(const Command& c) {
    std::string name = manualPageName(c);
    name.resize(name.size() - 2);  // ".1"
    return "\\fB" + escapeLine(name) + "\\fR(1)";
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Quoted macro argument: a double quote inside one is written as two.
std::string macroArg(std::string_view s) {
    std::string out = "\"";
    for (char c : escapeLine(s)) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string manualPageName(const Command& cmd) {
    std::string name = cmd.commandPath();
    std::replace(name.begin(), name.end(), ' ', '-');
    return name + ".1";
}

std::string manualPage(Command& cmd, const ManualInfo& info) {
    std::string title = manualPageName(cmd);
    title.resize(title.size() - 2);
    std::string out = ".TH " + macroArg(upper(title)) + " 1 \"\" " + macroArg(info.source) + " " +
                      macroArg(info.manual) + "\n";
    // Left-aligned, no hyphenation: flags and paths must not be split.
    out += ".nh\n.ad l\n";

    out += ".SH NAME\n" + escapeLine(title) + " \\- " + escapeLine(cmd.shortDesc) + "\n";

    out += ".SH SYNOPSIS\n";
    const auto kids = visibleChildren(cmd);
    std::vector<std::string> forms;
    auto form = [&](std::string_view rest) {
        std::string s = "\\fB" + escapeLine(cmd.commandPath()) + "\\fR";
        if (!rest.empty()) s += " " + escapeLine(rest);
        forms.push_back(std::move(s));
    };
    if (cmd.run) {
        std::string line = cmd.useLine();
        form(text::trimSpace(std::string_view(line).substr(cmd.commandPath().size())));
    }
    if (!kids.empty()) form("[command]");
    if (forms.empty()) form("[flags]");
    for (std::size_t i = 0; i < forms.size(); ++i) out += (i ? ".br\n" : "") + forms[i] + "\n";

    std::string desc = cmd.longDesc.empty() ? cmd.shortDesc : cmd.longDesc;
    out += ".SH DESCRIPTION\n" + descriptionBody(desc);

    if (!kids.empty()) {
        out += ".SH COMMANDS\n";
        for (Command* k : kids) out += ".TP\n" + pageRef(*k) + "\n" + escapeLine(k->shortDesc) + "\n";
    }

    std::vector<Flag*> local;
    for (auto& f : cmd.flags().all()) local.push_back(f.get());
    for (auto& f : cmd.persistentFlags().all()) local.push_back(f.get());
    if (std::string opts = optionList(local); !opts.empty()) out += ".SH OPTIONS\n" + opts;
    if (std::string opts = optionList(cmd.inheritedFlags()); !opts.empty())
        out += ".SH \"GLOBAL OPTIONS\"\n" + opts;

    auto table = [&](const char* heading, const std::vector<std::pair<std::string, std::string>>& rows) {
        if (rows.empty()) return;
        out += std::string(".SH ") + heading + "\n";
        for (const auto& [k, v] : rows) out += ".TP\n\\fB" + escapeLine(k) + "\\fR\n" + escapeLine(v) + "\n";
    };
    table("\"EXIT STATUS\"", info.exitStatus);
    table("ENVIRONMENT", info.environment);
    if (!info.files.empty()) {
        out += ".SH FILES\n";
        for (const ManualFile& f : info.files)
            out += ".TP\n\\fB" + escapeLine(f.path) + "\\fR\n" + escapeLine(f.description + " Mode " + f.mode + ".") + "\n";
    }

    std::vector<std::string> refs;
    if (cmd.parent()) refs.push_back(pageRef(*cmd.parent()));
    for (Command* k : kids) refs.push_back(pageRef(*k));
    if (!refs.empty()) {
        out += ".SH \"SEE ALSO\"\n";
        for (std::size_t i = 0; i < refs.size(); ++i) out += refs[i] + (i + 1 < refs.size() ? ",\n" : "\n");
    }
    return out;
}

void addManualCommand(Command& root, std::function<ManualInfo()> info) {
    auto man = std::make_unique<Command>("__man <directory>", "Write the manual pages into a folder");
    man->hidden = true;
    man->silenceUsage = true;
    man->args = exactArgs(1);
    man->run = [info = std::move(info)](Command& self, const Args& args) -> Status {
        const ManualInfo details = info ? info() : ManualInfo{};
        std::vector<Command*> todo{&self.root()};
        while (!todo.empty()) {
            Command* c = todo.back();
            todo.pop_back();
            TRY(fs::writeFileAtomic(fs::join(args[0], manualPageName(*c)), manualPage(*c, details), 0644));
            for (Command* k : visibleChildren(*c)) todo.push_back(k);
        }
        return {};
    };
    root.add(std::move(man));
}

}  // namespace tolvo::cli
