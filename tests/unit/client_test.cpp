/*
 * Tests the API client's request pipeline against a scripted fake transport that returns queued
 * replies or transport errors and records each request and timeout. The fixture swaps the client's
 * sleep, jitter and clock for recorders and a fixed instant, so every pause, every back-off bound
 * and every date-form Retry-After is compared exactly. A request builder counts how often it runs,
 * showing that each attempt builds a fresh request. The cases cover retry decisions and error
 * wording for doWithRetry and doOnce, back-off arithmetic, the Retry-After parser, URL and header
 * building, and JSON request and reply handling.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/cancel.h"
#include "platform/json/reader.h"
#include "support.h"

namespace tolvo::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;
using Kind = TransportError::Kind;

// 1994-11-06 08:49:00 UTC.
const system_clock::time_point kNow =
    std::chrono::time_point_cast<system_clock::duration>(
        std::chrono::sys_days(std::chrono::year{1994} / 11 / 6) + 8h + 49min);

using test::FakeTransport;

// An empty retryAfter means the reply carries no Retry-After value, so the normal back-off
// applies.
Result<HttpResponse> reply(int status, std::string retryAfter = "", std::string body = "{}") {
    return HttpResponse{status, "application/json", std::move(retryAfter), std::move(body)};
}
// detail is the text shown in parentheses in the error, duringRead selects the "reading response"
// wording, and the 60 s value is what "timed out after 60s" reports.
Result<HttpResponse> broken(Kind kind, bool duringRead = false, std::string detail = "api.test:80") {
    return failWith<TransportError>(kind, std::move(detail), duringRead, milliseconds(60s));
}

class PipelineTest : public testing::Test {
protected:
    // Also called directly by RetryTable for each case, so every case starts from a new client
    // with the hooks reinstalled.
    void SetUp() override {
        c = newClient({.baseURL = "http://api.test", .stateless = true, .transport = fake});
        // Records each pause instead of sleeping, so tests run instantly and can compare the
        // pauses.
        c.sleep = [this](nanoseconds d) -> Status {
            pauses.push_back(d);
            return {};
        };
        // Half the bound, so each pause shows which bound was drawn from.
        c.randInt63n = [this](std::int64_t n) {
            jitterBounds.push_back(nanoseconds(n));
            return n / 2;
        };
        // The fixed instant is what date-form Retry-After values are measured against.
        c.now = [] { return kNow; };
    }

    // Each call builds a new request and bumps builds; RetryTable expects one build per send.
    RequestBuilder getBuilder() {
        return [this]() -> Result<HttpRequest> {
            ++builds;
            return newRequest("GET", c.baseURL + c.buildPath("v0", "/xlsx/lint"));
        };
    }
    void script(std::vector<Result<HttpResponse>> rs) { fake->script(std::move(rs)); }

    std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
    Client c;
    std::vector<nanoseconds> pauses;
    std::vector<nanoseconds> jitterBounds;
    int builds = 0;
};

// Pauses from a usable Retry-After are taken as given with no jitter (empty jitter bounds);
// back-off otherwise starts at a 200 ms bound and doubles. A reply that is still retryable on the
// last attempt is returned as a value, not an error.
TEST_F(PipelineTest, RetryTable) {
    struct Case {
        const char* name;
        std::vector<Result<HttpResponse>> replies;
        int maxAttempts;
        std::vector<nanoseconds> wantJitterBounds;  // computed back-offs
        std::vector<nanoseconds> wantPauses;
        int wantStatus;  // 0 when an error is expected
        std::string wantError;
    };
    // Worked case: three 503s with three attempts draw bounds 200 ms and 400 ms, pause 100 ms and
    // 200 ms, and return the third 503. A Retry-After above 60 s, or a date an hour ahead, makes
    // that reply the answer at once. Refused, unresolved, TLS, cancelled and body-read failures
    // other than time-outs are not retried.
    const Case cases[] = {
        {"503 three times: the last 503 is the answer",
         {reply(503), reply(503), reply(503)}, 3, {200ms, 400ms}, {100ms, 200ms}, 503, ""},
        {"429 with Retry-After 2: exactly 2 s",
         {reply(429, "2"), reply(200)}, 3, {}, {2s}, 200, ""},
        {"Retry-After 0 is ignored", {reply(503, "0"), reply(200)}, 3, {200ms}, {100ms}, 200, ""},
        {"Retry-After -1 is ignored", {reply(503, "-1"), reply(200)}, 3, {200ms}, {100ms}, 200, ""},
        {"Retry-After junk is ignored", {reply(503, "soon"), reply(200)}, 3, {200ms}, {100ms}, 200, ""},
        {"Retry-After in the past is ignored",
         {reply(503, "Sun, 06 Nov 1994 08:48:00 GMT"), reply(200)}, 3, {200ms}, {100ms}, 200, ""},
        {"Retry-After date, IMF-fixdate",
         {reply(503, "Sun, 06 Nov 1994 08:49:37 GMT"), reply(200)}, 3, {}, {37s}, 200, ""},
        {"Retry-After date, RFC 850",
         {reply(503, "Sunday, 06-Nov-94 08:50:00 GMT"), reply(200)}, 3, {}, {60s}, 200, ""},
        {"Retry-After date, asctime",
         {reply(503, "Sun Nov  6 08:49:45 1994"), reply(200)}, 3, {}, {45s}, 200, ""},
        {"Retry-After of 60 s is obeyed", {reply(429, "60"), reply(200)}, 3, {}, {60s}, 200, ""},
        {"Retry-After beyond 60 s: that reply is the answer", {reply(429, "61")}, 3, {}, {}, 429, ""},
        {"Retry-After date an hour ahead: that reply is the answer",
         {reply(503, "Sun Nov  6 09:49:00 1994")}, 3, {}, {}, 503, ""},
        {"408 retried", {reply(408), reply(200)}, 3, {200ms}, {100ms}, 200, ""},
        {"500 retried", {reply(500), reply(200)}, 3, {200ms}, {100ms}, 200, ""},
        {"502 retried", {reply(502), reply(200)}, 3, {200ms}, {100ms}, 200, ""},
        {"504 retried", {reply(504), reply(200)}, 3, {200ms}, {100ms}, 200, ""},
        {"501 never retried", {reply(501)}, 3, {}, {}, 501, ""},
        {"404 never retried", {reply(404)}, 3, {}, {}, 404, ""},
        {"Retry-After on the last attempt changes nothing", {reply(429, "5")}, 1, {}, {}, 429, ""},
        {"maxAttempts 0 means one attempt", {reply(503)}, 0, {}, {}, 503, ""},
        {"maxAttempts -3 means one attempt", {reply(503)}, -3, {}, {}, 503, ""},
        {"back-off doubles up to the 2 s cap",
         {reply(503), reply(503), reply(503), reply(503), reply(503), reply(200)}, 6,
         {200ms, 400ms, 800ms, 1600ms, 2s}, {100ms, 200ms, 400ms, 800ms, 1s}, 200, ""},
        {"two time-outs, then success",
         {broken(Kind::Timeout), broken(Kind::Timeout), reply(200)}, 3, {200ms, 400ms}, {100ms, 200ms}, 200,
         ""},
        {"three time-outs",
         {broken(Kind::Timeout), broken(Kind::Timeout), broken(Kind::Timeout)}, 3, {200ms, 400ms},
         {100ms, 200ms}, 0, "API request failed after 3 attempt(s): request timed out after 60s (api.test:80)"},
        {"time-outs while reading the body",
         {broken(Kind::Timeout, true), broken(Kind::Timeout, true)}, 2, {200ms}, {100ms}, 0,
         "reading response after 2 attempt(s): request timed out after 60s (api.test:80)"},
        {"a broken body read is not retried",
         {broken(Kind::Other, true, "api.test:80: Recv failure")}, 3, {}, {}, 0,
         "reading response after 1 attempt(s): request failed (api.test:80: Recv failure)"},
        {"refused: no retry, no pause",
         {broken(Kind::Refused)}, 3, {}, {}, 0,
         "API request failed after 1 attempt(s): connection refused (api.test:80)"},
        {"unresolvable host: no retry",
         {broken(Kind::Resolve, false, "nohost.invalid")}, 3, {}, {}, 0,
         "API request failed after 1 attempt(s): could not resolve host (nohost.invalid)"},
        {"certificate failure: no retry",
         {broken(Kind::Tls, false, "api.test:443: self-signed certificate")}, 3, {}, {}, 0,
         "API request failed after 1 attempt(s): TLS failure (api.test:443: self-signed certificate)"},
        {"Ctrl-C: no retry",
         {broken(Kind::Cancelled, false, "")}, 3, {}, {}, 0,
         "API request failed after 1 attempt(s): interrupted"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        // The fake transport outlives SetUp, so its record of sent requests is cleared by hand.
        fake->sent.clear();
        pauses.clear();
        jitterBounds.clear();
        builds = 0;
        script(tc.replies);
        c.maxAttempts = tc.maxAttempts;

        auto r = c.doWithRetry(getBuilder());

        // Every scripted reply must be consumed: the send count equals the script length, and the
        // queue is empty afterwards.
        size_t wantSends = tc.replies.size();
        EXPECT_EQ(fake->sent.size(), wantSends);
        EXPECT_EQ(builds, static_cast<int>(wantSends)) << "one fresh request per attempt";
        EXPECT_EQ(jitterBounds, tc.wantJitterBounds);
        EXPECT_EQ(pauses, tc.wantPauses);
        if (tc.wantStatus != 0) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(r->statusCode, tc.wantStatus);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), tc.wantError);
            // The attempt-count wording wraps the transport error without hiding its type.
            EXPECT_TRUE(r.error().is<TransportError>()) << "the transport error stays inspectable";
        }
        EXPECT_TRUE(fake->replies.empty());
    }
}

TEST_F(PipelineTest, ResponseCarriesHeadersAndBody) {
    script({HttpResponse{503, "text/html", "", "<p>down</p>"}});
    c.maxAttempts = 1;
    auto r = c.doWithRetry(getBuilder());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusCode, 503);
    EXPECT_EQ(r->contentType, "text/html");
    EXPECT_EQ(r->body, "<p>down</p>");
    // The sent URL is the base URL joined with buildPath's versioned path.
    EXPECT_EQ(fake->sent.at(0).url, "http://api.test/v0/xlsx/lint");
}

// A sleep that reports an interrupt ends the run after the first pause, with one send and an error
// that counts as a cancellation.
TEST_F(PipelineTest, InterruptedPauseEndsTheRun) {
    script({reply(503)});
    c.sleep = [this](nanoseconds d) -> Status {
        pauses.push_back(d);
        return failWith<InterruptedError>();
    };
    auto r = c.doWithRetry(getBuilder());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "interrupted");
    EXPECT_TRUE(isCancellation(r.error()));
    EXPECT_EQ(fake->sent.size(), 1u);
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(PipelineTest, BuildFailureSendsNothing) {
    RequestBuilder bad = []() -> Result<HttpRequest> { return fail("bad method"); };
    // A pointer to member lets one loop drive both runners; a builder failure is prefixed
    // "creating request: " and nothing is sent.
    for (Runner run : {&Client::doWithRetry, &Client::doOnce}) {
        auto r = (c.*run)(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "creating request: bad method");
    }
    EXPECT_TRUE(fake->sent.empty());
    EXPECT_TRUE(pauses.empty());
}

// doOnce sends exactly once, ignores Retry-After, never pauses, and its errors omit the attempt
// count.
TEST_F(PipelineTest, DoOnceNeverRetries) {
    struct Case {
        Result<HttpResponse> reply;
        int wantStatus;
        std::string wantError;
    };
    const Case cases[] = {
        {reply(503, "1"), 503, ""},
        {broken(Kind::Timeout), 0, "API request failed: request timed out after 60s (api.test:80)"},
        {broken(Kind::Timeout, true), 0, "reading response: request timed out after 60s (api.test:80)"},
    };
    for (const auto& tc : cases) {
        // The fixture client is shared across these cases, so only the send record is reset.
        fake->sent.clear();
        script({tc.reply});
        auto r = c.doOnce(getBuilder());
        EXPECT_EQ(fake->sent.size(), 1u);
        if (tc.wantStatus != 0) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->statusCode, tc.wantStatus);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), tc.wantError);
        }
    }
    EXPECT_TRUE(pauses.empty());
}

// A zero or negative request timeout falls back to 60 s; 1 ns is passed as 1 ms, so a tiny
// positive timeout does not become zero.
TEST_F(PipelineTest, PerAttemptDeadline) {
    struct Case {
        nanoseconds set;
        milliseconds want;
    };
    const Case cases[] = {{0ns, 60s}, {-5s, 60s}, {1500ms, 1500ms}, {1ns, 1ms}};
    for (const auto& tc : cases) {
        fake->timeouts.clear();
        script({reply(200)});
        c.requestTimeout = tc.set;
        ASSERT_TRUE(c.doWithRetry(getBuilder()).has_value());
        EXPECT_EQ(fake->timeouts, std::vector<milliseconds>{tc.want}) << tc.set.count();
    }
}

// The delay is base doubled (attempt - 1) times, then capped at max; a base of zero or less uses
// 200 ms and a max of zero or less uses 2 s. Example: attempt 3 with base 200 ms and max 300 ms
// computes 800 ms and is capped to 300 ms; attempt 1 with base 5 s and no max is capped to 2 s.
TEST_F(PipelineTest, BackoffArithmetic) {
    struct Case {
        int attempt;
        nanoseconds base;
        nanoseconds max;
        nanoseconds want;
    };
    const nanoseconds huge = nanoseconds::max();
    const Case cases[] = {
        {1, 200ms, 2s, 200ms},
        {2, 200ms, 2s, 400ms},
        {3, 200ms, 2s, 800ms},
        {5, 200ms, 2s, 2s},  // 3.2 s capped
        {1, 0ns, 0ns, 200ms},
        {2, -1s, -1s, 400ms},
        {4, 0ns, 0ns, 1600ms},
        {3, 200ms, 300ms, 300ms},
        {1, 5s, 0ns, 2s},
        {10, 1s, 1h, 512s},
        // A doubling that overflows falls back to 2 s before the cap.
        {2, nanoseconds(std::int64_t{1} << 62), huge, 2s},
        {200, 1ns, huge, 2s},
        {64, 1ns, huge, 2s},
        {63, 1ns, huge, nanoseconds(std::int64_t{1} << 62)},
    };
    // Without a jitter function the pause equals the computed delay, so it can be compared
    // directly.
    c.randInt63n = nullptr;  // no jitter: the pause is the computed delay
    for (const auto& tc : cases) {
        pauses.clear();
        c.baseBackoff = tc.base;
        c.maxBackoff = tc.max;
        ASSERT_TRUE(c.sleepWithBackoff(tc.attempt, "").has_value());
        EXPECT_EQ(pauses, std::vector<nanoseconds>{tc.want})
            << "attempt " << tc.attempt << " base " << tc.base.count() << " max " << tc.max.count();
    }
}

// Accepted: a positive whole number of seconds, with surrounding spaces or tabs and an optional
// "+", or one of three date forms measured against kNow. The result must be strictly positive;
// over-long numbers saturate to the largest duration instead of wrapping. The date forms are
// strict about case, "GMT", two-digit days, field ranges and trailing text. With the
// two-digit-year form, 68 is read forward a century and 69 back, so the latter is in the past.
TEST(ParseRetryAfter, Table) {
    struct Case {
        const char* value;
        std::optional<nanoseconds> want;
    };
    const std::optional<nanoseconds> none;
    const Case cases[] = {
        {"2", 2s},
        {" 3 \t", 3s},
        {"+4", 4s},
        {"0", none},
        {"-1", none},
        {"", none},
        {"   ", none},
        {"1.5", none},
        {"soon", none},
        {"99999999999999999999", nanoseconds::max()},  // beyond int64: still a number, saturated
        {"12345678901234567890123456", nanoseconds::max()},
        {"9223372036854775807", nanoseconds::max()},  // saturates, never wraps
        // Dates, now being 08:49:00 on that Sunday.
        {"Sun, 06 Nov 1994 08:49:37 GMT", 37s},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", 37s},
        {"Mon, 07 Nov 1994 08:49:00 GMT", 24h},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 37s},
        {"Sun Nov  6 08:49:37 1994", 37s},
        {"Sun Nov 6 08:49:37 1994", 37s},
        {"Wed Nov 16 08:49:00 1994", 240h},
        {"Sun, 06 Nov 1994 08:49:00 GMT", none},  // now: not positive
        {"Sun, 06 Nov 1994 08:00:00 GMT", none},  // past
        {"Sunday, 06-Nov-94 08:00:00 GMT", none},
        {"Thursday, 06-Nov-68 08:49:00 GMT", std::chrono::sys_days(std::chrono::year{2068} / 11 / 6) -
                                                 std::chrono::sys_days(std::chrono::year{1994} / 11 / 6)},
        {"Thursday, 06-Nov-69 08:49:00 GMT", none},  // 1969
        // Not quite any form.
        {"Sun, 6 Nov 1994 08:49:37 GMT", none},
        {"sun, 06 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06 nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 08:49:37 PST", none},
        {"Sun, 06 Nov 1994 08:49:37", none},
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", none},
        {"Sun, 06 Nov 94 08:49:37 GMT", none},
        {"Sun, 31 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 24:00:00 GMT", none},
        {"Sun, 06 Nov 1994 08:60:00 GMT", none},
        {"Sun, 06 Nov 1994 08:49:60 GMT", none},
        {"Sun, 06 Foo 1994 08:49:37 GMT", none},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", none},
        {"Sun, 06-Nov-94 08:49:37 GMT", none},
        {"Sun Nov   6 08:49:37 1994", none},
        {"Sun Nov  6 08:49:37 94", none},
    };
    for (const auto& tc : cases) {
        // The raw value is quoted in the failure message so whitespace-only cases are visible.
        EXPECT_EQ(parseRetryAfter(tc.value, kNow), tc.want) << '"' << tc.value << '"';
    }
}

TEST_F(PipelineTest, PathsAndURLs) {
    // Trailing slashes on the base URL are trimmed, so joining with a path starting "/" yields a
    // single slash.
    Client t = newClient({.baseURL = "http://api.test/base///", .stateless = true});
    EXPECT_EQ(t.baseURL, "http://api.test/base");
    EXPECT_EQ(t.buildPath("v0", "/xlsx/render"), "/v0/xlsx/render");
    t.orgID = "org_1";
    // With an organisation set, "/orgs/<id>" goes right after the version segment.
    EXPECT_EQ(t.buildPath("v0", "/xlsx/render"), "/v0/orgs/org_1/xlsx/render");

    c = newClient({.baseURL = "http://api.test//", .orgID = "org_1", .stateless = true, .transport = fake});
    script({reply(200)});
    ASSERT_TRUE(c.doJSONRequestWith(&Client::doOnce, "GET", c.buildPath("v0", "/files"), nullptr, nullptr));
    EXPECT_EQ(fake->sent.at(0).url, "http://api.test/v0/orgs/org_1/files");
}

// Header names are matched case-insensitively, so the earlier "user-agent" is replaced, not
// duplicated. The user agent is trimmed and a blank one falls back to a default; Authorization is
// set only when an API key is present.
TEST_F(PipelineTest, CommonHeaders) {
    struct Case {
        std::string userAgent;
        std::string apiKey;
        std::string wantUA;
        const char* wantAuth;  // null: no Authorization header
    };
    const Case cases[] = {
        {"", "", "tolvo-cli/dev", nullptr},
        {" \t ", "k1", "tolvo-cli/dev", "Bearer k1"},
        {" tolvo-cli/0.14.0\n", "", "tolvo-cli/0.14.0", nullptr},
    };
    for (const auto& tc : cases) {
        HttpRequest req;
        req.setHeader("user-agent", "replaced");
        c.userAgent = tc.userAgent;
        c.apiKey = tc.apiKey;
        c.setCommonHeaders(req);
        const std::string* ua = req.header("User-Agent");
        ASSERT_NE(ua, nullptr);
        EXPECT_EQ(*ua, tc.wantUA);
        const std::string* auth = req.header("Authorization");
        if (tc.wantAuth == nullptr)
            EXPECT_EQ(auth, nullptr);
        else
            EXPECT_EQ(auth != nullptr ? *auth : "", tc.wantAuth);
        EXPECT_EQ(req.headers.size(), tc.wantAuth ? 2u : 1u) << "no duplicates";
    }
}

// The body is serialized again for each attempt, so the retried POST after the 503 carries the
// same bytes, content type and credentials.
TEST_F(PipelineTest, JSONBodyIsReplayedOnEveryAttempt) {
    const json::Value body = json::Value::map().set("range", "A1:B2").set("note", "<&>");
    json::Value out;
    c.apiKey = "k";
    script({reply(503), reply(200, "", R"({"ok":true,"n":2})")});
    ASSERT_TRUE(c.doJSONRequestWith(&Client::doWithRetry, "POST", "/v0/xlsx/exec", &body, &out));
    // The reply's numbers compare equal as unsigned values.
    EXPECT_EQ(out, json::Value::map().set("ok", true).set("n", 2u));
    ASSERT_EQ(fake->sent.size(), 2u);
    for (const auto& req : fake->sent) {
        EXPECT_EQ(req.method, "POST");
        // The program's one writer: keys in order, <>& escaped.
        EXPECT_EQ(std::get<std::string>(req.body), R"({"note":"\u003c\u0026\u003e","range":"A1:B2"})");
        EXPECT_EQ(*req.header("Content-Type"), "application/json");
        EXPECT_EQ(*req.header("Authorization"), "Bearer k");
    }
}

// With no body, the request body stays empty and no Content-Type is set; the "[]" reply decodes
// into an empty array.
TEST_F(PipelineTest, JSONWithoutBodySendsNoContentType) {
    script({reply(201, "", "[]")});
    json::Value out;
    ASSERT_TRUE(c.doJSONRequestWith(&Client::doOnce, "GET", "/v0/x", nullptr, &out));
    EXPECT_EQ(out, json::Value::array());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(fake->sent.at(0).body));
    EXPECT_EQ(fake->sent.at(0).header("Content-Type"), nullptr);
}

struct Revision {
    std::string id;
    int size = 0;
};
// The decoder used when the reply target is a Revision: id must be a string and size an integer
// from 0 to INT_MAX, so the narrowing cast keeps its value.
Status fromJSON(const json::Value& v, Revision& r) {
    constexpr json::MemberReader reader(json::kTypeMustBeMessage);
    TRY(reader.string(json::member(v, "id"), "id", r.id));
    std::int64_t size = 0;
    TRY(reader.integerIn(json::member(v, "size"), "size", size, 0, INT_MAX));
    r.size = static_cast<int>(size);
    return {};
}

// A non-JSON reply fails only when a target is given; a wrong member type fails under the same
// "parsing response: " prefix.
TEST_F(PipelineTest, JSONReplies) {
    // Decoded into a record.
    script({reply(200, "", R"({"id":"rev_1","size":42})")});
    Revision rev;
    ASSERT_TRUE(c.doJSONRequestWith(&Client::doOnce, "GET", "/v0/r", nullptr, &rev));
    EXPECT_EQ(rev.id, "rev_1");
    EXPECT_EQ(rev.size, 42);

    // A reply that is not JSON is fine when nothing is wanted from it.
    script({reply(200, "", "not json")});
    EXPECT_TRUE(c.doJSONRequestWith(&Client::doOnce, "GET", "/v0/r", nullptr, nullptr));

    // ...and a parse failure when something is.
    script({reply(200, "", "not json")});
    json::Value out;
    auto st = c.doJSONRequestWith(&Client::doOnce, "GET", "/v0/r", nullptr, &out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("parsing response: parse error")) << st.error().text();

    script({reply(200, "", R"({"id":7})")});
    auto typed = c.doJSONRequestWith(&Client::doOnce, "GET", "/v0/r", nullptr, &rev);
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().text().starts_with("parsing response: ")) << typed.error().text();
}

// Service errors surface as an APIError with the status and no prefix around them. 429 is retried
// through all three attempts before "rate limited"; a 204 with an empty body is reported as an
// error here, unlike the 201 case above.
TEST_F(PipelineTest, JSONServiceErrorsAreReturnedUnwrapped) {
    struct Case {
        std::vector<Result<HttpResponse>> replies;
        int wantStatus;
        std::string wantText;
    };
    const Case cases[] = {
        {{reply(404, "", R"({"error":{"code":"not_found","message":"Route GET /v0/nope not found"}})")}, 404,
         "API error 404: not_found \u2014 Route GET /v0/nope not found"},
        {{reply(429, "1"), reply(429, "1"), reply(429, "1")}, 429, "rate limited by API; retry after 1"},
        {{reply(500, "", ""), reply(500, "", ""), reply(500, "", "")}, 500, "API error 500: "},
        {{reply(204, "", "")}, 204, "API error 204: "},
    };
    for (const auto& tc : cases) {
        script(tc.replies);
        json::Value out;
        auto st = c.doJSONRequestWith(&Client::doWithRetry, "GET", "/v0/nope", nullptr, &out);
        ASSERT_FALSE(st);
        const APIError* api = st.error().as<APIError>();
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->statusCode, tc.wantStatus);
        EXPECT_EQ(st.error().text(), tc.wantText) << "no context phrase around a service error";
    }
}

TEST_F(PipelineTest, JSONRunnerErrorsPassUnchanged) {
    script({broken(Kind::Refused)});
    auto st = c.doJSONRequestWith(&Client::doWithRetry, "GET", "/v0/x", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "API request failed after 1 attempt(s): connection refused (api.test:80)");

    // A base URL without a scheme fails when the request is built, and the error names the full
    // URL it tried.
    c.baseURL = "api.test";  // no scheme: the request cannot be built
    st = c.doJSONRequestWith(&Client::doWithRetry, "GET", "/v0/x", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("creating request: invalid URL \"api.test/v0/x\"")) << st.error().text();
}

// Zero and negative durations return at once with success rather than being refused.
TEST(InterruptibleSleep, PausesWithoutInterrupt) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(interruptibleSleep(30ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_TRUE(interruptibleSleep(0ns).has_value());
    EXPECT_TRUE(interruptibleSleep(-1s).has_value());
}

}  // namespace
}  // namespace tolvo::client
