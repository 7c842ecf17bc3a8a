// Presentation records and printing: the service error wording, the lint
// record read and written back with null fields, the report in the
// service's order, the extension check, and the family's requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "client/api_error.h"
#include "client/pptx.h"
#include "cmd/pptx/pptx.h"
#include "platform/json/writer.h"
#include "support.h"

namespace tolvo {
namespace {

// Tests the presentation pieces of the client and command layers. client::parsePPTXAPIError
// rewords service errors, and client::parsePPTXLintResponse reads the lint record into optional
// fields that toJSON writes back as null. cmd::outputPPTXLintResult prints that record and returns
// the exit status, and cmd::checkPPTXExtension checks paths. client::kPresentation sends each
// request through a test::FakeTransport, whose recorded method and URL are compared. statusOf
// turns a Status into a number: 0 on success, the code of an ExitError, or -1 for any other error.
int statusOf(const Status& s) {
    if (s) return 0;
    if (auto* e = s.error().as<ExitError>()) return e->code;
    return -1;
}

TEST(PPTXAPIError, InvalidMimeTypeReadsAsThePresentationSentence) {
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // invalid_mime_type becomes the presentation sentence whatever its message, not_found becomes
    // the deployment sentence, and other JSON errors read "API error N: code — message". A body
    // that is not JSON is quoted as it is.
    const Case cases[] = {
        {422, R"({"error":{"code":"invalid_mime_type","message":"expected a workbook"}})",
         "unsupported file type - expected .pptx"},
        {404, R"({"error":{"code":"not_found","message":"Route GET /v0/pptx/exec/types not found"}})",
         "PPTX commands are not enabled on this Tolvo deployment. Contact your administrator."},
        {500, R"({"error":{"code":"boom","message":"m"}})", "API error 500: boom \u2014 m"},
        {502, "bad gateway", "API error 502: bad gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Error e = client::parsePPTXAPIError(c.status, c.body, "7");
        const auto* api = e.as<client::APIError>();
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->statusCode, c.status);
        EXPECT_EQ(e.text(), c.want);
    }
    // Rewording keeps the service code, and the third argument is stored as retryAfter.
    Error mime = client::parsePPTXAPIError(422, R"({"error":{"code":"invalid_mime_type","message":"x"}})", "7");
    const auto* kept = mime.as<client::APIError>();
    EXPECT_EQ(kept->code, "invalid_mime_type");
    EXPECT_EQ(kept->retryAfter, "7");
}

TEST(PPTXLintRecord, AbsentFieldsStayAbsentAndPrintAsNull) {
    // The unknown "extra" field is ignored even though 1e999 is out of range for a double.
    auto r = client::parsePPTXLintResponse(
        R"({"diagnostics":[{"severity":"Warning","ruleId":"P001","message":"m","location":"slide 1",)"
        R"("slideNumber":1,"slideId":"256","shapeId":"2","shapeName":"Title","extra":[1e999]},)"
        R"({"severity":"Info","ruleId":"I1","message":"n","slideNumber":null}],"total":2})");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->diagnostics->size(), 2u);
    EXPECT_EQ((*r->diagnostics)[0].slideNumber, 1);
    // A null slideNumber reads the same as an absent one.
    EXPECT_FALSE((*r->diagnostics)[1].slideNumber);
    EXPECT_FALSE((*r->diagnostics)[1].shapeName);
    // toJSON writes every field in a fixed order, with absent ones as null, and drops unknown
    // fields.
    auto text = json::jsonCompactString(r->toJSON());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"diagnostics":[{"severity":"Warning","ruleId":"P001","message":"m","location":"slide 1",)"
              R"("slideNumber":1,"slideId":"256","shapeId":"2","shapeName":"Title"},)"
              R"({"severity":"Info","ruleId":"I1","message":"n","location":null,"slideNumber":null,)"
              R"("slideId":null,"shapeId":null,"shapeName":null}],"total":2})");

    auto none = client::parsePPTXLintResponse(R"({"total":0})");
    ASSERT_TRUE(none);
    // A missing diagnostics list stays absent and prints as null, not as an empty array.
    EXPECT_EQ(*json::jsonCompactString(none->toJSON()), R"({"diagnostics":null,"total":0})");

