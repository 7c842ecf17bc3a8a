// Workbook endpoints: the exact requests, the status rule, and the records
// as read from the service and printed again.
#include "client/workbook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support.h"

namespace tolvo::client {
namespace {

using std::chrono::milliseconds;
using Kind = TransportError::Kind;

// The media type the requests are expected to carry for a workbook upload, and the type given to
// the file part of a multipart exec body.
constexpr const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

using test::FakeTransport;
using test::sentBody;

// The third field is left empty and the content type defaults to JSON, so only image or download
// replies need to pass one.
HttpResponse reply(int status, std::string body, std::string contentType = "application/json") {
    return HttpResponse{status, std::move(contentType), "", std::move(body)};
}

// Keeps the names in the order the client added them, duplicates included, so a case can check the
// exact header order and not just which headers are present.
std::vector<std::string> headerNames(const HttpRequest& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.name);
    return names;
}

// Returns the sentinel "<absent>" for a missing header, so a bodiless case can expect the content
// type "<absent>" through the same prefix check that requests with a body use.
std::string headerOr(const HttpRequest& r, std::string_view name) {
    const std::string* v = r.header(name);
    return v ? *v : "<absent>";
}

// On a serialising failure this records a non-fatal failure and returns an empty string, so the
// following EXPECT_EQ fails with a readable diff and does not dereference an error.
std::string print(const json::Value& v) {
    auto s = json::jsonString(v);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : "";
}

// Each test gets a fresh temp folder holding one workbook and a client whose transport is the
// fake, so every request can be inspected and every reply is scripted.
class WorkbookTest : public testing::Test {
protected:
    void SetUp() override {
        // The name contains a space so the multipart filename can be checked verbatim; book holds
        // the written path that the calls below pass to the client.
        book = tmp.write("Q3 report.xlsx", bookBytes);
        // baseURL and apiKey fix the URL prefix and the "Bearer sk-test" header that ExactRequests
        // expects word for word.
        c = newClient({.baseURL = "http://api.test", .apiKey = "sk-test", .stateless = true, .transport = fake});
        // Retries still pass through this hook, but the no-op returns success at once, so the 503
        // replies in the retry test cost no real time.
        c.sleep = [](std::chrono::nanoseconds) -> Status { return {}; };
        c.randInt63n = nullptr;
    }
    // Replaces whatever replies were queued before, so a test that scripts twice never sees
    // leftovers from an earlier case.
    void script(std::vector<HttpResponse> rs) { fake->replies.assign(rs.begin(), rs.end()); }
    // at(0) throws rather than reading past the end when nothing was sent, so a missing request
    // fails the test after the size check has already reported it.
    const HttpRequest& only() {
        EXPECT_EQ(fake->sent.size(), 1u);
        return fake->sent.at(0);
    }

