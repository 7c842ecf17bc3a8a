#include "cmd/common/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "internal/address.h"
#include "internal/diff.h"
#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/json/writer.h"
#include "platform/png.h"
#include "platform/sniff.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Columns and rows of a parsed range; saturates instead of overflowing on
// absurd ranges such as A0:A9223372036854775807.
std::int64_t span(std::int64_t lo, std::int64_t hi) { return hi - lo < kMax ? hi - lo + 1 : kMax; }

std::int64_t scaled(std::int64_t n, std::int64_t unit, std::int64_t dpr) {
    const __int128 v = static_cast<__int128>(n) * unit * dpr;
    return v > kMax ? kMax : static_cast<std::int64_t>(v);
}

// Only a bound against absurd input (a sparse file of terabytes), far
// above any baseline a render produces: the decoder takes at most
// png::kMaxDecodedBytes of 8-bit RGBA pixels, which as 16-bit samples stored
// without compression is about twice that; the rest is room for other chunks.
constexpr std::uint64_t kMaxBaselineBytes = 2 * std::uint64_t(png::kMaxDecodedBytes) + (std::uint64_t(256) << 20);

Status writeAll(const std::string& path, std::string_view bytes) {
    fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail(fs::osError("open", path, errno));
    TRY(fs::writeAll(fd.get(), bytes, path));
    return fd.close(path);
}

Status checkDiffSize(const png::Header& h) {
    if (png::decodedBytes(h) > kMaxDiffImageBytes)
        return fail("image too large: " + std::to_string(h.width) + "x" + std::to_string(h.height) + " (over " +
                    std::to_string(kMaxDiffImageBytes >> 20) + " MiB decoded)");
    return {};
}

}  // namespace

Status checkRenderFormat(const std::string& format) {
    if (std::none_of(kRenderFormats.begin(), kRenderFormats.end(), [&](const cli::FlagValue& v) { return v.value == format; }))
        return fail("--format must be 'png' or 'webp', got " + text::quote(format));
    return {};
}

Status checkRenderRange(const std::string& range) {
    if (range.empty()) return fail("--range is required (e.g. -r \"Sheet1!A1:Z50\" or \"'My Sheet'!A1:Z50\")");
    return {};
}

Result<int> chooseRenderDPR(const RenderFlags& f) {
    const long long dpr = f.dpr == 0 ? autoDPR(f.range) : f.dpr;
    if (dpr < 1 || dpr > 3) return fail("--dpr must be 1-3, got " + std::to_string(dpr));
    return static_cast<int>(dpr);
}

int autoDPR(std::string_view range) {
    auto r = internal::ParseRange(range);
    if (!r) return 2;
    const std::int64_t cols = span(r->startCol, r->endCol), rows = span(r->startRow, r->endRow);
    return cols <= kVisionMaxPixels / 128 && rows <= kVisionMaxPixels / 30 ? 2 : 1;
}

std::pair<std::int64_t, std::int64_t> estimatePixels(std::string_view range, std::int64_t dpr) {
    auto r = internal::ParseRange(range);
    if (!r) return {0, 0};
    return {scaled(span(r->startCol, r->endCol), 64, dpr), scaled(span(r->startRow, r->endRow), 15, dpr)};
}

client::SingleParams renderParams(const RenderFlags& f, int dpr) {
    return {{"address", f.range}, {"dpr", std::to_string(dpr)}, {"format", f.format}};
}

