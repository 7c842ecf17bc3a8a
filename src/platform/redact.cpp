#include "platform/redact.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace tolvo::redact {

namespace {

struct Registry {
    std::mutex mu;
    std::vector<std::string> secrets;
    std::size_t longest = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void addSecret(std::string_view secret) {
    if (secret.size() < kMinSecretBytes) return;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (std::find(r.secrets.begin(), r.secrets.end(), secret) != r.secrets.end()) return;
    r.secrets.emplace_back(secret);
    // Longest first, so a token that contains another is replaced whole.
    std::sort(r.secrets.begin(), r.secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    r.longest = std::max(r.longest, secret.size());
}

std::string secrets(std::string_view text) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::string out(text);
    for (const auto& s : r.secrets) {
        for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + kMarker.size()))
            out.replace(at, s.size(), kMarker);
    }
    return out;
}

std::string replyText(std::string_view text) {
    std::size_t longest;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        longest = r.longest;
    }
    // Only the part that can be shown is searched: a credential that starts
    // inside it is still found whole.
    const bool cut = text.size() > kMaxReplyTextBytes;
    std::string out = secrets(cut ? text.substr(0, kMaxReplyTextBytes + longest) : text);
    if (!cut && out.size() <= kMaxReplyTextBytes) return out;
    // Back to the start of a UTF-8 sequence, so the cut splits no character.
    std::size_t keep = std::min(out.size(), kMaxReplyTextBytes);
    while (keep > 0 && keep < out.size() && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out.resize(keep);
    out += fmt::format(" [... cut, {} bytes in all]", text.size());
    return out;
}

}  // namespace tolvo::redact
