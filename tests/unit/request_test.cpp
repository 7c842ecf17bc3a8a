// The request layer: what the endpoint families do not already show.
// Whole requests per endpoint are checked in workbook_test, cache_test and
// client_test.
#include "client/request.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/files.h"
#include "support.h"

namespace tolvo::client {
namespace {

using std::chrono::milliseconds;

using test::FakeTransport;

TEST(QueryEncoding, Table) {
    const std::pair<MultiParams, std::string> cases[] = {
        {{}, ""},
        {{{"k", {}}}, ""},
        {{{"k", {""}}}, "k="},
        {{{"keep", {"AZaz09-_.~"}}}, "keep=AZaz09-_.~"},
        {{{"reserved", {"a&b=c+d%e/f?g#h"}}}, "reserved=a%26b%3Dc%2Bd%25e%2Ff%3Fg%23h"},
        {{{"utf8", {"caf\xc3\xa9 \xff"}}}, "utf8=caf%C3%A9+%FF"},
        {{{"a key", {"v"}}}, "a+key=v"},
        // Byte order: upper case before lower case; values in list order.
        {{{"b", {"2", "1"}}, {"B", {"x"}}, {"a", {"3"}}}, "B=x&a=3&b=2&b=1"},
    };
    for (const auto& [query, want] : cases) EXPECT_EQ(encodeQuery(query), want) << want;
    EXPECT_EQ(multi({{"dpr", "2"}, {"address", "A1"}}), (MultiParams{{"address", {"A1"}}, {"dpr", {"2"}}}));
}

// A family's own parser decides the error; 201 and 204 are not 200.
Error teapotError(int status, std::string_view body, std::string_view retryAfter) {
    return Error(std::to_string(status) + "|" + std::string(body) + "|" + std::string(retryAfter));
}

TEST(StatusChecks, CustomParserAndAcceptedStatuses) {
    auto raw = [](int status) -> Result<RawResponse> { return RawResponse{status, "text/plain", "7", "body"}; };
    EXPECT_TRUE(expectOK(raw(200), teapotError));
    for (int status : {201, 204, 404}) {
        auto r = expectOK(raw(status), teapotError);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), std::to_string(status) + "|body|7");
    }
    EXPECT_TRUE(expectOKOrCreated(raw(201), teapotError));
    auto noContent = expectOKOrCreated(raw(204), teapotError);
    ASSERT_FALSE(noContent);
    EXPECT_EQ(noContent.error().text(), "204|body|7");

    // The default parser gives the APIError, unwrapped.
    auto api = expectOK(raw(201));
    ASSERT_FALSE(api);
    ASSERT_NE(api.error().as<APIError>(), nullptr);
    EXPECT_TRUE(api.error().context().empty());

    // A failed exchange is not a status: it passes through as it came.
    auto broken = expectOK(fail("API request failed: down"), teapotError);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "API request failed: down");
}

class RequestShapes : public testing::Test {
protected:
    void SetUp() override {
        file = dir.write("notes.md", "# notes");
        c = newClient({.baseURL = "http://api.test", .orgID = "org_1", .stateless = true, .transport = fake});
        c.sleep = [](std::chrono::nanoseconds) -> Status { return {}; };
    }

    std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
    Client c;
    test::TempDir dir;
    std::string file;
};

TEST_F(RequestShapes, ContentTypeAndParserArePerCall) {
    fake->replies = {HttpResponse{200, "application/json", "", "{}"}, HttpResponse{415, "", "", "nope"}};
    ASSERT_TRUE(postFile(c, file, "/read", {{"outline", {"true"}}}, "text/markdown"));
    const HttpRequest& sent = fake->sent.at(0);
    EXPECT_EQ(sent.url, "http://api.test/v0/orgs/org_1/read?outline=true");
    EXPECT_EQ(*sent.header("Content-Type"), "text/markdown");
    EXPECT_EQ(test::sentBody(sent), "# notes");

    auto r = get(c, "/pptx/exec/types", {}, teapotError);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "415|nope|");
    EXPECT_EQ(fake->sent.at(1).url, "http://api.test/v0/orgs/org_1/pptx/exec/types");
}

