// The image diff behind `render --diff`: which pixels changed between two
// renders, and a picture that shows them in place with everything else
// faded, so a person or a vision model can find the change at a glance.
#pragma once

#include <cstdint>
#include <string>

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
// buffer becomes the diff image when it holds 8-bit samples.
Result<ImageDiff> DiffImages(const png::Image& before, png::Image after);

// "diff: no changes", "diff: 1 pixels changed (<0.1%)", "diff: 999 pixels changed (99.9%)".
std::string FormatDiffSummary(std::int64_t changed, std::int64_t total);

}  // namespace tolvo::internal
