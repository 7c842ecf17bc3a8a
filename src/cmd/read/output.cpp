/*
 * Turns the service's read and outline replies into terminal output, and also runs both reads.
 * runReadContent and runReadOutline fetch a reply through runWorkbookOperation. They then either
 * print its JSON record or pass it to printReadContent or printReadOutline. The printers write the
 * text itself to out and a one-line summary of the metadata counts to err, so piping out captures
 * only the document.
 */
#include "cmd/read/output.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/common/workbook.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

// Line numbers are the service's offset plus an index: computed wide, so an
// offset near the limit of 64 bits prints its true sum rather than wrapping.
using Wide = __int128;

// Builds the digits least significant first and reverses them, using the absolute value of each
// remainder so a negative n never has to be negated; -123 gives remainders -3, -2, -1, so digits
// "321-" and "-123". Zero needs its own case because the loop would add nothing.
std::string decimal(Wide n) {
    if (n == 0) return "0";
    bool negative = n < 0;
    std::string digits;
    while (n != 0) {
        int d = static_cast<int>(n % 10);
        digits += static_cast<char>('0' + (d < 0 ? -d : d));
        n /= 10;
    }
    if (negative) digits += '-';
    return std::string(digits.rbegin(), digits.rend());
}

// A separator is added only once something has been written; an empty vector gives an empty
// string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

}  // namespace

// Splits content at each "\n" without copying it and numbers the pieces from the metadata offset:
// offset 50 and "a\nb" print "    50\ta" and "    51\tb". A trailing newline gives one more,
// empty, numbered piece, and empty content prints nothing.
void printReadContent(const client::ReadResponse& r, std::ostream& out, std::ostream& err) {
    const auto& m = r.metadata;
    Wide printed = 0;
    if (!r.content.empty()) {
        std::string_view content = r.content;
        std::string buf;
        for (std::size_t start = 0;;) {
            std::size_t nl = content.find('\n', start);
            std::string_view piece = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
            std::string number = decimal(Wide(m.offset) + printed);
            // Right-aligns the number in six columns; a longer number is written whole.
            if (number.size() < 6) buf.append(6 - number.size(), ' ');
            buf += number;
            buf += '\t';
            buf += piece;
            buf += '\n';
            ++printed;
            // Flushes every 64 KiB so a large document never builds up in full in buf.
            if (buf.size() >= (1 << 16)) {
                out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
                buf.clear();
            }
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }

    // Pages and slides appear only when the service sent them, each with its read count when
    // known; the line total is always there.
    std::vector<std::string> parts;
    if (m.totalPages)
        parts.push_back(fmt::format("{} pages{}", *m.totalPages, m.readPages ? fmt::format(", {} read", *m.readPages) : ""));
    if (m.totalSlides)
        parts.push_back(
            fmt::format("{} slides{}", *m.totalSlides, m.readSlides ? fmt::format(", {} read", *m.readSlides) : ""));
    parts.push_back(fmt::format("{} lines total", m.totalLines));
    // Only when a line was printed: offset 50 with 100 lines shows 50–149, the end being offset
    // plus printed minus one.
    if (printed > 0)
        parts.push_back("showing " + decimal(m.offset) + "\u2013" + decimal(Wide(m.offset) + printed - 1));
    err << text::visible(r.format) << "  [" << join(parts, ", ") << "]\n";
}

void printReadOutline(const client::ReadOutlineResponse& r, std::ostream& out, std::ostream& err) {
    if (!r.outline || r.outline->empty()) {
        out << "(no outline)\n";
    } else {
        std::string line;
        for (const auto& e : *r.outline) {
            line.clear();
            // Clamped to 0..kMaxOutlineIndentLevel, so the indent is at most 200 spaces.
            std::int64_t level = e.level < 0 ? 0 : std::min(e.level, kMaxOutlineIndentLevel);
            line.append(static_cast<std::size_t>(level) * 2, ' ');
            // Titles are labels in a listing: a line break in one must not
            // pass for another entry.
            line += text::visible(e.title);
            // One locator at most, with pages first, then slides, then a line offset.
            if (!e.pages.empty())
                line += "  [pages " + text::visible(e.pages) + "]";
            else if (!e.slides.empty())
                line += "  [slide " + text::visible(e.slides) + "]";
            else if (e.offset)
                line += fmt::format("  [line {}]", *e.offset);
            line += '\n';
            out << line;
        }
    }

    const auto& m = r.metadata;
    std::vector<std::string> parts;
    if (m.totalPages) parts.push_back(fmt::format("{} pages", *m.totalPages));
    if (m.totalSlides) parts.push_back(fmt::format("{} slides", *m.totalSlides));
    if (m.totalLines) parts.push_back(fmt::format("{} lines", *m.totalLines));
    if (!parts.empty()) err << "[" << join(parts, ", ") << "]\n";
}

// runWorkbookOperation chooses between the callback for a path and the one for a file and revision
// ID. With json, the record goes to out and nothing is written to err.
Status runReadContent(client::Client& c, const std::string& path, const client::MultiParams& query, bool json,
                      std::ostream& out, std::ostream& err) {
    TRY_ASSIGN(client::ReadResponse resp,
               runWorkbookOperation(
                   c, path, [&](const std::string& p) { return client::Read(c, p, query); },
                   [&](const std::string& fileID, const std::string& revisionID) {
                       return client::FilesRead(c, fileID, revisionID, query);
                   }));
    if (json) return json::jsonPrintTo(out, resp.toJSON());
    printReadContent(resp, out, err);
    return {};
}

Status runReadOutline(client::Client& c, const std::string& path, const client::MultiParams& query, bool json,
                      std::ostream& out, std::ostream& err) {
    TRY_ASSIGN(client::ReadOutlineResponse resp,
               runWorkbookOperation(
                   c, path, [&](const std::string& p) { return client::ReadOutline(c, p, query); },
                   [&](const std::string& fileID, const std::string& revisionID) {
                       return client::FilesReadOutline(c, fileID, revisionID, query);
                   }));
    if (json) return json::jsonPrintTo(out, resp.toJSON());
    printReadOutline(resp, out, err);
    return {};
}

}  // namespace tolvo::cmd
