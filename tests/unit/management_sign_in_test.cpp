// The sign-in calls of the management client against a scripted transport:
// what each request carries, and how every kind of reply reads.
#include "client/management.h"
#include "client/sheets_management.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/http.h"
#include "support.h"

namespace tolvo::client {
namespace {

// Base URL of the management API; each expected request URL is this plus a path, such as M +
// "/v0/auth/device/token".
const std::string M = "http://127.0.0.1:9";

// A reply with the given status and body, a JSON content type and the third field left empty.
HttpResponse reply(int status, std::string body) { return {status, "application/json", "", std::move(body)}; }

std::string header(const HttpRequest& req, const char* name) {
    const std::string* v = req.header(name);
    return v ? *v : "<none>";
}

// A 400 authorization_pending reply reads as a pending poll, not an error, so the call succeeds
// and its single request can be inspected. That request is a POST with a JSON body whose keys come
// in sorted order, no Authorization header, the program's User-Agent and a 30 s timeout.
TEST(ManagementSignInTest, PollSendsTheGrantAsSortedJSON) {
    test::FakeTransport t;
    t.script({reply(400, R"({"error":"authorization_pending"})")});
    ASSERT_TRUE(pollToken(t, M, "dc-1"));
    ASSERT_EQ(t.sent.size(), 1u);
    const HttpRequest& req = t.sent[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, M + "/v0/auth/device/token");
    EXPECT_EQ(header(req, "Content-Type"), "application/json");
    EXPECT_EQ(header(req, "Authorization"), "<none>");
    EXPECT_TRUE(header(req, "User-Agent").starts_with("tolvo-cli/"));
    EXPECT_EQ(std::get<std::string>(req.body),
              R"({"client_id":"tolvo-cli","device_code":"dc-1",)"
              R"("grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    EXPECT_EQ(t.timeouts[0], std::chrono::seconds(30));
}

// The rows map replies to outcomes. A 200 with a non-empty access_token is Done, and the 400 codes
// authorization_pending and slow_down are states. access_denied and expired_token get fixed
// messages, and other 400 codes are quoted with their description. Anything else, including an
// error field that is not a string, is an unexpected response that gives status and body.
// Transport failures gain the "failed to poll for token:" prefix.
TEST(ManagementSignInTest, PollReplies) {
    struct Case {
        const char* name;
        // A Result, so a row can script a transport failure as well as a reply.
        Result<HttpResponse> answer;
        TokenPoll state;        // when it succeeds
        std::string token;      // when Done
        std::string error;      // when it fails
    };
    using K = TransportError::Kind;
    const std::vector<Case> cases = {
        {"approved", reply(200, R"({"access_token":"sess-secret-9","token_type":"Bearer"})"), TokenPoll::Done, "sess-secret-9", ""},
        {"pending", reply(400, R"({"error":"authorization_pending","error_description":"wait"})"), TokenPoll::Pending,
         "", ""},
        {"slow down", reply(400, R"({"error":"slow_down"})"), TokenPoll::SlowDown, "", ""},
        {"denied", reply(400, R"({"error":"access_denied"})"), {}, "", "login denied by user"},
        {"expired", reply(400, R"({"error":"expired_token"})"), {}, "",
         "code expired, please run 'tolvo auth login' again"},
        {"other grant error", reply(400, R"({"error":"invalid_grant","error_description":"unknown code"})"), {}, "",
         "authorization failed: invalid_grant — unknown code"},
        {"not a grant error", reply(502, "<html>bad gateway</html>"), {}, "",
         "unexpected response (HTTP 502): <html>bad gateway</html>"},
        {"error of the wrong type", reply(400, R"({"error":5})"), {}, "",
         R"(unexpected response (HTTP 400): {"error":5})"},
        {"approval not JSON", reply(200, "sess-secret"), {}, "", "failed to parse token response: "},
        {"approval without a token", reply(200, R"({"token_type":"Bearer"})"), {}, "",
         "failed to parse token response: no access_token"},
        {"approval with an empty token", reply(200, R"({"access_token":""})"), {}, "",
         "failed to parse token response: no access_token"},
        {"refused", failWith<TransportError>(K::Refused, "127.0.0.1:9"), {}, "",
         "failed to poll for token: connection refused (127.0.0.1:9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport t;
        t.script({c.answer});
        auto r = pollToken(t, M, "dc-1");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->state, c.state);
            EXPECT_EQ(r->accessToken, c.token);
        } else {
            ASSERT_FALSE(r);
            // A prefix match, as parse errors go on with the parser's own detail after the colon.
            EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
            // A body that came with an approval is never quoted.
            EXPECT_EQ(r.error().text().find("sess-secret"), std::string::npos);
        }
    }
}

// Four replies are used in order: the device-code request takes the first and the three polls take
// the rest. The device code is replaced by "[redacted]" wherever a reply echoes it, and a huge
// description is cut to a message under 4200 bytes.
TEST(ManagementSignInTest, GrantErrorsAreRedactedAndCut) {
    const std::string deviceCode = "dc-never-shown-4711";
    test::FakeTransport t;
    t.script({reply(200, R"({"device_code":")" + deviceCode + R"(","user_code":"ABCDEFGH"})"),
              reply(400, R"({"error":"invalid_grant","error_description":"unknown code )" + deviceCode + R"("})"),
              reply(400, R"({"error":"server_error","error_description":")" + std::string(1'000'000, 'x') + R"("})"),
              reply(500, "echo: " + deviceCode)});
    ASSERT_TRUE(requestDeviceCode(t, M));
    auto echoed = pollToken(t, M, deviceCode);
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error().text(), "authorization failed: invalid_grant — unknown code [redacted]");

