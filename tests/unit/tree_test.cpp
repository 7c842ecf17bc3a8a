// The command tree as a whole: every leaf is wired, usage strings, when usage
// text shows on failure, argument rules and the flags whose defaults matter.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "config/build.h"
#include "platform/cli/cli.h"
#include "support.h"

namespace tolvo::cmd {
namespace {

// Never means the command is built with silenceUsage already on; BeforeHandler means argument-rule
// failures still print usage and the handler turns it off once it runs, which the tests below
// check.
enum class UsageOnFailure { Never, BeforeHandler };

// One row per leaf command; the registration test, the handler test and the json-flag check are
// all driven from this table.
struct Leaf {
    // Words separated by spaces, e.g. "pptx exec"; the root's own name is not included.
    std::string path;  // below the root
    std::string use;
    std::string shortDesc;
    UsageOnFailure usage;
    // Chosen so the leaf's argument rule passes and a run reaches the handler.
    cli::Args validArgs;  // positional arguments the argument rule accepts
};

// Built once on first call and shared by every test; EveryLeafIsRegisteredWithItsUsageAndHandler
// fails on any group child missing here, so adding a leaf means adding a row.
const std::vector<Leaf>& leaves() {
    using U = UsageOnFailure;
    static const std::vector<Leaf> table = {
        {"auth login", "login", "Authenticate with Tolvo via browser", U::Never, {}},
        {"auth logout", "logout", "Log out of Tolvo", U::Never, {"extra"}},
        {"auth status", "status", "Show active authentication status", U::Never, {}},
        {"read", "read <file-or-url>", "Extract text from documents (PDF, DOCX, PPTX, HTML, text)", U::BeforeHandler,
         {"doc.pdf"}},
        {"pptx exec", "exec <file.pptx>", "Execute Office.js-compatible JavaScript against a PPTX file",
         U::BeforeHandler, {"deck.pptx"}},
        {"pptx exec-types", "exec-types", "Print the TypeScript declarations for the pptx exec sandbox",
         U::BeforeHandler, {}},
        {"pptx lint", "lint <file.pptx>", "Run semantic presentation checks", U::BeforeHandler, {"deck.pptx"}},
        {"pptx render", "render <file.pptx>", "Render a PPTX slide as a PNG image", U::BeforeHandler, {"deck.pptx"}},
        {"xlsx calc", "calc <file>", "Recalculate formulas; use --verify for non-mutating checks", U::BeforeHandler,
         {"book.xlsx"}},
        {"xlsx exec", "exec <file>", "Execute TypeScript or JavaScript against a workbook", U::BeforeHandler,
         {"book.xlsx"}},
        {"xlsx lint", "lint <file>", "Run semantic workbook checks", U::BeforeHandler, {"book.xlsx"}},
        {"xlsx render", "render <file>", "Render a sheet range as an image", U::BeforeHandler, {"book.xlsx"}},
        {"xlsx rpc", "rpc <file>", "Run newline-delimited xlsx RPC over stdio", U::BeforeHandler, {"book.xlsx"}},
        {"gsheets connect", "connect", "Connect your Google account to Tolvo", U::Never, {"extra"}},
        {"gsheets authorize", "authorize <spreadsheet>", "Authorize Tolvo to access a specific Google Sheet",
         U::Never, {"gs://abc"}},
        {"gsheets disconnect", "disconnect", "Remove Google Sheets connection", U::Never, {}},
        {"gsheets status", "status [<spreadsheet>]",
         "Check Google Sheets connection or per-sheet authorization status", U::Never, {}},
        {"gsheets create", "create", "Create a new Google Sheet", U::Never, {}},
        {"gsheets exec", "exec [<spreadsheet>]", "Execute JavaScript against a Google Sheet", U::Never, {"gs://abc"}},
        {"gsheets lint", "lint <spreadsheet>", "Run semantic formula checks on a Google Sheet", U::Never,
         {"gs://abc"}},
        {"gsheets render", "render <spreadsheet>", "Render a sheet range as an image", U::Never, {"gs://abc"}},
        {"gsheets rpc", "rpc [<spreadsheet>]", "Run newline-delimited RPC over stdio for Google Sheets", U::Never,
         {"gs://abc"}},
    };
    return table;
}

cli::Args split(const std::string& path) {
    cli::Args words;
    std::istringstream in(path);
    // Splits on any whitespace, so "xlsx calc" becomes {"xlsx", "calc"} and an empty path gives no
    // words.
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Descends one child per word; an empty path returns root itself and any unknown word returns
// nullptr.
cli::Command* find(cli::Command& root, const std::string& path) {
    cli::Command* c = &root;
    for (const auto& w : split(path)) {
        c = c->findChild(w);
        if (!c) return nullptr;
    }
    return c;
}

// One run on a fresh tree, so no flag value leaks from an earlier case.
struct Outcome {
    Status status;
    std::string out, err;
    std::unique_ptr<Context> ctx;  // outlives the tree built with it
    // Declared after ctx so it is destroyed first, which is what keeps the context alive for the
    // tree's whole life; swapping these members would break that.
    std::unique_ptr<cli::Command> root;

    // Empty on success, so comparing with an expected message fails with a readable difference.
    std::string errorText() const { return status ? "" : status.error().text(); }
};

// Each call builds a new Context and tree, so flag values parsed in one case never carry into the
// next; the captured text is copied out of the local streams before returning.
Outcome run(const cli::Args& args) {
    Outcome r;
    std::ostringstream out, err;
    r.ctx = std::make_unique<Context>();
    // Streams are attached before the tree is built, so commands see the capturing streams from
    // the start.
    r.ctx->setStreams(out, err);
    r.root = newRootCommand(*r.ctx);
    r.status = r.root->execute(args);
    r.out = out.str();
    r.err = err.str();
    return r;
}

std::string join(const cli::Args& words) {
    std::string s;
    // E.g. {"xlsx", "lint", "a.xlsx"} gives "xlsx lint a.xlsx"; used only in trace messages.
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

cli::Args concat(cli::Args a, const cli::Args& b) {
    // a is taken by value, so the caller's vectors stay untouched; {"read"} and {"doc.pdf"} give
    // {"read", "doc.pdf"}.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds the tree once and checks every table row against it, then the reverse direction for the
// four groups.
TEST(TreeTest, EveryLeafIsRegisteredWithItsUsageAndHandler) {
    Context ctx;
    auto root = newRootCommand(ctx);
    std::set<std::string> expected;
    for (const auto& leaf : leaves()) {
        SCOPED_TRACE(leaf.path);
        expected.insert(leaf.path);
        cli::Command* c = find(*root, leaf.path);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->use, leaf.use);
        EXPECT_EQ(c->shortDesc, leaf.shortDesc);
        EXPECT_TRUE(c->run) << "no handler";
        EXPECT_FALSE(c->longDesc.empty());
        // Leaves marked Never must have usage silenced at construction; BeforeHandler ones must
        // still have it on.
        EXPECT_EQ(c->silenceUsage, leaf.usage == UsageOnFailure::Never);
    }

    // Nothing under a group that the table does not know about.
    for (const std::string group : {"auth", "pptx", "xlsx", "gsheets"})
        for (auto& child : find(*root, group)->children())
            EXPECT_TRUE(expected.count(group + " " + child->name())) << "unexpected " << child->name();
}

// Each leaf runs with arguments its rule accepts, so any failure comes from the handler and not
// from argument checks.
TEST(TreeTest, HandlersThatSilenceThemselvesShowNoUsage) {
    for (const auto& leaf : leaves()) {
        // The sign-in and Google account commands succeed without any input
        // and would read and change the real user's config.json (or ask the
        // real service); they are run end to end.
        if (leaf.path.starts_with("auth ")) continue;
        if (leaf.path == "gsheets connect" || leaf.path == "gsheets authorize" ||
            leaf.path == "gsheets disconnect" || leaf.path == "gsheets status" || leaf.path == "pptx exec-types")
            continue;
        SCOPED_TRACE(leaf.path);
        // E.g. "xlsx lint" runs as {"xlsx", "lint", "book.xlsx"} on a fresh tree.
        Outcome r = run(concat(split(leaf.path), leaf.validArgs));
        // Each handler fails on its missing input (a file, a credential).
        ASSERT_FALSE(r.status);
        // An empty error stream shows no usage text was printed.
        EXPECT_EQ(r.err, "");
        // Looks up the leaf in the tree that just ran; for BeforeHandler leaves this proves the
        // handler itself set silenceUsage, since the first test saw it off at construction.
        EXPECT_TRUE(find(*r.root, leaf.path)->silenceUsage);
    }
}

TEST(TreeTest, ArgumentRuleMessages) {
    struct Case {
        cli::Args args;
        std::string error;
        bool usageShown;
    };
    // usageShown follows the table's UsageOnFailure column: read, xlsx and pptx leaves print usage
    // on argument errors, gsheets ones never; stray arguments to exec-types and create are
    // reported as unknown subcommands.
    const std::vector<Case> cases = {
        {{"xlsx", "lint", "a.xlsx", "b.xlsx"}, "accepts 1 arg(s), received 2", true},
        {{"read"}, "accepts 1 arg(s), received 0", true},
        {{"gsheets", "lint"}, "accepts 1 arg(s), received 0", false},
        {{"gsheets", "status", "gs://a", "gs://b"}, "accepts at most 1 arg(s), received 2", false},
        {{"pptx", "exec-types", "extra"}, "unknown command \"extra\" for \"tolvo pptx exec-types\"", true},
        {{"gsheets", "create", "x"}, "unknown command \"x\" for \"tolvo gsheets create\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        Outcome r = run(c.args);
        ASSERT_FALSE(r.status);
        EXPECT_EQ(r.errorText(), c.error);
        if (c.usageShown) {
            // read sits at the top level, so its path has one word; {"xlsx", "lint", "a.xlsx",
            // "b.xlsx"} gives "tolvo xlsx lint".
            std::string path = "tolvo " + c.args[0] + (c.args[0] == "read" ? "" : " " + c.args[1]);
            // rfind from position 0 matches only at the start of err; the trailing space stops a
            // longer command name from matching.
            EXPECT_EQ(r.err.rfind("Usage:\n  " + path + " ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(TreeTest, SheetsOpenOrCreateRule) {
    // Two web addresses on the configured Google Docs host: one names the new sheet, the other an
    // existing id with a query string.
    const std::string webNew = std::string("https://") + build::kGoogleDocsHost + "/spreadsheets/d/new/edit#gid=0";
    const std::string webID = std::string("https://") + build::kGoogleDocsHost + "/spreadsheets/d/abc?usp=sharing";
    const std::string needOne = "requires exactly 1 spreadsheet reference, or use --create to make a new sheet";
    const std::string createRef = "--create requires spreadsheet reference 'new' or gs://new, or omit the argument";
    const std::string atMostOne = "accepts at most 1 spreadsheet reference when using --create";
    struct Case {
        cli::Args args;
        std::string error;  // empty: the rule accepts and the handler runs
    };
    const std::vector<Case> cases = {
        {{}, needOne},
        {{"gs://a", "gs://b"}, needOne},
        {{"new", "gs://b"}, needOne},
        {{"gs://abc"}, ""},
        {{webID}, ""},
        {{"new"}, ""},
        {{"gs://new"}, ""},
        {{webNew}, ""},
        {{"--create"}, ""},
        {{"--create", "new"}, ""},
        {{"--create", "gs://new"}, ""},
        {{"--create", "gs://abc"}, createRef},
        {{"--create", webID}, createRef},
        {{"--create", "gs://new", "x"}, atMostOne},
        {{"--create", "a", "b"}, atMostOne},
        {{"--create=false", "gs://new"}, ""},
    };
    // No saved session, no key: rpc's handler stops at the credential gate.
    test::TempDir home;
    // Points configuration at a folder inside the scratch one, so no saved session is found and
    // the real user's config is untouched.
    test::ScopedEnv env("TOLVO_CONFIG_DIR", home / "config");
    // Unsets the key so a value in the developer's environment cannot get past the credential
    // gate.
    env.set("TOLVO_API_KEY", std::nullopt);
    // exec and rpc share the open-or-create rule, so every case runs against both.
    for (const std::string leaf : {"exec", "rpc"}) {
        for (const auto& c : cases) {
            Outcome r = run(concat({"gsheets", leaf}, c.args));
            SCOPED_TRACE(leaf + " " + join(c.args));
            ASSERT_FALSE(r.status);
            // The handler ran: exec asks for its script, rpc for a session.
            const std::string handlerRan = leaf == "exec" ? "provide exactly one code source" : "not authenticated";
            // An accepted case must fail with the handler's message, proving the rule let it
            // through; a rejected one must fail with exactly the rule's text.
            if (c.error.empty())
                EXPECT_NE(r.errorText().find(handlerRan), std::string::npos) << r.errorText();
            else
                EXPECT_EQ(r.errorText(), c.error);
            EXPECT_EQ(r.err, "");  // never shows usage
        }
    }
}

TEST(TreeTest, FlagsWithShorthandsOrDefaults) {
    struct Case {
        std::string path, flag, shorthand;
        cli::FlagKind kind;
        std::string defValue;
    };
    using K = cli::FlagKind;
    // Defaults are compared as strings: lists as "[]", integers in decimal, an unset string as "".
    const std::vector<Case> cases = {
        {"xlsx exec", "stdin-timeout-ms", "", K::Int, "2000"},
        {"pptx exec", "stdin-timeout-ms", "", K::Int, "2000"},
        {"gsheets exec", "stdin-timeout-ms", "", K::Int, "2000"},
        {"xlsx exec", "input-file", "", K::StringArray, "[]"},
        {"xlsx calc", "range", "r", K::StringArray, "[]"},
        {"xlsx lint", "skip-rule", "s", K::StringArray, "[]"},
        {"gsheets lint", "range", "r", K::StringArray, "[]"},
        {"pptx lint", "slide", "p", K::IntSlice, "[]"},
        {"xlsx render", "format", "", K::String, "png"},
        {"xlsx render", "output", "o", K::String, ""},
        {"gsheets render", "format", "", K::String, "png"},
        {"pptx render", "dpr", "", K::Int, "1"},
        {"pptx render", "output", "o", K::String, ""},
        {"auth login", "json", "", K::Bool, "false"},
        {"read", "json", "", K::Bool, "false"},
    };
    // One tree serves every case because the test only reads flag definitions and parses nothing.
    Context ctx;
    auto root = newRootCommand(ctx);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " --" + c.flag);
        cli::Command* cmd = find(*root, c.path);
        ASSERT_NE(cmd, nullptr);
        // A null result means the command has no flag by that name.
        cli::Flag* f = cmd->flags().lookup(c.flag);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->shorthand, c.shorthand);
        EXPECT_EQ(f->kind, c.kind);
        EXPECT_EQ(f->defValue, c.defValue);
    }

    // Group leaves read their group's --json; a local one would shadow it.
    for (const auto& leaf : leaves()) {
        auto words = split(leaf.path);
        // Top-level read and the auth leaves are skipped, since json is a local flag on them (see
        // auth login and read above).
        if (words[0] == "auth" || words[0] == "read") continue;
        // Any other leaf defining its own json flag fails here.
        EXPECT_EQ(find(*root, leaf.path)->flags().lookup("json"), nullptr) << leaf.path;
    }
}

}  // namespace
}  // namespace tolvo::cmd
