/*
 * Standard base64 with "=" padding. encode turns each 3 bytes into 4 alphabet characters and pads
 * a final one or two bytes. decode reverses it strictly: it rejects missing padding, misplaced
 * "=", characters outside the alphabet and non-zero leftover bits, and reports the input offset of
 * the first fault. Both directions share one alphabet, with kDecode built from it at compile time.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace tolvo::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for anything else ("=" included).
constexpr std::array<std::int8_t, 256> kDecode = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

Unexpected<Error> illegalAt(std::size_t i) {
    return fail("illegal base64 data at input byte " + std::to_string(i));
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // The output length rounds up to whole groups: 5 bytes give (5+2)/3*4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A one-byte tail yields two characters and "==", a two-byte tail three characters and
        // "="; "M" (0x4D) gives v = 0x4D0000, so "TQ==".
        std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // Empty input skips the loop and decodes to an empty string.
    for (std::size_t q = 0; q < text.size(); q += 4) {
        // A short final group lacks its padding.
        if (text.size() - q < 4) {
            for (std::size_t k = q; k < text.size(); ++k)
                if (kDecode[static_cast<unsigned char>(text[k])] < 0) return illegalAt(k);
            // Even when every character is valid, the error points at the end of the input, where
            // the padding was due.
            return illegalAt(text.size());
        }
        bool last = q + 4 == text.size();
        int d[4];
        int data = 4;  // characters that carry bits in this group
        for (int k = 0; k < 4; ++k) {
            char c = text[q + k];
            d[k] = kDecode[static_cast<unsigned char>(c)];
            if (d[k] >= 0) continue;
            // "=" may only fill the last one or two places of the last group.
            if (c != '=' || !last || k < 2) return illegalAt(q + k);
            // An "=" in third place must be followed by another; "AB=C" fails at offset 3.
            if (k == 2 && text[q + 3] != '=') return illegalAt(q + 3);
            data = k;
            break;
        }
        std::uint32_t v = static_cast<std::uint32_t>(d[0]) << 18 | static_cast<std::uint32_t>(d[1]) << 12;
        if (data > 2) v |= static_cast<std::uint32_t>(d[2]) << 6;
        if (data > 3) v |= static_cast<std::uint32_t>(d[3]);
        out += static_cast<char>(v >> 16);
        if (data == 2) {
            // Two characters carry 12 bits for one byte: the low 4 must be zero.
            if ((v & 0xffff) != 0) return illegalAt(q + 1);
            continue;
        }
        out += static_cast<char>((v >> 8) & 0xff);
        if (data == 3) {
            if ((v & 0xff) != 0) return illegalAt(q + 2);
            continue;
        }
        out += static_cast<char>(v & 0xff);
    }
    return out;
}

}  // namespace tolvo::base64