Result<RenderDiff> diffAgainstBaseline(const std::string& baselinePath, std::string_view rendered) {
    // A regular file only, opened without blocking: a FIFO or a device
    // (a link to /dev/zero) is refused at once instead of stalling the run.
    TRY_ASSIGN(std::optional<std::string> baseline,
               fs::readStateFile(baselinePath, kMaxBaselineBytes, fs::FinalLink::Follow), "reading baseline image: %w");
    if (!baseline) return fail(fs::osError("open", baselinePath, ENOENT).wrap("reading baseline image: %w"));
    std::string baselineBytes = std::move(*baseline);
    // Headers first: a short file can claim any size, and a size that does
    // not match or does not fit should cost no decoding.
    TRY_ASSIGN(png::Header beforeHeader, png::readHeader(baselineBytes), "decoding baseline image: %w");
    TRY_ASSIGN(png::Header afterHeader, png::readHeader(rendered), "decoding rendered image: %w");
    TRY(internal::checkSameSize(beforeHeader.width, beforeHeader.height, afterHeader.width, afterHeader.height),
        "diffing images: %w");
    TRY(checkDiffSize(beforeHeader), "decoding baseline image: %w");
    TRY(checkDiffSize(afterHeader), "decoding rendered image: %w");
    // The two decodes are independent and take most of the time: run them side by side.
    Result<png::Image> decodedBefore = fail("not decoded");
    Result<png::Image> decodedAfter = fail("not decoded");
    {
        std::optional<std::thread> worker;
        try {
            SignalsBlocked quiet;  // Ctrl-C stays with the main thread
            worker.emplace([&] { decodedBefore = png::decode(baselineBytes); });
        } catch (const std::system_error&) {
            decodedBefore = png::decode(baselineBytes);  // no thread to be had: one after the other
        }
        decodedAfter = png::decode(rendered);
        if (worker) worker->join();
    }
    baselineBytes = std::string();
    TRY_ASSIGN(png::Image before, std::move(decodedBefore), "decoding baseline image: %w");
    TRY_ASSIGN(png::Image after, std::move(decodedAfter), "decoding rendered image: %w");
    TRY_ASSIGN(internal::ImageDiff d, internal::DiffImages(before, std::move(after)), "diffing images: %w");
    before = png::Image();  // the encoder's buffers may take its place

    const std::int64_t total = std::int64_t(d.image.width) * d.image.height;
    RenderDiff out;
    out.summary = internal::FormatDiffSummary(d.changed, total);
    out.changedPixels = d.changed;
    out.totalPixels = total;
    TRY_ASSIGN(out.png, png::encodeRGBA8(d.image.pixels.data(), d.image.width, d.image.height),
               "encoding diff image: %w");
    return out;
}

Result<RenderDiff> runRenderDiffPipeline(const std::string& format, const std::string& baselinePath,
                                         std::string_view rendered) {
    if (format != "png") return fail("--diff requires --format png (got " + text::quote(format) + ")");
    return diffAgainstBaseline(baselinePath, rendered);
}

Result<std::string> writeRenderedImage(const std::string& outputPath, const std::string& contentType,
                                       std::string_view bytes) {
    return writeRenderedImage(outputPath, contentType, bytes, RenderedImageNaming{});
}

Result<std::string> writeRenderedImage(const std::string& outputPath, const std::string& contentType,
                                       std::string_view bytes, const RenderedImageNaming& naming) {
    // A 200 that carries no image (an empty body, a gateway's page) must
    // neither pass for a render nor replace the user's file.
    if (!sniff::contentType(bytes).starts_with("image/"))
        return fail(fmt::format("render response is not an image ({}, {} bytes)",
                                contentType.empty() ? "no content type" : text::visible(contentType), bytes.size()));
    std::string path = outputPath;
    if (path.empty()) {
        std::string ext = naming.extension;
        if (ext.empty()) ext = contentType.find("webp") != std::string::npos ? ".webp" : ".png";
        TRY_ASSIGN(path, fs::createTempFile(naming.prefix, ext), "creating temp file: %w");
    } else if (struct stat st; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // An existing image is replaced whole or not at all, keeping its
        // mode, owner and links; pipes and devices are written directly.
        TRY(fs::replaceDocument(path, bytes, {.inPlaceWhenFolderRefuses = true}), "writing output: %w");
        return path;
    }
    if (naming.reportDirectoryFailure) {
        TRY(fs::makeDirs(fs::dirName(path), 0755), "creating output directory: %w");
    } else {
        // A failure here shows up, more precisely, at the write.
        (void)fs::makeDirs(fs::dirName(path), 0755);
    }
    TRY(writeAll(path, bytes), "writing output: %w");
    return path;
}