    // Shared with the client through the transport option, so the requests the client sends land
    // in fake->sent for the test to read.
    std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
    Client c;
    test::TempDir tmp;
    // This relies on tmp being declared, and so constructed, before dir; reordering the two
    // members would read tmp.path before it exists.
    std::filesystem::path dir = tmp.path;
    std::string book;
    // The explicit length of 22 keeps the embedded NUL and the 0xff byte, which a plain C-string
    // constructor would cut off, so body checks prove the bytes are sent unchanged.
    const std::string bookBytes = std::string("PK\x03\x04 workbook \x00\xff bytes", 22);
};

// The smallest replies each parser accepts, so the success cases get past response parsing.
const char* kLintOK = R"({"diagnostics": [], "total": 0})";
const char* kCalcOK = R"({"touched": {}, "errors": []})";
const char* kExecOK = R"({"ok": true, "stdout": ""})";

// One request per operation: method, URL (query keys sorted, repeated values
// in the caller's order), headers in order and the kind of body.
TEST_F(WorkbookTest, ExactRequests) {
    // Shared by the Exec, ExecCreate and FilesExec cases; the locale adds both a locale query key
    // and an Accept-Language header, and save adds save=true.
    ExecArgs exec;
    exec.code = "return 1;";
    exec.locale = "de-DE";
    exec.save = true;
    // The keys are given out of order and range holds two values, one with a space, so the URL
    // shows keys sorted, values kept in order, "!" and ":" percent-encoded and the space sent as
    // "+".
    const MultiParams lintParams{{"skipRule", {"D002"}}, {"range", {"Sheet1!B2:C3", "A 1"}}, {"onlyRule", {"D001"}}};

    struct Case {
        const char* name;
        std::string org;
        std::function<bool(Client&)> call;
        std::string body;  // the scripted 200 reply
        std::string method, url;
        std::vector<std::string> headers;  // names, in order
        std::string contentType;
        // None means no body (monostate), File a stream read from the workbook, Bytes a prepared
        // string, and Stream a multipart body streamed as it is sent.
        enum { None, File, Bytes, Stream } bodyKind;
    };
    // Reduces every endpoint's result type to a success flag, so calls with different return types
    // fit one std::function<bool(Client&)>.
    auto ok = [](auto r) { return r.has_value(); };
    // Requests without a body send no Content-Type, those with a body put it first, and a locale
    // appends Accept-Language last.
    const std::vector<std::string> common = {"User-Agent", "Authorization"};
    const std::vector<std::string> typed = {"Content-Type", "User-Agent", "Authorization"};
    const std::vector<std::string> localised = {"Content-Type", "User-Agent", "Authorization", "Accept-Language"};
    // An empty org gives the /v0/ prefix and "org_9" gives /v0/orgs/org_9/; the files endpoints
    // put the revision into the sorted query, FilesExec always adds cache=true, and an empty
    // revision is left out.
    const Case cases[] = {
        {"Render", "",
         [&](Client& client) {
             // Given as format, dpr, address, yet expected as address, dpr, format, which shows
             // the query is sorted by key and not kept in call order.
             return ok(kWorkbook.render(client, book, {{"format", "png"}, {"dpr", "2"}, {"address", "Sheet1!A1:B2"}}));
         },
         "PNG", "POST", "http://api.test/v0/xlsx/render?address=Sheet1%21A1%3AB2&dpr=2&format=png", typed, kXlsxType,
         Case::File},
        {"Render with org", "org_9", [&](Client& client) { return ok(kWorkbook.render(client, book, {})); }, "PNG", "POST",
         "http://api.test/v0/orgs/org_9/xlsx/render", typed, kXlsxType, Case::File},
        {"Lint", "", [&](Client& client) { return ok(kWorkbook.lint(client, book, lintParams)); }, kLintOK, "POST",
         "http://api.test/v0/xlsx/lint?onlyRule=D001&range=Sheet1%21B2%3AC3&range=A+1&skipRule=D002", typed, kXlsxType,
         Case::File},
        {"Calc", "org_9",
         [&](Client& client) {
             // The address values B2, A1 stay in that order in the URL even though their key is
             // sorted before verify.
             return ok(Calc(client, book, {{"verify", {"true"}}, {"address", {"B2", "A1"}}}));
         },
         kCalcOK, "POST", "http://api.test/v0/orgs/org_9/xlsx/calc?address=B2&address=A1&verify=true", typed, kXlsxType,
         Case::File},
        {"Exec", "", [&](Client& client) { return ok(kWorkbook.exec(client, book, exec)); }, kExecOK, "POST",
         "http://api.test/v0/xlsx/exec?locale=de-DE&save=true", localised,
         "multipart/form-data; boundary=", Case::Stream},
        {"Exec without locale or save", "org_9", [&](Client& client) { return ok(kWorkbook.exec(client, book, {.code = "1"})); }, kExecOK,
         "POST", "http://api.test/v0/orgs/org_9/xlsx/exec", typed, "multipart/form-data; boundary=", Case::Stream},
        {"ExecCreate", "", [&](Client& client) { return ok(kWorkbook.execCreate(client, book, exec)); }, kExecOK, "POST",
         "http://api.test/v0/xlsx/exec?create=true&locale=de-DE&save=true", localised,
         "multipart/form-data; boundary=", Case::Bytes},
        {"FilesRender", "org_9",
         [&](Client& client) {
             // The revision argument becomes a "revision" query key sorted with the caller's keys,
             // which is why it follows format here.
             return ok(kWorkbook.filesRender(client, "file_1", "rev_2", {{"format", "png"}}));
         },
         "PNG", "GET", "http://api.test/v0/orgs/org_9/files/file_1/xlsx/render?format=png&revision=rev_2", common,
         "<absent>", Case::None},
        {"FilesLint", "", [&](Client& client) { return ok(kWorkbook.filesLint(client, "file_1", "rev_2", lintParams)); }, kLintOK, "GET",
         "http://api.test/v0/files/file_1/xlsx/lint?onlyRule=D001&range=Sheet1%21B2%3AC3&range=A+1&revision=rev_2&"
         "skipRule=D002",
         common, "<absent>", Case::None},
        {"FilesCalc", "",
         [&](Client& client) {
             return ok(FilesCalc(client, "file_1", "rev_2", {{"address", {"C3"}}}));
         },
         kCalcOK, "GET", "http://api.test/v0/files/file_1/xlsx/calc?address=C3&revision=rev_2", common, "<absent>",
         Case::None},
        {"FilesExec", "org_9", [&](Client& client) { return ok(kWorkbook.filesExec(client, "file_1", "rev_2", exec)); }, kExecOK, "POST",
         "http://api.test/v0/orgs/org_9/files/file_1/xlsx/exec?cache=true&locale=de-DE&revision=rev_2&save=true",
         localised, "application/json", Case::Bytes},
        {"FilesExec without locale or save", "",
         [&](Client& client) { return ok(kWorkbook.filesExec(client, "file_1", "rev_2", {.code = "1"})); }, kExecOK, "POST",
         "http://api.test/v0/files/file_1/xlsx/exec?cache=true&revision=rev_2", typed, "application/json", Case::Bytes},
        {"DownloadFileContent", "", [&](Client& client) { return ok(DownloadFileContent(client, "file_1", "rev_2")); }, "PK",
         "GET", "http://api.test/v0/files/file_1/content?revision=rev_2", common, "<absent>", Case::None},
        {"DownloadFileContent without revision", "org_9",
         [&](Client& client) { return ok(DownloadFileContent(client, "file_1", "")); }, "PK", "GET",
         "http://api.test/v0/orgs/org_9/files/file_1/content", common, "<absent>", Case::None},
    };
    // Each case clears what was sent before, sets its own org and scripts one 200 reply with a
    // body the matching parser accepts.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fake->sent.clear();
        c.orgID = tc.org;
        script({reply(200, tc.body)});
        EXPECT_TRUE(tc.call(c));
        // An ASSERT, because the reference taken next would be invalid if nothing was sent.
        ASSERT_EQ(fake->sent.size(), 1u);
        const HttpRequest& r = fake->sent[0];
        EXPECT_EQ(r.method, tc.method);
        EXPECT_EQ(r.url, tc.url);
        EXPECT_EQ(headerNames(r), tc.headers);
        // A prefix check, because a multipart Content-Type ends with a generated boundary that
        // differs from call to call.
        EXPECT_TRUE(headerOr(r, "Content-Type").starts_with(tc.contentType)) << headerOr(r, "Content-Type");
        EXPECT_EQ(headerOr(r, "Authorization"), "Bearer sk-test");
        // Only checked when present; whether it should be present is already settled by the
        // header-name list.
        if (r.header("Accept-Language")) {
            EXPECT_EQ(*r.header("Accept-Language"), "de-DE");
        }
        switch (tc.bodyKind) {
            case Case::None:
                EXPECT_TRUE(std::holds_alternative<std::monostate>(r.body));
                break;
            case Case::File:
                // Streamed from the file opened once, replayed for every send.
                ASSERT_TRUE(std::holds_alternative<StreamBody>(r.body));
                // Compared against the bytes written in SetUp, so the stream has to yield the file
                // exactly, NUL and 0xff bytes included.
                EXPECT_EQ(sentBody(r), bookBytes);
                break;
            case Case::Bytes:
                // ExecCreate and FilesExec send a body built in memory and not streamed.
                EXPECT_TRUE(std::holds_alternative<std::string>(r.body));
                break;
            case Case::Stream:
                // The multipart body with the workbook, read from disk as it is sent.
                EXPECT_TRUE(std::holds_alternative<StreamBody>(r.body));
                break;
        }
    }
}

