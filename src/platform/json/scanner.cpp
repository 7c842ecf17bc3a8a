/*
 * Helpers for the JSON scanner. They encode a code point as UTF-8, give hexadecimal digit values,
 * and build the quoted form of an offending byte used in syntax errors. They also re-check a
 * string literal the scanner has already accepted, walking its escapes and raw bytes to refuse
 * malformed UTF-8 and unpaired surrogate escapes.
 */
#include "platform/json/scanner.h"

#include "platform/text.h"

namespace tolvo::json::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Picks one to four bytes by the size of r, the lead byte's high bits marking the length; r = 0xE9
// gives 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string s = "'";
    switch (c) {
        case '\\': s += "\\\\"; break;
        case '\a': s += "\\a"; break;
        case '\b': s += "\\b"; break;
        case '\f': s += "\\f"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\v': s += "\\v"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                s += "\\x";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else if (c < 0x80) {
                s += static_cast<char>(c);
            } else if (c < 0xA1 || c == 0xAD) {  // the byte read as a code point, not printable
                s += "\\u00";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else {
                appendUtf8(s, c);
            }
    }
    return s + "'";
}

bool wellFormedString(std::string_view lit) {
    std::string_view s = lit.substr(1, lit.size() - 2);
    auto escape = [&](std::size_t i) {  // the code unit of the \u escape at s[i]
        int u = 0;
        for (std::size_t k = 2; k < 6; ++k) u = u * 16 + hexValue(s[i + k]);
        return u;
    };
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            if (s[i + 1] != 'u') {
                i += 2;
                continue;
            }
            int u = escape(i);
            i += 6;
            if (u >= 0xDC00 && u <= 0xDFFF) return false;
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
                int low = escape(i);
                if (low < 0xDC00 || low > 0xDFFF) return false;
                i += 6;
            }
            continue;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace tolvo::json::detail
