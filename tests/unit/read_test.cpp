// Document reading: the download's extension from its address, the records
// and their JSON forms, the four requests, and the human printout.
#include "client/read.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "client/api_error.h"
#include "cmd/read/input.h"
#include "cmd/read/output.h"
#include "platform/json/writer.h"
#include "support.h"

namespace tolvo {
namespace {

using client::OutlineEntry;
using client::ReadOutlineResponse;
using client::ReadResponse;

// Covers document reading. cmd::extFromURLPath picks a download's extension from its URL path.
// client::parseReadResponse and parseReadOutlineResponse read records whose JSON forms omit absent
// or empty fields. client::Read, ReadOutline, FilesRead and FilesReadOutline build requests that a
// test::FakeTransport records. cmd::printReadContent and printReadOutline write the text to one
// stream and a summary to the other. The ReadRequests fixture makes a client for one org, with a
// local PDF and a scripted transport whose answers are consumed in order, one per request.
TEST(ReadDownload, ExtensionFromURLPath) {
    // Percent escapes are decoded before the last dot is found: %64 is "d", so ".p%64f" gives
    // ".pdf". A decoded %2F does not split the name, and a bad escape such as %zz is kept as text.
    const std::pair<const char*, const char*> cases[] = {
        {"/files/report.PDF", ".PDF"},
        {"/files/report", ""},
        {"/", ""},
        {"/a.b/c", ""},
        {"/archive.tar.gz", ".gz"},
        {"/my%20report.p%64f", ".pdf"},
        {"/x/a%2Fb.txt", ".txt"},
        {"/bad%zz.md", ".md"},
        {"/x.a%00b", ""},  // no file name can hold a NUL
        {"/trailing.", "."},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(cmd::extFromURLPath(path), want) << path;
}

// Compact JSON text of a record.
std::string compact(const json::Value& v) { return json::jsonCompactString(v).value(); }

TEST(ReadRecords, ReadAndWrittenWithTheOmissionRules) {
    // No metadata: counts absent or 0, and the three counts are still written.
    auto bare = client::parseReadResponse(R"({"content":"a\nb","format":"markdown","extra":[1e999]})");
    ASSERT_TRUE(bare) << bare.error().text();
    // Metadata is always written, and total_lines, offset and limit appear as 0 when they were
    // absent.
    EXPECT_EQ(compact(bare->toJSON()),
              R"({"content":"a\nb","format":"markdown","metadata":{"total_lines":0,"offset":0,"limit":0}})");

    auto full = client::parseReadResponse(
        R"({"metadata":{"total_pages":12,"read_pages":5,"total_slides":null,"read_slides":2,)"
        R"("total_lines":340,"offset":1,"limit":120,"other":"x"},"content":"","format":"pdf"})");
    ASSERT_TRUE(full) << full.error().text();
    // The null total_slides and the unknown "other" are both left out, while the present counts
    // are kept.
    EXPECT_EQ(compact(full->toJSON()),
              R"({"content":"","format":"pdf","metadata":{"total_pages":12,"read_pages":5,"read_slides":2,)"
              R"("total_lines":340,"offset":1,"limit":120}})");

    auto outline = client::parseReadOutlineResponse(
        R"({"outline":[{"title":"A","level":0,"pages":"","slides":"2","offset":null},)"
        R"({"title":"B","level":-1,"offset":7,"x":{}}],"metadata":{"total_lines":9}})");
    ASSERT_TRUE(outline) << outline.error().text();
    // An empty pages string and a null offset are omitted; level is kept even at 0 or -1, and
    // offset 7 is kept.
    EXPECT_EQ(compact(outline->toJSON()),
              R"({"outline":[{"title":"A","level":0,"slides":"2"},{"title":"B","level":-1,"offset":7}],)"
              R"("metadata":{"total_lines":9}})");

    // An absent outline stays absent (null); an empty one stays empty.
    EXPECT_EQ(compact(client::parseReadOutlineResponse("{}")->toJSON()), R"({"outline":null,"metadata":{}})");
    // An empty outline list stays an empty list.
    EXPECT_EQ(compact(client::parseReadOutlineResponse(R"({"outline":[]})")->toJSON()),
              R"({"outline":[],"metadata":{}})");
}

TEST(ReadRecords, WrongTypesFailTheRecord) {
    // Each message names the record and the field, and quotes a non-integer number as it was
    // written.
    const std::pair<const char*, const char*> content[] = {
        {R"({"content":5})", "json: cannot unmarshal number into ReadResponse.content of type string"},
        {R"({"metadata":[]})", "json: cannot unmarshal array into ReadResponse.metadata of type object"},
        {R"({"metadata":{"offset":1.5}})", "json: cannot unmarshal number 1.5 into ReadMetadata.offset of type int"},
        {R"({"metadata":{"total_pages":"3"}})",
         "json: cannot unmarshal string into ReadMetadata.total_pages of type int"},
        {"[]", "json: cannot read an array as an object"},
    };
    for (const auto& [body, want] : content) {
        auto r = client::parseReadResponse(body);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().text(), want) << body;
    }
    const std::pair<const char*, const char*> outline[] = {
        {R"({"outline":{}})", "json: cannot unmarshal object into ReadOutlineResponse.outline of type array"},
        {R"({"outline":[3]})", "json: cannot unmarshal number into ReadOutlineResponse.outline of type object"},
        {R"({"outline":[{"level":1e3}]})", "json: cannot unmarshal number 1e3 into OutlineEntry.level of type int"},
        {R"({"outline":[{"level":99999999999999999999}]})",
         "json: cannot unmarshal number 99999999999999999999 into OutlineEntry.level of type int"},
        {R"({"outline":[{"title":"a, ]\" {"}, {"title":[]}]})",
         "json: cannot unmarshal array into OutlineEntry.title of type string"},
    };
    for (const auto& [body, want] : outline) {
        auto r = client::parseReadOutlineResponse(body);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().text(), want) << body;
    }
}

