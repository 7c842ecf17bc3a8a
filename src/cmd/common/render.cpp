#include "cmd/common/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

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
        return failCoded("usage", "--format must be 'png' or 'webp', got " + text::quote(format));
    return {};
}

Status checkRenderRange(const std::string& range) {
    if (range.empty()) return failCoded("usage", "--range is required (e.g. -r \"Sheet1!A1:Z50\" or \"'My Sheet'!A1:Z50\")");
    return {};
}

Result<int> chooseRenderDPR(const RenderFlags& f) {
    const long long dpr = f.dpr == 0 ? autoDPR(f.range) : f.dpr;
    if (dpr < 1 || dpr > 3) return failCoded("usage", "--dpr must be 1-3, got " + std::to_string(dpr));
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

namespace {

// The baseline's rows, decoded on a second thread a few rows ahead of the
// diff (the two decodes are independent and take most of the time), or in
// line when no thread is to be had.
class BeforeRows {
public:
    BeforeRows(png::RowReader& reader, png::RowFormat format)
        : reader_(reader),
          rowBytes_(std::size_t(reader.header().width) * png::bytesPerPixel(format)),
          height_(reader.header().height),
          ring_(rowBytes_ * kSlots) {
        try {
            SignalsBlocked quiet;  // Ctrl-C stays with the main thread
            worker_.emplace([this] { produce(); });
        } catch (const std::system_error&) {
        }
    }
    BeforeRows(const BeforeRows&) = delete;
    BeforeRows& operator=(const BeforeRows&) = delete;
    // Stops the decoding where it is.
    ~BeforeRows() {
        if (!worker_) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_->join();
    }

    // The next row; it stays valid until the next call.
    Result<const std::uint8_t*> next() {
        if (!worker_) {
            if (Status s = reader_.next(ring_.data()); !s) {
                finished_ = true;
                status_ = s;
                return fail(std::move(s).error());
            }
            ++taken_;
            return ring_.data();
        }
        if (holding_) {
            holding_ = false;
            ++taken_;
        }
        // Rows are handed back, and waited for, a batch at a time: the two
        // threads then wake each other rarely.
        if (taken_ == seen_ || taken_ - consumed_ >= kBatch) {
            std::unique_lock lock(mutex_);
            consumed_ = taken_;
            if (producerWaiting_) changed_.notify_all();
            if (produced_ == taken_ && !done_) {
                consumerWaiting_ = true;
                changed_.wait(lock, [&] { return produced_ > taken_ || done_; });
                consumerWaiting_ = false;
            }
            seen_ = produced_;
            if (taken_ == seen_) return fail(status_ ? Error("image data ended early") : status_.error());
        }
        holding_ = true;
        return slot(taken_);
    }

    // Reads the rest of the file, rows not taken included: the status of the whole baseline.
    Status finish() {
        if (!worker_) {
            if (!finished_) {
                finished_ = true;
                for (; taken_ < height_ && status_; ++taken_) status_ = reader_.next(ring_.data());
                if (status_) status_ = reader_.finish();
            }
            return status_;
        }
        {
            std::lock_guard lock(mutex_);
            dropping_ = true;
        }
        changed_.notify_all();
        worker_->join();
        worker_.reset();
        finished_ = true;
        taken_ = height_;
        return status_;
    }

private:
    static constexpr std::uint32_t kSlots = 32, kBatch = 8;

    std::uint8_t* slot(std::uint32_t y) { return ring_.data() + std::size_t(y % kSlots) * rowBytes_; }

    void produce() {
        Status s;
        std::vector<std::uint8_t> scratch;
        for (std::uint32_t y = 0; y < height_ && s; ++y) {
            std::uint8_t* out;
            {
                std::unique_lock lock(mutex_);
                produced_ = y;
                if (consumerWaiting_ && y - consumed_ >= kBatch) changed_.notify_all();
                auto ready = [&] { return stopping_ || dropping_ || y - consumed_ < kSlots; };
                if (!ready()) {
                    producerWaiting_ = true;
                    changed_.wait(lock, ready);
                    producerWaiting_ = false;
                }
                if (stopping_) return;
                if (dropping_ && scratch.empty()) scratch.resize(rowBytes_);
                out = dropping_ ? scratch.data() : slot(y);
            }
            s = reader_.next(out);
            if (s && y + 1 == height_) {
                std::lock_guard lock(mutex_);
                produced_ = height_;
                changed_.notify_all();
            }
        }
        if (s) s = reader_.finish();
        std::lock_guard lock(mutex_);
        status_ = std::move(s);
        done_ = true;
        changed_.notify_all();
    }

    png::RowReader& reader_;
    const std::size_t rowBytes_;
    const std::uint32_t height_;
    std::vector<std::uint8_t> ring_;
    std::optional<std::thread> worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_: rows decoded, rows handed back, who waits.
    std::uint32_t produced_ = 0, consumed_ = 0;
    bool producerWaiting_ = false, consumerWaiting_ = false, dropping_ = false, stopping_ = false, done_ = false;
    Status status_;
    // The consumer's own: rows taken, rows known to be decoded.
    std::uint32_t taken_ = 0, seen_ = 0;
    bool holding_ = false, finished_ = false;
};

// Reads the rest of an image the diff stopped short of, for its errors.
Status drain(png::RowReader& reader, std::uint32_t from) {
    std::vector<std::uint8_t> row(std::size_t(reader.header().width) * 8);
    for (std::uint32_t y = from; y < reader.header().height; ++y) TRY(reader.next(row.data()));
    return reader.finish();
}

struct DiffPass {
    RenderDiff diff;
    bool spoiled = false;
};

// One diff of the two files, row by row, the diff image encoded as its rows
// are done. With tryOpaque, an after image that has alpha is taken to be
// opaque until a translucent output pixel proves otherwise (spoiled). An
// error names the baseline first, then the render, then the encoder, as
// when each image was decoded whole before the diff.
Result<DiffPass> streamDiff(std::string_view baselineBytes, std::string_view rendered, bool tryOpaque) {
    using png::RowFormat;
    TRY_ASSIGN(png::RowReader before, png::RowReader::open(baselineBytes), "decoding baseline image: %w");
    Result<png::RowReader> opened = png::RowReader::open(rendered);

    const png::Header& bh = before.header();
    const bool afterAlpha = !opened || opened->hasAlpha();
    const int afterDepth = opened ? opened->header().bitDepth : 8;
    RowFormat beforeFormat, afterFormat;
    if (bh.bitDepth <= 8 && afterDepth <= 8) {
        beforeFormat = afterFormat = before.hasAlpha() || afterAlpha ? RowFormat::RGBA8 : RowFormat::RGB8;
    } else {
        beforeFormat = bh.bitDepth == 16 ? RowFormat::RGBA16 : RowFormat::RGBA8;
        afterFormat = afterDepth == 16 ? RowFormat::RGBA16 : RowFormat::RGBA8;
    }
    TRY(before.start(beforeFormat), "decoding baseline image: %w");
    BeforeRows beforeRows(before, beforeFormat);
    // A failure after the baseline's own: the baseline is read to its end first.
    auto failAfter = [&](Error e, const char* context) -> Unexpected<Error> {
        if (Status b = beforeRows.finish(); !b) return fail(std::move(b).error().wrap("decoding baseline image: %w"));
        return fail(std::move(e).wrap(context));
    };
    if (!opened) return failAfter(std::move(opened).error(), "decoding rendered image: %w");
    png::RowReader after = std::move(*opened);
    if (Status s = after.start(afterFormat); !s) return failAfter(std::move(s).error(), "decoding rendered image: %w");

    const std::uint32_t width = bh.width, height = bh.height;
    const bool opaque = !afterAlpha || tryOpaque;
    Result<png::RowWriter> writer = png::RowWriter::open(width, height, !opaque);
    std::uint32_t y = 0;
    auto failEncoding = [&](Error e) {
        if (Status a = drain(after, y); !a) return failAfter(std::move(a).error(), "decoding rendered image: %w");
        return failAfter(std::move(e), "encoding diff image: %w");
    };
    if (!writer) return failEncoding(std::move(writer).error());
    internal::RowDiff diff(width, height, beforeFormat, afterFormat, opaque,
                           [&](const std::uint8_t* row) { return writer->write(row); });
    for (; y < height; ++y) {
        Result<const std::uint8_t*> b = beforeRows.next();
        if (!b) {
            (void)beforeRows.finish();
            return fail(std::move(b).error().wrap("decoding baseline image: %w"));
        }
        if (Status s = after.next(diff.afterRow()); !s) {
            return failAfter(std::move(s).error(), "decoding rendered image: %w");
        }
        if (Status s = diff.add(*b); !s) {
            ++y;
            return failEncoding(std::move(s).error());
        }
        if (diff.spoiled()) return DiffPass{{}, true};
    }
    TRY(beforeRows.finish(), "decoding baseline image: %w");
    TRY(after.finish(), "decoding rendered image: %w");
    DiffPass out;
    TRY_ASSIGN(out.diff.png, writer->finish(), "encoding diff image: %w");
    out.diff.changedPixels = diff.changed();
    out.diff.totalPixels = std::int64_t(width) * height;
    out.diff.summary = internal::FormatDiffSummary(out.diff.changedPixels, out.diff.totalPixels);
    return out;
}

}  // namespace

Result<RenderDiff> diffAgainstBaseline(const std::string& baselinePath, std::string_view rendered) {
    // A regular file only, opened without blocking: a FIFO or a device
    // (a link to /dev/zero) is refused at once instead of stalling the run.
    TRY_ASSIGN(std::optional<std::string> baseline,
               fs::readStateFile(baselinePath, kMaxBaselineBytes, fs::FinalLink::Follow), "reading baseline image: %w");
    if (!baseline) return fail(fs::osError("open", baselinePath, ENOENT).wrap("reading baseline image: %w"));
    const std::string baselineBytes = std::move(*baseline);
    // Headers first: a short file can claim any size, and a size that does
    // not match or does not fit should cost no decoding.
    TRY_ASSIGN(png::Header beforeHeader, png::readHeader(baselineBytes), "decoding baseline image: %w");
    TRY_ASSIGN(png::Header afterHeader, png::readHeader(rendered), "decoding rendered image: %w");
    TRY(internal::checkSameSize(beforeHeader.width, beforeHeader.height, afterHeader.width, afterHeader.height),
        "diffing images: %w");
    TRY(checkDiffSize(beforeHeader), "decoding baseline image: %w");
    TRY(checkDiffSize(afterHeader), "decoding rendered image: %w");
    // Renders are mostly opaque, and an opaque diff is written as RGB: try
    // that first, and start over with alpha at the first translucent pixel.
    TRY_ASSIGN(DiffPass pass, streamDiff(baselineBytes, rendered, true));
    if (pass.spoiled) {
        TRY_ASSIGN(pass, streamDiff(baselineBytes, rendered, false));
    }
    return std::move(pass.diff);
}

Result<RenderDiff> runRenderDiffPipeline(const std::string& format, const std::string& baselinePath,
                                         std::string_view rendered) {
    if (format != "png") return failCoded("usage", "--diff requires --format png (got " + text::quote(format) + ")");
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