    // A string or a fraction where an integer belongs fails the record, and so does a top-level
    // array.
    for (const char* bad : {R"({"diagnostics":[{"slideNumber":"1"}]})", R"({"diagnostics":[{"slideNumber":1.5}]})",
                            R"({"total":"3"})", "[]"})
        EXPECT_FALSE(client::parsePPTXLintResponse(bad)) << bad;
}

// Builds a diagnostic with a fixed message, slide 1 and a shape name; the other optional fields
// stay absent.
client::PptxLintDiagnostic diag(std::string severity, std::string rule, std::string location) {
    client::PptxLintDiagnostic d;
    d.severity = std::move(severity);
    d.ruleId = std::move(rule);
    d.message = "msg";
    d.location = std::move(location);
    d.slideNumber = 1;
    d.shapeName = "Shape";
    return d;
}

TEST(PPTXLintOutput, ServiceOrderWithinGroupsAndTheStatus) {
    client::PptxLintResponse resp;
    // The lower-case "error" does not match Error and is grouped as Info; within each group the
    // service's order is kept, so P002 stays before P001.
    resp.diagnostics = {diag("Warning", "P002", "slide 2 / Title"), diag("error", "P009", "b"),
                        diag("Warning", "P001", "slide 2 / Body"), diag("Error", "D100", "z"),
                        diag("Error", "D107", "a")};
    // The summary's total comes from this field (7), while the per-group counts come from the
    // entries (5).
    resp.total = 7;
    std::ostringstream out;
    // Status 2 whenever the Error group has an entry.
    EXPECT_EQ(statusOf(cmd::outputPPTXLintResult(resp, false, out)), 2);
    // The rule is padded to 7 columns and the location to 21, and groups are printed in the order
    // Error, Warning, Info.
    EXPECT_EQ(out.str(),
              "Error (2):\n"
              "  D100   z                    msg\n"
              "  D107   a                    msg\n"
              "\n"
              "Warning (2):\n"
              "  P002   slide 2 / Title      msg\n"
              "  P001   slide 2 / Body       msg\n"
              "\n"
              "Info (1):\n"
              "  P009   b                    msg\n"
              "\n"
              "7 issues (2 errors, 2 warnings, 1 info)\n");

    client::PptxLintResponse infoOnly;
    infoOnly.diagnostics = {diag("error", "P009", "b")};
    infoOnly.total = 1;
    std::ostringstream human, json;
    // With only an Info entry, the status is 0.
    EXPECT_EQ(statusOf(cmd::outputPPTXLintResult(infoOnly, false, human)), 0);
    // JSON output returns the same status and writes absent fields as indented nulls.
    EXPECT_EQ(statusOf(cmd::outputPPTXLintResult(resp, true, json)), 2);
    EXPECT_NE(json.str().find("\"shapeId\": null"), std::string::npos);
}

TEST(PPTXPaths, ExtensionCheck) {
    // The check ignores case and looks only at the last path component, with "/" or "\\" as
    // separators.
    for (const char* ok : {"deck.pptx", "deck.PPTX", "dir.v2/deck.Pptx", "a\\b.pptx"})
        EXPECT_TRUE(cmd::checkPPTXExtension(ok)) << ok;
    // A ".pptx" folder name does not count, and neither does a further suffix.
    for (const char* bad : {"deck.ppt", "deck", "dir.pptx/deck", "dir.pptx\\deck", ".pptx/x", "deck.pptx.bak"}) {
        auto s = cmd::checkPPTXExtension(bad);
        ASSERT_FALSE(s) << bad;
        EXPECT_EQ(s.error().text(), "PPTX path must end in .pptx");
    }
}

// The presentation family is one registration: the workbook's requests under
// "pptx" (no cache=true on a files-backed script run), answered in its own
// lint record and error sentence.
TEST(PresentationFamily, WorkbookRequestsUnderItsOwnWord) {
    test::TempDir tmp;
    const std::string deck = tmp.write("deck.pptx", "PK\x03\x04 deck");
    auto fake = std::make_shared<test::FakeTransport>();
    // Every request goes to the fake transport, which records it and replays the scripted answer.
    client::Client c =
        client::newClient({.baseURL = "http://api.test", .apiKey = "sk-test", .stateless = true, .transport = fake});
    const auto& family = client::kPresentation;
    const char* lintBody = R"({"diagnostics":[{"severity":"Error","ruleId":"P1","message":"m","slideNumber":3}],"total":1})";
    // Gives -1 when the call failed or did not return exactly one diagnostic, and 0 when the slide
    // number is absent.
    auto slideOf = [](const Result<client::PptxLintResponse>& r) -> std::int64_t {
        if (!r || !r->diagnostics || r->diagnostics->size() != 1) return -1;
        return r->diagnostics->at(0).slideNumber.value_or(0);
    };
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string body;
        std::string method, url;
    };
    // Upload calls POST to /v0/pptx/...; files-backed render and lint use GET with the revision as
    // a query parameter, while exec stays POST; execCreate adds create=true.
    const Case cases[] = {
        {"render", [&] { return family.render(c, deck, {{"slide", "2"}}).has_value(); }, "PNG", "POST",
         "http://api.test/v0/pptx/render?slide=2"},
        {"filesRender", [&] { return family.filesRender(c, "file_1", "rev_2", {}).has_value(); }, "PNG", "GET",
         "http://api.test/v0/files/file_1/pptx/render?revision=rev_2"},
        {"lint", [&] { return slideOf(family.lint(c, deck, {})) == 3; }, lintBody, "POST",
         "http://api.test/v0/pptx/lint"},
        {"filesLint", [&] { return slideOf(family.filesLint(c, "file_1", "rev_2", {})) == 3; }, lintBody, "GET",
         "http://api.test/v0/files/file_1/pptx/lint?revision=rev_2"},
        {"exec", [&] { return family.exec(c, deck, {.code = "1"}).has_value(); }, R"({"ok":true})", "POST",
         "http://api.test/v0/pptx/exec"},
        {"execCreate", [&] { return family.execCreate(c, deck, {.code = "1"}).has_value(); }, R"({"ok":true})",
         "POST", "http://api.test/v0/pptx/exec?create=true"},
        {"filesExec", [&] { return family.filesExec(c, "file_1", "rev_2", {.code = "1"}).has_value(); },
         R"({"ok":true})", "POST", "http://api.test/v0/files/file_1/pptx/exec?revision=rev_2"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Earlier requests are cleared so that sent[0] is this case's request, and one scripted
        // answer is queued for it.
        fake->sent.clear();
        fake->script({HttpResponse{200, "application/json", "", tc.body}});
        EXPECT_TRUE(tc.call());
        ASSERT_EQ(fake->sent.size(), 1u);
        EXPECT_EQ(fake->sent[0].method, tc.method);
        EXPECT_EQ(fake->sent[0].url, tc.url);
    }

    // A 422 invalid_mime_type on a family call is worded through the family's own error sentence.
    fake->script({HttpResponse{422, "application/json", "", R"({"error":{"code":"invalid_mime_type","message":"x"}})"}});
    auto refused = family.render(c, deck, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unsupported file type - expected .pptx");
}

}  // namespace
}  // namespace tolvo