class ReadRequests : public testing::Test {
protected:
    void SetUp() override {
        // The ".PDF" extension decides the upload's Content-Type.
        file = dir.write("Report.PDF", "%PDF-1.7");
        // The trailing slash on baseURL gives no doubled slash in request URLs, and orgID adds
        // /orgs/org_1 to each path.
        c = client::newClient({.baseURL = "http://api.test/", .orgID = "org_1", .stateless = true, .transport = fake});
        // Any wait the client asks for returns at once.
        c.sleep = [](std::chrono::nanoseconds) -> Status { return {}; };
    }
    static HttpResponse ok(std::string body) { return HttpResponse{200, "application/json", "", std::move(body)}; }

    std::shared_ptr<test::FakeTransport> fake = std::make_shared<test::FakeTransport>();
    client::Client c;
    test::TempDir dir;
    std::string file;
};

TEST_F(ReadRequests, PathsQueriesAndBodies) {
    fake->script({ok(R"({"content":"x"})"), ok("{}"), ok("{}"), ok("{}")});
    const client::MultiParams window{{"pages", {"1-5"}}, {"limit", {"10"}}};

    // Local reads are sent with no parameters, so their URLs carry no query.
    ASSERT_TRUE(client::Read(c, file, {}));
    ASSERT_TRUE(client::ReadOutline(c, file, {}));
    ASSERT_TRUE(client::FilesRead(c, "file_9", "rev_2", window));
    ASSERT_TRUE(client::FilesReadOutline(c, "file_9", "rev_2", window));

    ASSERT_EQ(fake->sent.size(), 4u);
    // No query at all when there is none; outline=true even then.
    EXPECT_EQ(fake->sent[0].url, "http://api.test/v0/orgs/org_1/read");
    EXPECT_EQ(fake->sent[1].url, "http://api.test/v0/orgs/org_1/read?outline=true");
    for (int i : {0, 1}) {
        EXPECT_EQ(fake->sent[i].method, "POST");
        // The type is derived from the upper-case ".PDF" and is sent in lower case.
        EXPECT_EQ(*fake->sent[i].header("Content-Type"), "application/pdf");
        EXPECT_EQ(test::sentBody(fake->sent[i]), test::readAll(file));
    }
    // Sorted by name.
    EXPECT_EQ(fake->sent[2].url, "http://api.test/v0/orgs/org_1/files/file_9/read?limit=10&pages=1-5&revision=rev_2");
    EXPECT_EQ(fake->sent[3].url,
              "http://api.test/v0/orgs/org_1/files/file_9/read?limit=10&outline=true&pages=1-5&revision=rev_2");
    for (int i : {2, 3}) {
        EXPECT_EQ(fake->sent[i].method, "GET");
        // Files-backed reads send no body at all.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(fake->sent[i].body));
    }
}

