// The request layer: what the endpoint families do not already show.
// Whole requests per endpoint are checked in workbook_test, cache_test and
// client_test.
#include "client/request.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvo::client