// A fixed boundary generator makes the multipart output predictable, so the whole body can be
// compared byte for byte.
TEST_F(WorkbookTest, ExecMultipartBodyBytes) {
    ExecRequest req;
    req.code = "return <b>;";
    req.input = R"({"n": 1.50})";
    req.title = "T";
    auto fixed = [] { return std::string("BOUNDARY"); };

    // true asks for a file part; the result pairs the body with the Content-Type that names the
    // same boundary.
    auto withFile = buildExecMultipartPayload(book, req, true, fixed);
    ASSERT_TRUE(withFile) << withFile.error().text();
    EXPECT_EQ(withFile->second, "multipart/form-data; boundary=BOUNDARY");
    // The file part comes first, with the base name of the path and the xlsx type, then the exec
    // JSON part, and the closing boundary ends in "--" followed by CRLF.
    EXPECT_EQ(withFile->first,
              "--BOUNDARY\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"Q3 report.xlsx\"\r\n"
              "Content-Type: " +
                  std::string(kXlsxType) +
                  "\r\n"
                  "\r\n" +
                  bookBytes +
                  "\r\n"
                  "--BOUNDARY\r\n"
                  "Content-Disposition: form-data; name=\"exec\"\r\n"
                  "\r\n"
                  R"({"code":"return \u003cb\u003e;","input":{"n":1.50},"title":"T"})"
                  "\r\n"
                  "--BOUNDARY--\r\n");

    // Creating a workbook sends no file part, and reads nothing from the path.
    auto create = buildExecMultipartPayload((dir / "missing" / "new.xlsx").string(), req, false, fixed);
    ASSERT_TRUE(create) << create.error().text();
    EXPECT_EQ(create->first,
              "--BOUNDARY\r\n"
              "Content-Disposition: form-data; name=\"exec\"\r\n"
              "\r\n"
              R"({"code":"return \u003cb\u003e;","input":{"n":1.50},"title":"T"})"
              "\r\n"
              "--BOUNDARY--\r\n");

    // With a file part requested, a path that does not exist fails with an open error that names
    // the full path.
    auto missing = buildExecMultipartPayload((dir / "gone.xlsx").string(), req, true, fixed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "cannot open file: open " + (dir / "gone.xlsx").string() + ": no such file or directory");

    // Bad input JSON fails while the exec part is built, even when no file part is requested.
    req.input = "{broken";
    auto badInput = buildExecMultipartPayload(book, req, false, fixed);
    ASSERT_FALSE(badInput);
    EXPECT_TRUE(badInput.error().text().starts_with("marshaling exec request: ")) << badInput.error().text();
}

