// The Google Sheets integration calls of the management service against a
// scripted transport, and the waits for a connection or an authorized
// spreadsheet, run with millisecond steps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/sheets_management.h"
#include "cmd/common/context.h"
#include "cmd/gsheets/account.h"
#include "platform/http.h"
#include "support.h"

namespace tolvo {
namespace {

using client::ManagementAPIError;
using K = TransportError::Kind;
using namespace std::chrono_literals;

// Every request goes to a scripted fake transport, so this address appears only in expected URLs
// and in the refused() text.
const std::string M = "http://127.0.0.1:9";
const std::string kSessionExpired = "session expired: run 'tolvo auth login' to re-authenticate";
const std::string kForbidden =
    "Google Sheets integration requires user authentication.\n"
    "Run 'tolvo auth login' and try again without --api-key or TOLVO_API_KEY.";

// A JSON reply with the given status and body.
HttpResponse reply(int status, std::string body) { return {status, "application/json", "", std::move(body)}; }

std::string apiError(const std::string& code, const std::string& message = "m") {
    // The message is pasted in unescaped, so callers pass only plain text without quotes.
    return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

std::string header(const HttpRequest& req, const char* name) {
    const std::string* v = req.header(name);
    return v ? *v : "<none>";
}

std::string body(const HttpRequest& req) {
    auto* s = std::get_if<std::string>(&req.body);
    return s ? *s : "<none>";
}

Result<HttpResponse> refused() { return failWith<TransportError>(K::Refused, "127.0.0.1:9"); }

TEST(SheetsAccountTest, ManagementErrorParsingAndText) {
    struct Case {
        std::string body;
        std::string code, message, text;
    };
    // The code and message come from the error object. When both are empty, the error is not an
    // object, or the body is not JSON, the message falls back to the raw body. text() gives "code:
    // message", or the message alone, and an empty body gives "API error <status>".
    const std::vector<Case> cases = {
        {R"({"error":{"code":"forbidden","message":"no keys"}})", "forbidden", "no keys", "forbidden: no keys"},
        {R"({"error":{"message":"only a message"}})", "", "only a message", "only a message"},
        {R"({"error":{"code":"","message":""}})", "", R"({"error":{"code":"","message":""}})",
         R"({"error":{"code":"","message":""}})"},
        {"<html>bad gateway</html>", "", "<html>bad gateway</html>", "<html>bad gateway</html>"},
        {R"({"error":"flat"})", "", R"({"error":"flat"})", R"({"error":"flat"})"},
        {"", "", "", "API error 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ManagementAPIError e = client::parseManagementAPIError(503, c.body);
        EXPECT_EQ(e.statusCode, 503);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.text(), c.text);
    }
}

TEST(SheetsAccountTest, StatusCallRequestAndReplies) {
    test::FakeTransport t;
    // A connected integration with status needs_reauth counts as needing reauth and not as active;
    // expires_at is passed on as given.
    t.script({reply(200, R"({"connected":true,"status":"needs_reauth","expires_at":"2030-01-01"})")});
    auto st = client::getGoogleSheetsIntegrationStatus(t, M, "svc-token-1");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->needsReauth());
    EXPECT_FALSE(st->isActive());
    EXPECT_EQ(st->expiresAt, "2030-01-01");
    const HttpRequest& req = t.sent[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.url, M + "/v0/integrations/google-sheets/status");
    EXPECT_EQ(header(req, "Authorization"), "Bearer svc-token-1");
    // The management call authenticates only by bearer token, never by cookie.
    EXPECT_EQ(header(req, "Cookie"), "<none>");
    EXPECT_TRUE(header(req, "User-Agent").starts_with("tolvo-cli/"));
    // With no timeout argument, the call gives the transport 30 seconds.
    EXPECT_EQ(t.timeouts[0], 30s);

    struct Case {
        const char* name;
        Result<HttpResponse> answer;
        std::string shown;  // after sheetsStatusCheckError
    };
    // After sheetsStatusCheckError, 403 and 401 become fixed texts and every other failure gains
    // the "checking connection status: " prefix. starts_with leaves room for parser detail after
    // "failed to parse Google Sheets status: ".
    const std::vector<Case> cases = {
        {"forbidden", reply(403, apiError("forbidden")), kForbidden},
        {"unauthorized", reply(401, apiError("unauthorized")), kSessionExpired},
        {"other code", reply(400, apiError("weird", "odd")), "checking connection status: weird: odd"},
        {"empty 503", reply(503, ""), "checking connection status: API error 503"},
        {"unparsable 200", reply(200, "[1]"), "checking connection status: failed to parse Google Sheets status: "},
        {"transport", refused(), "checking connection status: connection refused (127.0.0.1:9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport f;
        f.script({c.answer});
        auto r = client::getGoogleSheetsIntegrationStatus(f, M, "tok", 10s);
        ASSERT_FALSE(r);
        // An explicit timeout reaches the transport unchanged.
        EXPECT_EQ(f.timeouts[0], 10s);
        EXPECT_TRUE(client::sheetsStatusCheckError(r.error()).text().starts_with(c.shown))
            << client::sheetsStatusCheckError(r.error()).text();
    }
}

TEST(SheetsAccountTest, ConnectRequestAndFailures) {
    test::FakeTransport t;
    t.script({reply(200, R"({"redirect_url":"https://consent.example/?a=1&b=2"})")});
    // The callback address goes into the POST body as redirect_url, and the redirect_url in the
    // reply is returned exactly as sent, query included.
    auto url = client::requestConnectURL(t, M, "tok", "https://app.example/integrations/google-sheets/cli-callback");
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, "https://consent.example/?a=1&b=2");
    EXPECT_EQ(t.sent[0].method, "POST");
    EXPECT_EQ(t.sent[0].url, M + "/v0/integrations/google-sheets/connect");
    EXPECT_EQ(header(t.sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(body(t.sent[0]), R"({"redirect_url":"https://app.example/integrations/google-sheets/cli-callback"})");

    struct Case {
        const char* name;
        Result<HttpResponse> answer;
        std::string error;
        bool managementError;
    };
    // Only the "other" case keeps the ManagementAPIError type, and its text is just the raw body.
    // 401 and 403 are replaced by fixed texts, and transport and parse failures get their own
    // prefixes.
    const std::vector<Case> cases = {
        {"no address", reply(200, R"({"redirect_url":""})"), "connect response missing redirect_url", false},
        {"not JSON", reply(200, "nope"), "failed to parse connect response: ", false},
        {"forbidden", reply(403, apiError("forbidden")), kForbidden, false},
        {"unauthorized", reply(401, apiError("unauthorized")), kSessionExpired, false},
        {"other", reply(500, "boom"), "boom", true},
        {"transport", refused(), "failed to initiate Google Sheets connection: connection refused (127.0.0.1:9)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport f;
        f.script({c.answer});
        auto r = client::requestConnectURL(f, M, "tok", "cb");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        EXPECT_EQ(r.error().is<ManagementAPIError>(), c.managementError);
    }

    test::FakeTransport none;
    // An unparsable base URL fails while the request is being built, so the fake records nothing.
    auto bad = client::requestConnectURL(none, "notaurl", "tok", "cb");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("failed to create connect request: invalid URL")) << bad.error().text();
    EXPECT_TRUE(none.sent.empty());
}

TEST(SheetsAccountTest, DisconnectOutcomes) {
    using client::DisconnectOutcome;
    struct Case {
        const char* name;
        Result<HttpResponse> answer;
        std::optional<DisconnectOutcome> outcome;
        std::string error;
    };
    // A 404 carrying google_sheets_not_connected is a success with NotConnected, not an error. The
    // forbidden text here says "Remove --api-key", unlike the connect and status texts.
    const std::vector<Case> cases = {
        {"done", reply(200, "{}"), DisconnectOutcome::Disconnected, ""},
        {"not connected", reply(404, apiError("google_sheets_not_connected")), DisconnectOutcome::NotConnected,
         ""},
        {"unauthorized", reply(401, apiError("unauthorized")), std::nullopt, kSessionExpired},
        {"forbidden", reply(403, apiError("forbidden")), std::nullopt,
         "Google Sheets integration requires user authentication.\nRemove --api-key or TOLVO_API_KEY and try again."},
        {"body text", reply(500, "server fell over"), std::nullopt, "server fell over"},
        {"empty body", reply(502, ""), std::nullopt, "API error 502"},
        {"transport", refused(), std::nullopt, "failed to disconnect Google Sheets: connection refused (127.0.0.1:9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport f;
        f.script({c.answer});
        auto r = client::disconnectGoogleSheets(f, M, "tok");
        // These checks run in the transport case too, since the fake records each request even
        // when its scripted answer is a failure.
        EXPECT_EQ(f.sent[0].method, "DELETE");
        EXPECT_EQ(f.sent[0].url, M + "/v0/integrations/google-sheets");
        if (c.outcome) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, *c.outcome);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(SheetsAccountTest, AuthorizeStartAndItsErrors) {
    test::FakeTransport t;
    t.script({reply(200, R"({"picker_url":"https://pick.example/?s=1"})")});
    auto url = client::authorizeSheetStart(t, M, "tok", "abc", "https://cb.example");
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, "https://pick.example/?s=1");
    EXPECT_EQ(t.sent[0].url, M + "/v0/integrations/google-sheets/authorize-sheet/start");
    // With a callback, the body holds both redirect_url and spreadsheet, in that order.
    EXPECT_EQ(body(t.sent[0]), R"({"redirect_url":"https://cb.example","spreadsheet":"abc"})");

    struct Case {
        const char* name;
        Result<HttpResponse> answer;
        std::string error;
    };
    // bad_request adds ": message" only when a message is present. google_sheets_not_connected and
    // google_sheets_scope_not_granted share one text. Unknown codes pass through as "code:
    // message", and a 200 reply without picker_url is still an error.
    const std::vector<Case> cases = {
        {"bad_request with message", reply(400, apiError("bad_request", "id too odd")),
         "could not parse spreadsheet reference: id too odd"},
        {"bad_request without message", reply(400, R"({"error":{"code":"bad_request"}})"),
         "could not parse spreadsheet reference"},
        {"forbidden", reply(403, apiError("forbidden")),
         "Google Sheets requires user authentication.\n"
         "Run 'tolvo auth login' and try again without --api-key or TOLVO_API_KEY."},
        {"unauthorized", reply(401, apiError("unauthorized")), kSessionExpired},
        {"google_auth_required", reply(403, apiError("google_auth_required")),
         "Google authorization expired or was revoked. Run 'tolvo gsheets connect' to reconnect."},
        {"not connected", reply(400, apiError("google_sheets_not_connected")),
         "Google Sheets is not connected. Run 'tolvo gsheets connect' first."},
        {"scope", reply(400, apiError("google_sheets_scope_not_granted")),
         "Google Sheets is not connected. Run 'tolvo gsheets connect' first."},
        {"other code passes through", reply(409, apiError("conflict", "busy")), "conflict: busy"},
        {"no picker", reply(200, "{}"), "authorize-sheet response missing picker_url"},
        {"transport", refused(), "failed to start sheet authorization: connection refused (127.0.0.1:9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport f;
        f.script({c.answer});
        auto r = client::authorizeSheetStart(f, M, "tok", "abc", "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    // No callback: the member is left out.
    test::FakeTransport f;
    f.script({reply(200, R"({"picker_url":"p"})")});
    ASSERT_TRUE(client::authorizeSheetStart(f, M, "tok", "abc", ""));
    EXPECT_EQ(body(f.sent[0]), R"({"spreadsheet":"abc"})");
}

TEST(SheetsAccountTest, AuthorizeStatusAndTheRetrySentinel) {
    test::FakeTransport t;
    t.script({reply(200, R"({"authorized":true})"), reply(200, R"({"authorized":false})")});
    // The spreadsheet reference is query-escaped: the space becomes '+' and the slash becomes %2F.
    auto yes = client::authorizeSheetStatus(t, M, "tok", "a b/c");
    ASSERT_TRUE(yes) << yes.error().text();
    EXPECT_TRUE(*yes);
    EXPECT_EQ(t.sent[0].url, M + "/v0/integrations/google-sheets/authorize-sheet/status?spreadsheet=a+b%2Fc");
    auto no = client::authorizeSheetStatus(t, M, "tok", "x");
    ASSERT_TRUE(no);
    EXPECT_FALSE(*no);

    // The SheetStatusUnknown text. It stands alone for the transient statuses, whose bodies are
    // empty, and is followed by ": cause" for transport failures.
    const std::string sentinel = "could not determine sheet authorization status; please retry";
    struct Case {
        const char* name;
        Result<HttpResponse> answer;
        std::string error;
        bool isSentinel;
    };
    std::vector<Case> cases = {
        {"transport", refused(), sentinel + ": connection refused (127.0.0.1:9)", true},
        {"not JSON", reply(200, "x"), "failed to parse authorize-sheet status: ", false},
        {"not connected", reply(400, apiError("google_sheets_not_connected")),
         "Google Sheets is not connected. Run 'tolvo gsheets connect' first.", false},
        {"404 without body", reply(404, ""), "API error 404", false},
    };
    // Each of these statuses, with an empty body, counts as transient and yields the bare
    // sentinel.
    for (int status : {429, 500, 502, 503, 504}) cases.push_back({"transient", reply(status, ""), sentinel, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport f;
        f.script({c.answer});
        auto r = client::authorizeSheetStatus(f, M, "tok", "abc");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        // Callers tell it by identity, through any wrapping.
        EXPECT_EQ(r.error().wrap("outer: %w").is<client::SheetStatusUnknown>(), c.isSentinel);
    }
}

// The steps of a test wait: quick, and never ended by Ctrl-C unless the
// pipe is written.
cmd::WaitTiming quick(std::chrono::nanoseconds limit = 10s, int cancelFd = -1) {
    // The fields are the cancellation source, the 1 ms pause between checks, and the overall
    // limit.
    return cmd::WaitTiming{term::Cancellation{cancelFd}, 1ms, limit};
}

TEST(SheetsAccountTest, ConnectionWait) {
    const std::string timeout = "timed out waiting for connection";
    {
        SCOPED_TRACE("a transient error, then active");
        test::FakeTransport t;
        // Transient failures (503, refused) and a pending status are all polled past, so the
        // fourth reply, active, ends the wait after exactly four requests.
        t.script({reply(503, ""), refused(), reply(200, R"({"connected":true,"status":"pending"})"),
                  reply(200, R"({"connected":true,"status":"active"})")});
        auto r = cmd::waitForActiveConnection(t, M, "tok", quick(), timeout);
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_EQ(t.sent.size(), 4u);
    }
    {
        SCOPED_TRACE("unauthorized ends it at once");
        test::FakeTransport t;
        // 401 is final on the first check and is mapped to the session-expired text.
        t.script({reply(401, apiError("unauthorized"))});
        auto r = cmd::waitForActiveConnection(t, M, "tok", quick(), timeout);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), kSessionExpired);
    }
    {
        SCOPED_TRACE("another management error ends it");
        test::FakeTransport t;
        t.script({reply(400, apiError("weird", "odd"))});
        auto r = cmd::waitForActiveConnection(t, M, "tok", quick(), timeout);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "checking connection status: weird: odd");
    }
    {
        SCOPED_TRACE("timeout without an error");
        test::FakeTransport t;
        // during runs on each send and queues another reply, so the fake never runs dry. The wait
        // then ends only at the 30 ms limit, and its text stays bare because the last check failed
        // with nothing.
        t.during = [&] { t.replies.push_back(reply(200, R"({"connected":false})")); };
        auto r = cmd::waitForActiveConnection(t, M, "tok", quick(30ms), timeout);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), timeout);
    }
    {
        SCOPED_TRACE("timeout names the latest error");
        test::FakeTransport t;
        t.during = [&] {
            // The first check gets a 500 "first" and later ones an empty 503. The timeout names
            // only the latest error, so "first" must not appear, and ASSERT_GE ensures at least
            // two checks happened.
            t.replies.push_back(t.sent.size() == 1 ? reply(500, "first") : reply(503, ""));
        };
        auto r = cmd::waitForActiveConnection(t, M, "tok", quick(30ms), timeout);
        ASSERT_FALSE(r);
        ASSERT_GE(t.sent.size(), 2u);
        EXPECT_EQ(r.error().text(), timeout + " (last error: API error 503)");
    }
}

TEST(SheetsAccountTest, SheetWait) {
    const std::string timeout = "timed out waiting for authorization";
    {
        SCOPED_TRACE("the sentinel is asked again");
        test::FakeTransport t;
        // Here the sentinel from 503 and refused, and authorized:false, all mean ask again, so
        // four requests are made.
        t.script({reply(503, ""), refused(), reply(200, R"({"authorized":false})"),
                  reply(200, R"({"authorized":true})")});
        auto r = cmd::waitForSheetAuthorized(t, M, "tok", "abc", quick(), timeout);
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_EQ(t.sent.size(), 4u);
    }
    {
        SCOPED_TRACE("a management error is final, mapped");
        test::FakeTransport t;
        t.script({reply(401, apiError("unauthorized"))});
        auto r = cmd::waitForSheetAuthorized(t, M, "tok", "abc", quick(), timeout);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), kSessionExpired);
    }
    {
        SCOPED_TRACE("timeout with the latest sentinel");
        test::FakeTransport t;
        // Every check answers 429, so the timeout text carries the bare sentinel as its last
        // error.
        t.during = [&] { t.replies.push_back(reply(429, "")); };
        auto r = cmd::waitForSheetAuthorized(t, M, "tok", "abc", quick(30ms), timeout);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  timeout + " (last error: could not determine sheet authorization status; please retry)");
    }
}

// A command's wait runs on its context's clock: five minutes of checks two
// seconds apart pass in no real time, the last one at the limit.
TEST(SheetsAccountTest, TheWaitRunsOnTheContextsClock) {
    test::FakeTransport t;
    t.during = [&] { t.replies.push_back(reply(200, R"({"connected":false})")); };
    cmd::Context ctx;
    std::chrono::steady_clock::time_point fakeNow{};
    std::chrono::nanoseconds slept{};
    // interactiveWait takes the clock, sleep and cancellation from the context. The fake sleep
    // advances fakeNow by each pause, so the limit is reached with no real waiting, and the final
    // check under 10 seconds of real time confirms that.
    ctx.steadyNow = [&] { return fakeNow; };
    ctx.sleep = [&](std::chrono::nanoseconds d) -> Status {
        slept += d;
        fakeNow += d;
        return {};
    };
    // fd -1 gives a cancellation that nothing can trigger.
    ctx.cancellation = [] { return term::Cancellation{-1}; };
    const auto start = std::chrono::steady_clock::now();
    auto r = cmd::waitForActiveConnection(t, M, "tok", cmd::interactiveWait(ctx), "timed out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timed out");
    // The expected totals on the fake clock: 150 status requests and 302 seconds slept.
    EXPECT_EQ(t.sent.size(), 150u);
    EXPECT_EQ(slept, 302s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SheetsAccountTest, CancellationDuringACheckEndsTheWait) {
    for (bool sheet : {false, true}) {
        SCOPED_TRACE(sheet ? "sheet" : "connection");
        test::Pipe cancel;
        test::FakeTransport t;
        // The single reply would end the wait successfully.
        t.script({sheet ? reply(200, R"({"authorized":true})") : reply(200, R"({"connected":true,"status":"active"})")});
        // The cancel pipe is written during the first check. The wait still returns "interrupted"
        // after one request, so a cancellation seen after a check outranks that check's success.
        t.during = [&] { cancel.put("x"); };
        auto timing = quick(10s, cancel.in.get());
        auto r = sheet ? cmd::waitForSheetAuthorized(t, M, "tok", "abc", timing, "t")
                       : cmd::waitForActiveConnection(t, M, "tok", timing, "t");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "interrupted");
        EXPECT_EQ(t.sent.size(), 1u);
    }
}

}  // namespace
}  // namespace tolvo