TEST_F(ReadRequests, FailuresAndTheirWording) {
    const std::string body404 = R"({"error":{"code":"not_found","message":"gone"}})";
    // One answer per call, in order: a 201, a 404, a body that is not JSON, and an outline of the
    // wrong type.
    fake->script({HttpResponse{201, "", "", "{}"}, HttpResponse{404, "", "", body404}, ok("nope"), ok(R"({"outline":5})")});
    auto created = client::Read(c, file, {});
    ASSERT_FALSE(created);
    ASSERT_NE(created.error().as<client::APIError>(), nullptr);  // only 200 is success, unwrapped
    auto gone = client::FilesRead(c, "f", "r", {});
    ASSERT_FALSE(gone);
    // The 404 error is worded from the service's code and message.
    EXPECT_EQ(gone.error().text(), "API error 404: not_found \u2014 gone");
    // Parse failures carry a prefix naming the record being read.
    EXPECT_TRUE(client::Read(c, file, {}).error().text().starts_with("parsing read response: "));
    EXPECT_EQ(client::ReadOutline(c, file, {}).error().text(),
              "parsing read outline response: json: cannot unmarshal number into ReadOutlineResponse.outline of "
              "type array");

    // A missing file fails before anything is sent.
    auto missing = client::Read(c, dir / "missing.pdf", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "creating request: cannot open file: open " + (dir / "missing.pdf") + ": no such file or directory");
    // Still four: the failed open sent nothing.
    EXPECT_EQ(fake->sent.size(), 4u);
}

struct Printed {
    std::string out, err;
};

// Captures what printReadContent writes to each stream.
Printed content(const ReadResponse& r) {
    std::ostringstream out, err;
    cmd::printReadContent(r, out, err);
    return {out.str(), err.str()};
}

// Content with "text" format, a first-line number and a total; other metadata stays unset.
ReadResponse withContent(std::string text, std::int64_t offset, std::int64_t total = 0) {
    ReadResponse r;
    r.content = std::move(text);
    r.format = "text";
    r.metadata.offset = offset;
    r.metadata.totalLines = total;
    return r;
}

TEST(ReadPrinting, ContentLinesAndSummary) {
    // Lines are numbered from offset, right-aligned in 6 columns and followed by a tab. The range
    // ends at offset + lines - 1, here 50 + 3 - 1 = 52.
    auto three = content(withContent("a\nb\nc", 50, 52));
    EXPECT_EQ(three.out, "    50\ta\n    51\tb\n    52\tc\n");
    EXPECT_EQ(three.err, "text  [52 lines total, showing 50\u201352]\n");

    // A final line break gives an empty last line; a CR stays in its line.
    auto tail = content(withContent("x\r\n", 1, 1));
    // "x\r\n" splits into "x\r" and "", so two lines are shown, 1–2, even though the total is 1.
    EXPECT_EQ(tail.out, "     1\tx\r\n     2\t\n");
    EXPECT_EQ(tail.err, "text  [1 lines total, showing 1\u20132]\n");

    // With no content there are no lines and no "showing" range.
    auto empty = content(withContent("", 0, 340));
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "text  [340 lines total]\n");

    ReadResponse pdf = withContent(std::string(119, '\n'), 1, 340);
    pdf.format = "pdf";
    pdf.metadata.totalPages = 12;
    pdf.metadata.readPages = 5;
    // 119 newlines make 120 lines, shown as 1–120; page counts come before the line total.
    EXPECT_EQ(content(pdf).err, "pdf  [12 pages, 5 read, 340 lines total, showing 1\u2013120]\n");

    ReadResponse deck = withContent("s", 1234567, 1);
    deck.format = "pptx\x1b[2J";
    deck.metadata.totalSlides = 3;
    // Numbers wider than six digits are printed in full, with no padding.
    EXPECT_EQ(content(deck).out, "1234567\ts\n");
    // A control character in the format is printed as \x1b, not sent to the terminal.
    EXPECT_EQ(content(deck).err, "pptx\\x1b[2J  [3 slides, 1 lines total, showing 1234567\u20131234567]\n");

    // Near the limit of 64 bits the sums are printed as they are, not wrapped.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    auto edge = content(withContent("a\nb", max, 0));
    // The last number is max + 1, printed exactly as 9223372036854775808.
    EXPECT_EQ(edge.out, "9223372036854775807\ta\n9223372036854775808\tb\n");
    EXPECT_EQ(edge.err, "text  [0 lines total, showing 9223372036854775807\u20139223372036854775808]\n");
    auto negative = content(withContent("a", -5, 0));
    // A negative offset is printed with its sign.
    EXPECT_EQ(negative.out, "    -5\ta\n");
}

