// The header lines of a reply as curl hands them to the header callback:
// the input cut after each line feed, every piece read as one line.
#include "fuzz.h"
#include "platform/http_header.h"

namespace tolvo::fuzz {

namespace {

void line(std::string_view raw) {
    using Kind = HeaderLine::Kind;
    const HeaderLine h = readHeaderLine(raw);
    FUZZ_CHECK(h.status >= 0 && h.status <= 999, std::string(raw));
    FUZZ_CHECK(h.kind == Kind::StatusLine || h.status == 0, std::string(raw));
    std::string_view bare = raw;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    switch (h.kind) {
    case Kind::StatusLine: FUZZ_CHECK(raw.starts_with("HTTP/"), std::string(raw)); break;
    case Kind::End: FUZZ_CHECK(bare.empty(), std::string(raw)); break;
    case Kind::Field: {
        FUZZ_CHECK(bare.starts_with(h.name) && bare.substr(h.name.size()).starts_with(':'), std::string(raw));
        FUZZ_CHECK(h.name.find(':') == std::string_view::npos, std::string(raw));
        // The value is a part of what follows the colon.
        FUZZ_CHECK(h.value.empty() || (h.value.data() > bare.data() + h.name.size() &&
                                       h.value.data() + h.value.size() <= bare.data() + bare.size()),
                   std::string(raw));
        static constexpr std::string_view kSpace = " \t\r\n";
        FUZZ_CHECK(h.value.empty() || (kSpace.find(h.value.front()) == std::string_view::npos &&
                                       kSpace.find(h.value.back()) == std::string_view::npos),
                   std::string(raw));
        break;
    }
    case Kind::Other: FUZZ_CHECK(!bare.empty() && bare.find(':') == std::string_view::npos, std::string(raw)); break;
    }
    // The line end does not change what a line says.
    const std::string withCRLF = std::string(bare) + "\r\n";
    const HeaderLine crlf = readHeaderLine(withCRLF);
    FUZZ_CHECK(crlf.kind == h.kind && crlf.status == h.status && crlf.name == h.name && crlf.value == h.value,
               std::string(raw));
}

}  // namespace

int httpHeader(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty()) {
        const std::size_t nl = in.find('\n');
        const std::size_t n = nl == std::string_view::npos ? in.size() : nl + 1;
        line(in.substr(0, n));
        in.remove_prefix(n);
    }
    return 0;
}

}  // namespace tolvo::fuzz
