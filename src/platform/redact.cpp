/*
 * Keeps this process's credentials in one mutex-guarded registry and rewrites text so that none of
 * them, and no credential-looking URL part, reaches a message. addSecret fills the registry, kept
 * longest first. secrets replaces every entry. url masks user information and credential-named
 * parameters before calling secrets. replyText bounds both the search and the result by
 * kMaxReplyTextBytes, using the longest entry to size the search.
 */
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
        // The next search starts past the marker just inserted, so replaced text is never searched
        // again. For example, "aXXXXXXXXb" with the 8-byte secret "XXXXXXXX" becomes
        // "a[redacted]b".
        for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + kMarker.size()))
            out.replace(at, s.size(), kMarker);
    }
    return out;
}

namespace {

// Names are compared with '-', '_' and '.' dropped and ASCII letters lowered. So "X-Api-Key"
// becomes "xapikey" and matches "apikey", and "access_token" matches "token". The short words must
// be the whole name, and any longer name ending in "key" counts.
bool credentialName(std::string_view name) {
    std::string n;
    for (char c : name) {
        if (c == '-' || c == '_' || c == '.') continue;
        n += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    static constexpr std::string_view kWithin[] = {"token", "secret", "password", "passwd", "auth", "session",
                                                   "credential", "signature", "jwt", "cookie", "apikey"};
    static constexpr std::string_view kWhole[] = {"key", "sig", "code", "pwd", "pass"};
    for (auto w : kWithin)
        if (n.find(w) != std::string::npos) return true;
    for (auto w : kWhole)
        if (n == w) return true;
    return n.size() > 3 && n.ends_with("key");
}

// "a=1&token=x" with the values of credential names replaced.
std::string params(std::string_view s) {
    std::string out;
    while (true) {
        // Both '&' and ';' separate pairs, and each separator is copied back. A pair without '='
        // is kept as it is.
        const std::size_t amp = s.find_first_of("&;");
        std::string_view pair = s.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && credentialName(pair.substr(0, eq))) {
            out.append(pair.substr(0, eq + 1));
            out.append(kMarker);
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        out += s[amp];
        s.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

std::string url(std::string_view u) {
    std::string out;
    std::string_view rest = u;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        out.append(rest.substr(0, scheme + 3));
        rest.remove_prefix(scheme + 3);
        const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
        const std::size_t at = rest.substr(0, authorityEnd).rfind('@');
        if (at != std::string_view::npos) {
            out.append(kMarker);
            rest.remove_prefix(at);
        }
    }
    const std::size_t query = rest.find_first_of("?#");
    out.append(rest.substr(0, query));
    if (query != std::string_view::npos) {
        rest.remove_prefix(query);
        // The search starts at 1 to skip the '?' itself. The query ends at the fragment, which is
        // filtered the same way afterwards.
        const std::size_t hash = rest.find('#', 1);
        if (rest[0] == '?') {
            out += '?';
            out += params(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
            if (hash != std::string_view::npos) rest.remove_prefix(hash);
        }
        if (!rest.empty() && rest[0] == '#') {
            out += '#';
            out += params(rest.substr(1));
        }
    }
    return secrets(out);
}

std::string replyText(std::string_view text) {
    // The lock is released before secrets runs, because secrets takes the same non-recursive
    // mutex.
    std::size_t longest;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        longest = r.longest;
    }
    // Only the part that can be shown is searched: a credential that starts
    // inside it is still found whole.
    const bool cut = text.size() > kMaxReplyTextBytes;
    // The searched part ends after a whole character: when hidden
    // credentials shorten it below the cut, its end is what is kept.
    std::size_t searched = std::min(text.size(), kMaxReplyTextBytes + longest);
    while (searched < text.size() && (static_cast<unsigned char>(text[searched]) & 0xC0) == 0x80) ++searched;
    std::string out = secrets(cut ? text.substr(0, searched) : text);
    // Replacing can lengthen text, since the 10-byte marker replaces as few as 8 bytes. A
    // 4095-byte text holding one 8-byte secret becomes 4097 bytes and is cut as well.
    if (!cut && out.size() <= kMaxReplyTextBytes) return out;
    // Back to the start of a UTF-8 sequence, so the cut splits no character.
    std::size_t keep = std::min(out.size(), kMaxReplyTextBytes);
    while (keep > 0 && keep < out.size() && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out.resize(keep);
    // N is the size before redaction. A 10,000-byte reply is searched over kMaxReplyTextBytes plus
    // the longest secret, and its output ends with " [... cut, 10000 bytes in all]".
    out += fmt::format(" [... cut, {} bytes in all]", text.size());
    return out;
}

}  // namespace tolvo::redact