Printed outline(const ReadOutlineResponse& r) {
    std::ostringstream out, err;
    cmd::printReadOutline(r, out, err);
    return {out.str(), err.str()};
}

// An outline entry with empty pages and slides and no offset unless one is given.
OutlineEntry entry(std::string title, std::int64_t level, std::string pages = "", std::string slides = "",
                   std::optional<std::int64_t> offset = std::nullopt) {
    return OutlineEntry{std::move(title), level, std::move(pages), std::move(slides), offset};
}

TEST(ReadPrinting, OutlineIndentationSuffixesAndSummary) {
    ReadOutlineResponse r;
    // Indentation is two spaces per level, and a negative level gets none. Pages are shown before
    // slides, an offset of 0 still prints because it is present, and a newline in a title is
    // escaped as \x0a.
    r.outline = std::vector<OutlineEntry>{
        entry("Intro", 0),
        entry("Costs", 2, "3-4"),
        entry("Both", 1, "7", "2"),  // pages win
        entry("Deck", 1, "", "1-3"),
        entry("Line", 3, "", "", 42),
        entry("Below", -4, "", "", 0),
        entry("two\nlines", 0),
    };
    r.metadata.totalPages = 12;
    r.metadata.totalLines = 340;
    auto p = outline(r);
    EXPECT_EQ(p.out,
              "Intro\n"
              "    Costs  [pages 3-4]\n"
              "  Both  [pages 7]\n"
              "  Deck  [slide 1-3]\n"
              "      Line  [line 42]\n"
              "Below  [line 0]\n"
              "two\\x0alines\n");
    // The summary lists the counts that are set, with no format prefix.
    EXPECT_EQ(p.err, "[12 pages, 340 lines]\n");

    // A level from outside cannot make the indentation unbounded.
    ReadOutlineResponse deep;
    deep.outline = std::vector<OutlineEntry>{entry("Deep", std::numeric_limits<std::int64_t>::max())};
    deep.metadata.totalSlides = 2;
    auto d = outline(deep);
    // The level is clamped to kMaxOutlineIndentLevel, two spaces each.
    EXPECT_EQ(d.out, std::string(2 * cmd::kMaxOutlineIndentLevel, ' ') + "Deep\n");
    EXPECT_EQ(d.err, "[2 slides]\n");

    // No entries and no counts: only the note, no summary.
    for (const auto& none : {ReadOutlineResponse{}, ReadOutlineResponse{std::vector<OutlineEntry>{}, {}}}) {
        auto n = outline(none);
        EXPECT_EQ(n.out, "(no outline)\n");
        EXPECT_EQ(n.err, "");
    }
}

TEST(ReadInputs, LocalPathsMustExistAndAreNeverRemoved) {
    test::TempDir dir;
    std::string kept = dir.write("notes.txt", "x");
    test::FakeTransport none;  // nothing local goes over the network
    {
        // Kept in a scope so the input is destroyed before the file is checked.
        auto input = cmd::resolveReadInput(none, kept);
        ASSERT_TRUE(input);
        // A local path is used in place; it is not a download.
        EXPECT_FALSE(input->downloaded());
    }
    EXPECT_EQ(test::readAll(kept), "x");
    // Case-sensitive scheme: this is a path.
    auto upper = cmd::resolveReadInput(none, "HTTPS://example.invalid/x.pdf");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().text(), "cannot access file: stat HTTPS://example.invalid/x.pdf: no such file or directory");
}

}  // namespace
}  // namespace tolvo
