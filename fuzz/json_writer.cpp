// The JSON writer on arbitrary bytes. The first byte picks what the rest is:
// 0, a string value (any bytes, invalid UTF-8 included); 1, raw JSON text
// passed through; 2, a document read by the reader and written back; 3, the
// member and item texts of an object or array.
#include <optional>
#include <sstream>

#include "fuzz.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::fuzz {

namespace {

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

// A document that is one string literal and a newline, decoded here by
// hand rather than by the program's reader, so that the check does not rest
// on the code it checks. Nothing when the text is anything else.
std::optional<std::string> stringDocument(std::string_view text) {
    if (text.size() < 3 || text.front() != '"' || !text.ends_with("\"\n")) return std::nullopt;
    const std::string_view s = text.substr(1, text.size() - 3);
    auto hex4 = [&](std::size_t i) -> long {
        if (i + 4 > s.size()) return -1;
        long u = 0;
        for (std::size_t k = i; k < i + 4; ++k) {
            const char c = s[k];
            const int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (h < 0) return -1;
            u = u * 16 + h;
        }
        return u;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c < 0x20) return std::nullopt;
        if (c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) return std::nullopt;
        const char e = s[i + 1];
        i += 2;
        switch (e) {
            case '"': out += '"'; continue;
            case '\\': out += '\\'; continue;
            case '/': out += '/'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'u': break;
            default: return std::nullopt;
        }
        long u = hex4(i);
        i += 4;
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            const long low = i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' ? hex4(i + 2) : -1;
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
        }
        const auto r = static_cast<unsigned long>(u);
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
    return out;
}

// The bytes with every byte that starts no valid UTF-8 sequence replaced
// by U+FFFD.
std::string replaced(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : text::utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void stringValue(std::string_view in) {
    const std::string bytes(in);
    const std::string want = replaced(bytes);
    for (auto c1 : {json::C1Controls::AsIs, json::C1Controls::Escaped}) {
        std::ostringstream out;
        FUZZ_CHECK(json::jsonPrintTo(out, json::Value(bytes), c1), "");
        const std::string text = out.str();
        FUZZ_CHECK(validUTF8(text), text);
        FUZZ_CHECK(stringDocument(text) == want, text);
        for (std::size_t i = 0; i + 2 < text.size(); ++i) {
            // Never raw: U+2028, U+2029; with Escaped, no C1 control either.
            FUZZ_CHECK(!(text[i] == '\xe2' && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')), text);
            if (c1 == json::C1Controls::Escaped)
                FUZZ_CHECK(!(text[i] == '\xc2' && static_cast<unsigned char>(text[i + 1]) <= 0x9f), text);
        }
        FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos, text);
    }
}

// Raw text as the reader takes it, and the value the printed text stands for.
std::optional<json::Value> read(std::string_view text) {
    auto v = json::parseGeneric(text, json::OutOfRange::Keep);
    if (!v) return std::nullopt;
    return std::move(*v);
}

void rawValue(std::string_view in) {
    const std::optional<json::Value> source = read(in);
    json::Value top = json::Value::raw(std::string(in));
    json::Value nested = json::Value::record().set("a", json::Value::array({1, json::Value::raw(std::string(in))}));
    for (const json::Value* v : {&top, &nested}) {
        for (bool compact : {false, true}) {
            auto out = compact ? json::jsonCompactString(*v) : json::jsonString(*v);
            if (!out) continue;
            // Raw text passes invalid UTF-8 through as it came (as the other
            // clients do); it adds none of its own.
            if (validUTF8(in)) FUZZ_CHECK(validUTF8(*out), *out);
            auto printed = read(*out);
            FUZZ_CHECK(printed, *out);
            const json::Value& got = v == &top ? *printed : printed->find("a")->items()[1];
            if (in.find_first_not_of(" \t\r\n") == std::string_view::npos) {
                FUZZ_CHECK(got.isNull(), *out);
            } else {
                // The writer checks raw text as the reader does: what it prints, the reader read.
                FUZZ_CHECK(source && got == *source, *out);
            }
        }
    }
}

void document(std::string_view in) {
    auto v = json::parseGeneric(in);
    if (!v) return;
    auto compact = json::jsonCompactString(*v);
    FUZZ_CHECK(compact, "");
    FUZZ_CHECK(validUTF8(*compact), *compact);
    auto back = json::parseGeneric(*compact);
    FUZZ_CHECK(back && *back == *v, *compact);
    auto indented = json::jsonString(*v);
    if (!indented) return;  // nested too deep to indent
    auto again = json::parseGeneric(*indented);
    FUZZ_CHECK(again && *again == *v, *indented);
    auto reprinted = json::jsonString(*again);
    FUZZ_CHECK(reprinted && *reprinted == *indented, *indented);
}

void memberTexts(std::string_view in) {
    if (auto members = json::objectMemberTexts(in)) {
        FUZZ_CHECK(json::parseGeneric(in, json::OutOfRange::Keep), "");
        for (const auto& [key, text] : *members) FUZZ_CHECK(json::parseGeneric(text, json::OutOfRange::Keep), std::string(text));
    }
    if (auto items = json::arrayItemTexts(in)) {
        FUZZ_CHECK(json::parseGeneric(in, json::OutOfRange::Keep), "");
        for (std::string_view text : *items) FUZZ_CHECK(json::parseGeneric(text, json::OutOfRange::Keep), std::string(text));
    }
}

}  // namespace

int jsonWriter(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] & 3) {
    case 0: stringValue(in); break;
    case 1: rawValue(in); break;
    case 2: document(in); break;
    case 3: memberTexts(in); break;
    }
    return 0;
}

}  // namespace tolvo::fuzz
