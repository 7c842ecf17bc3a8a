// The image diff: what counts as a change, the rings around changes, the
// faded grey, the summary line, and the render tail's diff pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cmd/common/render.h"
#include "internal/diff.h"
#include "platform/png.h"
#include "support.h"

namespace tolvo::internal {
namespace {

using Px = std::array<std::uint8_t, 4>;
constexpr Px kBlack{0, 0, 0, 255}, kWhite{255, 255, 255, 255};

png::Image filled(std::uint32_t w, std::uint32_t h, Px colour) {
    png::Image im;
    im.width = w;
    im.height = h;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
        im.pixels.insert(im.pixels.end(), colour.begin(), colour.end());
    return im;
}

void set(png::Image& im, std::uint32_t x, std::uint32_t y, Px p) {
    std::memcpy(im.pixels.data() + (std::size_t(y) * im.width + x) * 4, p.data(), 4);
}

Px at(const png::Image& im, std::uint32_t x, std::uint32_t y) {
    Px p;
    std::memcpy(p.data(), im.pixels.data() + (std::size_t(y) * im.width + x) * 4, 4);
    return p;
}

// The same picture with 16-bit samples.
png::Image widened(const png::Image& im) {
    png::Image out = im;
    out.depth = 16;
    out.pixels.clear();
    for (std::uint8_t c : im.pixels) {
        std::uint16_t v = c * 0x101;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
        out.pixels.insert(out.pixels.end(), b, b + 2);
    }
    return out;
}

Px grey(std::uint8_t g, std::uint8_t a = 255) { return {g, g, g, a}; }

TEST(DiffImages, IdenticalImagesAreAllFaded) {
    // The grey for a few colours, on one row of an opaque image.
    const std::pair<Px, std::uint8_t> colours[] = {
        {{0, 0, 0, 255}, 178},     {{255, 255, 255, 255}, 255}, {{128, 128, 128, 255}, 216},
        {{255, 0, 0, 255}, 201},   {{0, 255, 0, 255}, 223},     {{0, 0, 255, 255}, 187},
    };
    png::Image im = filled(6, 2, kWhite);
    for (std::uint32_t x = 0; x < 6; ++x) set(im, x, 0, colours[x].first);
    auto d = DiffImages(im, im);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->changed, 0);
    EXPECT_EQ(d->image.depth, 8);
    for (std::uint32_t x = 0; x < 6; ++x) {
        EXPECT_EQ(at(d->image, x, 0), grey(colours[x].second)) << x;
        EXPECT_EQ(at(d->image, x, 1), grey(255)) << x;
    }
}

TEST(DiffImages, OneChangedPixelGetsExactRings) {
    const Px base{30, 60, 90, 255}, changed{200, 10, 20, 255};
    const std::uint8_t g = static_cast<std::uint8_t>((0.299 * 30 + 0.587 * 60 + 0.114 * 90) * 0.3 + 178.5);
    for (auto [cx, cy] : {std::pair<std::uint32_t, std::uint32_t>{50, 50}, {0, 0}, {99, 1}}) {
        SCOPED_TRACE(testing::Message() << cx << "," << cy);
        png::Image before = filled(100, 100, base), after = before;
        set(after, cx, cy, changed);
        auto d = DiffImages(before, after);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->changed, 1);
        EXPECT_EQ(FormatDiffSummary(d->changed, 100 * 100), "diff: 1 pixels changed (<0.1%)");
        for (std::uint32_t y = 0; y < 100; ++y) {
            for (std::uint32_t x = 0; x < 100; ++x) {
                const std::int64_t dx = std::int64_t(x) - cx, dy = std::int64_t(y) - cy, d2 = dx * dx + dy * dy;
                Px want = d2 == 0 ? changed : d2 == 1 ? kBlack : d2 == 2 || d2 == 4 ? kWhite : grey(g);
                ASSERT_EQ(at(d->image, x, y), want) << x << "," << y;
            }
        }
    }
}

