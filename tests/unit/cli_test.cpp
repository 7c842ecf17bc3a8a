// The command-tree engine: flag syntax, argument rules, help and errors, on a
// small tree of its own so the cases do not depend on the product's commands.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/cli/cli.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

using namespace tolvo;
using namespace tolvo::cli;

namespace {

// Builds one small command tree per test case: root "app" with persistent api-key and stateless
// flags, group "grp" with a persistent json flag, and the children leaf, status and types, plus
// the built-in commands. Every flag writes into a field of this struct and the handlers capture
// this, so parse results are read straight off the fields. Because the tree holds pointers into
// this object, each case builds a fresh Tree in place rather than reusing or moving one.
struct Tree {
    std::unique_ptr<Command> root;
    std::string apiKey;
    bool stateless = false;
    bool json = false;
    std::string output, code;
    long long count = 0;
    double ratio = 0;
    bool verbose = false, quiet = false;
    std::vector<std::string> rules;
    std::vector<long long> slides;
    // Set by the leaf and status handlers to the command that ran; it stays null when parsing
    // fails or help is printed, which is how tests tell that no handler was reached.
    Command* ran = nullptr;
    Args ranArgs;
    std::ostringstream out, err;

    Tree() {
        root = std::make_unique<Command>("app", "An app", "Long app text.");
        root->version = "1.2.3";
        // Flags on the root's persistent set are accepted anywhere below it; FlagSyntax places
        // them both before and after the subcommand words.
        root->persistentFlags().stringVar(&apiKey, "api-key", "", "", "API key");
        root->persistentFlags().boolVar(&stateless, "stateless", "", false, "No state");
        // Output is set only on the root, yet tests read leaf help and errors from out and err, so
        // descendants write to these same streams.
        root->setOutput(&out, &err);
        auto grp = std::make_unique<Command>("grp", "A group", "Group long text.");
        grp->persistentFlags().boolVar(&json, "json", "", false, "JSON output");
        auto leaf = std::make_unique<Command>("leaf <file>", "A leaf");
        // With exactly one argument required, ParserMessages expects "accepts 1 arg(s), received
        // N" for both two arguments and none.
        leaf->args = exactArgs(1);
        leaf->flags().stringVar(&output, "output", "o", "", "Output path");
        leaf->flags().stringVar(&code, "code", "", "", "Inline code");
        // The default 7 is what every FlagSyntax case without -n expects in count, and help prints
        // it as "(default 7)".
        leaf->flags().intVar(&count, "count", "n", 7, "How many");
        leaf->flags().floatVar(&ratio, "ratio", "", 0, "Ratio");
        leaf->flags().boolVar(&verbose, "verbose", "V", false, "Verbose");
        leaf->flags().boolVar(&quiet, "quiet", "q", false, "Quiet");
        // The known values feed shell completion and the "values" list in help --json; R2 has
        // empty help, so its completion line carries no tab.
        leaf->flags().stringArrayVar(&rules, "skip-rule", "s", "Rule to skip (repeatable)").values = {
            {"R1", "First rule"}, {"R2", ""}};
        // These extensions reach the shell as ":files .xlsx .xls" when completing the argument,
        // and appear under "extensions" in help --json.
        leaf->fileExtensions = {".xlsx", ".xls"};
        // An ints flag splits each value on commas and appends across repeats, unlike the
        // stringArray above, which keeps "A,B" as one value.
        leaf->flags().intSliceVar(&slides, "slide", "p", "Slides");
        leaf->run = [this](Command& c, const Args& a) -> Status {
            ran = &c;
            ranArgs = a;
            return {};
        };
        auto& g = root->add(std::move(grp));
        g.add(std::move(leaf));
        auto quietLeaf = std::make_unique<Command>("status [<x>]", "Status");
        quietLeaf->args = maximumNArgs(1);
        // silenceUsage keeps the Usage block out of err for this command's argument errors, as the
        // "accepts at most 1" case expects.
        quietLeaf->silenceUsage = true;
        quietLeaf->run = [this](Command& c, const Args& a) -> Status {
            ran = &c;
            ranArgs = a;
            return {};
        };
        g.add(std::move(quietLeaf));
        auto types = std::make_unique<Command>("types", "Types");
        types->args = noArgs();
        // A handler's own failure: it is not a coded usage error, yet ParserMessages still expects
        // usage printed for it.
        types->run = [](Command&, const Args&) -> Status { return fail("handler failed"); };
        g.add(std::move(types));
        // Adds help, completion and the hidden __complete command that the help, completion and
        // candidate tests drive.
        addBuiltinCommands(*root);
    }

