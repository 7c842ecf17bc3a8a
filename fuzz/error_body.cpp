// Error replies: the status, the Retry-After header and the body as the
// service (or anything in its place) sends them.
#include "client/api_error.h"
#include "client/pptx.h"
#include "fuzz.h"
#include "platform/redact.h"

namespace tolvo::fuzz {

namespace {
constexpr std::string_view kSecret = "tolvo-fuzz-credential-4f1d9c";
}

int errorBody(const std::uint8_t* data, std::size_t size) {
    static const bool registered = (redact::addSecret(kSecret), true);
    (void)registered;
    if (size < 2) return 0;
    const int status = 100 + ((data[0] << 8) | data[1]) % 500;
    const auto [retryAfter, body] = splitAt(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), '\n');

    const client::APIError e = client::parseAPIError(status, body, retryAfter);
    FUZZ_CHECK(e.statusCode == status, "");
    // Cut to a screenful, with the marker.
    constexpr std::size_t kMost = redact::kMaxReplyTextBytes + 64;
    FUZZ_CHECK(e.message.size() <= kMost && e.code.size() <= kMost && e.retryAfter.size() <= kMost, "");
    const std::string text = e.text();
    FUZZ_CHECK(text.find(kSecret) == std::string::npos, text);
    const Error pptx = client::parsePPTXAPIError(status, body, retryAfter);
    FUZZ_CHECK(pptx.text().find(kSecret) == std::string::npos, pptx.text());
    return 0;
}

}  // namespace tolvo::fuzz
