// The image diff behind `render --diff`: which pixels changed between two
// renders, and a picture that shows them in place with everything else
// faded, so a person or a vision model can find the change at a glance.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/png.h"

namespace tolvo::internal {

struct ImageDiff {
    // 8-bit RGBA with straight alpha, ready for png::encodeRGBA8. Changed
    // pixels keep the after image's colour; unchanged pixels directly beside
    // a change are black, those one step further (diagonal, or two steps
    // straight) white, all others a light grey carrying their own alpha.
    png::Image image;
    std::int64_t changed = 0;
};

// Fails unless the two sizes are equal, with the message DiffImages gives.
Status checkSameSize(std::uint32_t beforeWidth, std::uint32_t beforeHeight, std::uint32_t afterWidth,
                     std::uint32_t afterHeight);

// Compares the 16-bit alpha-premultiplied components of each pixel, with no
// tolerance. The images must be the same size. after is taken by value: its
// buffer becomes the diff image when it holds 8-bit samples. The render tail
// streams through RowDiff instead; this form of images already in memory is
// what the fuzz target checks it against.
Result<ImageDiff> DiffImages(const png::Image& before, png::Image after);

// The same diff a row at a time, top to bottom, for images too large to
// hold: a row's highlight is final once the two rows below it are compared,
// so five rows of marks and four rows of the after image are all it keeps.
// Its rows are byte for byte those of DiffImages' image, as RGB when opaque
// is set (after must then have no alpha, or the output is spoiled).
class RowDiff {
public:
    // One finished output row, in order; a failure stops the diff.
    using Sink = std::function<Status(const std::uint8_t* row)>;

    // The formats must be both RGB8, both RGBA8, or each RGBA8 or RGBA16.
    RowDiff(std::uint32_t width, std::uint32_t height, png::RowFormat before, png::RowFormat after, bool opaque,
            Sink sink);

    // Where the next row of the after image goes before add.
    std::uint8_t* afterRow() { return afterAt(y_); }
    // Compares the next row of before with the one put at afterRow(), and
    // passes on the rows this completes.
    Status add(const std::uint8_t* before);

    std::int64_t changed() const { return changed_; }
    // In an opaque diff: a pixel of the output was translucent, so the RGB
    // rows passed on are wrong and the diff must be made with alpha.
    bool spoiled() const { return spoiled_; }

private:
    std::uint8_t* marks(std::int64_t y) { return cls_.data() + std::size_t(y % 5) * width_; }
    std::uint8_t* afterAt(std::int64_t y) { return after_.data() + std::size_t(y % 4) * afterBytes_; }
    std::int64_t compare(const std::uint8_t* before, const std::uint8_t* after, std::uint8_t* cls) const;
    void markRings(std::int64_t y);
    Status emit(std::int64_t y);

    std::int64_t width_, height_;
    png::RowFormat beforeFormat_, afterFormat_;
    bool opaque_;
    Sink sink_;
    std::size_t afterBytes_;
    std::int64_t y_ = 0;
    std::int64_t changed_ = 0;
    bool spoiled_ = false;
    bool marked_[5] = {};       // by y % 5: the row holds a change or a ring
    bool lastPlain_ = false;    // out_ holds the last row, which had neither
    std::vector<std::uint8_t> after_, cls_, out_;
};

// "diff: no changes", "diff: 1 pixels changed (<0.1%)", "diff: 999 pixels changed (99.9%)".
std::string FormatDiffSummary(std::int64_t changed, std::int64_t total);

}  // namespace tolvo::internal
