// The one table of media types: each lookup's answers, and what the lookups
// must agree on.
#include "platform/media_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tolvo::media_type {
namespace {

// detectContentType looks only at the extension of the last path component, with '/' and '\' both
// ending a directory. It ignores case and uses only the last dot, so "a/b.tar.xlsm" is a macro
// workbook. No dot, a trailing dot or an extension outside the upload set gives
// application/octet-stream, even when other lookups know that extension. A name that is only
// ".xlsx" still counts.
TEST(MediaType, UploadByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"report", "application/octet-stream"},
        {"dir.2/report", "application/octet-stream"},
        {"dir.2\\report", "application/octet-stream"},
        {"REPORT.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"a/b.tar.xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
        {"old.xls", "application/vnd.ms-excel"},
        {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"deck.ppt", "application/vnd.ms-powerpoint"},
        {"memo.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"memo.doc", "application/msword"},
        {"paper.Pdf", "application/pdf"},
        {"page.html", "text/html"},
        {"page.htm", "text/html"},
        {"data.csv", "text/csv"},
        {"feed.xml", "application/xml"},
        {"x.json", "application/json"},
        {"archive.zip", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"", "application/octet-stream"},
        // Types only other lookups know are no upload types.
        {"notes.md", "application/octet-stream"},
        {"data.ndjson", "application/octet-stream"},
        {"logo.png", "application/octet-stream"},
    };
    // The path is streamed into each failure to name the failing row.
    for (const auto& [path, want] : cases) EXPECT_EQ(detectContentType(path), want) << path;
}

// detectReadContentType falls back to text/plain rather than octet-stream, for a missing or
// unknown extension and for types read does not take. So "README" and "book.xlsx" both read as
// plain text.
TEST(MediaType, ReadByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"Report.PDF", "application/pdf"},
        {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.doc", "application/msword"},
        {"deck.PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"deck.ppt", "application/vnd.ms-powerpoint"},
        {"page.htm", "text/html"},
        {"page.html", "text/html"},
        {"notes.md", "text/markdown"},
        {"t.csv", "text/csv"},
        {"t.tsv", "text/tab-separated-values"},
        {"d.json", "application/json"},
        {"data.jsonl", "application/x-ndjson"},
        {"data.ndjson", "application/x-ndjson"},
        {"x.xml", "application/xml"},
        {"config.yml", "text/yaml"},
        {"config.yaml", "text/yaml"},
        {"c.toml", "text/x-toml"},
        {"notes.txt", "text/plain"},
        {"README", "text/plain"},
        {"archive.tar", "text/plain"},
        {"dir.pdf/notes", "text/plain"},
        {".md", "text/markdown"},
        // Workbooks and images are nothing read takes.
        {"book.xlsx", "text/plain"},
        {"logo.png", "text/plain"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(detectReadContentType(name), want) << name;
}

// extFromContentType ignores parameters after ';', outer spaces and case. Any other "text/" type
// maps to ".txt", but "textual/plain" does not start with "text/" and gets no extension. Types
// read does not take, like the workbook and x-ndjson, get none either.
TEST(MediaType, DownloadExtensionByContentType) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"text/plain; charset=utf-8", ".txt"},
        {"  TEXT/HTML ; charset=x", ".html"},
        {"text/csv", ".csv"},
        {"text/xml", ".xml"},
        {"text/markdown", ".md"},
        {"text/x-anything", ".txt"},
        {"application/pdf", ".pdf"},
        {"application/xml", ".xml"},
        {"application/json", ".json"},
        {"application/msword", ".doc"},
        {"application/vnd.ms-powerpoint", ".ppt"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
        {"application/octet-stream", std::nullopt},
        {"image/png", std::nullopt},
        {"", std::nullopt},
        {"textual/plain", std::nullopt},
        // Only what read takes names a download.
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", std::nullopt},
        {"application/x-ndjson", std::nullopt},
        {"text/yaml", ".txt"},
    };
    for (const auto& [type, want] : cases) EXPECT_EQ(extFromContentType(type), want) << type;
}

// typeByExtension answers an empty string for an unknown extension. "png" alone has no dot and
// "dir.png/file" has its dot in a directory, so neither counts.
TEST(MediaType, AnyTypeByExtension) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"logo.png", "image/png"},   {"dir/LOGO.PNG", "image/png"}, {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},    {"a.gif", "image/gif"},        {"a.webp", "image/webp"},
        {"a.html", "text/html"},     {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"a.dat", ""},               {"png", ""},                   {"dir.png/file", ""},
        {"archive.tar.png", "image/png"},
    };
    for (const auto& c : cases) EXPECT_EQ(typeByExtension(c.path), c.want) << c.path;
}

// A downloaded file is read by the name it was given: the type its name
// stands for must be one read takes, and the one the download came with
// (or its other name), never the "text/plain" of an unknown name, unless
// the download was plain text anyway.
TEST(MediaType, ADownloadIsReadAsWhatItIs) {
    // The first of each pair is a Content-Type as a download may carry it, parameters included;
    // the second is the read type expected back.
    const std::pair<const char*, const char*> cases[] = {
        {"application/pdf", "application/pdf"},
        {"application/msword", "application/msword"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"application/vnd.ms-powerpoint", "application/vnd.ms-powerpoint"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
         "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"text/html; charset=utf-8", "text/html"},
        {"text/csv", "text/csv"},
        {"text/markdown", "text/markdown"},
        {"application/json", "application/json"},
        {"application/xml", "application/xml"},
        {"text/xml", "application/xml"},
        {"text/plain", "text/plain"},
    };
    // Each download type goes through its extension and back through the read lookup. "text/xml"
    // becomes ".xml" and so reads as application/xml, the other name the comment above allows.
    for (const auto& [type, read] : cases) {
        auto ext = extFromContentType(type);
        // ASSERT stops the row before *ext is used on an empty optional.
        ASSERT_TRUE(ext) << type;
        EXPECT_EQ(detectReadContentType("download" + *ext), read) << type;
    }
}

}  // namespace
}  // namespace tolvo::media_type