TEST(DiffImages, InnerRingWinsAndChangesStayVisible) {
    // Changes at x=2 and x=4 on one row: x=3 lies beside both (inner), x=0
    // two steps from the first (outer), x=5 beside the second (inner).
    png::Image before = filled(7, 1, kWhite), after = before;
    set(after, 2, 0, {1, 1, 1, 255});
    set(after, 4, 0, {2, 2, 2, 255});
    auto d = DiffImages(before, after);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->changed, 2);
    const Px want[] = {kWhite, kBlack, {1, 1, 1, 255}, kBlack, {2, 2, 2, 255}, kBlack, kWhite};
    for (std::uint32_t x = 0; x < 7; ++x) EXPECT_EQ(at(d->image, x, 0), want[x]) << x;
}

TEST(DiffImages, WhatCountsAsAChange) {
    struct Case {
        const char* name;
        png::Image before, after;
        std::int64_t changed;
    };
    auto deep = [](std::uint16_t r, std::uint16_t a) {
        png::Image im;
        im.width = im.height = 1;
        im.depth = 16;
        const std::uint16_t s[4] = {r, 0, 0, a};
        im.pixels.resize(8);
        std::memcpy(im.pixels.data(), s, 8);
        return im;
    };
    auto one = [](Px p) { return filled(1, 1, p); };
    Case cases[] = {
        {"one unit of one 16-bit component", deep(1000, 0xffff), deep(1001, 0xffff), 1},
        {"colours under zero alpha", one({1, 2, 3, 0}), one({9, 9, 9, 0}), 0},
        {"colours under zero alpha, 16-bit", deep(5, 0), deep(9, 0), 0},
        {"alpha alone", one({1, 2, 3, 200}), one({1, 2, 3, 201}), 1},
        {"colour under low alpha", one({1, 2, 3, 1}), one({2, 2, 3, 1}), 1},
        // Premultiplied, 16-bit 257 at alpha 1/65535 and 0 both vanish.
        {"16-bit colours premultiplied to the same value", deep(257, 1), deep(0, 1), 0},
        {"8-bit against the same 16-bit", one({10, 20, 30, 40}), widened(one({10, 20, 30, 40})), 0},
    };
    for (Case& c : cases) {
        auto d = DiffImages(c.before, std::move(c.after));
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->changed, c.changed) << c.name;
    }
}

TEST(DiffImages, EightBitPathMatchesTheGeneralOne) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
    png::Image before = filled(40, 30, kWhite);
    for (auto& c : before.pixels) c = static_cast<std::uint8_t>(byte(rng));
    png::Image after = before;
    for (std::size_t i = 0; i < after.pixels.size(); ++i)
        if (coin(rng) == 0) after.pixels[i] = static_cast<std::uint8_t>(byte(rng));
    // Some fully transparent pixels that differ only in colour.
    for (std::size_t i = 0; i < 50; ++i) before.pixels[i * 4 + 3] = after.pixels[i * 4 + 3] = 0;

    auto fast = DiffImages(before, after);
    auto general = DiffImages(widened(before), widened(after));
    ASSERT_TRUE(fast && general);
    EXPECT_GT(fast->changed, 0);
    EXPECT_EQ(fast->changed, general->changed);
    EXPECT_EQ(fast->image.pixels, general->image.pixels);
}

TEST(DiffImages, TranslucentPixelsStayValidColours) {
    // A changed half-transparent pixel keeps its straight colour; a faded
    // one whose grey exceeds its alpha saturates; a transparent one stays
    // transparent black.
    png::Image before = filled(5, 1, {100, 150, 200, 128}), after = before;
    set(before, 4, 0, {50, 50, 50, 0});
    set(after, 4, 0, {60, 60, 60, 0});
    set(after, 0, 0, {100, 150, 201, 128});
    auto d = DiffImages(before, after);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->changed, 1);
    const Px changed = at(d->image, 0, 0);
    EXPECT_EQ(changed[3], 128);
    EXPECT_NEAR(changed[0], 100, 1);
    EXPECT_NEAR(changed[1], 150, 1);
    EXPECT_NEAR(changed[2], 201, 1);
    EXPECT_EQ(at(d->image, 3, 0), grey(255, 128));
    EXPECT_EQ(at(d->image, 4, 0), (Px{0, 0, 0, 0}));
}

