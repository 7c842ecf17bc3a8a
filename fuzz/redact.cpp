// The redactor on reply text and URLs. The first byte says how many times
// the rest is repeated (so a text passes the cut) and whether it is read as
// a URL too. The registered credentials overlap one another, and one is at
// the shortest length that is hidden.
#include <fmt/format.h>

#include "fuzz.h"
#include "platform/redact.h"
#include "platform/text.h"

namespace tolvo::fuzz {

namespace {

constexpr std::string_view kSecrets[] = {
    "tolvo-fuzz-key-0001",
    "key-0001-tail",
    "0001-tail-of-a-much-longer-session-token",
    "fz-tok-8",
};

bool validUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void noSecret(const std::string& out) {
    for (auto s : kSecrets) FUZZ_CHECK(out.find(s) == std::string::npos, out);
}

}  // namespace

int redactText(const std::uint8_t* data, std::size_t size) {
    static const bool registered = [] {
        for (auto s : kSecrets) redact::addSecret(s);
        return true;
    }();
    (void)registered;
    if (size < 1) return 0;
    const std::string_view piece(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string in;
    for (int i = 0, n = 1 + (data[0] & 0x7f) % 32; i < n; ++i) in.append(piece);

    const std::string out = redact::replyText(in);
    noSecret(out);
    const std::string marker = fmt::format(" [... cut, {} bytes in all]", in.size());
    FUZZ_CHECK(out.size() <= redact::kMaxReplyTextBytes + marker.size(), out);
    if (out.ends_with(marker)) {
        // The cut splits no character.
        if (validUTF8(in)) FUZZ_CHECK(validUTF8(out), out);
    } else {
        FUZZ_CHECK(out == redact::secrets(in), out);
    }
    if (in.size() > redact::kMaxReplyTextBytes) FUZZ_CHECK(out.ends_with(marker), out);

    if (data[0] & 0x80) {
        const std::string u = redact::url(in);
        noSecret(u);
        // User information never shows.
        const std::size_t scheme = in.find("://");
        if (scheme != std::string::npos && redact::secrets(in.substr(0, scheme)) == in.substr(0, scheme)) {
            const std::string_view authority = std::string_view(in).substr(scheme + 3, in.find_first_of("/?#", scheme + 3) - scheme - 3);
            if (authority.find('@') != std::string_view::npos)
                FUZZ_CHECK(u.compare(scheme + 3, redact::kMarker.size(), redact::kMarker) == 0, u);
        }
    }
    return 0;
}

}  // namespace tolvo::fuzz
