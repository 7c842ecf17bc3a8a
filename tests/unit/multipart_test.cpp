// multipart/form-data bodies: exact bytes, header escaping, the upload body.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/files.h"
#include "platform/multipart.h"
#include "support.h"

namespace tolvo {
namespace {

// Checks multipart::Writer, which builds a multipart/form-data body in memory. Each createFormFile
// or writeField call opens a part after a boundary line, write() appends raw bytes to the part
// that is open, and close() returns the whole body ending in the closing delimiter. kFixed
// replaces the random boundary with a constant, so whole bodies can be compared byte for byte. The
// tests also cover randomBoundary, and client::buildMultipartPayload, which reads one file from
// disk into a single-part body.
const multipart::BoundarySource kFixed = [] { return std::string("BOUNDARY"); };

TEST(Multipart, FilePartThenFieldExactBytes) {
    multipart::Writer w(kFixed);
    w.createFormFile("file", "book.xlsx", "application/octet-stream");
    w.write("PK\x03\x04");
    // Bytes that look like a boundary but are not the exact delimiter line are copied unchanged;
    // the writer does not alter part content.
    w.write("\r\n--not-a-boundary");
    w.writeField("exec", R"({"code":"1"})");
    EXPECT_EQ(w.formDataContentType(), "multipart/form-data; boundary=BOUNDARY");
    // Each part's data is followed by CRLF before the next delimiter, so the file bytes end
    // immediately before the second "--BOUNDARY" line.
    EXPECT_EQ(w.close(),
              "--BOUNDARY\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"book.xlsx\"\r\n"
              "Content-Type: application/octet-stream\r\n"
              "\r\n"
              "PK\x03\x04\r\n--not-a-boundary\r\n"
              "--BOUNDARY\r\n"
              "Content-Disposition: form-data; name=\"exec\"\r\n"
              "\r\n"
              "{\"code\":\"1\"}\r\n"
              "--BOUNDARY--\r\n");
}

TEST(Multipart, EmptyFormIsTheClosingDelimiterOnly) {
    multipart::Writer w(kFixed);
    EXPECT_EQ(w.close(), "--BOUNDARY--\r\n");
}

// A file name is outside input: it must not end the quoted value or the
// header line.
TEST(Multipart, FileNamesCannotBreakThePartHeader) {
    // Quotes and backslashes are backslash-escaped, and CR and LF become %0D and %0A so no new
    // header line can start; UTF-8 bytes pass through as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.xlsx", "plain name.xlsx"},
        {"a\"b.xlsx", "a\\\"b.xlsx"},
        {"back\\slash.xlsx", "back\\\\slash.xlsx"},
        {"x\r\nContent-Type: text/html\r\n\r\nevil.xlsx", "x%0D%0AContent-Type: text/html%0D%0A%0D%0Aevil.xlsx"},
        {"caf\xc3\xa9.xlsx", "caf\xc3\xa9.xlsx"},
    };
    for (const auto& [name, shown] : cases) {
        multipart::Writer w(kFixed);
        w.createFormFile("file", name, "text/csv");
        std::string body = w.close();
        // A part with no data still ends its headers with a blank line and still gets the CRLF
        // before the next delimiter, hence three CRLF pairs in a row.
        std::string want = "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + shown +
                           "\"\r\nContent-Type: text/csv\r\n\r\n\r\n--BOUNDARY--\r\n";
        EXPECT_EQ(body, want) << name;
    }
}

TEST(Multipart, RandomBoundariesAreLongHexAndDiffer) {
    std::string a = multipart::randomBoundary(), b = multipart::randomBoundary();
    // The boundary is 60 lowercase hex digits, and two calls in a row give different values.
    EXPECT_EQ(a.size(), 60u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    // A default-constructed Writer draws its own boundary of the same length.
    multipart::Writer w;
    EXPECT_EQ(w.boundary().size(), 60u);
}

TEST(Multipart, UploadPayloadHoldsTheWholeFile) {
    test::TempDir tmp;
    const std::filesystem::path& dir = tmp.path;
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    std::string path = tmp.write("Report.XLSX", content);

    // The content type is chosen from the extension even though it is upper case, giving the
    // spreadsheet MIME type.
    auto p = client::buildMultipartPayload(path, kFixed);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->contentType, "multipart/form-data; boundary=BOUNDARY");
    EXPECT_EQ(p->body,
              "--BOUNDARY\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"Report.XLSX\"\r\n"
              "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n" +
                  content + "\r\n--BOUNDARY--\r\n");

    auto missing = client::buildMultipartPayload((dir / "gone.xlsx").string(), kFixed);
    ASSERT_FALSE(missing);
    // A missing file fails while opening, and the message wraps the open error with its path.
    EXPECT_EQ(missing.error().text(), "cannot open file: open " + (dir / "gone.xlsx").string() +
                                          ": no such file or directory");
    // A directory opens but cannot be read, so the failure surfaces later, while writing the file
    // into the form.
    auto folder = client::buildMultipartPayload(dir.string(), kFixed);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "writing file to form: read " + dir.string() + ": is a directory");
}

}  // namespace
}  // namespace tolvo