TEST(DiffImages, SizeMismatchNamesTheBaselineFirst) {
    auto d = DiffImages(filled(10, 20, kWhite), filled(20, 10, kWhite));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(),
              "image dimensions differ: before is 10\u00d720, after is 20\u00d710 \u2014 use the same --range and "
              "--dpr for both renders");
}

TEST(FormatDiffSummary, Texts) {
    const std::tuple<std::int64_t, std::int64_t, const char*> cases[] = {
        {0, 100, "diff: no changes"},
        {1, 10000, "diff: 1 pixels changed (<0.1%)"},
        {9, 10000, "diff: 9 pixels changed (<0.1%)"},
        {1, 1000, "diff: 1 pixels changed (0.1%)"},
        {999, 1000, "diff: 999 pixels changed (99.9%)"},
        {1, 3, "diff: 1 pixels changed (33.3%)"},
        {2, 3, "diff: 2 pixels changed (66.7%)"},
        {7, 7, "diff: 7 pixels changed (100.0%)"},
    };
    for (const auto& [changed, total, want] : cases) EXPECT_EQ(FormatDiffSummary(changed, total), want);
}

// ------------------------------------------------------------ the pipeline

using test::TempDir;

std::string encode(const png::Image& im) {
    auto r = png::encodeRGBA8(im.pixels.data(), im.width, im.height);
    EXPECT_TRUE(r);
    return *r;
}

// A 4 x 1 palette image: two entries (white, red), the second used for the
// last pixel. Written out byte for byte: the program's encoder writes RGBA only.
std::string paletteFile() {
    static const char bytes[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x01\x08\x03\x00\x00\x00\xce\xe2\xff\xff\x00\x00\x00\x06\x50\x4c\x54\x45\xff\xff\xff\xff\x00\x00\xeb\x5a\xe7\x93\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\x60\x60"
        "\x60\x60\x04\x00\x00\x06\x00\x02\xa5\x28\xe8\xb5\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    return std::string(bytes, sizeof bytes - 1);
}

TEST(RenderDiffPipeline, ComparesAnyEncodingOfTheSamePicture) {
    TempDir dir;
    png::Image picture = filled(4, 1, kWhite);
    set(picture, 3, 0, {255, 0, 0, 255});
    const std::string baseline = dir.write("palette.png", paletteFile());

    auto same = cmd::runRenderDiffPipeline("png", baseline, encode(picture));
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(same->summary, "diff: no changes");
    auto faded = png::decode(same->png);
    ASSERT_TRUE(faded);
    const Px want[] = {grey(255), grey(255), grey(255), grey(201)};
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(at(*faded, x, 0), want[x]);

    set(picture, 0, 0, {0, 0, 255, 255});
    auto changed = cmd::runRenderDiffPipeline("png", baseline, encode(picture));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->summary, "diff: 1 pixels changed (25.0%)");
    auto diff = png::decode(changed->png);
    ASSERT_TRUE(diff);
    EXPECT_EQ(at(*diff, 0, 0), (Px{0, 0, 255, 255}));
    EXPECT_EQ(at(*diff, 1, 0), kBlack);
    EXPECT_EQ(at(*diff, 2, 0), kWhite);
    EXPECT_EQ(at(*diff, 3, 0), grey(201));
}

