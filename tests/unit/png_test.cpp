// PNG decoding of every colour type to RGBA, and the encoder.
#include <gtest/gtest.h>
#include <spng.h>  // colour type constants only

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/png.h"
#include "support.h"

namespace tolvo::png {
namespace {

using test::appendChunk;
using test::encodeRaw;
using test::Raw;

// Checks png::decode and png::encodeRGBA8. Test images come from test::encodeRaw, which writes a
// PNG from a Raw record: width, height, bit depth, colour type, sample bytes, and optional palette
// and transparency fields. decode must return RGBA pixels, either at the depth it picks for the
// file or at one forced through Depth. pixel16 and pixel8 read pixel i from Image::pixels, which
// holds four samples per pixel of two bytes or one byte each. Further tests patch or split raw
// chunks to check the size limit and the image-data checksums, then round-trip encoded images.
std::array<std::uint16_t, 4> pixel16(const Image& im, std::size_t i) {
    std::array<std::uint16_t, 4> p;
    // Eight bytes per pixel, copied as stored: four 16-bit samples in host byte order.
    std::memcpy(p.data(), im.pixels.data() + i * 8, 8);
    return p;
}
// Four bytes per pixel at 8 bits.
std::array<std::uint8_t, 4> pixel8(const Image& im, std::size_t i) {
    return {im.pixels[i * 4], im.pixels[i * 4 + 1], im.pixels[i * 4 + 2], im.pixels[i * 4 + 3]};
}

TEST(PngDecode, EveryColourTypeToRGBA) {
    using P8 = std::array<std::uint8_t, 4>;
    struct Case {
        const char* name;
        Raw raw;
        int depth;                  // chosen automatically
        std::vector<P8> want;       // at 8 bits
    };
    // Samples under 8 bits are packed from the high bit and scaled up: 2-bit 0b00011011 reads 0,
    // 1, 2, 3, which become 0, 0x55, 0xaa, 0xff. For grey and RGB, a sample equal to the tRNS key
    // gets alpha 0 and every other sample gets 255.
    const Case cases[] = {
        {"grey 1-bit", {3, 1, 1, SPNG_COLOR_TYPE_GRAYSCALE, {0b10100000}}, 8,
         {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}}},
        {"grey 2-bit", {4, 1, 2, SPNG_COLOR_TYPE_GRAYSCALE, {0b00011011}}, 8,
         {{0, 0, 0, 255}, {0x55, 0x55, 0x55, 255}, {0xaa, 0xaa, 0xaa, 255}, {255, 255, 255, 255}}},
        {"grey 8-bit with tRNS", {2, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE, {7, 8}, {}, {}, {7}}, 8,
         {{7, 7, 7, 0}, {8, 8, 8, 255}}},
        {"grey+alpha 8-bit", {1, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, {200, 100}}, 8, {{200, 200, 200, 100}}},
        {"rgb 8-bit with tRNS", {2, 1, 8, SPNG_COLOR_TYPE_TRUECOLOR, {1, 2, 3, 1, 2, 4}, {}, {}, {1, 2, 3}}, 8,
         {{1, 2, 3, 0}, {1, 2, 4, 255}}},
        {"palette 2-bit with tRNS",
         {3, 1, 2, SPNG_COLOR_TYPE_INDEXED, {0b00011000}, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {128}},
         8, {{10, 20, 30, 128}, {40, 50, 60, 255}, {70, 80, 90, 255}}},
        {"rgba 8-bit", {1, 1, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {9, 8, 7, 6}}, 8, {{9, 8, 7, 6}}},
        {"rgba 16-bit", {1, 1, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {0x12, 0x34, 0, 1, 0xff, 0xfe, 0x80, 0}}, 16,
         {{0x12, 0, 0xff, 0x80}}},
        {"grey 16-bit with tRNS", {2, 1, 16, SPNG_COLOR_TYPE_GRAYSCALE, {0x01, 0x02, 0x01, 0x03}, {}, {},
                                   {0x0102}}, 16,
         {{1, 1, 1, 0}, {1, 1, 1, 255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = encodeRaw(c.raw);
        auto img = decode(file);
        ASSERT_TRUE(img) << img.error().text();
        EXPECT_EQ(img->width, c.raw.width);
        EXPECT_EQ(img->height, c.raw.height);
        // Without a requested depth, decode gives 16 only for 16-bit sources.
        EXPECT_EQ(img->depth, c.depth);
        auto eight = decode(file, Depth::Eight);
        auto sixteen = decode(file, Depth::Sixteen);
        ASSERT_TRUE(eight && sixteen);
        ASSERT_EQ(eight->pixels.size(), c.want.size() * 4);
        ASSERT_EQ(sixteen->pixels.size(), c.want.size() * 8);
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.depth == 8) {
                EXPECT_EQ(pixel8(*eight, i), c.want[i]);
                // Samples widen by repetition, so 8-bit data loses nothing at 8 bits.
                auto p = pixel16(*sixteen, i);
                // For example, 0x55 must widen to 0x5555.
                for (int k = 0; k < 4; ++k) EXPECT_EQ(p[k], c.want[i][k] * 0x101);
            } else {
                auto p = pixel16(*sixteen, i);
                // For the rgba 16-bit case, 0x1234 >> 8 is 0x12 and 0xfffe >> 8 is 0xff, matching
                // the 8-bit row.
                for (int k = 0; k < 4; ++k) EXPECT_EQ(p[k] >> 8, c.want[i][k]);
            }
        }
    }
    // 16-bit samples arrive whole, in host order.
    auto deep = decode(encodeRaw(cases[7].raw));
    ASSERT_TRUE(deep);
    // cases[7] is the rgba 16-bit image; its bytes 0x12, 0x34 must read as the value 0x1234
    // whatever the host's byte order.
    EXPECT_EQ(pixel16(*deep, 0), (std::array<std::uint16_t, 4>{0x1234, 0x0001, 0xfffe, 0x8000}));
}

TEST(PngDecode, RefusesBrokenAndOversizedFiles) {
    // Empty input and non-PNG input both fail.
    EXPECT_FALSE(decode(""));
    EXPECT_FALSE(decode("GIF89a not a png at all"));
    const std::string good = encodeRaw({2, 2, 8, SPNG_COLOR_TYPE_TRUECOLOR, std::vector<std::uint8_t>(12, 9)});
    ASSERT_TRUE(decode(good));
    EXPECT_FALSE(decode(good.substr(0, good.size() - 20)));  // cut inside the image data

    // A header that claims 200000 x 200000 pixels costs no allocation.
    std::string file = encodeRaw({1, 1, 1, SPNG_COLOR_TYPE_GRAYSCALE, {0}});
    // Patch the width and height in IHDR and fix its checksum.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) file[at + k] = static_cast<char>(v >> (24 - 8 * k));
    };
    // Width sits at offset 16 and height at 20: after the 8-byte signature come IHDR's 4-byte
    // length and 4-byte type.
    put32(16, 200000);
    put32(20, 200000);
    // The CRC-32 PNG defines runs over the chunk type and its 13 data bytes (offsets 12 to 28);
    // the inverted result is stored big-endian at offset 29.
    std::uint32_t crc = 0xffffffff;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= static_cast<std::uint8_t>(file[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    put32(29, ~crc);
    auto r = decode(file);
    ASSERT_FALSE(r);
    // The header's claimed size alone is enough for decode to refuse the file.
    EXPECT_EQ(r.error().text(), "image too large: 200000x200000");
}

std::uint32_t readU32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Reads a big-endian 32-bit value, as PNG stores chunk lengths.
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<std::uint8_t>(bytes[at + k]);
    return v;
}

// file with its one IDAT chunk split into `pieces` chunks; with badCRC, the
// checksum of the last of them is off by one bit.
std::string splitImageData(const std::string& file, std::size_t pieces, bool badCRC) {
    // at points to the chunk's length field, four bytes before its type.
    const std::size_t at = file.find("IDAT") - 4;
    const std::uint32_t len = readU32(file, at);
    const std::string data = file.substr(at + 8, len);
    std::string out = file.substr(0, at);
    // The step is rounded up, so 25 data bytes in 3 pieces give chunks of 9, 9 and 7.
    const std::size_t step = (data.size() + pieces - 1) / pieces;
    for (std::size_t off = 0; off < data.size(); off += step) appendChunk(out, "IDAT", data.substr(off, step));
    // The last byte of out is the last byte of the final chunk's CRC.
    if (badCRC) out.back() = static_cast<char>(out.back() ^ 1);
    // The rest of the file resumes after the whole original chunk: length, type, data and CRC, 12
    // + len bytes.
    return out + file.substr(at + 12 + len);
}

TEST(PngDecode, TheChecksumOfTheLastImageDataChunkIsChecked) {
    const Raw raw{3, 2, 8, SPNG_COLOR_TYPE_TRUECOLOR, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}};
    const std::string file = encodeRaw(raw);
    auto want = decode(file);
    ASSERT_TRUE(want);
    // One piece re-chunks the data unchanged; three pieces check that decode joins split image
    // data.
    for (std::size_t pieces : {1, 3}) {
        SCOPED_TRACE(pieces);
        auto whole = decode(splitImageData(file, pieces, false));
        ASSERT_TRUE(whole) << whole.error().text();
        EXPECT_EQ(whole->pixels, want->pixels);
        // Every pixel is in before that checksum is read.
        auto broken = decode(splitImageData(file, pieces, true));
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().text(), "invalid chunk checksum");
    }
}

