// The Google Sheets operations against a scripted transport, and the
// commands' shared pieces: the authorization-failure output and the script
// error texts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/api_error.h"
#include "client/sheets_ops.h"
#include "cmd/gsheets/ops.h"
#include "platform/http.h"
#include "support.h"

namespace tolvo {
namespace {

using client::Client;

HttpResponse reply(int status, std::string body, std::string type = "application/json") {
    // The content type defaults to JSON; render replies pass image types.
    return HttpResponse{status, std::move(type), "", std::move(body)};
}

std::string bodyText(const HttpRequest& req) {
    auto* s = std::get_if<std::string>(&req.body);
    return s ? *s : "<none>";
}

// The result object lists "b" before "a", which lets a test see that its bytes and key order come
// back unchanged.
const std::string kExecOK = R"({"ok":true,"stdout":"","result":{"b":1,"a":2},"spreadsheet_id":"s","url":"u"})";
const std::string kLintOK = R"({"diagnostics":[],"total":0})";
const std::string kCreateOK = R"({"spreadsheet_id":"s1","title":"T","url":"https://x/s1"})";

class SheetsOpsTest : public testing::Test {
protected:
    void SetUp() override {
        // The fake is shared with the client, so tests read fake->sent after each call. Replacing
        // sleep lets the lint and render retries run without pausing.
        c = client::newClient({.baseURL = "http://api.test", .apiKey = "svc", .orgID = "org_1", .transport = fake});
        c.sleep = [](std::chrono::nanoseconds) -> Status { return {}; };
        c.randInt63n = nullptr;
    }
    // Replaces any leftover queue, so each script starts clean.
    void script(std::vector<HttpResponse> rs) { fake->replies.assign(rs.begin(), rs.end()); }

    std::shared_ptr<test::FakeTransport> fake = std::make_shared<test::FakeTransport>();
    Client c;
};

// Each operation with the reply it accepts; the status it returns.
struct Op {
    std::string name;
    std::string okBody;
    // Runs the operation and keeps only whether it failed; TRY returns its error early.
    std::function<Status(Client&)> call;
};

std::vector<Op> ops() {
    return {
        {"exec", kExecOK, [](Client& c) -> Status { TRY(client::GSheetsExec(c, "abc", {.code = "1"})); return {}; }},
        {"lint", kLintOK, [](Client& c) -> Status { TRY(client::GSheetsLint(c, "abc", {})); return {}; }},
        {"render", "PNG", [](Client& c) -> Status { TRY(client::GSheetsRender(c, "abc", {})); return {}; }},
        {"create", kCreateOK, [](Client& c) -> Status { TRY(client::CreateGoogleSheet(c, "")); return {}; }},
    };
}

TEST_F(SheetsOpsTest, EveryOperationNeedsAnOrganisationAndSendsNothingWithout) {
    c.orgID.clear();
    // With no org, every operation and the WebSocket builder fail with kSheetsNeedOrg before
    // sending anything.
    for (const Op& op : ops()) {
        SCOPED_TRACE(op.name);
        auto st = op.call(c);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), client::kSheetsNeedOrg);
    }
    auto ws = client::GSheetsRPCWebSocketURL(c);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().text(), client::kSheetsNeedOrg);
    EXPECT_TRUE(fake->sent.empty());
}

TEST_F(SheetsOpsTest, IdIsOneEscapedPathSegment) {
    // Letters, digits, '-' and '_' stay as they are, other bytes become uppercase %XX, and UTF-8
    // is escaped byte by byte. "." and ".." are fully encoded because as segments they would be
    // read as dot paths, while "..." and "a.b" stay.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "abc"},         {"A-z_09", "A-z_09"},  {"a b", "a%20b"},    {"a/b", "a%2Fb"},
        {"%", "%25"},           {"..", "%2E%2E"},      {".", "%2E"},        {"...", "..."},
        {"a.b", "a.b"},         {"?#", "%3F%23"},      {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& [id, segment] : cases) {
        SCOPED_TRACE(id);
        fake->sent.clear();
        // One reply each for lint, render and exec, in the order of the calls below.
        script({reply(200, kLintOK), reply(200, "PNG", "image/png"), reply(200, kExecOK)});
        ASSERT_TRUE(client::GSheetsLint(c, id, {}));
        ASSERT_TRUE(client::GSheetsRender(c, id, {}));
        ASSERT_TRUE(client::GSheetsExec(c, id, {.code = "1"}));
        const std::string base = "http://api.test/v0/orgs/org_1/gsheets/" + segment;
        ASSERT_EQ(fake->sent.size(), 3u);
        EXPECT_EQ(fake->sent[0].url, base + "/lint");
        EXPECT_EQ(fake->sent[1].url, base + "/render");
        EXPECT_EQ(fake->sent[2].url, base + "/exec");
    }
}

