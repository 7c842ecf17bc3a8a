// The multipart builder's part header for a file of any name: the input is
// the file's name (what Linux allows: no "/" or NUL, at most 255 bytes).
// Both bodies an upload can use, in memory and streamed from disk, must be
// the same bytes, with one well-formed header whose file name reads back.
#include <sys/stat.h>
#include <unistd.h>

#include "client/client.h"
#include "client/request.h"
#include "fuzz.h"
#include "platform/media_type.h"

namespace tolvo::fuzz {

namespace {

constexpr std::string_view kBoundary = "fuzzboundary";
constexpr std::string_view kContent = "file content\r\n--fuzzboundary";

std::string fileName(std::string_view in) {
    std::string name(in.substr(0, 200));
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == "..") name = "f";
    return name;
}

// The quoted parameter's text unescaped, or nothing when the quoted string
// is not closed exactly at the end or holds a line break.
std::optional<std::string> unquote(std::string_view q) {
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        const char c = q[i];
        if (c == '\r' || c == '\n') return std::nullopt;
        if (c == '"') return i + 1 == q.size() ? std::optional(out) : std::nullopt;
        if (c == '\\') {
            if (++i == q.size()) return std::nullopt;
            out += q[i];
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

}  // namespace

int multipartName(const std::uint8_t* data, std::size_t size) {
    const std::string name = fileName(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string dir = scratchDir() + "/multipart";
    ::mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/" + name;
    FUZZ_CHECK(writeFile(path, kContent), path);
    const multipart::BoundarySource boundary = [] { return std::string(kBoundary); };

    auto memory = client::buildMultipartPayload(path, boundary);
    FUZZ_CHECK(memory, memory ? "" : memory.error().text());
    auto streamed = client::buildUploadPayload(path, boundary);
    FUZZ_CHECK(streamed && streamed->stream, "");
    std::string fromDisk;
    char buf[4096];
    for (;;) {
        auto n = streamed->stream->read(buf, sizeof buf);
        FUZZ_CHECK(n, n ? "" : n.error().text());
        if (*n == 0) break;
        fromDisk.append(buf, *n);
    }
    ::unlink(path.c_str());
    const std::string& body = memory->body;
    FUZZ_CHECK(fromDisk == body, "");
    FUZZ_CHECK(memory->contentType == "multipart/form-data; boundary=" + std::string(kBoundary), "");

    // --boundary CRLF, two header lines, a blank line, the content, the close.
    const std::string open = "--" + std::string(kBoundary) + "\r\n";
    const std::string close = "\r\n--" + std::string(kBoundary) + "--\r\n";
    FUZZ_CHECK(body.starts_with(open) && body.ends_with(std::string(kContent) + close), "");
    const std::string_view head =
        std::string_view(body).substr(open.size(), body.size() - open.size() - kContent.size() - close.size());
    FUZZ_CHECK(head.ends_with("\r\n\r\n"), "");
    const std::string_view lines = head.substr(0, head.size() - 2);
    const std::size_t first = lines.find("\r\n");
    FUZZ_CHECK(first != std::string_view::npos && first + 2 < lines.size(), "");
    const std::string_view disposition = lines.substr(0, first);
    const std::string_view type = lines.substr(first + 2, lines.size() - first - 4);
    FUZZ_CHECK(lines.ends_with("\r\n") && type.find_first_of("\r\n") == std::string_view::npos, "");
    FUZZ_CHECK(type == "Content-Type: " + media_type::detectContentType(path), std::string(type));

    constexpr std::string_view kPrefix = "Content-Disposition: form-data; name=\"file\"; filename=\"";
    FUZZ_CHECK(disposition.starts_with(kPrefix), "");
    auto read = unquote(disposition.substr(kPrefix.size()));
    FUZZ_CHECK(read, std::string(disposition));
    // Line breaks travel percent-encoded; everything else as it is.
    std::string expected;
    for (char c : name) expected += c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
    FUZZ_CHECK(*read == expected, *read);
    return 0;
}

}  // namespace tolvo::fuzz