    // Collapses the result to one string, empty on success, so cases compare a single value.
    std::string run(Args a) {
        auto r = root->execute(a);
        return r ? "" : r.error().text();
    }
};

}  // namespace

// Each case runs on a fresh Tree and checks every bound field plus the positionals handed to the
// leaf.
TEST(Cli, FlagSyntax) {
    struct Case {
        Args args;
        std::string output, code;
        long long count;
        bool verbose, quiet, json, stateless;
        std::string apiKey;
        Args positional;
    };
    // Notable forms: "-ov" and "-o=v" attach the value; "--code --quiet" takes the next word as
    // the value even though it looks like a flag; "-Vqo x" sets two booleans and gives the last
    // letter the next word; "-n -3" reads a negative number; "--" ends flags so "-o" is
    // positional; a lone "-" is positional.
    const Case cases[] = {
        {{"grp", "leaf", "f", "-o", "v"}, "v", "", 7, false, false, false, false, "", {"f"}},
        {{"grp", "leaf", "f", "-ov"}, "v", "", 7, false, false, false, false, "", {"f"}},
        {{"grp", "leaf", "f", "-o=v"}, "v", "", 7, false, false, false, false, "", {"f"}},
        {{"grp", "leaf", "f", "--output=v"}, "v", "", 7, false, false, false, false, "", {"f"}},
        {{"grp", "leaf", "f", "--output", "v"}, "v", "", 7, false, false, false, false, "", {"f"}},
        {{"grp", "leaf", "--code=", "a.xlsx"}, "", "", 7, false, false, false, false, "", {"a.xlsx"}},
        {{"grp", "leaf", "--code", "--quiet", "a"}, "", "--quiet", 7, false, false, false, false, "", {"a"}},
        {{"grp", "leaf", "-Vq", "a"}, "", "", 7, true, true, false, false, "", {"a"}},
        {{"grp", "leaf", "-Vqo", "x", "a"}, "x", "", 7, true, true, false, false, "", {"a"}},
        {{"grp", "leaf", "--verbose=false", "a"}, "", "", 7, false, false, false, false, "", {"a"}},
        {{"grp", "leaf", "-n", "-3", "a"}, "", "", -3, false, false, false, false, "", {"a"}},
        {{"grp", "leaf", "--", "-o"}, "", "", 7, false, false, false, false, "", {"-o"}},
        {{"grp", "leaf", "-"}, "", "", 7, false, false, false, false, "", {"-"}},
        // Persistent flags before or after the subcommand words.
        {{"--api-key", "k", "grp", "--json", "leaf", "f"}, "", "", 7, false, false, true, false, "k", {"f"}},
        {{"grp", "leaf", "f", "--json", "--api-key=k", "--stateless"}, "", "", 7, false, false, true, true, "k", {"f"}},
        {{"--stateless", "grp", "leaf", "f"}, "", "", 7, false, false, false, true, "", {"f"}},
    };
    for (const auto& c : cases) {
        Tree t;
        std::string msg;
        // The joined words name the failing case in the trace.
        for (auto& a : c.args) msg += a + " ";
        SCOPED_TRACE(msg);
        EXPECT_EQ(t.run(c.args), "");
        ASSERT_NE(t.ran, nullptr);
        EXPECT_EQ(t.ran->name(), "leaf");
        EXPECT_EQ(t.output, c.output);
        EXPECT_EQ(t.code, c.code);
        EXPECT_EQ(t.count, c.count);
        EXPECT_EQ(t.verbose, c.verbose);
        EXPECT_EQ(t.quiet, c.quiet);
        EXPECT_EQ(t.json, c.json);
        EXPECT_EQ(t.stateless, c.stateless);
        EXPECT_EQ(t.apiKey, c.apiKey);
        EXPECT_EQ(t.ranArgs, c.positional);
    }
}

// -s with "A,B" stays one rule while -p with "1,2" gives two slides, and both flags accumulate
// across repeats: slides end as 1, 2, 3.
TEST(Cli, RepeatableFlags) {
    Tree t;
    EXPECT_EQ(t.run({"grp", "leaf", "f", "-s", "A,B", "--skip-rule=C", "-p", "1,2", "--slide", "3"}), "");
    EXPECT_EQ(t.rules, (std::vector<std::string>{"A,B", "C"}));
    EXPECT_EQ(t.slides, (std::vector<long long>{1, 2, 3}));
}

