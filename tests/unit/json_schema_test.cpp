// The schemas built into the program match the tree: one per command that
// has --json, none for a command that has not, each a well-formed document
// that `help --json-schema` prints as the file holds it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/common/context.h"
#include "cmd/json_schema.h"
#include "cmd/root.h"
#include "platform/json/reader.h"

namespace tolvo::cmd {
namespace {

// Depth-first and parent before children, so `all` holds the root and every subcommand reachable
// from it, each once.
void walk(cli::Command& c, std::vector<cli::Command*>& all) {
    all.push_back(&c);
    for (auto& child : c.children()) walk(*child, all);
}

// Yields the empty string both when the key is missing and when its value is not a string, so the
// checks below fail on a comparison instead of dereferencing a null pointer.
std::string stringMember(const json::Value& doc, std::string_view key) {
    const json::Value* v = doc.find(key);
    return v && v->kind() == json::Value::Kind::String ? v->asString() : std::string();
}

TEST(JSONSchemaTest, EveryCommandWithJSONHasOneWellFormedSchemaAndNoSchemaIsStray) {
    Context ctx;
    auto root = newRootCommand(ctx);
    std::vector<cli::Command*> all;
    walk(*root, all);
    // Schema names reached from the command tree; after the loop, every embedded schema must
    // appear here, which catches a schema whose name matches no command.
    std::set<std::string_view> used;
    for (cli::Command* c : all) {
        SCOPED_TRACE(c->commandPath());
        const EmbeddedSchema* s = jsonSchemaFor(*c);
        // A schema must exist exactly when the command has a --json flag, so a mismatch in either
        // direction fails.
        EXPECT_EQ(s != nullptr, c->flag("json") != nullptr);
        if (!s) continue;
        used.insert(s->name);
        auto doc = json::parseGeneric(s->text);
        ASSERT_TRUE(doc) << doc.error().text();
        EXPECT_EQ(stringMember(*doc, "$schema"), "https://json-schema.org/draft/2020-12/schema");
        // The $id is the fixed URN prefix followed by the schema's own name, so the name and the
        // document's id cannot drift apart.
        EXPECT_EQ(stringMember(*doc, "$id"), "urn:tolvo:schema:" + std::string(s->name));
        EXPECT_TRUE(stringMember(*doc, "title").starts_with(c->commandPath())) << stringMember(*doc, "title");
        EXPECT_FALSE(stringMember(*doc, "description").empty());
    }
    for (const EmbeddedSchema& s : jsonSchemas()) EXPECT_TRUE(used.count(s.name)) << s.name << " names no command";
    // Spot-checks four known names, so an empty tree or an empty schema list cannot pass the loops
    // above by having nothing to compare.
    EXPECT_TRUE(used.count("xlsx-calc") && used.count("pptx-exec-types") && used.count("auth-login") &&
                used.count("read"));
}

struct HelpRun {
    Status status;
    std::string out;
};

// Each call builds a fresh Context and root command whose output goes to string streams, then runs
// the arguments once; only the status and the standard-output text are kept, and the error stream
// is dropped.
HelpRun help(const cli::Args& args) {
    Context ctx;
    std::ostringstream out, err;
    ctx.setStreams(out, err);
    auto root = newRootCommand(ctx);
    HelpRun r{root->execute(args), ""};
    r.out = out.str();
    return r;
}

TEST(JSONSchemaTest, HelpPrintsTheSchemaOrRefusesWithUsage) {
    HelpRun calc = help({"help", "--json-schema", "xlsx", "calc"});
    ASSERT_TRUE(calc.status);
    std::string_view want;
    for (const EmbeddedSchema& s : jsonSchemas())
        if (s.name == "xlsx-calc") want = s.text;
    // Compared byte for byte with the embedded text, so help adds nothing, not even a trailing
    // newline.
    EXPECT_EQ(calc.out, want);
    EXPECT_TRUE(help({"help", "--json-schema", "pptx", "exec-types"}).status);

    struct Case {
        cli::Args args;
        std::string message;
    };
    // Three refusals: an unknown topic, a command without --json, and no topic at all, which names
    // the root command. Each must fail as a CodedError with code "usage" and leave standard output
    // empty.
    for (const Case& c : std::vector<Case>{
             {{"help", "--json-schema", "xlsx", "clac"}, "unknown help topic \"xlsx clac\""},
             {{"help", "--json-schema", "auth", "logout"}, "\"tolvo auth logout\" prints no JSON: it has no --json flag"},
             {{"help", "--json-schema"}, "\"tolvo\" prints no JSON: it has no --json flag"},
         }) {
        HelpRun r = help(c.args);
        ASSERT_FALSE(r.status);
        // A prefix check, so the error may carry more text after the expected message.
        EXPECT_TRUE(r.status.error().text().starts_with(c.message)) << r.status.error().text();
        const auto* coded = r.status.error().as<CodedError>();
        ASSERT_NE(coded, nullptr);
        EXPECT_EQ(coded->code, "usage");
        EXPECT_EQ(r.out, "");
    }
    // Without the flag, help is what it was.
    HelpRun plain = help({"help", "xlsx", "calc"});
    EXPECT_TRUE(plain.status);
    EXPECT_TRUE(plain.out.starts_with("Recalculate formulas")) << plain.out;
}

}  // namespace
}  // namespace tolvo::cmd
