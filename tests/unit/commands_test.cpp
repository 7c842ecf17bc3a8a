// Whole commands of the real tree, run through a context whose transport,
// clock and streams belong to the test: what each printed, its exit status
// and every request it sent, without the emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/user_agent.h"
#include "cmd/common/context.h"
#include "cmd/common/exit.h"
#include "cmd/root.h"
#include "config/config.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support.h"

namespace tolvo::cmd {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Both base URLs are loopback addresses that only label requests: the scripted transport answers
// every call, so a request's URL shows which service the command meant to reach.
const std::string kAPI = "http://127.0.0.1:9";
const std::string kManagement = "http://127.0.0.1:8";

// Builds a scripted reply from a status, a body and a content type, leaving the third field empty;
// tests that need a Retry-After set it on the copy afterwards.
HttpResponse reply(int status, std::string body, std::string contentType = "application/json") {
    return {status, std::move(contentType), "", std::move(body)};
}

std::string header(const HttpRequest& req, const char* name) {
    const std::string* v = req.header(name);
    return v ? *v : "<none>";
}

// A request as "METHOD URL", to compare a whole exchange at once.
std::vector<std::string> requestLines(const std::vector<HttpRequest>& sent) {
    // One "METHOD URL" string per request, in the order they were sent, so a whole exchange is
    // checked with a single comparison.
    std::vector<std::string> lines;
    for (const auto& r : sent) lines.push_back(r.method + " " + r.url);
    return lines;
}

// A run context with a scripted transport, a clock that moves only when the
// command sleeps, string streams, a private configuration folder and its
// own environment; the tree is built with it as main builds it.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The real process environment points the configuration folder and TMPDIR into the test's
        // temporary directory. config::Load and config::Save, and the read command's temporary
        // copy, therefore never touch the user's files.
        stdfs::create_directories(tmp.path / "tmp");
        process.set("TOLVO_CONFIG_DIR", (tmp.path / "cfg").string());
        process.set("TMPDIR", (tmp.path / "tmp").string());
        process.set("TOLVO_DEBUG", std::nullopt);
        // Commands read variables through ctx.env, which looks in this map when it is called. A
        // test can set env["TOLVO_API_KEY"] after SetUp and the tree built below still sees it. An
        // absent name reads as an empty string.
        env = {{"TOLVO_API_URL", kAPI}, {"TOLVO_MANAGEMENT_API_URL", kManagement}};
        ctx.env = [this](const char* name) {
            auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
        };
        ctx.setStreams(out, err);
        // Every transport request returns the same shared fake and records which use was asked
        // for. All requests land in one http->sent list, and `uses` shows how many transports a
        // run created.
        ctx.newTransport = [this](TransportUse use) {
            uses.push_back(use);
            return http;
        };
        // Any WebSocket dial fails the test, because none of these commands should open one.
        ctx.dialWebSocket = [](const std::string& url, const websocket::DialOptions&)
            -> Result<std::unique_ptr<websocket::Connection>> {
            ADD_FAILURE() << "unexpected dial " << url;
            return fail("no WebSocket here");
        };
        // Wall time is the fixed start plus however far the steady clock has moved, so only sleeps
        // advance it. Before any sleep, now() is exactly wallStart, which the Retry-After test
        // relies on.
        ctx.now = [this] { return wallStart + (steady - steadyStart); };
        ctx.steadyNow = [this] { return steady; };
        // Sleeping records the requested duration, moves the steady clock forward by it and
        // returns at once. A 10 s back-off costs no real time and shows up in `slept`.
        ctx.sleep = [this](std::chrono::nanoseconds d) {
            slept.push_back(d);
            steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
            return Status{};
        };
        ctx.cancellation = [] { return term::Cancellation{}; };
        // The tree is built last, once every hook on ctx is in place, the same way main builds it.
        root = newRootCommand(ctx);
    }

    // The exit status main would return; a failure's line goes to err (and
    // its document to out under --json).
    int run(const cli::Args& args) {
        // Any non-success status goes through reportError, which chooses both the exit code and
        // what is printed. The lint test gets 2 this way with err left empty.
        Status st = root->execute(args);
        return st ? 0 : reportError(st.error(), ctx);
    }

    // Declared before `process`, so the environment is restored before the temporary directory is
    // removed.
    test::TempDir tmp;
    test::ScopedEnv process;
    std::map<std::string, std::string> env;
    std::shared_ptr<test::FakeTransport> http = std::make_shared<test::FakeTransport>();
    std::vector<TransportUse> uses;
    std::vector<std::chrono::nanoseconds> slept;
    // A fixed whole second, so an HTTP date in a test can be written exactly 3 s ahead of it.
    const std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::from_time_t(1'700'000'000);
    const std::chrono::steady_clock::time_point steadyStart{};
    // Starts equal to steadyStart; the fake sleep is the only thing that moves it.
    std::chrono::steady_clock::time_point steady{};
    std::ostringstream out, err;
    Context ctx;
    // Declared after ctx and the streams, so the tree is destroyed before the context it was built
    // with.
    std::unique_ptr<cli::Command> root;
};

