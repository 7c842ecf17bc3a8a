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

// The same for pixel x of a row in format.
Premul premul16(png::RowFormat format, const std::uint8_t* row, std::int64_t x) {
    std::uint32_t c[4];
    if (format == png::RowFormat::RGBA16) {
        std::uint16_t s[4];
        std::memcpy(s, row + x * 8, sizeof s);
        for (int k = 0; k < 4; ++k) c[k] = s[k];
    } else if (format == png::RowFormat::RGBA8) {
        for (int k = 0; k < 4; ++k) c[k] = row[x * 4 + k] * 0x101u;
    } else {
        for (int k = 0; k < 3; ++k) c[k] = row[x * 3 + k] * 0x101u;
        c[3] = 0xffff;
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

// premul[a << 8 | c]: the top 8 bits of the 16-bit premultiplied component.
const std::vector<std::uint8_t>& premulTable() {
    static const std::vector<std::uint8_t> premul = [] {
        std::vector<std::uint8_t> t(256 * 256);
        for (std::uint32_t al = 0; al < 256; ++al)
            for (std::uint32_t c = 0; c < 256; ++c) t[al << 8 | c] = ((c * 0x101) * (al * 0x101) / 0xffff) >> 8;
        return t;
    }();
    return premul;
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

    const std::vector<std::uint8_t>& premul = premulTable();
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

RowDiff::RowDiff(std::uint32_t width, std::uint32_t height, png::RowFormat before, png::RowFormat after, bool opaque,
                 Sink sink)
    : width_(width),
      height_(height),
      beforeFormat_(before),
      afterFormat_(after),
      opaque_(opaque),
      sink_(std::move(sink)),
      afterBytes_(std::size_t(width) * png::bytesPerPixel(after)),
      after_(afterBytes_ * 4),
      cls_(std::size_t(width) * 5),
      out_(std::size_t(width) * 4) {}

std::int64_t RowDiff::compare(const std::uint8_t* b, const std::uint8_t* a, std::uint8_t* cls) const {
    using png::RowFormat;
    std::int64_t n = 0;
    if (beforeFormat_ == afterFormat_ && afterFormat_ != RowFormat::RGBA16) {
        // Most rows of two renders are the same bytes.
        if (std::memcmp(b, a, afterBytes_) == 0) return 0;
        if (afterFormat_ == RowFormat::RGB8) {
            for (std::int64_t x = 0; x < width_; ++x) {
                if (std::memcmp(b + x * 3, a + x * 3, 3) != 0) cls[x] = kChanged, ++n;
            }
        } else {
            // As in diff8: the raw words decide, unless both are transparent.
            for (std::int64_t x = 0; x < width_; ++x) {
                std::uint32_t pb, pa;
                std::memcpy(&pb, b + x * 4, 4);
                std::memcpy(&pa, a + x * 4, 4);
                if (pb != pa && (b[x * 4 + 3] != 0 || a[x * 4 + 3] != 0)) cls[x] = kChanged, ++n;
            }
        }
        return n;
    }
    for (std::int64_t x = 0; x < width_; ++x) {
        if (premul16(beforeFormat_, b, x) != premul16(afterFormat_, a, x)) cls[x] = kChanged, ++n;
    }
    return n;
}

// markRings for the changes of row y, on the five rows around it.
void RowDiff::markRings(std::int64_t y) {
    struct Step {
        int dx, dy;
        std::uint8_t ring;
    };
    static constexpr Step steps[] = {
        {-1, 0, kInner}, {1, 0, kInner},  {0, -1, kInner}, {0, 1, kInner},   // distance 1
        {-1, -1, kOuter}, {1, -1, kOuter}, {-1, 1, kOuter}, {1, 1, kOuter},  // distance 2
        {-2, 0, kOuter}, {2, 0, kOuter},  {0, -2, kOuter}, {0, 2, kOuter},   // distance 4
    };
    for (std::int64_t r = std::max<std::int64_t>(0, y - 2); r <= std::min(height_ - 1, y + 2); ++r) marked_[r % 5] = true;
    const std::uint8_t* row = marks(y);
    for (std::int64_t x = 0; x < width_; ++x) {
        if (row[x] != kChanged) continue;
        for (const Step& s : steps) {
            const std::int64_t nx = x + s.dx, ny = y + s.dy;
            if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_) continue;
            std::uint8_t& c = marks(ny)[nx];
            if (c < s.ring) c = s.ring;  // never demotes, never touches a changed pixel
        }
    }
}

Status RowDiff::emit(std::int64_t y) {
    using png::RowFormat;
    const std::uint8_t* cls = marks(y);
    const std::uint8_t* in = afterAt(y);
    // Renders repeat rows: an unmarked row whose pixels are those of the
    // unmarked row above it comes out the same.
    const bool plain = !marked_[y % 5];
    if (plain && lastPlain_ && std::memcmp(in, afterAt(y - 1), afterBytes_) == 0) return sink_(out_.data());
    lastPlain_ = plain;
    std::uint8_t* out = out_.data();
    const int step = opaque_ ? 3 : 4;
    if (afterFormat_ == RowFormat::RGB8) {
        // Every pixel opaque: paint's straight colours are the values themselves.
        std::uint32_t lastKey = ~0u, lastGrey = 0;
        for (std::int64_t x = 0; x < width_; ++x, in += 3, out += step) {
            std::uint8_t px[4];
            if (cls[x] == kFaded) {
                // Flat areas repeat one colour: its grey is computed once.
                const std::uint32_t key = std::uint32_t(in[0]) << 16 | in[1] << 8 | in[2];
                if (key != lastKey) lastKey = key, lastGrey = grey(in[0], in[1], in[2]);
                px[0] = px[1] = px[2] = static_cast<std::uint8_t>(lastGrey), px[3] = 255;
            } else {
                paint(cls[x], in[0], in[1], in[2], 255, px);
            }
            std::memcpy(out, px, step);
        }
    } else {
        const bool eight = beforeFormat_ != RowFormat::RGBA16 && afterFormat_ == RowFormat::RGBA8;
        const std::vector<std::uint8_t>& premul = premulTable();
        bool translucent = false;
        for (std::int64_t x = 0; x < width_; ++x, out += step) {
            std::uint8_t px[4];
            if (eight) {
                const std::uint8_t* p = in + x * 4;
                const std::uint8_t* t = premul.data() + (std::size_t(p[3]) << 8);
                paint(cls[x], t[p[0]], t[p[1]], t[p[2]], p[3], px);
            } else {
                const Premul p = premul16(afterFormat_, in, x);
                paint(cls[x], p[0] >> 8, p[1] >> 8, p[2] >> 8, p[3] >> 8, px);
            }
            translucent |= px[3] != 255;
            std::memcpy(out, px, step);
        }
        if (opaque_ && translucent) {
            spoiled_ = true;
            return {};
        }
    }
    return sink_(out_.data());
}

Status RowDiff::add(const std::uint8_t* before) {
    // Marks start out faded two rows ahead, before the rows above reach them.
    if (y_ == 0) {
        for (std::int64_t r = 0; r < std::min<std::int64_t>(3, height_); ++r) std::memset(marks(r), kFaded, width_);
    } else if (y_ + 2 < height_) {
        std::memset(marks(y_ + 2), kFaded, width_);
        marked_[(y_ + 2) % 5] = false;
    }
    const std::int64_t n = compare(before, afterRow(), marks(y_));
    changed_ += n;
    if (n) markRings(y_);
    // Row y - 2 is now final; at the bottom, so are the rows below it.
    const std::int64_t y = y_++;
    for (std::int64_t e = std::max<std::int64_t>(0, y - 2); e <= (y + 1 == height_ ? y : y - 2); ++e) {
        if (spoiled_) break;
        TRY(emit(e));
    }
    return {};
}

std::string FormatDiffSummary(std::int64_t changed, std::int64_t total) {
    if (changed == 0) return "diff: no changes";
    const double p = static_cast<double>(changed) / static_cast<double>(total) * 100;
    if (p < 0.1) return fmt::format("diff: {} pixels changed (<0.1%)", changed);
    return fmt::format("diff: {} pixels changed ({:.1f}%)", changed, p);
}

}  // namespace tolvo::internal