// The exec body that the service sees, through Exec and ExecCreate: the
// multipart "exec" field carries the same request as FilesExec's JSON body.
TEST_F(WorkbookTest, ExecRequestFields) {
    // The JSON is read from FilesExec because that endpoint sends it as a plain string body, the
    // same record Exec and ExecCreate put into their "exec" part.
    struct Case {
        const char* name;
        ExecArgs args;
        std::string want;
    };
    // A null input and a zero timeout or cap are left out while {} is kept, and the fields always
    // come in the order code, input, filename, title, locale, timeout_ms, max_output_chars.
    const Case cases[] = {
        {"no input at all", {.code = "x"}, R"({"code":"x"})"},
        {"null input is left out", {.code = "x", .input = "null"}, R"({"code":"x"})"},
        {"empty object is sent", {.code = "x", .input = "{}"}, R"({"code":"x","input":{}})"},
        {"zero timeout and cap are left out", {.code = "x", .timeoutMS = 0, .maxOutputChars = 0}, R"({"code":"x"})"},
        {"every field, in order",
         {.code = "x",
          .input = "[1, 2.50]",
          .filename = "f.xlsx",
          .title = "t",
          .locale = "fr-FR",
          .timeoutMS = 5000,
          .maxOutputChars = 10},
         R"({"code":"x","input":[1,2.50],"filename":"f.xlsx","title":"t","locale":"fr-FR","timeout_ms":5000,"max_output_chars":10})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fake->sent.clear();
        script({reply(200, kExecOK)});
        // FilesExec takes its file from the service, so the body is the exec record alone.
        ASSERT_TRUE(kWorkbook.filesExec(c, "file_1", "rev_1", tc.args));
        // std::get throws if the body is not a string, which would surface a change of body kind
        // as a test error.
        EXPECT_EQ(std::get<std::string>(only().body), tc.want);
    }

    // Exec passes its file name through as given (none here); ExecCreate
    // falls back to the target's base name, for a folder that need not exist.
    fake->sent.clear();
    // Three replies, one for each of the three calls below.
    script({reply(200, kExecOK), reply(200, kExecOK), reply(200, kExecOK)});
    ASSERT_TRUE(kWorkbook.exec(c, book, {.code = "x"}));
    // The folder does not exist; creating a workbook must succeed without reading or opening the
    // target path.
    ASSERT_TRUE(kWorkbook.execCreate(c, (dir / "no-such-dir" / "new.xlsx").string(), {.code = "x"}));
    ASSERT_TRUE(kWorkbook.execCreate(c, book, {.code = "x", .filename = "given.xlsx"}));
    auto execField = [&](size_t i) {
        const std::string body = sentBody(fake->sent.at(i));
        auto start = body.find("name=\"exec\"\r\n\r\n");
        auto end = body.find("\r\n--", start);
        return start == std::string::npos ? std::string("<none>") : body.substr(start + 15, end - start - 15);
    };
    EXPECT_EQ(execField(0), R"({"code":"x"})");
    EXPECT_EQ(execField(1), R"({"code":"x","filename":"new.xlsx"})");
    EXPECT_EQ(execField(2), R"({"code":"x","filename":"given.xlsx"})");
    // Request 0 is the Exec call, whose streamed body must include the workbook bytes.
    const std::string execBody = sentBody(fake->sent[0]);
    EXPECT_NE(execBody.find(bookBytes), std::string::npos);
    // Request 1 is ExecCreate, whose string body must contain no file part at all.
    EXPECT_EQ(std::get<std::string>(fake->sent[1].body).find("name=\"file\""), std::string::npos);
    // The body and its Content-Type name the same boundary.
    std::string ct = *fake->sent[0].header("Content-Type");
    // The boundary is taken from after the "=" in the Content-Type, and the body must open with
    // "--" plus that boundary.
    EXPECT_TRUE(execBody.starts_with("--" + ct.substr(ct.find('=') + 1) + "\r\n")) << ct;
}

// Bodies prepared once are replayed unchanged.
TEST_F(WorkbookTest, RetriedAttemptsSendTheSameBody) {
    // Each operation gets a 503 and then a 200, and four sends show every 503 led to a second
    // attempt.
    script({reply(503, ""), reply(200, kExecOK), reply(503, ""), reply(200, kLintOK)});
    ASSERT_TRUE(kWorkbook.exec(c, book, {.code = "x"}));
    ASSERT_TRUE(kWorkbook.lint(c, book, {}));
    ASSERT_EQ(fake->sent.size(), 4u);
    EXPECT_EQ(sentBody(fake->sent[0]), sentBody(fake->sent[1]));
    // For exec the first header is the Content-Type, so equal values mean both attempts used the
    // same boundary rather than making a new one.
    EXPECT_EQ(fake->sent[0].headers.front().value, fake->sent[1].headers.front().value);
    // The lint body stays the same variant across attempts as well as the same bytes.
    EXPECT_EQ(fake->sent[2].body.index(), fake->sent[3].body.index());
    EXPECT_EQ(sentBody(fake->sent[2]), sentBody(fake->sent[3]));
}

// Only 200 counts as success; any other status, 201 included, fails with the reply body in the
// text, while a 200 whose body does not parse fails with a "parsing ... response" error that
// carries no APIError.
TEST_F(WorkbookTest, StatusAndParseFailures) {
    struct Case {
        const char* name;
        HttpResponse reply;
        std::function<Status(Client&)> call;
        std::string want;
        // That is, read through as<APIError> and not found under added context.
        int wantStatus;  // of the APIError, unwrapped; 0 when not a service error
    };
    // Turns any endpoint result into a Status that keeps the original error object, so its type
    // and context can still be checked.
    auto st = [](auto r) -> Status {
        if (!r) return fail(r.error());
        return {};
    };
    // The 422 with code spawn_failed is turned into a plain sentence, the 404 keeps its code and
    // message, a float total is refused for an int64 field, and a top-level array is refused as an
    // object.
    const Case cases[] = {
        {"201 is a failure", reply(201, R"({"ok": true, "stdout": ""})"),
         [&](Client& client) { return st(kWorkbook.filesExec(client, "f", "r", {.code = "x"})); },
         "API error 201: {\"ok\": true, \"stdout\": \"\"}", 201},
        {"201 for a download", reply(201, "PK"), [&](Client& client) { return st(DownloadFileContent(client, "f", "")); },
         "API error 201: PK", 201},
        {"404 keeps its code for the stale-revision check",
         reply(404, R"({"error": {"code": "not_found", "message": "no such revision"}})"),
         [&](Client& client) { return st(kWorkbook.filesLint(client, "f", "r", {})); }, "API error 404: not_found — no such revision", 404},
        {"error sentence", reply(422, R"({"error": {"code": "spawn_failed", "message": "x"}})"),
         [&](Client& client) { return st(kWorkbook.render(client, book, {})); }, "file is not a valid Excel file (.xlsx, .xls, or .xlsm)",
         422},
        {"lint body", reply(200, "<html>"), [&](Client& client) { return st(kWorkbook.lint(client, book, {})); },
         "parsing lint response: invalid character '<' looking for beginning of value", 0},
        {"calc body", reply(200, R"({"touched": []})"), [&](Client& client) { return st(FilesCalc(client, "f", "r", {})); },
         "parsing calc response: json: cannot unmarshal array into CalcResponse.touched of type object", 0},
        {"exec body", reply(200, R"({"ok": "yes"})"), [&](Client& client) { return st(kWorkbook.exec(client, book, {.code = "x"})); },
         "parsing exec response: json: cannot unmarshal string into ExecResponse.ok of type bool", 0},
        {"total must be a whole number", reply(200, R"({"total": 2.0})"),
         [&](Client& client) { return st(kWorkbook.filesLint(client, "f", "r", {})); },
         "parsing lint response: json: cannot unmarshal number 2.0 into LintResponse.total of type int64", 0},
        {"a reply that is not an object", reply(200, "[]"), [&](Client& client) { return st(Calc(client, book, {})); },
         "parsing calc response: json: cannot read an array as an object", 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        script({tc.reply});
        auto r = tc.call(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), tc.want);
        // Yields nullptr when the error is not a service error, which the parse-failure cases rely
        // on.
        const auto* api = r.error().as<APIError>();
        if (tc.wantStatus == 0) {
            EXPECT_EQ(api, nullptr);
        } else {
            ASSERT_NE(api, nullptr);
            EXPECT_EQ(api->statusCode, tc.wantStatus);
            // Service errors come back without added context, unlike parse failures, which are
            // prefixed.
            EXPECT_TRUE(r.error().context().empty()) << "service errors are returned unwrapped";
        }
    }
}

// Lint and render wrap the open error in "creating request: " while exec returns it bare; in every
// case the failure happens before anything is sent.
TEST_F(WorkbookTest, MissingFileSendsNothing) {
    std::string gone = (dir / "gone.xlsx").string();
    std::string want = "cannot open file: open " + gone + ": no such file or directory";
    auto lint = kWorkbook.lint(c, gone, {});
    ASSERT_FALSE(lint);
    EXPECT_EQ(lint.error().text(), "creating request: " + want);
    auto exec = kWorkbook.exec(c, gone, {.code = "x"});
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error().text(), want);
    // Opening a directory is not what fails here; the error reports a failed read instead.
    auto folder = kWorkbook.render(c, dir.string(), {});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "creating request: cannot open file: read " + dir.string() + ": is a directory");
    EXPECT_TRUE(fake->sent.empty());
}