TEST(RenderDiffPipeline, Failures) {
    TempDir dir;
    const std::string good = encode(filled(2, 2, kWhite));
    const std::string baseline = dir.write("base.png", good);
    const std::string garbage = dir.write("garbage.png", "not a png");
    const std::string missing = (dir.path / "missing.png").string();
    const std::string wide = encode(filled(3, 2, kWhite));

    struct Case {
        std::string format, baseline, rendered, prefix;
    };
    const Case cases[] = {
        {"webp", baseline, good, "--diff requires --format png (got \"webp\")"},
        {"PNG", baseline, good, "--diff requires --format png (got \"PNG\")"},
        {"png", missing, good, "reading baseline image: open " + missing + ": no such file or directory"},
        {"png", garbage, good, "decoding baseline image: "},
        {"png", baseline, "RIFF....WEBP", "decoding rendered image: "},
        {"png", baseline, wide,
         "diffing images: image dimensions differ: before is 2\u00d72, after is 3\u00d72 \u2014 use the same "
         "--range and --dpr for both renders"},
    };
    for (const Case& c : cases) {
        auto r = cmd::runRenderDiffPipeline(c.format, c.baseline, c.rendered);
        ASSERT_FALSE(r) << c.prefix;
        EXPECT_EQ(r.error().text().substr(0, c.prefix.size()), c.prefix);
        if (c.prefix.back() == ' ') {
            EXPECT_GT(r.error().text().size(), c.prefix.size());
        }
    }
}

// ------------------------------------------- streamed against whole images

using test::Raw;

// What the diff gave when both files were decoded whole before it: the
// diff image encoded by encodeRGBA8, or the first decoding error, the
// baseline's before the render's.
Result<cmd::RenderDiff> wholeImageDiff(const std::string& before, const std::string& after) {
    TRY_ASSIGN(png::Image b, png::decode(before), "decoding baseline image: %w");
    TRY_ASSIGN(png::Image a, png::decode(after), "decoding rendered image: %w");
    TRY_ASSIGN(ImageDiff d, DiffImages(b, std::move(a)), "diffing images: %w");
    cmd::RenderDiff out;
    TRY_ASSIGN(out.png, png::encodeRGBA8(d.image.pixels.data(), d.image.width, d.image.height));
    out.changedPixels = d.changed;
    out.summary = FormatDiffSummary(d.changed, std::int64_t(d.image.width) * d.image.height);
    return out;
}

std::size_t channels(const Raw& r) { return std::array<std::size_t, 7>{1, 0, 3, 1, 2, 0, 4}[r.colorType]; }

// A picture of flat blocks, as renders are, with every sample set.
Raw blocks(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t type, unsigned seed = 1) {
    Raw r{w, h, depth, type, {}};
    const std::size_t bpp = channels(r) * depth / 8;
    r.data.resize(std::size_t(w) * h * bpp);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::size_t k = 0; k < bpp; ++k)
                r.data[(std::size_t(y) * w + x) * bpp + k] =
                    static_cast<std::uint8_t>((x / 4 * 37 + y / 3 * 101 + k * 53) * seed % 251);
    return r;
}

// Every alpha sample of an 8-bit RGBA picture set to v.
Raw withAlpha(Raw r, std::uint8_t v) {
    for (std::size_t i = 3; i < r.data.size(); i += 4) r.data[i] = v;
    return r;
}

// The first sample of each listed pixel changed; alpha (the fourth) too with alphaTo.
Raw edited(Raw r, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> at, int alphaTo = -1) {
    const std::size_t bpp = channels(r) * r.bitDepth / 8;
    for (auto [x, y] : at) {
        std::uint8_t* p = r.data.data() + (std::size_t(y) * r.width + x) * bpp;
        if (alphaTo >= 0) {
            p[3] = static_cast<std::uint8_t>(alphaTo);
        } else {
            p[0] = static_cast<std::uint8_t>(p[0] ^ 0x5a);
        }
    }
    return r;
}

Raw interlaced(Raw r) {
    r.interlaced = true;
    return r;
}