TEST_F(SheetsOpsTest, RetriesAndAcceptedStatuses) {
    // 503 then success: lint and render try again, exec and create give up.
    // 201: only exec and create accept it.
    for (const Op& op : ops()) {
        SCOPED_TRACE(op.name);
        const bool retrying = op.name == "lint" || op.name == "render";
        fake->sent.clear();
        script({reply(503, R"({"error":{"code":"busy","message":"later"}})"), reply(200, op.okBody)});
        auto st = op.call(c);
        EXPECT_EQ(bool(st), retrying);
        EXPECT_EQ(fake->sent.size(), retrying ? 2u : 1u);
        if (!retrying) {
            // Operations that do not retry hand back the 503 as an APIError that keeps its status
            // code.
            ASSERT_TRUE(st.error().is<client::APIError>());
            EXPECT_EQ(st.error().as<client::APIError>()->statusCode, 503);
        }

        fake->sent.clear();
        script({reply(201, op.okBody)});
        st = op.call(c);
        EXPECT_EQ(bool(st), !retrying) << (st ? "" : st.error().text());
    }
}

TEST_F(SheetsOpsTest, RequestsAndReplies) {
    script({reply(200, kExecOK)});
    auto ex = client::GSheetsExec(c, "new", {.code = "return 1", .input = "{}", .title = "T", .locale = "de-DE"});
    ASSERT_TRUE(ex) << ex.error().text();
    EXPECT_EQ(ex->result, R"({"b":1,"a":2})");  // the script's result keeps its bytes
    EXPECT_EQ(ex->spreadsheetID, "s");
    EXPECT_EQ(fake->sent[0].method, "POST");
    EXPECT_EQ(*fake->sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(*fake->sent[0].header("Authorization"), "Bearer svc");
    EXPECT_EQ(bodyText(fake->sent[0]),
              R"({"code":"return 1","input":{},"title":"T","locale":"de-DE"})");

    fake->sent.clear();
    script({reply(201, kCreateOK), reply(200, kCreateOK)});
    auto made = client::CreateGoogleSheet(c, "");
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->spreadsheetID, "s1");
    EXPECT_EQ(made->url, "https://x/s1");
    ASSERT_TRUE(client::CreateGoogleSheet(c, "Budget"));
    // An empty title sends no body and no Content-Type; a title sends {"title":...}.
    EXPECT_EQ(fake->sent[0].url, "http://api.test/v0/orgs/org_1/gsheets");
    EXPECT_EQ(fake->sent[0].header("Content-Type"), nullptr);
    EXPECT_EQ(bodyText(fake->sent[0]), "<none>");
    EXPECT_EQ(bodyText(fake->sent[1]), R"({"title":"Budget"})");

    fake->sent.clear();
    script({reply(200, kLintOK), reply(200, "img", "image/webp")});
    ASSERT_TRUE(client::GSheetsLint(c, "a", {{"range", {"S!A1", "B2"}}, {"onlyRule", {"D1"}}}));
    auto img = client::GSheetsRender(c, "a", {{"format", "webp"}, {"address", "S!A1"}, {"dpr", "2"}});
    ASSERT_TRUE(img);
    EXPECT_EQ(img->contentType, "image/webp");
    // Each value in a list repeats its key, keys come sorted, and '!' becomes %21.
    EXPECT_EQ(fake->sent[0].url, "http://api.test/v0/orgs/org_1/gsheets/a/lint?onlyRule=D1&range=S%21A1&range=B2");
    EXPECT_EQ(fake->sent[1].url, "http://api.test/v0/orgs/org_1/gsheets/a/render?address=S%21A1&dpr=2&format=webp");

    // One unparsable reply each for lint, exec and create. rfind(prefix, 0) == 0 checks that the
    // text starts with the prefix, and lint's prefix differs from the other two.
    script({reply(200, "not json"), reply(200, "not json"), reply(200, "[1]")});
    auto bad = client::GSheetsLint(c, "a", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("parsing lint response: ", 0), 0u) << bad.error().text();
    auto badExec = client::GSheetsExec(c, "a", {.code = "1"});
    ASSERT_FALSE(badExec);
    EXPECT_EQ(badExec.error().text().rfind("parsing response: ", 0), 0u) << badExec.error().text();
    auto badCreate = client::CreateGoogleSheet(c, "");
    ASSERT_FALSE(badCreate);
    EXPECT_EQ(badCreate.error().text().rfind("parsing response: ", 0), 0u) << badCreate.error().text();
}

TEST_F(SheetsOpsTest, WebSocketAddress) {
    EXPECT_EQ(*client::GSheetsRPCWebSocketURL(c), "ws://api.test/v0/orgs/org_1/gsheets/ws");
    c.baseURL = "https://api.test";
    EXPECT_EQ(*client::GSheetsRPCWebSocketURL(c), "wss://api.test/v0/orgs/org_1/gsheets/ws");
}