// The bytes come back as received, here a 9-byte body with a NUL, and the content type keeps its
// parameters such as the charset.
TEST_F(WorkbookTest, RenderReturnsBytesAndTypeUnchanged) {
    script({reply(200, std::string("\x89PNG\r\n\x1a\n\x00", 9), "image/png"),
            reply(200, "<svg/>", "image/svg+xml; charset=utf-8")});
    auto a = kWorkbook.render(c, book, {});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes, std::string("\x89PNG\r\n\x1a\n\x00", 9));
    EXPECT_EQ(a->contentType, "image/png");
    auto b = kWorkbook.filesRender(c, "f", "r", {});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, "<svg/>");
    EXPECT_EQ(b->contentType, "image/svg+xml; charset=utf-8");
}

// ---------------------------------------------------------------- records

TEST(WorkbookRecords, ExecResponseKeepsTheResultLiteral) {
    // Unknown members, the error's extra member and a null truncated are dropped, and result keeps
    // its literal number text, including a value above the int64 range, -0.0 and 1e400, which is
    // outside the double range.
    auto r = parseExecResponse(R"({
        "stdout": "hi\n", "ok": true, "unknown": {"x": [1]}, "truncated": null,
        "result": {"total": 1.50, "big": 12345678901234567890, "list": [1e2, -0.0, 1e400]},
        "images": ["data:image/png;base64,AA=="], "accesses": [{"operation": "read", "address": "A1"}, null],
        "file": "UEs=", "error": {"type": "RuntimeError", "code": "E1", "message": "boom", "extra": 1},
        "huge_unknown": 1e400
    })");
    ASSERT_TRUE(r) << r.error().text();
    // The output order is fixed whatever the input order: ok, stdout, result, images, accesses,
    // file, error; a null access entry prints as empty strings.
    EXPECT_EQ(print(r->toJSON()),
              R"({
  "ok": true,
  "stdout": "hi\n",
  "result": {
    "total": 1.50,
    "big": 12345678901234567890,
    "list": [
      1e2,
      -0.0,
      1e400
    ]
  },
  "images": [
    "data:image/png;base64,AA=="
  ],
  "accesses": [
    {
      "operation": "read",
      "address": "A1"
    },
    {
      "operation": "",
      "address": ""
    }
  ],
  "file": "UEs=",
  "error": {
    "type": "RuntimeError",
    "code": "E1",
    "message": "boom"
  }
}
)");

    // Omitted when empty; a result of null is a value the script returned.
    auto bare = parseExecResponse(R"({"ok": false, "stdout": "", "result": null, "revision_id": "rev_3",
                                      "writes_detected": false, "file": null, "error": null})");
    // A null result is printed because the script returned it, while writes_detected false, file
    // null and error null are all left out.
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_EQ(print(bare->toJSON()),
              "{\n  \"ok\": false,\n  \"stdout\": \"\",\n  \"result\": null,\n  \"revision_id\": \"rev_3\"\n}\n");
    // Even an empty object prints ok and stdout, the two members that are always written.
    auto none = parseExecResponse("{}");
    ASSERT_TRUE(none);
    EXPECT_EQ(print(none->toJSON()), "{\n  \"ok\": false,\n  \"stdout\": \"\"\n}\n");
    // An empty file is still a file.
    ExecResponse withEmptyFile;
    withEmptyFile.file = "";
    withEmptyFile.spreadsheetID = "s1";
    withEmptyFile.url = "https://x/s1";
    EXPECT_EQ(print(withEmptyFile.toJSON()),
              "{\n  \"ok\": false,\n  \"stdout\": \"\",\n  \"file\": \"\",\n  \"spreadsheet_id\": \"s1\",\n"
              "  \"url\": \"https://x/s1\"\n}\n");
}

