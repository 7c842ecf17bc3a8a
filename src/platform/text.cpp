/*
 * Text helpers that understand UTF-8. utf8SequenceLength checks one encoded character at a time.
 * quote, visible and codePoints walk a string with it, stepping over a whole valid sequence or
 * over a single invalid byte. quote and visible escape what should not reach the output raw. The
 * trimming, case and prefix helpers work on bytes alone.
 */
#include "platform/text.h"

#include <cctype>

namespace tolvo::text {

// Checks the lead byte's range, then the second byte against a range that depends on the lead
// byte, then any further continuation bytes. Example: E0 A0 80 gives 3, but E0 9F 80 gives 0,
// because after E0 the second byte must be at least A0, which rules out overlong forms.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        // F4 caps the second byte at 8F, so nothing above U+10FFFF passes; lead bytes C0, C1 and
        // F5 and up fall to the error branch.
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of s counts as invalid, so no caller reads past the end of the
    // view.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8SequenceLength(s, i);
        unsigned char c = static_cast<unsigned char>(s[i]);
        // An invalid byte is escaped on its own, and the walk resumes at the next byte, which may
        // start a valid sequence.
        if (n == 0) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
            continue;
        }
        if (n > 1) {
            std::string_view seq = s.substr(i, n);
            if (seq == "\xe2\x80\xa8") out += "\\u2028";
            else if (seq == "\xe2\x80\xa9") out += "\\u2029";
            else out.append(seq);
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string visible(std::string_view s, bool keepLines) {
    static const char* hex = "0123456789abcdef";
    auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = utf8SequenceLength(s, i);
        if (n == 0 || (n == 1 && isControl(c) && !(keepLines && (c == '\t' || c == '\n')))) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            auto cp = static_cast<unsigned char>(s[i + 1]);
            out += "\\u00";
            out += hex[cp >> 4];
            out += hex[cp & 15];
            i += 2;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t codePoints(std::string_view s) {
    std::size_t count = 0;
    // Each pass counts one code point and advances by the whole sequence, or by one byte when the
    // byte is invalid.
    for (std::size_t i = 0; i < s.size(); ++count) {
        std::size_t n = utf8SequenceLength(s, i);
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::string padRight(std::string_view s, std::size_t width) {
    std::string out(s);
    // Width is counted in code points, not display columns; a string already at or past width
    // comes back unchanged.
    for (std::size_t n = codePoints(s); n < width; ++n) out += ' ';
    return out;
}

std::string_view trim(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

std::string trimSpace(std::string_view s) { return std::string(trim(s, kSpaceChars)); }

std::string toLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace tolvo::text