TEST_F(CommandTest, AuthLoginWaitsOnTheContextClockAndSavesTheSession) {
    // Six replies in order: the device code, one slow_down poll, the session token, the session's
    // user, a service token and the organisation list.
    http->script({
        reply(200, R"({"device_code":"dc-1","user_code":"ABCD1234","verification_uri":"https://x.example/device",)"
                   R"("verification_uri_complete":"https://x.example/device?c=1","expires_in":600,"interval":5})"),
        reply(400, R"({"error":"slow_down"})"),
        reply(200, R"({"access_token":"sess-1"})"),
        reply(200, R"({"user":{"email":"a@example.com"}})"),
        reply(200, R"({"token":"svc-1"})"),
        reply(200, R"({"data":[{"id":"org_1","name":"Acme"}]})"),
    });
    // ASSERT stops the test here, so the checks below never read a request that was never sent.
    ASSERT_EQ(run({"auth", "login", "--json"}), 0) << err.str();

    // Under --json each event is one compact line with its keys in alphabetical order. The human
    // progress lines still go to err.
    EXPECT_EQ(out.str(),
              R"({"expires_in":600,"type":"device_authorization","user_code":"ABCD1234",)"
              R"("verification_uri":"https://x.example/device","verification_uri_complete":"https://x.example/device?c=1"})"
              "\n"
              R"({"email":"a@example.com","org_id":"org_1","type":"login_complete"})"
              "\n");
    EXPECT_EQ(err.str(), "Waiting for authorization...\n\u2713 Logged in as a@example.com\n");
    // The interval, then 5 s more after slow_down: on the context's clock.
    EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{5s, 10s}));

    EXPECT_EQ(requestLines(http->sent), (std::vector<std::string>{
                                            "POST " + kManagement + "/v0/auth/device/code",
                                            "POST " + kManagement + "/v0/auth/device/token",
                                            "POST " + kManagement + "/v0/auth/device/token",
                                            "GET " + kManagement + "/v0/auth/get-session",
                                            "GET " + kManagement + "/v0/auth/token",
                                            "GET " + kManagement + "/v0/orgs",
                                        }));
    const std::vector<std::string> authorization = {"<none>",         "<none>",         "<none>",
                                                    "Bearer sess-1",  "Bearer sess-1",  "Bearer svc-1"};
    // The device flow and session lookup get 30 s, while the token exchange and organisation list
    // get 10 s.
    const std::vector<std::chrono::milliseconds> limits = {30s, 30s, 30s, 30s, 10s, 10s};
    for (std::size_t i = 0; i < http->sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(header(http->sent[i], "Authorization"), authorization[i]);
        EXPECT_EQ(header(http->sent[i], "User-Agent"), client::cliUserAgent());
        EXPECT_EQ(header(http->sent[i], "Cookie"), "<none>");
        EXPECT_EQ(http->timeouts[i], limits[i]);
    }
    // Every management call shares the one plain transport of the run.
    EXPECT_EQ(uses, std::vector<TransportUse>{TransportUse::Plain});

    // The login persisted the session in the temporary configuration folder set in SetUp.
    auto cfg = config::Load();
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->sessionToken, "sess-1");
    EXPECT_EQ(cfg->sessionOrgID, "org_1");
    EXPECT_EQ(cfg->sessionManagementURL, kManagement);
}