// usageShown says whether err must hold a Usage block; when it does, err ends with a blank line.
// out stays empty on every failure.
TEST(Cli, ParserMessages) {
    struct Case {
        Args args;
        std::string error;
        bool usageShown;
    };
    // An overlong integer is "out of range" rather than "not an integer"; "1,,2" fails on its
    // empty element; "---x" is bad syntax. A close misspelling such as "gpr" earns a suggestion,
    // "zzzzzz" none. Unknown-command errors print no usage, unknown flags do. The last case checks
    // that bytes in a flag name are echoed unchanged.
    const Case cases[] = {
        {{"grp", "leaf", "a", "b"}, "accepts 1 arg(s), received 2", true},
        {{"grp", "leaf"}, "accepts 1 arg(s), received 0", true},
        {{"grp", "status", "a", "b"}, "accepts at most 1 arg(s), received 2", false},
        {{"grp", "types", "extra"}, "unknown command \"extra\" for \"app grp types\"", true},
        {{"grp", "leaf", "f", "--bogus"}, "unknown flag: --bogus", true},
        {{"grp", "leaf", "f", "-x"}, "unknown shorthand flag: 'x' in -x", true},
        {{"grp", "leaf", "f", "-Vx"}, "unknown shorthand flag: 'x' in -Vx", true},
        {{"grp", "leaf", "f", "--output"}, "flag needs an argument: --output", true},
        {{"grp", "leaf", "f", "-o"}, "flag needs an argument: 'o' in -o", true},
        {{"grp", "leaf", "f", "-n", "abc"}, "invalid argument \"abc\" for \"-n, --count\" flag: not an integer", true},
        {{"grp", "leaf", "f", "--count=99999999999999999999"},
         "invalid argument \"99999999999999999999\" for \"-n, --count\" flag: value out of range", true},
        {{"grp", "leaf", "f", "--verbose=maybe"},
         "invalid argument \"maybe\" for \"-V, --verbose\" flag: not a boolean (true or false)", true},
        {{"grp", "leaf", "f", "--ratio", "x"}, "invalid argument \"x\" for \"--ratio\" flag: not a number", true},
        {{"grp", "leaf", "f", "-p", "1,,2"}, "invalid argument \"1,,2\" for \"-p, --slide\" flag: not an integer", true},
        {{"grp", "leaf", "f", "---x"}, "bad flag syntax: ---x", true},
        {{"grp", "types"}, "handler failed", true},
        {{"gpr"}, "unknown command \"gpr\" for \"app\"\n\nDid you mean this?\n\tgrp", false},
        {{"zzzzzz"}, "unknown command \"zzzzzz\" for \"app\"", false},
        {{"--bogus"}, "unknown flag: --bogus", true},
        // Below the root a word that names no command is the same error.
        {{"grp", "lef", "f"}, "unknown command \"lef\" for \"app grp\"\n\nDid you mean this?\n\tleaf", false},
        {{"grp", "nope"}, "unknown command \"nope\" for \"app grp\"", false},
        {{"completion", "powershell"}, "unknown command \"powershell\" for \"app completion\"", false},
        {{"help", "nonsense"}, "unknown help topic \"nonsense\"", false},
        {{"help", "grp", "lef"}, "unknown help topic \"grp lef\"\n\nDid you mean this?\n\tleaf", false},
        {{"grp", "leaf", "\xff\xfe", "--\xff"}, "unknown flag: --\xff", true},
    };
    for (const auto& c : cases) {
        Tree t;
        SCOPED_TRACE(c.error);
        EXPECT_EQ(t.run(c.args), c.error);
        // Usage goes to err only, never to out.
        EXPECT_EQ(t.err.str().find("Usage:") != std::string::npos, c.usageShown);
        if (c.usageShown) {
            EXPECT_TRUE(t.err.str().ends_with("\n\n"));
        }
        EXPECT_EQ(t.out.str(), "");
    }
}