TEST(PngEncode, RoundTripPicksRGBWhenOpaque) {
    struct Case {
        Pixels pixels;  // 2 x 1
        std::uint8_t colorType;
    };
    // When every alpha is 255 the encoder writes RGB; a zero alpha keeps RGBA.
    const Case cases[] = {
        {{1, 2, 3, 255, 250, 251, 252, 255}, SPNG_COLOR_TYPE_TRUECOLOR},
        {{1, 2, 3, 255, 250, 251, 252, 0}, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
    };
    for (const Case& c : cases) {
        auto file = encodeRGBA8(c.pixels.data(), 2, 1);
        ASSERT_TRUE(file) << file.error().text();
        // The size check makes byte 25, IHDR's colour type, readable.
        ASSERT_GT(file->size(), 26u);
        EXPECT_EQ(static_cast<std::uint8_t>((*file)[25]), c.colorType);  // IHDR colour type
        auto back = decode(*file);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->depth, 8);
        EXPECT_EQ(back->pixels, c.pixels);
    }
}

TEST(PngEncode, LargeImagesRoundTrip) {
    // Past the size where rasters move to huge pages.
    Pixels pixels(std::size_t(1200) * 1000 * 4);
    // A row is 4800 bytes, so i / 4800 adds the row number and makes each row differ from the
    // last.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4800);
    auto file = encodeRGBA8(pixels.data(), 1200, 1000);
    ASSERT_TRUE(file) << file.error().text();
    auto back = decode(*file);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->pixels == pixels);
}

}  // namespace
}  // namespace tolvo::png
