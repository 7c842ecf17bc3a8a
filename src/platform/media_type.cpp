/*
 * Maps file names and Content-Type values to each other through one table whose rows hold a
 * lower-case extension, a type and a bit set of the lookups the row serves. Each public lookup
 * keeps only the rows whose bits include its own use and takes the first match, so row order
 * decides between rows that share an extension or a type. Input that no row matches falls back to
 * a default chosen by each lookup.
 */
#include "platform/media_type.h"

#include <algorithm>
#include <array>

#include "platform/fs.h"
#include "platform/text.h"

namespace tolvo::media_type {

namespace {

// The lookups a row answers.
enum Use : unsigned {
    // Zero has no bit to test, so byExtension treats this use as matching every row instead of
    // masking with it.
    kNameOnly = 0,       // typeByExtension alone
    kUpload = 1u << 0,   // detectContentType
    kRead = 1u << 1,     // detectReadContentType
    kDownload = 1u << 2  // extFromContentType: the row's extension names a download of its type
};

struct Row {
    std::string_view extension;  // lower case, dot included
    std::string_view type;
    unsigned uses;
};

constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr const char* kPptx = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
constexpr const char* kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// The count must equal the rows listed: one row too many does not compile.
constexpr std::array<Row, 26> kRows = {{
    // Workbooks: uploaded, never read.
    {".xlsx", kXlsx, kUpload},
    {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12", kUpload},
    {".xls", "application/vnd.ms-excel", kUpload},
    // Documents the service reads.
    {".pptx", kPptx, kUpload | kRead | kDownload},
    {".ppt", "application/vnd.ms-powerpoint", kUpload | kRead | kDownload},
    {".docx", kDocx, kUpload | kRead | kDownload},
    {".doc", "application/msword", kUpload | kRead | kDownload},
    {".pdf", "application/pdf", kUpload | kRead | kDownload},
    {".html", "text/html", kUpload | kRead | kDownload},
    {".htm", "text/html", kUpload | kRead},
    // Text formats; an upload knows only the first few.
    {".csv", "text/csv", kUpload | kRead | kDownload},
    {".xml", "application/xml", kUpload | kRead | kDownload},
    {".xml", "text/xml", kDownload},
    {".json", "application/json", kUpload | kRead | kDownload},
    {".md", "text/markdown", kRead | kDownload},
    {".tsv", "text/tab-separated-values", kRead},
    {".jsonl", "application/x-ndjson", kRead},
    {".ndjson", "application/x-ndjson", kRead},
    {".yaml", "text/yaml", kRead},
    {".yml", "text/yaml", kRead},
    {".toml", "text/x-toml", kRead},
    // Images, which a script may be given as input.
    {".png", "image/png", kNameOnly},
    {".jpg", "image/jpeg", kNameOnly},
    {".jpeg", "image/jpeg", kNameOnly},
    {".gif", "image/gif", kNameOnly},
    {".webp", "image/webp", kNameOnly},
}};

// The first row for the path's extension that serves use (any row for
// kNameOnly).
const Row* byExtension(std::string_view path, unsigned use) {
    const std::string ext = text::toLower(fs::extension(path));
    if (ext.empty()) return nullptr;
    // Example: "Report.PDF" lower-cases to ".pdf" and hits the pdf row for any use; "notes.md"
    // finds no kUpload row, so detectContentType answers its default.
    for (const Row& row : kRows)
        if (row.extension == ext && (use == kNameOnly || (row.uses & use) != 0)) return &row;
    return nullptr;
}

}  // namespace

std::string detectContentType(std::string_view path) {
    const Row* row = byExtension(path, kUpload);
    return std::string(row ? row->type : "application/octet-stream");
}

std::string detectReadContentType(std::string_view path) {
    const Row* row = byExtension(path, kRead);
    return std::string(row ? row->type : "text/plain");
}

std::string typeByExtension(std::string_view path) {
    const Row* row = byExtension(path, kNameOnly);
    return std::string(row ? row->type : "");
}

std::vector<std::string> readExtensions() {
    // Each extension is kept once even when several rows carry it, in the order of its first read
    // row.
    std::vector<std::string> out;
    for (const Row& row : kRows)
        if ((row.uses & kRead) != 0 && std::find(out.begin(), out.end(), row.extension) == out.end())
            out.emplace_back(row.extension);
    // ".txt" has no row; detectReadContentType reaches "text/plain" for it through its fallback.
    out.emplace_back(".txt");
    return out;
}

std::optional<std::string> extFromContentType(std::string_view contentType) {
    // find returns npos when there is no ';', and substr then keeps the whole string; "Text/HTML ;
    // charset=utf-8" becomes "text/html".
    const std::string type = text::trimSpace(text::toLower(contentType.substr(0, contentType.find(';'))));
    for (const Row& row : kRows)
        if ((row.uses & kDownload) != 0 && row.type == type) return std::string(row.extension);
    // Other text types, e.g. "text/x-log", still get ".txt"; image types have no download rows and
    // give nothing.
    if (type.starts_with("text/")) return ".txt";
    return std::nullopt;
}

}  // namespace tolvo::media_type