// touched and errors are always written, null when absent; changed and revision_id are left out
// when absent, null, or in the case of changed, empty.
TEST(WorkbookRecords, CalcResponse) {
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // Touched cells are sorted as strings (A1, A10, B2), a null cell prints an empty value and a
    // null formula, error members are reordered with detail null, and the unknown key x is
    // dropped.
    const Case cases[] = {
        {"touched and errors are null when absent", "{}", "{\n  \"touched\": null,\n  \"errors\": null\n}\n"},
        {"explicit nulls read as absent", R"({"touched": null, "errors": null, "changed": null, "file": null})",
         "{\n  \"touched\": null,\n  \"errors\": null\n}\n"},
        {"present but empty", R"({"touched": {}, "errors": [], "changed": []})",
         "{\n  \"touched\": {},\n  \"errors\": []\n}\n"},
        {"cells sorted, formula null when missing, optional texts always written",
         R"({"revision_id": "rev_2", "errors": [{"code": "#DIV/0!", "address": "C1", "formula": "=1/0"}],
             "touched": {"B2": {"value": "3", "formula": "=A1+2"}, "A1": {"value": "1"}, "A10": null},
             "changed": ["B2"], "x": 1})",
         R"({
  "touched": {
    "A1": {
      "value": "1",
      "formula": null
    },
    "A10": {
      "value": "",
      "formula": null
    },
    "B2": {
      "value": "3",
      "formula": "=A1+2"
    }
  },
  "changed": [
    "B2"
  ],
  "errors": [
    {
      "address": "C1",
      "code": "#DIV/0!",
      "formula": "=1/0",
      "detail": null
    }
  ],
  "revision_id": "rev_2"
}
)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = parseCalcResponse(tc.body);
        ASSERT_TRUE(r) << r.error().text();
        std::ostringstream out;
        // Drives emitJSON through a stream emitter rather than toJSON, so this path is covered
        // separately from the one print uses.
        ASSERT_TRUE(json::jsonEmitTo(out, [&](json::Emitter& e) { r->emitJSON(e); }));
        EXPECT_EQ(out.str(), tc.want);
    }
}

