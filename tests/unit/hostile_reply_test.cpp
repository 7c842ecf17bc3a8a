// What a hostile reply can reach below the commands: service text on a
// terminal, nesting in the JSON layer, PNG headers that claim any size.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cmd/common/exec.h"
#include "cmd/common/render.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/png.h"
#include "platform/text.h"
#include "support.h"

namespace tolvo {
namespace {

TEST(Visible, EscapesWhatDrivesATerminal) {
    struct Case {
        const char* name;
        std::string in;
        bool keepLines;
        std::string want;
    };
    // The C1 bounds case shows U+0080 and U+009F escaped but U+00A0 kept; invalid UTF-8 bytes
    // become \x escapes, and an existing backslash is left as written.
    const Case cases[] = {
        {"plain and non-ASCII", "Sheet1!A1 \u00e9\u2190", false, "Sheet1!A1 \u00e9\u2190"},
        {"window title", "\x1b]0;pwned\x07ok", false, "\\x1b]0;pwned\\x07ok"},
        {"clear screen", "a\x1b[2Jb", true, "a\\x1b[2Jb"},
        {"C1 CSI", "a\xc2\x9b" "2Jb", false, "a\\u009b2Jb"},
        {"C1 bounds", "\xc2\x80\xc2\x9f\xc2\xa0", false, "\\u0080\\u009f\u00a0"},
        {"DEL and CR", "x\x7fy\rz", true, "x\\x7fy\\x0dz"},
        {"lines kept", "a\tb\nc", true, "a\tb\nc"},
        {"lines escaped", "a\tb\nc", false, "a\\x09b\\x0ac"},
        {"invalid bytes", "a\x9b\xff", false, "a\\x9b\\xff"},
        {"NUL", std::string("a\0b", 3), false, "a\\x00b"},
        {"backslash as is", "C:\\x1b", false, "C:\\x1b"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::visible(c.in, c.keepLines), c.want) << c.name;
}

// depth levels of arrays as text: nested(2) is [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Far deeper than recursion survives: conversion and teardown must not recurse.
TEST(JsonDepth, DeepDocumentsConvertAndFreeWithoutRecursion) {
    // A million levels: the parse must build the tree and the end of the inner block must free it,
    // both far past any recursion depth.
    const std::string deep = nested(1'000'000);
    {
        auto parsed = json::parseDocument(deep);
        ASSERT_TRUE(parsed) << parsed.error().text();
        const json::Value& v = *parsed;
        EXPECT_EQ(v.kind(), json::Value::Kind::Array);
        // Printing refuses anything past 1000 levels, so this error is expected even though the
        // parse succeeded.
        auto printed = json::jsonString(v);
        ASSERT_FALSE(printed);
        EXPECT_EQ(printed.error().text(), "json: nesting deeper than 1000 levels");
    }
    auto parsed = json::parseGeneric(nested(10000));
    ASSERT_TRUE(parsed) << parsed.error().text();
    std::ostringstream out;
    // The 10,000-level generic tree fails the same limit, and the check happens before any byte
    // reaches the stream.
    auto st = json::jsonPrintTo(out, *parsed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "json: nesting deeper than 1000 levels");
    EXPECT_EQ(out.str(), "");  // nothing at all, not a partial document
}

TEST(JsonDepth, IndentedOutputTakesAThousandLevels) {
    // Builds depth nested arrays: one empty array wrapped depth − 1 times, so tree(1000) is
    // exactly 1000 levels.
    auto tree = [](std::size_t depth) {
        json::Value v = json::Value::array();
        for (std::size_t i = 1; i < depth; ++i) v = json::Value::array({std::move(v)});
        return v;
    };
    struct Case {
        const char* name;
        json::Value doc;
        bool ok;
    };
    // Raw text counts its own brackets toward the limit; inside a record it gains one level, so
    // 1000 raw levels plus the record make 1001 and fail.
    Case cases[] = {
        {"tree at the limit", tree(1000), true},
        {"tree past it", tree(1001), false},
        {"raw at the limit", json::Value::raw(nested(1000)), true},
        {"raw past it", json::Value::raw(nested(1001)), false},
        {"raw inside a tree", json::Value::record().set("r", json::Value::raw(nested(1000))), false},
    };
    for (const auto& c : cases) {
        auto out = json::jsonString(c.doc);
        EXPECT_EQ(bool(out), c.ok) << c.name;
        if (!out) {
            EXPECT_EQ(out.error().text(), "json: nesting deeper than 1000 levels") << c.name;
        }
    }
    // Compact text has no indentation to blow up: raw text keeps the reader's limit.
    EXPECT_TRUE(json::jsonCompactString(json::Value::raw(nested(5000))));
}

TEST(JsonPrint, LargeDocumentsGoOutInChunksUnchanged) {
    json::Value doc = json::Value::array();
    // Twenty thousand records, each holding a C1 control, make the output large enough to go out
    // in several chunks.
    for (int i = 0; i < 20000; ++i) doc.push(json::Value::record().set("k", "v\xc2\x9b"));
    std::ostringstream out;
    ASSERT_TRUE(json::jsonPrintTo(out, doc));
    // Chunked printing must give the same text that jsonString builds in one piece.
    EXPECT_EQ(out.str(), *json::jsonString(doc));
    EXPECT_NE(out.str().find("\"v\xc2\x9b\""), std::string::npos);  // as the other clients print it

    std::ostringstream terminal;
    ASSERT_TRUE(json::jsonPrintTo(terminal, doc, json::C1Controls::Escaped));
    EXPECT_EQ(terminal.str().find('\xc2'), std::string::npos);
    EXPECT_NE(terminal.str().find("\"v\\u009b\""), std::string::npos);

    // A stream that fails part way: one error, the rest not attempted.
    struct Full : std::streambuf {
        std::size_t taken = 0;
        std::streamsize xsputn(const char*, std::streamsize n) override {
            if (taken > 100000) return 0;
            taken += static_cast<std::size_t>(n);
            return n;
        }
        int overflow(int) override { return traits_type::eof(); }
    } full;
    std::ostream broken(&full);
    auto st = json::jsonPrintTo(broken, doc);
    ASSERT_FALSE(st);
    // rfind at position 0 returning 0 means the text starts with the prefix.
    EXPECT_EQ(st.error().text().rfind("writing JSON output: ", 0), 0u) << st.error().text();
}

// CRC-32 as PNG chunks use it: reflected polynomial 0xedb88320, started from all ones and inverted
// at the end.
std::uint32_t crc32Of(const std::string& s) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xffffffffu;
}

// A PNG that claims a size and holds no pixel data: all a header read sees,
// and anything that went on to decode it would fail.
std::string claimedPNG(std::uint32_t width, std::uint32_t height) {
    // Appends v as four big-endian bytes, the form PNG uses for lengths and sizes.
    auto u32 = [](std::string& s, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift & 0xff);
    };
    auto chunk = [&](std::string& out, const char* type, const std::string& body) {
        u32(out, static_cast<std::uint32_t>(body.size()));
        out += type + body;
        // The checksum covers the chunk type and body, not the length.
        u32(out, crc32Of(type + body));
    };
    std::string ihdr;
    u32(ihdr, width);
    u32(ihdr, height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
    // The PNG signature, then an IHDR with the claimed size and an empty IEND; there is no IDAT
    // chunk, so there is no pixel data.
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", ihdr);
    chunk(out, "IEND", "");
    return out;
}

TEST(PngHeader, SizeIsKnownBeforeDecoding) {
    auto h = png::readHeader(claimedPNG(3, 2));
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->width, 3u);
    EXPECT_EQ(h->height, 2u);
    // The decoded size counts four bytes per pixel at 8 bits, 3 × 2 × 4 = 24; with 16 as the third
    // member it doubles to 48.
    EXPECT_EQ(png::decodedBytes(*h), 24u);
    EXPECT_EQ(png::decodedBytes({3, 2, 16}), 48u);
    EXPECT_FALSE(png::readHeader("not a png"));
}

TEST(RenderDiff, HugeClaimsAreRefusedFromTheHeaders) {
    // 9000 × 9000 × 4 bytes is 324,000,000, over 256 MiB (268,435,456), while the file itself is
    // only a few dozen bytes.
    const std::string small = claimedPNG(4, 4), huge = claimedPNG(9000, 9000);
    test::TempDir dir;
    struct Case {
        const char* name;
        const std::string& baseline;
        const std::string& rendered;
        std::string want;
    };
    const Case cases[] = {
        {"huge render, small baseline", small, huge,
         "diffing images: image dimensions differ: before is 4\u00d74, after is 9000\u00d79000 \u2014 use the "
         "same --range and --dpr for both renders"},
        {"both huge", huge, huge, "decoding baseline image: image too large: 9000x9000 (over 256 MiB decoded)"},
    };
    // When the sizes differ the mismatch is reported first; only when both match does the
    // baseline's decode reach the size bound.
    for (const auto& c : cases) {
        const std::string path = dir.write("baseline.png", c.baseline);
        auto d = cmd::diffAgainstBaseline(path, c.rendered);
        ASSERT_FALSE(d) << c.name;
        EXPECT_EQ(d.error().text(), c.want) << c.name;
    }
}

TEST(ExecImages, OneImageLargerThanTheBoundFailsAtThatImage) {
    client::ExecResponse resp;
    resp.ok = true;
    // 32 MiB and 3 bytes once decoded: checked on the base64 text, before decoding.
    resp.images = {"data:image/png;base64," + std::string((cmd::kMaxExecImageBytes + 3) / 3 * 4, 'A')};
    std::ostringstream out;
    auto st = cmd::outputExecResult(resp, false, cmd::formatExecError, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "exec image 1 is larger than 32 MiB");
    // The failure comes before anything is written.
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tolvo