// Every refusal of the command line carries the code programs test and a
// pointer to the help; a handler's own failure does not.
TEST(Cli, UsageErrorsAreCoded) {
    // The hint names the help of the deepest command the words reached: "help grp nope" points at
    // grp's help, "nope" at the root's.
    const std::pair<Args, std::string> cases[] = {
        {{"grp", "leaf", "a", "b"}, "see 'app grp leaf --help'"},
        {{"grp", "leaf", "f", "--bogus"}, "see 'app grp leaf --help'"},
        {{"grp", "types", "extra"}, "see 'app grp types --help'"},
        {{"grp", "nope"}, "see 'app grp --help'"},
        {{"nope"}, "see 'app --help'"},
        {{"help", "grp", "nope"}, "see 'app grp --help'"},
    };
    for (const auto& [args, hint] : cases) {
        Tree t;
        SCOPED_TRACE(hint);
        auto r = t.root->execute(args);
        ASSERT_FALSE(r);
        const auto* coded = r.error().as<CodedError>();
        ASSERT_NE(coded, nullptr);
        EXPECT_EQ(coded->code, "usage");
        EXPECT_EQ(coded->hint, hint);
    }
    // The same tree's handler failure carries no CodedError, so callers can tell it apart from a
    // refused command line.
    Tree t;
    auto r = t.root->execute({"grp", "types"});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is<CodedError>());
}

// A bad flag does not hide a --json further on: it decides how the failure
// is reported.
TEST(Cli, FlagsAfterAFlagErrorStillParse) {
    // Three kinds of refusal (unknown flag, bad integer value, unknown command), each followed by
    // --json: the flag is still set and no handler runs.
    for (const Args& args : {Args{"grp", "leaf", "f", "--bogus", "--json"}, Args{"grp", "leaf", "-n", "x", "f", "--json"},
                             Args{"grp", "--json", "nope"}}) {
        Tree t;
        EXPECT_NE(t.run(args), "");
        EXPECT_TRUE(t.json);
        EXPECT_EQ(t.ran, nullptr);
    }
}