// A top-level null body is accepted; diagnostics is then null and total 0, and total is written in
// every case.
TEST(WorkbookRecords, LintResponse) {
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // A null or absent object is left out, a null location prints as null, and an object without a
    // name gets "name": null.
    const Case cases[] = {
        {"diagnostics null when absent, total always written", "null",
         "{\n  \"diagnostics\": null,\n  \"total\": 0\n}\n"},
        {"object omitted when absent, location and name null",
         R"({"total": 2, "diagnostics": [
              {"severity": "Error", "ruleId": "D001", "message": "m1", "location": "Sheet1!A1", "object": {"kind": "chart"}},
              {"severity": "Info", "ruleId": "D007", "message": "m2", "object": null, "location": null}]})",
         R"({
  "diagnostics": [
    {
      "severity": "Error",
      "ruleId": "D001",
      "message": "m1",
      "location": "Sheet1!A1",
      "object": {
        "kind": "chart",
        "name": null
      }
    },
    {
      "severity": "Info",
      "ruleId": "D007",
      "message": "m2",
      "location": null
    }
  ],
  "total": 2
}
)"},
        {"total beyond 32 bits", R"({"diagnostics": [], "total": 9007199254740993})",
         "{\n  \"diagnostics\": [],\n  \"total\": 9007199254740993\n}\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = parseLintResponse(tc.body);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(print(r->toJSON()), tc.want);
    }
}