TEST(RenderDiffPipeline, StreamedImageIsTheWholeImageOne) {
    constexpr std::uint8_t kGrey = 0, kRGB = 2, kPalette = 3, kGreyAlpha = 4, kRGBA = 6;
    const Raw rgb = blocks(37, 23, 8, kRGB), opaque = withAlpha(blocks(37, 23, 8, kRGBA), 255);
    Raw palette{37, 23, 8, kPalette, {}};
    palette.palette = {0, 0, 0, 250, 10, 10, 10, 200, 30, 255, 255, 255};
    for (std::size_t i = 0; i < 37 * 23; ++i) palette.data.push_back(static_cast<std::uint8_t>(i / 40 % 4));
    Raw paletteAsRGB{37, 23, 8, kRGB, {}};
    for (std::uint8_t i : palette.data)
        paletteAsRGB.data.insert(paletteAsRGB.data.end(), palette.palette.begin() + i * 3,
                                 palette.palette.begin() + i * 3 + 3);
    Raw greyKey = blocks(37, 23, 8, kGrey);
    greyKey.transparent = {greyKey.data[0]};
    // Translucent pixels beside a change only: they are drawn as rings, so the diff stays opaque.
    const Raw ringed = edited(opaque, {{11, 10}, {12, 10}, {10, 12}}, 100);

    struct Case {
        const char* name;
        Raw before, after;
    };
    const Case cases[] = {
        {"rgb, changes at the corners and edges", rgb, edited(rgb, {{0, 0}, {36, 22}, {18, 11}, {5, 0}, {0, 22}})},
        {"rgb, the same picture", rgb, rgb},
        {"one row", blocks(40, 1, 8, kRGB), edited(blocks(40, 1, 8, kRGB), {{3, 0}, {39, 0}})},
        {"two rows", blocks(5, 2, 8, kRGB), edited(blocks(5, 2, 8, kRGB), {{2, 1}})},
        {"one column", blocks(1, 9, 8, kRGB), edited(blocks(1, 9, 8, kRGB), {{0, 4}, {0, 8}})},
        {"rgba, every pixel opaque", opaque, edited(opaque, {{7, 3}, {30, 20}})},
        {"rgba, one translucent pixel on the last row", opaque,
         edited(edited(opaque, {{7, 3}}), {{30, 22}}, 100)},
        {"rgba, translucent pixels in the rings only", ringed, edited(ringed, {{10, 10}})},
        {"rgba, translucent and transparent everywhere", blocks(37, 23, 8, kRGBA, 3),
         edited(blocks(37, 23, 8, kRGBA, 3), {{1, 1}, {20, 5}})},
        {"palette against rgb", palette, edited(paletteAsRGB, {{20, 20}})},
        {"grey with a transparent value against rgba", greyKey, edited(opaque, {{3, 3}})},
        {"16-bit rgba against 8-bit rgb", blocks(37, 23, 16, kRGBA), edited(rgb, {{9, 9}})},
        {"16-bit grey and alpha", blocks(37, 23, 16, kGreyAlpha), edited(blocks(37, 23, 16, kGreyAlpha), {{0, 0}})},
        {"interlaced baseline", interlaced(rgb), edited(rgb, {{0, 0}, {36, 22}})},
        {"interlaced translucent render", blocks(37, 23, 8, kRGBA, 3),
         interlaced(edited(blocks(37, 23, 8, kRGBA, 3), {{17, 4}}))},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test::encodeRaw(c.before), after = test::encodeRaw(c.after);
        auto want = wholeImageDiff(before, after);
        ASSERT_TRUE(want) << want.error().text();
        auto got = cmd::diffAgainstBaseline(dir.write("before.png", before), after);
        if (!got) {
            ADD_FAILURE() << got.error().text();
            continue;
        }
        EXPECT_EQ(got->changedPixels, want->changedPixels);
        EXPECT_EQ(got->totalPixels, std::int64_t(c.after.width) * c.after.height);
        EXPECT_EQ(got->summary, want->summary);
        EXPECT_TRUE(got->png == want->png) << "the diff images differ";
    }
}