// Unlike the "handler failed" case, an exit error prints nothing to err, usage included, and keeps
// its code.
TEST(Cli, ExitErrorNeverShowsUsage) {
    Tree t;
    t.root->findChild("grp")->findChild("types")->run = [](Command&, const Args&) -> Status {
        return exitWith(2);
    };
    auto r = t.root->execute({"grp", "types"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().as<ExitError>()->code, 2);
    EXPECT_EQ(t.err.str(), "");
}

TEST(Cli, HelpVersionAndGroups) {
    {
        Tree t;  // a group with no subcommand shows its help
        // A group run without a subcommand prints its long help to out and succeeds, even with a
        // flag given.
        EXPECT_EQ(t.run({"grp", "--json"}), "");
        EXPECT_TRUE(t.out.str().starts_with("Group long text.\n\nUsage:\n  app grp [command]\n"));
        Tree u;
        EXPECT_EQ(u.run({"completion"}), "");
        // The completion group without a shell likewise prints its own help instead of failing.
        EXPECT_TRUE(u.out.str().starts_with("Generate the autocompletion script for app"));
    }
    {
        Tree t;
        EXPECT_EQ(t.run({"--version"}), "");
        EXPECT_EQ(t.out.str(), "app version 1.2.3\n");
        Tree u;
        // -v means version only at the root; on leaf it is an unknown shorthand.
        EXPECT_EQ(u.run({"grp", "leaf", "f", "-v"}), "unknown shorthand flag: 'v' in -v");
    }
    {
        Tree t;
        EXPECT_EQ(t.run({"grp", "leaf", "--help"}), "");
        EXPECT_EQ(t.ran, nullptr);
        // Flags are listed by long name in alphabetical order, with the description column padded
        // to the longest entry; -h is added to each command, and Global Flags holds the inherited
        // persistent flags from root and grp, sorted the same way.
        EXPECT_EQ(t.out.str(),
                  "A leaf\n\n"
                  "Usage:\n"
                  "  app grp leaf <file> [flags]\n\n"
                  "Flags:\n"
                  "      --code string             Inline code\n"
                  "  -n, --count int               How many (default 7)\n"
                  "  -h, --help                    help for leaf\n"
                  "  -o, --output string           Output path\n"
                  "  -q, --quiet                   Quiet\n"
                  "      --ratio float             Ratio\n"
                  "  -s, --skip-rule stringArray   Rule to skip (repeatable)\n"
                  "  -p, --slide ints              Slides\n"
                  "  -V, --verbose                 Verbose\n\n"
                  "Global Flags:\n"
                  "      --api-key string   API key\n"
                  "      --json             JSON output\n"
                  "      --stateless        No state\n");
    }
    {
        Tree t, u;
        EXPECT_EQ(t.run({"help", "grp", "leaf"}), "");
        EXPECT_EQ(u.run({"grp", "leaf", "-h"}), "");
        // The help command and the -h flag give byte-identical text.
        EXPECT_EQ(t.out.str(), u.out.str());
    }
    {
        Tree t;
        EXPECT_EQ(t.run({"-h"}), "");
        const std::string& s = t.out.str();
        EXPECT_NE(s.find("Available Commands:\n  completion  "), std::string::npos);
        EXPECT_NE(s.find("\n  grp         A group\n"), std::string::npos);
        // The hidden completion entry point never appears in the listing.
        EXPECT_EQ(s.find("__complete"), std::string::npos);
        EXPECT_NE(s.find("  -v, --version "), std::string::npos);
        EXPECT_NE(s.find("   version for app\n"), std::string::npos);
    }
}

// Completion runs the tree as "__complete" followed by the typed words, the last one being the
// partial word; output is one candidate per line, then a directive line beginning with a colon.
// ":none" stops file completion; ":files" asks for it, optionally with extensions. Inherited flags
// are offered too (--st gives --stateless); after -o, a string flag with no known values, only
// ":files" comes back; a value with no match yields ":none" alone.
TEST(Cli, CompletionCandidates) {
    struct Case {
        Args words;
        std::string out;
    };
    // Each candidate carries its help after a tab, for the shells that show it.
    const Case cases[] = {
        {{"g"}, "grp\tA group\n:none\n"},
        {{""},
         "completion\tGenerate the autocompletion script for the specified shell\ngrp\tA group\n"
         "help\tHelp about any command\n:none\n"},
        {{"grp", ""}, "leaf\tA leaf\nstatus\tStatus\ntypes\tTypes\n:none\n"},
        {{"grp", "leaf", "--sk"}, "--skip-rule\tRule to skip (repeatable)\n:none\n"},
        {{"grp", "leaf", "--st"}, "--stateless\tNo state\n:none\n"},
        {{"grp", "leaf", "-o", ""}, ":files\n"},
        // A flag's known values, by either name; a value is then no file.
        {{"grp", "leaf", "--skip-rule", ""}, "R1\tFirst rule\nR2\n:none\n"},
        {{"grp", "leaf", "-s", "R2"}, "R2\n:none\n"},
        {{"grp", "leaf", "-s", "X"}, ":none\n"},
        // The argument's file kinds go to the shell's file completion.
        {{"grp", "leaf", ""}, ":files .xlsx .xls\n"},
        {{"grp", "status", ""}, ":files\n"},
    };
    for (const auto& c : cases) {
        Tree t;
        Args a = {"__complete"};
        a.insert(a.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(c.out);
        EXPECT_EQ(t.run(a), "");
        EXPECT_EQ(t.out.str(), c.out);
    }
}

// The environment variable name is taken from an "(env: NAME" marker in the help text, ending at
// ")" or ";"; help without the marker gives an empty name.
TEST(Cli, FlagEnvironmentComesFromItsHelp) {
    const std::pair<const char*, const char*> cases[] = {
        {"API key (env: APP_API_KEY)", "APP_API_KEY"},
        {"Locale (env: APP_LOCALE; otherwise LC_ALL / LANG)", "APP_LOCALE"},
        {"Plain help", ""},
    };
    for (const auto& [usage, env] : cases) {
        FlagSet fs;
        std::string v;
        EXPECT_EQ(fs.stringVar(&v, "x", "", "", usage).env, env) << usage;
    }
}

// help --json: the subtree named, as help shows it, in one document (read
// back here with keys sorted).
TEST(Cli, HelpJSONDescribesTheTree) {
    // Walks a key path and renders the value as compact JSON; any missing step yields "<missing>"
    // so a failed lookup shows in the comparison.
    auto member = [](const json::Value& v, std::initializer_list<std::string_view> path) {
        const json::Value* at = &v;
        for (auto k : path) {
            at = at ? at->find(k) : nullptr;
        }
        return at ? json::jsonCompactString(*at).value() : std::string("<missing>");
    };
    // Finds a flag by name in the command's "flags" array and returns it whole as compact JSON, so
    // every key of the flag is checked at once.
    auto flagNamed = [](const json::Value& cmd, std::string_view name) -> std::string {
        for (const auto& f : cmd.find("flags")->items())
            if (f.find("name")->asString() == name) return json::jsonCompactString(f).value();
        return "<missing>";
    };
    {
        Tree t;
        auto hidden = std::make_unique<Command>("secret", "Hidden");
        hidden->hidden = true;
        // A hidden child is added to prove help --json leaves it out just as help does.
        t.root->findChild("grp")->add(std::move(hidden));
        ASSERT_EQ(t.run({"help", "--json", "grp"}), "");
        auto doc = json::parseGeneric(t.out.str());
        ASSERT_TRUE(doc) << t.out.str();
        EXPECT_EQ(member(*doc, {"schema_version"}), "1");
        EXPECT_EQ(member(*doc, {"version"}), "\"1.2.3\"");
        const json::Value& grp = *doc->find("command");
        EXPECT_EQ(member(grp, {"path"}), "\"app grp\"");
        EXPECT_EQ(member(grp, {"runnable"}), "false");
        // A group that cannot run has no usage key at all.
        EXPECT_EQ(member(grp, {"usage"}), "<missing>");
        // Children as help lists them, hidden ones left out.
        std::vector<std::string> names;
        for (const auto& c : grp.find("commands")->items()) names.push_back(c.find("name")->asString());
        EXPECT_EQ(names, (std::vector<std::string>{"leaf", "status", "types"}));
        EXPECT_EQ(flagNamed(grp, "json"),
                  R"({"default":false,"help":"JSON output","inherited":false,"kind":"bool","name":"json","persistent":true})");

        const json::Value& leaf = grp.find("commands")->items()[0];
        EXPECT_EQ(member(leaf, {"usage"}), "\"app grp leaf \\u003cfile\\u003e [flags]\"");
        EXPECT_EQ(member(leaf, {"arguments"}), R"([{"extensions":[".xlsx",".xls"],"name":"file","required":true}])");
        EXPECT_EQ(flagNamed(leaf, "count"),
                  R"({"default":7,"help":"How many","inherited":false,"kind":"int","name":"count","persistent":false,"shorthand":"n"})");
        // The raw string uses a "j" delimiter because the text contains ")" followed by a quote,
        // which would end a plain raw string.
        EXPECT_EQ(flagNamed(leaf, "skip-rule"),
                  R"j({"default":[],"help":"Rule to skip (repeatable)","inherited":false,"kind":"stringArray","name":"skip-rule","persistent":false,"shorthand":"s","values":["R1","R2"]})j");
        // The same json flag appears on leaf marked inherited, with persistent still true.
        EXPECT_EQ(flagNamed(leaf, "json"),
                  R"({"default":false,"help":"JSON output","inherited":true,"kind":"bool","name":"json","persistent":true})");
        const json::Value& status = grp.find("commands")->items()[1];
        EXPECT_EQ(member(status, {"arguments"}), R"([{"name":"x","required":false}])");
    }
    {
        Tree t;  // the help's own switch is not taken for a default
        // Asking for help's own description while --json is set: the flag's default must still
        // read false.
        ASSERT_EQ(t.run({"help", "--json", "help"}), "");
        auto doc = json::parseGeneric(t.out.str());
        ASSERT_TRUE(doc);
        EXPECT_EQ(flagNamed(*doc->find("command"), "json"),
                  R"({"default":false,"help":"Describe the command and every command under it as one JSON document","inherited":false,"kind":"bool","name":"json","persistent":false})");
    }
    {
        Tree t;
        // An unknown topic fails with nothing written to out, not a partial document.
        EXPECT_EQ(t.run({"help", "--json", "grp", "nope"}), "unknown help topic \"grp nope\"");
        EXPECT_EQ(t.out.str(), "");
    }
}

TEST(ErrorChain, ContextPhrases) {
    // A "%w" in a wrapping phrase is where the cause goes, and a phrase without it gets ": cause"
    // appended; the "%w" inside the file name is left as text, and only the one after the colon is
    // replaced.
    Error e = Error("no such file").wrap("renaming 50%w.xlsx: %w").wrap("lint");
    EXPECT_EQ(e.text(), "lint: renaming 50%w.xlsx: no such file");
    EXPECT_EQ(e.causeText(), "no such file");
    Error x = Error::of<ExitError>(2).wrap("outer");
    // Wrapping keeps the typed error findable, so as<ExitError> still reaches the code 2.
    ASSERT_NE(x.as<ExitError>(), nullptr);
    EXPECT_EQ(x.as<ExitError>()->code, 2);
}