TEST(SheetsOpsOutputTest, FormatSheetsExecError) {
    using client::ExecError;
    // No error, or an all-empty one, gives "execution failed". Three codes map to fixed texts, and
    // otherwise the name, the parenthesized code and the message are joined, leaving out the empty
    // parts.
    const std::vector<std::pair<std::optional<ExecError>, std::string>> cases = {
        {std::nullopt, "execution failed"},
        {ExecError{"E", "google_auth_required", "m"},
         "Google Sheets requires authorization. Run 'tolvo gsheets connect' to enable access."},
        {ExecError{"E", "google_sheets_forbidden", "m"}, "you don't have permission to access this spreadsheet"},
        {ExecError{"E", "google_sheets_not_found", "m"}, "spreadsheet not found or not shared with your account"},
        {ExecError{"TypeError", "X", "m"}, "TypeError (X): m"},
        {ExecError{"", "X", "m"}, "X: m"},
        {ExecError{"", "", "m"}, "m"},
        {ExecError{}, "execution failed"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(cmd::formatSheetsExecError(e), text);
}

TEST(SheetsOpsOutputTest, AuthorizationFailureStreams) {
    struct Case {
        std::string code, id;
        bool json;
        std::string out, err;
    };
    const std::string needs = "This Google Sheet must be authorized before Tolvo can access it (it may also not exist).";
    const std::vector<Case> cases = {
        {"needs_file_authorization", "abc", false, "", needs + "\nHint: run 'tolvo gsheets authorize gs://abc'\n"},
        {"needs_file_authorization", "", false, "", needs + "\nHint: run 'tolvo gsheets authorize <spreadsheet>'\n"},
        {"google_auth_required", "abc", false, "",
         "Google Sheets requires authorization.\nHint: run 'tolvo gsheets connect' to reconnect\n"},
        {"needs_file_authorization", "abc", true,
         "{\n  \"ok\": false,\n  \"error\": {\n    \"code\": \"needs_file_authorization\",\n    \"spreadsheet_id\": "
         "\"abc\",\n    \"message\": \"svc\",\n    \"hint\": \"run 'tolvo gsheets authorize gs://abc'\"\n  }\n}\n",
         ""},
        {"google_auth_required", "", true,
         "{\n  \"ok\": false,\n  \"error\": {\n    \"code\": \"google_auth_required\",\n    \"message\": \"svc\",\n"
         "    \"hint\": \"run 'tolvo gsheets connect' to reconnect\"\n  }\n}\n",
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code + " " + k.id + (k.json ? " json" : ""));
        std::ostringstream out, err;
        Error e = Error::of<client::APIError>(403, k.code, "svc", "");
        auto st = cmd::handleSheetsOpError(e, k.id, k.json, out, err);
        ASSERT_FALSE(st);
        ASSERT_TRUE(st.error().is<ExitError>());
        EXPECT_EQ(st.error().as<ExitError>()->code, 3);
        EXPECT_EQ(out.str(), k.out);
        EXPECT_EQ(err.str(), k.err);
    }
    // Other errors pass through untouched and print nothing.
    std::ostringstream out, err;
    // The shared streams stay empty over both passes, which shows that these errors print nothing.
    for (Error e : {Error::of<client::APIError>(404, "google_sheets_not_found", "m", ""), Error("plain")}) {
        auto st = cmd::handleSheetsOpError(e, "abc", false, out, err);
        ASSERT_FALSE(st);
        EXPECT_FALSE(st.error().is<ExitError>());
        EXPECT_EQ(st.error().text(), e.text());
    }
    EXPECT_EQ(out.str() + err.str(), "");
}

TEST(SheetsOpsOutputTest, CreationHints) {
    std::ostringstream err;
    // With no id, nothing is printed, even when a title is given.
    cmd::outputSheetsCreateHints(err, "", "", "T");
    EXPECT_EQ(err.str(), "");
    // The hints go to the error stream and do not show the title.
    cmd::outputSheetsCreateHints(err, "s1", "https://x/s1", "");
    EXPECT_EQ(err.str(),
              "Created Google Sheet:\nURL: https://x/s1\n\nUse with gsheets commands:\n"
              "  tolvo gsheets exec gs://s1 --expr '...'\n  tolvo gsheets rpc gs://s1\n");
}

TEST(SheetsOpsOutputTest, TitleRules) {
    std::string multi;
    for (int i = 0; i < 1000; ++i) multi += "\xE2\x82\xAC";  // three bytes each
    // The limit counts characters, not bytes: 1000 three-byte characters (3000 bytes) pass, and
    // one more character fails.
    EXPECT_TRUE(cmd::checkSheetsTitle(multi, true));
    auto st = cmd::checkSheetsTitle(multi + "x", true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "--title must be at most 1000 characters");
    // The flag says whether a sheet is being created; without it, only an empty title is accepted.
    EXPECT_TRUE(cmd::checkSheetsTitle("", false));
    st = cmd::checkSheetsTitle("t", false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "--title can only be used with --create or spreadsheet reference new");
}

}  // namespace
}  // namespace tolvo
