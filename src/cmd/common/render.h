// The render machinery shared by the range renderers (xlsx render, gsheets
// render): flags, the device-pixel ratio, the size estimate, and the tail
// that runs once the service has sent the image (diff, write, print). The
// baseline diff alone is also what pptx render uses.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/workbook.h"
#include "platform/cli/cli.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace tolvo::cmd {

struct RenderFlags {
    std::string range;
    long long dpr = 0;  // 0: chosen from the range size
    std::string format = "png";
    std::string output;
    std::string diff;
};

// The image formats the render endpoints make; checkRenderFormat holds
// --format to them.
inline const std::vector<cli::FlagValue> kRenderFormats = {{"png", "PNG image"}, {"webp", "WebP image"}};

inline void addRenderFlags(cli::FlagSet& fs, RenderFlags& f) {
    fs.stringVar(&f.range, "range", "r", "", "Sheet-qualified range to render (required)");
    fs.intVar(&f.dpr, "dpr", "", 0, "Device pixel ratio 1-3 (default: auto)");
    fs.stringVar(&f.format, "format", "", "png", "Output image format: png or webp").values = kRenderFormats;
    fs.stringVar(&f.output, "output", "o", "", "Write image to this path (default: temporary file)");
    fs.stringVar(&f.diff, "diff", "", "", "Compare against baseline PNG and write highlighted diff image");
}

// Vision models downscale images larger than this either way.
inline constexpr std::int64_t kVisionMaxPixels = 1568;

// The flag checks, each with its message; the handler decides their order.
Status checkRenderFormat(const std::string& format);
Status checkRenderRange(const std::string& range);
// --dpr, or autoDPR of the range when it is 0; fails unless 1, 2 or 3.
Result<int> chooseRenderDPR(const RenderFlags& f);

// 2 when the range at ratio 2 stays within 1568 pixels both ways (at most 12
// columns and 52 rows) or does not parse; else 1.
int autoDPR(std::string_view range);
// (columns * 64 * dpr, rows * 15 * dpr), or (0, 0) when the range does not parse.
std::pair<std::int64_t, std::int64_t> estimatePixels(std::string_view range, std::int64_t dpr);

// The query of the render endpoints: the range as the user wrote it.
client::SingleParams renderParams(const RenderFlags& f, int dpr);

struct RenderDiff {
    std::string png;      // the highlighted diff image
    std::string summary;  // "diff: ..."
    std::int64_t changedPixels = 0;
    std::int64_t totalPixels = 0;
};

// Largest decoded raster of one image a diff takes (a 8192x8192 8-bit
// image). Both headers are read and compared first, so a file that claims
// a huge size costs nothing before it is refused.
inline constexpr std::uint64_t kMaxDiffImageBytes = std::uint64_t(256) << 20;

// Reads the baseline PNG; reads both headers and compares the sizes before
// decoding anything; decodes both row by row, diffs them (the baseline is
// "before") and encodes the diff image as its rows are done.
Result<RenderDiff> diffAgainstBaseline(const std::string& baselinePath, std::string_view rendered);
// The same, for a render made in format, which must be png.
Result<RenderDiff> runRenderDiffPipeline(const std::string& format, const std::string& baselinePath,
                                         std::string_view rendered);

// Writes the image to outputPath (missing folders created), or to a new
// "tolvo-render-*" file in the temporary folder named .webp or .png by the
// content type; returns the path written.
Result<std::string> writeRenderedImage(const std::string& outputPath, const std::string& contentType,
                                       std::string_view bytes);

// How a command names its temporary image and treats a folder it cannot make.
struct RenderedImageNaming {
    std::string prefix = "tolvo-render-";
    // Empty: ".webp" or ".png" by the content type.
    std::string extension;
    // Fail with "creating output directory: %w" rather than at the write.
    bool reportDirectoryFailure = false;
};

Result<std::string> writeRenderedImage(const std::string& outputPath, const std::string& contentType,
                                       std::string_view bytes, const RenderedImageNaming& naming);

// The path, then "address | ~WxHpx | dpr=N[ | summary]" (no size part when
// either is below 1), then a warning line when the image is past 1568 pixels.
void printRenderResult(std::ostream& out, const std::string& path, const std::string& address, std::int64_t width,
                       std::int64_t height, int dpr, const std::string& summary);

// The width and height a PNG or WebP image declares in its header; nullopt
// for anything else or a header that does not parse.
std::optional<std::pair<std::uint32_t, std::uint32_t>> imagePixelSize(std::string_view bytes);

// The --json document of a render: the path written, what was rendered
// (subjectKey "range" or "slide" with its value), the image's size in
// pixels as its header declares it (left out when unreadable), the pixel
// ratio, the format, and the diff figures when there was a diff.
json::Value renderDocument(const std::string& path, const char* subjectKey, json::Value subject,
                           std::string_view image, int dpr, const std::string& format, const RenderDiff* diff);

// Where a render's result goes: lines for a person, or one document.
struct RenderOutput {
    std::ostream& out;
    std::ostream& err;
    bool json = false;
};

// Everything after the service answered: the diff when --diff is given, the
// write, and the printout with the canonical address and size estimate (or
// the document; the size warning then goes to err).
Status finishRangeRender(const RenderFlags& f, int dpr, client::RenderResult image, const RenderOutput& output);

}  // namespace tolvo::cmd