// The image data of a file cut in half.
std::string cut(const std::string& file) { return file.substr(0, file.find("IDAT") + (file.find("IEND") - file.find("IDAT")) / 2); }
// The file with the checksum of its last image data chunk broken: a
// streamed decoder has every row before it reads that checksum.
std::string badLastChecksum(std::string file) {
    const std::size_t at = file.find("IEND") - 5;
    file[at] = static_cast<char>(file[at] ^ 1);
    return file;
}
// A critical chunk no decoder knows, before the image data.
std::string badChunkFirst(const std::string& file) {
    std::string chunk;
    test::appendChunk(chunk, "QXYZ", "?");
    const std::size_t at = file.find("IDAT") - 4;
    return file.substr(0, at) + chunk + file.substr(at);
}

TEST(RenderDiffPipeline, StreamedFailuresAreTheWholeImageOnes) {
    const std::string good = test::encodeRaw(blocks(37, 23, 8, 2)),
                      translucent = test::encodeRaw(blocks(37, 23, 8, 6, 3));
    struct Case {
        const char* name;
        std::string before, after;
    };
    const Case cases[] = {
        {"baseline cut short", cut(good), good},
        {"render cut short", good, cut(good)},
        {"translucent render cut short", translucent, cut(translucent)},
        {"render's last checksum", good, badLastChecksum(good)},
        {"render's chunk before the image data", good, badChunkFirst(good)},
        // The render fails first as the rows go, yet the baseline's failure is the one reported.
        {"baseline's last checksum and render cut short", badLastChecksum(good), cut(good)},
        {"baseline's last checksum and render's broken chunk", badLastChecksum(good), badChunkFirst(good)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto want = wholeImageDiff(c.before, c.after);
        ASSERT_FALSE(want);
        auto got = cmd::diffAgainstBaseline(dir.write("before.png", c.before), c.after);
        EXPECT_EQ(got ? std::string("no error") : got.error().text(), want.error().text());
    }
}

}  // namespace
}  // namespace tolvo::internal

namespace tolvo::cmd {
namespace {

// The size a render's --json document reports comes from the image's own
// header: PNG, and each of the three WebP encodings.
TEST(ImagePixelSize, ReadsPNGAndEveryWebPHeader) {
    auto riff = [](std::string chunk, std::string payload) {
        payload.resize(std::max<std::size_t>(payload.size(), 18), '\0');
        return "RIFF" + std::string(4, '\0') + "WEBP" + chunk + std::string(4, '\0') + payload;
    };
    const std::vector<std::uint8_t> pixels(3 * 2 * 4, 255);
    auto png = png::encodeRGBA8(pixels.data(), 3, 2);
    ASSERT_TRUE(png);
    // VP8X: flags, 3 reserved bytes, then width-1 and height-1 in 24 bits.
    const std::string vp8x = riff("VP8X", std::string("\0\0\0\0\x3f\x06\0\xaf\x04\0", 10));
    // VP8L: signature 0x2f, then 14 bits of width-1 and of height-1.
    const std::uint32_t bits = (1599u) | (14u << 14);
    const std::string vp8l = riff("VP8L", std::string("\x2f", 1) + std::string{static_cast<char>(bits & 0xff),
                                                                             static_cast<char>(bits >> 8 & 0xff),
                                                                             static_cast<char>(bits >> 16 & 0xff),
                                                                             static_cast<char>(bits >> 24)});
    // VP8: frame tag, start code, then 14-bit width and height.
    const std::string vp8 = riff("VP8 ", std::string("\0\0\0\x9d\x01\x2a\x00\x02\x2c\x01", 10));
    const std::pair<std::string, std::optional<std::pair<std::uint32_t, std::uint32_t>>> cases[] = {
        {*png, std::pair{3u, 2u}},
        {vp8x, std::pair{1600u, 1200u}},
        {vp8l, std::pair{1600u, 15u}},
        {vp8, std::pair{512u, 300u}},
        {vp8.substr(0, 29), std::nullopt},
        {riff("VP8 ", std::string(10, '\0')), std::nullopt},
        {"GIF89a", std::nullopt},
    };
    for (const auto& [bytes, want] : cases) {
        SCOPED_TRACE(bytes.substr(0, 16));
        EXPECT_EQ(imagePixelSize(bytes), want);
    }
}

}  // namespace
}  // namespace tolvo::cmd
