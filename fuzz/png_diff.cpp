// PNG files through `render --diff`: the input is the baseline on disk. A
// render equal to it shows no change; when it decodes, the same image with
// one pixel's opacity flipped shows exactly that pixel (8-bit files; a
// 16-bit one at least it) in the image DiffImages makes of the two whole
// rasters, and the encoder's file decodes to its pixels.
#include <sys/stat.h>

#include "cmd/common/render.h"
#include "fuzz.h"
#include "internal/diff.h"
#include "platform/png.h"

namespace tolvo::fuzz {

namespace {
// Larger images are decoded through the diff but not re-encoded: it would
// only slow the search down.
constexpr std::uint64_t kMaxRoundTripPixels = 1 << 16;
}  // namespace

int pngDiff(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string baseline = scratchDir() + "/baseline.png";
    FUZZ_CHECK(writeFile(baseline, in), "");

    auto same = cmd::diffAgainstBaseline(baseline, in);
    auto header = png::readHeader(in);
    // Decoded here too only within the diff's own bound: beyond it the diff
    // refuses from the header, and decoding would only slow the search.
    if (!header || png::decodedBytes(*header) > cmd::kMaxDiffImageBytes) {
        FUZZ_CHECK(!same, "");
        return 0;
    }
    auto image = png::decode(in);
    if (image) {
        FUZZ_CHECK(header->width == image->width && header->height == image->height, "");
        FUZZ_CHECK(png::decodedBytes(*header) == image->pixels.size(), "");
        FUZZ_CHECK(image->pixels.size() ==
                       std::uint64_t(image->width) * image->height * (image->depth == 16 ? 8 : 4),
                   "");
    }
    if (!same) return 0;
    FUZZ_CHECK(image, "the diff decoded what decode refused");
    FUZZ_CHECK(same->summary == "diff: no changes", same->summary);

    if (std::uint64_t(image->width) * image->height > kMaxRoundTripPixels) return 0;
    auto eight = png::decode(in, png::Depth::Eight);
    FUZZ_CHECK(eight && eight->depth == 8, "");
    // The encoder's file holds exactly these pixels.
    auto encoded = png::encodeRGBA8(eight->pixels.data(), eight->width, eight->height);
    FUZZ_CHECK(encoded, encoded ? "" : encoded.error().text());
    auto reread = png::decode(*encoded, png::Depth::Eight);
    FUZZ_CHECK(reread && reread->pixels == eight->pixels, "");

    png::Image changed = std::move(*eight);
    changed.pixels[3] = static_cast<std::uint8_t>(changed.pixels[3] ^ 0xFF);
    auto render = png::encodeRGBA8(changed.pixels.data(), changed.width, changed.height);
    FUZZ_CHECK(render, "");
    auto diff = cmd::diffAgainstBaseline(baseline, *render);
    FUZZ_CHECK(diff, diff ? "" : diff.error().text());
    auto direct = internal::DiffImages(*image, std::move(changed));
    FUZZ_CHECK(direct, "");
    if (header->bitDepth <= 8) {
        FUZZ_CHECK(direct->changed == 1, std::to_string(direct->changed));
    } else {
        FUZZ_CHECK(direct->changed >= 1, "");
    }
    FUZZ_CHECK(diff->summary == internal::FormatDiffSummary(direct->changed, std::int64_t(image->width) * image->height),
               diff->summary);
    // The streamed diff image is the one made from the whole rasters.
    auto whole = png::encodeRGBA8(direct->image.pixels.data(), direct->image.width, direct->image.height);
    FUZZ_CHECK(whole && *whole == diff->png, "");
    return 0;
}

}  // namespace tolvo::fuzz