TEST_F(CommandTest, AuthLoginJSONEndsAFailedSignInWithAnEvent) {
    const std::string code =
        R"({"device_code":"dc-1","user_code":"ABCD1234","verification_uri":"https://x.example/device",)"
        R"("verification_uri_complete":"https://x.example/device?c=1","expires_in":600,"interval":5})";
    struct Case {
        HttpResponse poll;
        std::string code, message;
    };
    // Each poll error maps to its own event code and human message.
    const Case cases[] = {
        {reply(400, R"({"error":"access_denied"})"), "login_denied", "login denied by user"},
        {reply(400, R"({"error":"expired_token"})"), "login_expired", "code expired, please run 'tolvo auth login' again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string event =
            R"({"error":{"code":")" + c.code + R"(","message":")" + c.message + R"("},"type":"login_failed"})";
        out.str("");
        err.str("");
        // Only the device code and a single failing poll are scripted. The failure must end the
        // command without any further request or sleep being answered.
        http->script({reply(200, code), c.poll});
        EXPECT_EQ(run({"auth", "login", "--json"}), 1);
        // The hand-off event, then the failure as the stream's last line.
        const std::string printed = out.str();
        // Index just past the first newline. Comparing the rest to `event + "\n"` proves the
        // failure event is the second and final line.
        const auto second = printed.find('\n') + 1;
        EXPECT_TRUE(printed.starts_with(R"({"expires_in":600,"type":"device_authorization")")) << printed;
        EXPECT_EQ(printed.substr(second), event + "\n");
        // The human message is also the last line on err, after the waiting text.
        EXPECT_TRUE(err.str().ends_with("\n" + c.message + "\n")) << err.str();
    }
}

// Under --json a failure the command does not report itself leaves one
// {"ok":false,"error":...} document on out beside the human line on err,
// with the code a program branches on.
TEST_F(CommandTest, FailuresUnderJSONWriteOneErrorDocument) {
    env["TOLVO_API_KEY"] = "sk-1";
    // The workbook's bytes are uploaded unchanged, as the lint test checks with readAll.
    const std::string book = tmp.write("book.xlsx", std::string("PK\x03\x04", 4) + "rest of a zip");
    const std::string missing = (tmp.path / "missing.xlsx").string();
    HttpResponse busy = reply(503, R"({"error":{"code":"busy","message":"later"}})");
    struct Case {
        cli::Args args;
        std::vector<Result<HttpResponse>> replies;
        std::string code, message;
    };
    // The first run with the key lists its organisations; the rest find them cached.
    const std::vector<Case> cases = {
        {{"xlsx", "lint", missing, "--json"}, {}, "not_found", "open " + missing + ": no such file or directory"},
        {{"--stateless", "xlsx", "--json", "lint", book},
         {reply(200, R"({"data":[{"id":"org_1","name":"Acme"}]})"),
          reply(401, R"({"error":{"code":"unauthorized","message":"bad key"}})")},
         "unauthenticated",
         "authentication required \u2014 run 'tolvo auth login' or set TOLVO_API_KEY"},
        {{"--stateless", "xlsx", "lint", book, "--json"},
         {reply(400, R"({"error":{"code":"BAD_RANGE","message":"no such range"}})")},
         "invalid_request",
         "API error 400: BAD_RANGE \u2014 no such range"},
        {{"--stateless", "xlsx", "lint", book, "--json"},
         {busy, busy, busy},
         "service_error",
         "API error 503: busy \u2014 later"},
        {{"--stateless", "xlsx", "lint", book, "--json"},
         {failWith<TransportError>(TransportError::Kind::Timeout, "127.0.0.1:9", false, 60s),
          failWith<TransportError>(TransportError::Kind::Timeout, "127.0.0.1:9", false, 60s),
          failWith<TransportError>(TransportError::Kind::Timeout, "127.0.0.1:9", false, 60s)},
         "timeout",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        out.str("");
        err.str("");
        http->script(c.replies);
        EXPECT_EQ(run(c.args), 1);
        ASSERT_TRUE(err.str().ends_with("\n"));
        // The whole of err minus its newline, so err must hold exactly this one line for the
        // document's message to match.
        const std::string line = err.str().substr(0, err.str().size() - 1);
        if (!c.message.empty()) {
            EXPECT_EQ(line, c.message);
        }
        // The message is the human line itself, character for character.
        auto doc = json::parseGeneric(out.str());
        // Valid JSON is checked first so that a malformed document fails with the raw output
        // shown.
        ASSERT_TRUE(doc) << out.str();
        // An indented document with "ok" before "error". Its message is the err line encoded by
        // the same JSON writer, so escapes such as the dash must match byte for byte.
        EXPECT_EQ(out.str(), "{\n  \"ok\": false,\n  \"error\": {\n    \"code\": \"" + c.code +
                                 "\",\n    \"message\": " + json::jsonCompactString(json::Value(line)).value() +
                                 "\n  }\n}\n");
    }
}

TEST_F(CommandTest, FailuresWithoutJSONLeaveOutEmpty) {
    // A local failure without --json writes nothing to out; err from this first run is not
    // checked.
    EXPECT_EQ(run({"xlsx", "lint", (tmp.path / "missing.xlsx").string()}), 1);
    EXPECT_EQ(out.str(), "");
    err.str("");
    // An unknown subcommand fails with a suggestion of the nearest name, here "calc" for "clac".
    EXPECT_EQ(run({"xlsx", "clac", "book.xlsx"}), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "unknown command \"clac\" for \"tolvo xlsx\"\n\nDid you mean this?\n\tcalc\n");
}

TEST_F(CommandTest, XlsxLintWaitsOutRetryAfterOnTheContextClock) {
    env["TOLVO_API_KEY"] = "sk-1";
    const std::string book = tmp.write("book.xlsx", std::string("PK\x03\x04", 4) + "rest of a zip");
    // An HTTP date 3 seconds ahead of the context's wall clock.
    HttpResponse busy = reply(503, R"({"error":{"code":"busy","message":"later"}})");
    // Three seconds after wallStart. No sleep happens before the 503, so the command waits exactly
    // 3 s.
    busy.retryAfter = "Tue, 14 Nov 2023 22:13:23 GMT";
    http->script({
        reply(200, R"({"data":[{"id":"org_1","name":"Acme"}]})"),
        busy,
        reply(200, R"({"total":3,"diagnostics":[)"
                   R"({"severity":"Warning","ruleId":"D003","message":"empty ref","location":"Sheet1!C3"},)"
                   R"({"severity":"Error","ruleId":"D004","message":"#DIV/0!","location":"Sheet1!B2"},)"
                   R"({"severity":"Info","ruleId":"D007","message":"dup","location":"Sheet1!A1"}]})"),
    });
    // Lint found an Error-level diagnostic, so the exit status is 2 while err stays empty.
    EXPECT_EQ(run({"--stateless", "xlsx", "lint", book}), 2) << err.str();

    // Diagnostics arrive as Warning, Error, Info but are printed grouped as Error, Warning, Info,
    // each with a count and padded columns, then a summary line.
    EXPECT_EQ(out.str(),
              "Error (1):\n"
              "  D004   Sheet1!B2            #DIV/0!\n"
              "\n"
              "Warning (1):\n"
              "  D003   Sheet1!C3            empty ref\n"
              "\n"
              "Info (1):\n"
              "  D007   Sheet1!A1            dup\n"
              "\n"
              "3 issues (1 error, 1 warning, 1 info)\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(slept, std::vector<std::chrono::nanoseconds>{3s});

    const std::string lint = "POST " + kAPI + "/v0/orgs/org_1/xlsx/lint";
    EXPECT_EQ(requestLines(http->sent),
              (std::vector<std::string>{"GET " + kManagement + "/v0/orgs", lint, lint}));
    // The same key is sent to the management API as "ApiKey" and to the service as "Bearer".
    EXPECT_EQ(header(http->sent[0], "Authorization"), "ApiKey sk-1");
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(header(http->sent[i], "Authorization"), "Bearer sk-1");
        EXPECT_EQ(header(http->sent[i], "Content-Type"),
                  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
        EXPECT_EQ(test::sentBody(http->sent[i]), test::readAll(book));
        EXPECT_EQ(http->timeouts[i], 60s);
    }
    // The organisation lookup uses the Plain transport and both lint attempts share one Service
    // transport.
    EXPECT_EQ(uses, (std::vector<TransportUse>{TransportUse::Plain, TransportUse::Service}));
}

TEST_F(CommandTest, PPTXExecTypesJSONIsOneDocument) {
    const std::string types = "declare const slides: Array<number>;\n";
    http->script({reply(200, types, "text/plain")});
    ASSERT_EQ(run({"pptx", "--json", "exec-types"}), 0) << err.str();
    EXPECT_EQ(out.str(), "{\n  \"declarations\": \"declare const slides: Array\\u003cnumber\\u003e;\\n\"\n}\n");
}

TEST_F(CommandTest, PPTXExecTypesPrintsTheBodyThroughTheContextStream) {
    const std::string types = "declare const slides: number;\n// <&> kept as sent\n";
    http->script({reply(200, types, "text/plain")});
    ASSERT_EQ(run({"pptx", "exec-types"}), 0) << err.str();
    // Without --json the body is written verbatim through the context's stream, "<&>" included.
    EXPECT_EQ(out.str(), types);
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(http->sent.size(), 1u);
    EXPECT_EQ(http->sent[0].method, "GET");
    EXPECT_EQ(http->sent[0].url, kAPI + "/v0/pptx/exec/types");
    // Public declarations: no credential, whatever is configured.
    EXPECT_EQ(header(http->sent[0], "Authorization"), "<none>");
    EXPECT_EQ(header(http->sent[0], "User-Agent"), client::cliUserAgent());
    // Only a Service transport is created; no management call is made.
    EXPECT_EQ(uses, std::vector<TransportUse>{TransportUse::Service});
}

TEST_F(CommandTest, ReadDownloadsThroughThePlainTransportAndRemovesTheCopy) {
    // The first reply answers the download of the URL, and the second is the service's reading of
    // that copy.
    http->script({
        reply(200, "alpha\nbeta", "text/plain; charset=utf-8"),
        reply(200, R"({"content":"alpha\nbeta","format":"text",)"
                   R"("metadata":{"total_lines":2,"offset":1,"limit":0}})"),
    });
    ASSERT_EQ(run({"read", "https://docs.example/notes"}), 0) << err.str();
    // Each line is numbered in a right-aligned field of six, followed by a tab.
    EXPECT_EQ(out.str(), "     1\talpha\n     2\tbeta\n");
    EXPECT_EQ(err.str(), "text  [2 lines total, showing 1\u20132]\n");

    ASSERT_EQ(http->sent.size(), 2u);
    const HttpRequest& download = http->sent[0];
    EXPECT_EQ(download.method + " " + download.url, "GET https://docs.example/notes");
    EXPECT_EQ(header(download, "Authorization"), "<none>");
    EXPECT_EQ(header(download, "User-Agent"), client::cliUserAgent());
    EXPECT_EQ(http->timeouts[0], 60s);
    // The service read the downloaded copy, named by the reply's type...
    const HttpRequest& read = http->sent[1];
    EXPECT_EQ(read.method + " " + read.url, "POST " + kAPI + "/v0/read");
    // The copy is sent as "text/plain", the download's content type without its charset parameter.
    EXPECT_EQ(header(read, "Content-Type"), "text/plain");
    EXPECT_EQ(test::sentBody(read), "alpha\nbeta");
    // ...which is gone once the command ends.
    for (const auto& e : stdfs::directory_iterator(tmp.path / "tmp"))
        EXPECT_FALSE(e.path().filename().string().starts_with("tolvo-read-")) << e.path();
    EXPECT_EQ(uses, (std::vector<TransportUse>{TransportUse::Plain, TransportUse::Service}));
}

TEST_F(CommandTest, GsheetsStatusReports) {
    struct Case {
        const char* name;
        bool json;
        HttpResponse status;
        std::string out, err;
    };
    const Case cases[] = {
        {"connected, JSON", true,
         reply(200, R"({"connected":true,"status":"active","expires_at":"2030-01-01T00:00:00Z"})"),
         "{\n  \"status\": \"connected\",\n  \"expires_at\": \"2030-01-01T00:00:00Z\"\n}\n", ""},
        {"needs reauthorization, human", false,
         reply(200, R"({"connected":true,"status":"needs_reauth"})"), "Google Sheets: expired\n",
         "Error: Google authorization has expired or been revoked\n"
         "Hint: run 'tolvo gsheets connect' to reconnect\n"},
        {"session refused by the integration", false,
         reply(401, R"({"error":{"code":"unauthorized","message":"no"}})"), "Google Sheets: unavailable\n",
         "Error: session expired\nHint: run 'tolvo auth login' to re-authenticate\n"},
    };
    // A saved session is needed for the command to exchange it for a service token before asking
    // for the status.
    config::Config saved;
    saved.sessionToken = "sess-1";
    saved.sessionOrgID = "org_1";
    ASSERT_TRUE(config::Save(saved));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree and streams per case, as every run has.
        out.str("");
        err.str("");
        // Clearing the recorded requests and timeouts keeps indexes 0 and 1 pointing at this
        // case's two calls.
        http->sent.clear();
        http->timeouts.clear();
        root = newRootCommand(ctx);
        http->script({reply(200, R"({"token":"svc-1"})"), c.status});
        cli::Args args = {"gsheets", "status"};
        if (c.json) args.push_back("--json");
        // Every case exits 0, including the refused session; problems are reported as a status
        // line plus Error and Hint lines on err.
        EXPECT_EQ(run(args), 0);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(requestLines(http->sent),
                  (std::vector<std::string>{"GET " + kManagement + "/v0/auth/token",
                                            "GET " + kManagement + "/v0/integrations/google-sheets/status"}));
        ASSERT_EQ(http->sent.size(), 2u);
        EXPECT_EQ(header(http->sent[0], "Authorization"), "Bearer sess-1");
        EXPECT_EQ(header(http->sent[1], "Authorization"), "Bearer svc-1");
        // Both management calls get the 10 s limit.
        EXPECT_EQ(http->timeouts, (std::vector<std::chrono::milliseconds>{10s, 10s}));
    }
}

}  // namespace
}  // namespace tolvo::cmd