// Uploads and document endpoints word an unparsable URL differently.
TEST_F(RequestShapes, URLFailureWording) {
    c.baseURL = "api.test";  // no scheme
    auto lint = get(c, "/files/f/xlsx/lint", {});
    ASSERT_FALSE(lint);
    EXPECT_TRUE(lint.error().text().starts_with("creating request: building URL: invalid URL")) << lint.error().text();
    auto upload = UploadFile(c, file);
    ASSERT_FALSE(upload);
    EXPECT_TRUE(upload.error().text().starts_with("creating request: creating request: invalid URL"))
        << upload.error().text();
    EXPECT_TRUE(fake->sent.empty());
}

// A time-out once the whole request went out may have found the work done:
// a new file is not sent again (it would leave an orphan), a new version
// and a document operation are; before that point everything is.
TEST_F(RequestShapes, WhatIsSentAgainAfterATimeOut) {
    auto timedOut = [](bool requestSent) -> Result<HttpResponse> {
        TransportError t(TransportError::Kind::Timeout, "api.test:80", false, milliseconds(60000));
        t.requestSent = requestSent;
        return fail(Error::of<TransportError>(std::move(t)));
    };
    const Result<HttpResponse> uploaded =
        HttpResponse{200, "application/json", "", R"({"id":"file_1","revision_id":"rev_1","bytes":7})"};
    const Result<HttpResponse> read = HttpResponse{200, "application/json", "", "{}"};
    struct Case {
        const char* name;
        std::function<bool(Client&)> call;  // true when it succeeded
        std::vector<Result<HttpResponse>> replies;
        std::size_t wantAttempts;
    };
    const std::string path = file;
    const Case cases[] = {
        {"new file, sent whole: one attempt", [&](Client& cl) { return UploadFile(cl, path).has_value(); },
         {timedOut(true)}, 1},
        {"new file, not sent whole: sent again", [&](Client& cl) { return UploadFile(cl, path).has_value(); },
         {timedOut(false), uploaded}, 2},
        {"new version, sent whole: sent again",
         [&](Client& cl) { return UploadFileVersion(cl, "file_1", path).has_value(); }, {timedOut(true), uploaded}, 2},
        {"document read, sent whole: sent again",
         [&](Client& cl) { return postFile(cl, path, "/read", {}).has_value(); }, {timedOut(true), read}, 2},
    };
    for (const auto& tc : cases) {
        fake->sent.clear();
        fake->script(tc.replies);
        const bool ok = tc.call(c);
        EXPECT_EQ(fake->sent.size(), tc.wantAttempts) << tc.name;
        EXPECT_EQ(ok, tc.wantAttempts > 1) << tc.name;
    }
    fake->sent.clear();
    fake->script({timedOut(true)});
    auto once = UploadFile(c, file);
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().text(), "API request failed after 1 attempt(s): request timed out after 60s (api.test:80)");
}

// Documents move at the transfer pace; a script run waits its own time and
// the deadline on top for its answer.
TEST_F(RequestShapes, DocumentsAreTransfersAndScriptsWaitTheirTime) {
    c.requestTimeout = milliseconds(1500);
    fake->replies = {HttpResponse{200, "application/json", "", "{}"}, HttpResponse{200, "application/json", "", "{}"}};
    ASSERT_TRUE(postFile(c, file, "/read", {}));
    ASSERT_TRUE(postBytes(c, "/files/f/xlsx/exec", {}, "{}", kJSONContentType, "", serviceError,
                          scriptAnswerWait(c, 90000)));
    EXPECT_EQ(fake->sent.at(0).pace, Pace::Transfer);
    EXPECT_EQ(fake->sent.at(0).answerWait, milliseconds(0));
    EXPECT_EQ(fake->sent.at(1).answerWait, milliseconds(91500));
    EXPECT_EQ(scriptAnswerWait(c, 0), milliseconds(1500));
    EXPECT_EQ(fake->timeouts, (std::vector<milliseconds>{milliseconds(1500), milliseconds(1500)}));
}

}  // namespace
}  // namespace tolvo::client
