// The JSON writer on arbitrary bytes. The first byte picks what the rest is:
// 0, a string value (any bytes, invalid UTF-8 included); 1, raw JSON text
// passed through; 2, a document read by the reader and written back; 3, the
// member and item texts of an object or array.
#include <sstream>

#include <nlohmann/json.hpp>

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

std::optional<nlohmann::json> nlohmannParse(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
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
        auto parsed = nlohmannParse(text);
        FUZZ_CHECK(parsed && parsed->is_string() && parsed->get<std::string>() == want, text);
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