    auto huge = pollToken(t, M, deviceCode);
    ASSERT_FALSE(huge);
    const std::string text = huge.error().text();
    EXPECT_LT(text.size(), 4200u);
    EXPECT_TRUE(text.starts_with("authorization failed: server_error — xxx")) << text.substr(0, 80);
    // The count is the length of what follows "authorization failed: ": 12 bytes of
    // "server_error", 5 of " — " (the dash takes 3 bytes in UTF-8) and 1,000,000 of description,
    // 1000017 in all.
    EXPECT_TRUE(text.ends_with(" [... cut, 1000017 bytes in all]")) << text.substr(text.size() - 80);

    auto other = pollToken(t, M, deviceCode);
    ASSERT_FALSE(other);
    // A non-JSON error body is quoted too, with the device code still redacted.
    EXPECT_EQ(other.error().text(), "unexpected response (HTTP 500): echo: [redacted]");
}

// Transport errors reach the caller with a prefix, as the refused row shows, yet a cancellation
// must still be recognised by isCancellation.
TEST(ManagementSignInTest, PollInterruptedStaysRecognisable) {
    test::FakeTransport t;
    t.script({failWith<TransportError>(TransportError::Kind::Cancelled, "")});
    auto r = pollToken(t, M, "dc-1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(isCancellation(r.error()));
}

// requestDeviceCode reads expires_in and interval as integers. Absent ones become 0, oversized
// ones saturate, and strings such as "5" are a parse error. A non-200 status is quoted with its
// body.
TEST(ManagementSignInTest, DeviceCode) {
    struct Case {
        const char* name;
        Result<HttpResponse> answer;
        std::string error;  // prefix; empty: success
        std::int64_t expiresIn = 0, interval = 0;
    };
    // Both scripted numbers exceed this maximum, one by exactly one, and each comes back as the
    // maximum rather than wrapping or failing.
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {"issued",
         reply(200, R"({"device_code":"dc","user_code":"ABCDEFGH","verification_uri":"https://x/device",)"
                    R"("verification_uri_complete":"https://x/device?c=1","expires_in":600,"interval":5})"),
         "", 600, 5},
        {"values beyond int64 saturate",
         reply(200, R"({"device_code":"dc","expires_in":18446744073709551615,"interval":9223372036854775808})"), "",
         top, top},
        {"absent values are zero", reply(200, R"({"device_code":"dc"})"), "", 0, 0},
        {"refused status", reply(503, "maintenance"), "failed to request device code (HTTP 503): maintenance"},
        {"not JSON", reply(200, "{"), "failed to parse device code response: "},
        {"wrong type", reply(200, R"({"interval":"5"})"), "failed to parse device code response: "},
        {"unreachable", failWith<TransportError>(TransportError::Kind::Refused, "127.0.0.1:9"),
         "failed to request device code: connection refused (127.0.0.1:9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport t;
        t.script({c.answer});
        auto r = requestDeviceCode(t, M);
        // The request is checked before the result, so even failing rows prove that the POST went
        // to the code endpoint with only client_id in its body and a 30 s timeout.
        ASSERT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(t.sent[0].url, M + "/v0/auth/device/code");
        EXPECT_EQ(std::get<std::string>(t.sent[0].body), R"({"client_id":"tolvo-cli"})");
        EXPECT_EQ(t.timeouts[0], std::chrono::seconds(30));
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->expiresIn, c.expiresIn);
        EXPECT_EQ(r->interval, c.interval);
        EXPECT_EQ(r->deviceCode, "dc");
    }
    // The string fields are checked once here, from a reply that omits expires_in and interval.
    test::FakeTransport t;
    t.script({reply(200, R"({"device_code":"dc","user_code":"ABCDEFGH","verification_uri":"https://x/device",)"
                         R"("verification_uri_complete":"https://x/device?c=1"})")});
    auto r = requestDeviceCode(t, M);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->userCode, "ABCDEFGH");
    EXPECT_EQ(r->verificationURI, "https://x/device");
    EXPECT_EQ(r->verificationURIComplete, "https://x/device?c=1");
}

// getSession succeeds with an empty email when user is null and quotes the status on 401. It
// reports the JSON type error when user is not an object. It fails before sending anything when
// the URL cannot be parsed, which is why that row scripts no answers.
TEST(ManagementSignInTest, GetSession) {
    struct Case {
        const char* name;
        std::string url;
        std::vector<Result<HttpResponse>> answers;
        std::string email;  // on success
        std::string error;  // prefix; empty: success
    };
    const std::vector<Case> cases = {
        {"email", M, {reply(200, R"({"user":{"email":"a@example.com","id":"u1"}})")}, "a@example.com", ""},
        {"no user", M, {reply(200, R"({"user":null})")}, "", ""},
        {"dead session", M, {reply(401, R"({"error":"x"})")}, "", "HTTP 401"},
        {"user not an object", M, {reply(200, R"({"user":"x"})")}, "", "type must be object"},
        {"no request can be built", "::nonsense", {}, "", "invalid management API URL: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport t;
        t.script(c.answers);
        // The timeout argument is handed to the transport unchanged, as the 10 s check below
        // shows.
        auto r = getSession(t, c.url, "sess-1", std::chrono::seconds(10));
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->email, c.email);
        ASSERT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(t.sent[0].method, "GET");
        EXPECT_EQ(t.sent[0].url, M + "/v0/auth/get-session");
        EXPECT_EQ(header(t.sent[0], "Authorization"), "Bearer sess-1");
        EXPECT_EQ(t.timeouts[0], std::chrono::seconds(10));
    }
}

}  // namespace
}  // namespace tolvo::client

namespace tolvo::client {
namespace {

// Every management call goes through the service's request layer with the
// management parameters: one attempt even on a status worth retrying, the
// deadline of the call, replies held to 1 MiB, the program's User-Agent,
// and the credential kept out of messages built from the reply.
TEST(ManagementRequestLayerTest, EveryCallIsOneCappedAttempt) {
    struct Case {
        const char* name;
        // Each call is adapted to a Status so that calls with different result types share one
        // table.
        std::function<Status(Transport&)> call;
        std::string authorization;
        std::chrono::milliseconds limit;
    };
    // Turns any Result into a Status, keeping the error and dropping the value.
    auto ok = [](auto r) { return r ? Status() : Status(fail(r.error())); };
    // listOrgs is handed a complete "ApiKey ..." header value and sends it unchanged. The other
    // calls are given a bare token and send it after "Bearer ", except the device-code call, which
    // sends none.
    const std::vector<Case> cases = {
        {"token", [&](Transport& t) { return ok(exchangeSessionForJWT(t, M, "sess-secret-9")); },
         "Bearer sess-secret-9", std::chrono::seconds(10)},
        {"orgs", [&](Transport& t) { return ok(listOrgs(t, M, "ApiKey key-secret-9")); }, "ApiKey key-secret-9",
         std::chrono::seconds(10)},
        {"session", [&](Transport& t) { return ok(getSession(t, M, "sess-secret-9", std::chrono::seconds(30))); },
         "Bearer sess-secret-9", std::chrono::seconds(30)},
        {"sign-out", [](Transport& t) { return signOut(t, M, "sess-secret-9"); }, "Bearer sess-secret-9",
         std::chrono::seconds(10)},
        {"device code", [&](Transport& t) { return ok(requestDeviceCode(t, M)); }, "<none>",
         std::chrono::seconds(30)},
        {"sheets status", [&](Transport& t) { return ok(getGoogleSheetsIntegrationStatus(t, M, "svc-secret-9")); },
         "Bearer svc-secret-9", std::chrono::seconds(30)},
        {"sheets connect", [&](Transport& t) { return ok(requestConnectURL(t, M, "svc-secret-9", "https://cb")); },
         "Bearer svc-secret-9", std::chrono::seconds(30)},
        {"sheets disconnect", [&](Transport& t) { return ok(disconnectGoogleSheets(t, M, "svc-secret-9")); },
         "Bearer svc-secret-9", std::chrono::seconds(30)},
        {"sheet picker", [&](Transport& t) { return ok(authorizeSheetStart(t, M, "svc-secret-9", "abc", "")); },
         "Bearer svc-secret-9", std::chrono::seconds(30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTransport t;
        // The reply quotes the credential the call sent, if any.
        const std::string credential = c.authorization.substr(c.authorization.find(' ') + 1);
        // A 503 busy reply that quotes the credential in its body.
        t.script({HttpResponse{503, "text/plain", "1", "busy: " + credential}});
        Status st = c.call(t);
        // Exactly one request despite the 503: the call does not retry.
        ASSERT_EQ(t.sent.size(), 1u);
        EXPECT_EQ(t.sent[0].maxReplyBytes, std::uint64_t(1) << 20);
        EXPECT_EQ(t.timeouts[0], c.limit);
        EXPECT_EQ(header(t.sent[0], "Authorization"), c.authorization);
        EXPECT_TRUE(header(t.sent[0], "User-Agent").starts_with("tolvo-cli/"));
        // Only a failed call has a message to inspect; "key-9" matches the end of the ApiKey
        // credential.
        if (!st) {
            EXPECT_EQ(st.error().text().find("sess-secret-9"), std::string::npos) << st.error().text();
            EXPECT_EQ(st.error().text().find("key-9"), std::string::npos) << st.error().text();
        }
    }
}

}  // namespace
}  // namespace tolvo::client