// Each member is returned as its unescaped name and the raw text of its value, in input order with
// duplicate names kept; an input of null gives no members.
TEST(ObjectMemberTexts, Table) {
    using Members = std::vector<std::pair<std::string, std::string_view>>;
    struct Case {
        std::string in;
        Members want;
        std::string wantError;
    };
    const Case cases[] = {
        {R"( {"a" : 1.50 , "b":"x,}\"y", "c" : {"d": [1, {"e": "]"}]}, "a\u00e9": null, "a": [] } )",
         {{"a", "1.50"}, {"b", R"("x,}\"y")"}, {"c", R"({"d": [1, {"e": "]"}]})"}, {"a\xc3\xa9", "null"}, {"a", "[]"}},
         ""},
        {"{}", {}, ""},
        {"null", {}, ""},
        {R"({"n":-1e-7,"t":true})", {{"n", "-1e-7"}, {"t", "true"}}, ""},
        {"[1]", {}, "json: cannot read an array as an object"},
        {"12", {}, "json: cannot read a number as an object"},
        {R"({"a": 1,})", {}, "invalid character '}' looking for beginning of object key string"},
        {"", {}, "unexpected end of JSON input"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        auto r = json::objectMemberTexts(tc.in);
        // A case with an expected error must fail with exactly that text, and its member list is
        // not checked.
        if (!tc.wantError.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), tc.wantError);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, tc.want);
    }
}

}  // namespace
}  // namespace tolvo::client
