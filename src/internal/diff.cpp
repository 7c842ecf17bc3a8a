#include "internal/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tolvo::internal {

namespace {

enum Class : std::uint8_t { kFaded = 0, kOuter = 1, kInner = 2, kChanged = 3 };

// A pixel as 16-bit alpha-premultiplied components.
using Premul = std::array<std::uint32_t, 4>;

Premul premul16(const png::Image& im, std::size_t i) {
    std::uint32_t c[4];
    if (im.depth == 16) {
        std::uint16_t s[4];
        std::memcpy(s, im.pixels.data() + i * 8, sizeof s);
        for (int k = 0; k < 4; ++k) c[k] = s[k];
    } else {
        for (int k = 0; k < 4; ++k) c[k] = im.pixels[i * 4 + k] * 0x101u;
    }
    return {c[0] * c[3] / 0xffff, c[1] * c[3] / 0xffff, c[2] * c[3] / 0xffff, c[3]};
}

// Back from an 8-bit premultiplied component to the straight one a PNG file
// holds. A component above its alpha (the faded grey on a translucent
// pixel) saturates instead of wrapping around.
std::uint8_t straight(std::uint32_t c8, std::uint32_t a8) {
    if (a8 == 255) return static_cast<std::uint8_t>(c8);
    if (a8 == 0) return 0;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c8 * 0xffff / a8) >> 8));
}

// The faded grey of a pixel from its 8-bit premultiplied colour: the luma
// at 30 % lifted by 178.5, so it lies between 178 and 255.
std::uint32_t grey(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint32_t>(((0.299 * r + 0.587 * g) + 0.114 * b) * 0.3 + 178.5);
}

// One diff pixel, straight RGBA, from the after pixel's 8-bit premultiplied
// components.
void paint(std::uint8_t cls, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a,
           std::uint8_t* out) {
    switch (cls) {
    case kChanged:
        out[0] = straight(r, a), out[1] = straight(g, a), out[2] = straight(b, a);
        out[3] = static_cast<std::uint8_t>(a);
        return;
    case kInner:
        out[0] = out[1] = out[2] = 0, out[3] = 255;
        return;
    case kOuter:
        out[0] = out[1] = out[2] = out[3] = 255;
        return;
    default: {
        const std::uint8_t v = straight(grey(r, g, b), a);
        out[0] = out[1] = out[2] = v;
        out[3] = static_cast<std::uint8_t>(a);
    }
    }
}

// Marks the unchanged neighbours of every changed pixel: squared distance 1
// makes the inner ring, 2 and 4 the outer one; the inner ring wins.
void markRings(png::Pixels& cls, std::int64_t w, std::int64_t h) {
    struct Step {
        int dx, dy;
        std::uint8_t ring;
    };
    static constexpr Step steps[] = {
        {-1, 0, kInner}, {1, 0, kInner},  {0, -1, kInner}, {0, 1, kInner},   // distance 1
        {-1, -1, kOuter}, {1, -1, kOuter}, {-1, 1, kOuter}, {1, 1, kOuter},  // distance 2
        {-2, 0, kOuter}, {2, 0, kOuter},  {0, -2, kOuter}, {0, 2, kOuter},   // distance 4
    };
    for (std::int64_t y = 0; y < h; ++y) {
        const std::uint8_t* row = cls.data() + y * w;
        for (std::int64_t x = 0; x < w; ++x) {
            if (row[x] != kChanged) continue;
            for (const Step& s : steps) {
                const std::int64_t nx = x + s.dx, ny = y + s.dy;
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                std::uint8_t& c = cls[ny * w + nx];
                if (c < s.ring) c = s.ring;  // never demotes, never touches a changed pixel
            }
        }
    }
}

// Both images 8-bit: premultiplied values of 8-bit samples differ exactly
// when the alphas differ, or the alpha is not zero and a colour differs,
// so the raw words decide; and the after buffer becomes the diff in place.
std::int64_t diff8(const png::Image& before, png::Image& after, png::Pixels& cls) {
    const std::size_t n = cls.size();
    const std::uint8_t* b = before.pixels.data();
    std::uint8_t* a = after.pixels.data();
    std::int64_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t pb, pa;
        std::memcpy(&pb, b + i * 4, 4);
        std::memcpy(&pa, a + i * 4, 4);
        if (pb != pa && (b[i * 4 + 3] != 0 || a[i * 4 + 3] != 0)) {
            cls[i] = kChanged;
            ++changed;
        }
    }
    if (changed) markRings(cls, after.width, after.height);

    // premul[a][c]: the top 8 bits of the 16-bit premultiplied component.
    static const std::vector<std::uint8_t> premul = [] {
        std::vector<std::uint8_t> t(256 * 256);
        for (std::uint32_t al = 0; al < 256; ++al)
            for (std::uint32_t c = 0; c < 256; ++c) t[al << 8 | c] = ((c * 0x101) * (al * 0x101) / 0xffff) >> 8;
        return t;
    }();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* p = a + i * 4;
        const std::uint8_t* t = premul.data() + (std::size_t(p[3]) << 8);
        paint(cls[i], t[p[0]], t[p[1]], t[p[2]], p[3], p);
    }
    return changed;
}

std::int64_t diffAny(const png::Image& before, png::Image& after, png::Pixels& cls) {
    const std::size_t n = cls.size();
    std::int64_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (premul16(before, i) != premul16(after, i)) {
            cls[i] = kChanged;
            ++changed;
        }
    }
    if (changed) markRings(cls, after.width, after.height);

    png::Image out;
    out.width = after.width;
    out.height = after.height;
    out.depth = 8;
    out.pixels.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        const Premul p = premul16(after, i);
        paint(cls[i], p[0] >> 8, p[1] >> 8, p[2] >> 8, p[3] >> 8, out.pixels.data() + i * 4);
    }
    after = std::move(out);
    return changed;
}

}  // namespace

Status checkSameSize(std::uint32_t beforeWidth, std::uint32_t beforeHeight, std::uint32_t afterWidth,
                     std::uint32_t afterHeight) {
    if (beforeWidth != afterWidth || beforeHeight != afterHeight)
        return fail(fmt::format(
            "image dimensions differ: before is {}\u00d7{}, after is {}\u00d7{} \u2014 use the same --range and "
            "--dpr for both renders",
            beforeWidth, beforeHeight, afterWidth, afterHeight));
    return {};
}

Result<ImageDiff> DiffImages(const png::Image& before, png::Image after) {
    TRY(checkSameSize(before.width, before.height, after.width, after.height));

    png::Pixels cls(std::size_t(after.width) * after.height, kFaded);
    ImageDiff d;
    d.changed = before.depth == 8 && after.depth == 8 ? diff8(before, after, cls) : diffAny(before, after, cls);
    d.image = std::move(after);
    return d;
}

std::string FormatDiffSummary(std::int64_t changed, std::int64_t total) {
    if (changed == 0) return "diff: no changes";
    const double p = static_cast<double>(changed) / static_cast<double>(total) * 100;
    if (p < 0.1) return fmt::format("diff: {} pixels changed (<0.1%)", changed);
    return fmt::format("diff: {} pixels changed ({:.1f}%)", changed, p);
}

}  // namespace tolvo::internal