namespace {

void printSizeWarning(std::ostream& out, std::int64_t width, std::int64_t height) {
    if (width > kVisionMaxPixels || height > kVisionMaxPixels)
        out << "Warning: Image exceeds 1568px. Vision models may downscale, reducing detail. Consider a smaller "
               "--range.\n";
}

std::uint32_t littleEndian(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b[at + k]);
    return v;
}

// The three WebP encodings keep the canvas size in different places.
std::optional<std::pair<std::uint32_t, std::uint32_t>> webpPixelSize(std::string_view b) {
    if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
    const std::string_view chunk = b.substr(12, 4);
    if (chunk == "VP8X") return std::pair{littleEndian(b, 24, 3) + 1, littleEndian(b, 27, 3) + 1};
    if (chunk == "VP8L" && static_cast<unsigned char>(b[20]) == 0x2f) {
        const std::uint32_t bits = littleEndian(b, 21, 4);
        return std::pair{(bits & 0x3fff) + 1, (bits >> 14 & 0x3fff) + 1};
    }
    if (chunk == "VP8 " && b.substr(23, 3) == "\x9d\x01\x2a")
        return std::pair{littleEndian(b, 26, 2) & 0x3fff, littleEndian(b, 28, 2) & 0x3fff};
    return std::nullopt;
}

}  // namespace

void printRenderResult(std::ostream& out, const std::string& path, const std::string& address, std::int64_t width,
                       std::int64_t height, int dpr, const std::string& summary) {
    out << path << "\n" << address;
    if (width >= 1 && height >= 1) out << " | ~" << width << "\u00d7" << height << "px";
    out << " | dpr=" << dpr;
    if (!summary.empty()) out << " | " << summary;
    out << "\n";
    printSizeWarning(out, width, height);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> imagePixelSize(std::string_view bytes) {
    if (auto h = png::readHeader(bytes)) return std::pair{h->width, h->height};
    return webpPixelSize(bytes);
}

json::Value renderDocument(const std::string& path, const char* subjectKey, json::Value subject,
                           std::string_view image, int dpr, const std::string& format, const RenderDiff* diff) {
    json::Value doc = json::Value::record();
    doc.set("path", path).set(subjectKey, std::move(subject));
    if (auto size = imagePixelSize(image)) doc.set("width", size->first).set("height", size->second);
    doc.set("dpr", dpr).set("format", format);
    if (diff != nullptr)
        doc.set("diff", json::Value::record()
                            .set("changed_pixels", diff->changedPixels)
                            .set("total_pixels", diff->totalPixels));
    return doc;
}

Status finishRangeRender(const RenderFlags& f, int dpr, client::RenderResult image, const RenderOutput& output) {
    std::optional<RenderDiff> diff;
    if (!f.diff.empty()) {
        TRY_ASSIGN(diff, runRenderDiffPipeline(f.format, f.diff, image.bytes));
        image.bytes = std::move(diff->png);
        image.contentType = "image/png";
    }
    TRY_ASSIGN(std::string path, writeRenderedImage(f.output, image.contentType, image.bytes));

    std::string address = f.range;
    std::int64_t width = 0, height = 0;
    if (auto r = internal::ParseRange(f.range)) {
        address = internal::FormatAddress(*r);
        std::tie(width, height) = estimatePixels(f.range, dpr);
    }
    if (!output.json) {
        printRenderResult(output.out, path, address, width, height, dpr, diff ? diff->summary : std::string());
        return {};
    }
    printSizeWarning(output.err, width, height);
    return json::jsonPrintTo(output.out, renderDocument(path, "range", address, image.bytes, dpr,
                                                        diff ? "png" : f.format, diff ? &*diff : nullptr));
}

}  // namespace tolvo::cmd
