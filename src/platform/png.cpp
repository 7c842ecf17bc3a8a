/*
 * Decodes and encodes PNG images through libspng, loaded at run time: api() opens the library once
 * and keeps one function pointer per listed function plus the outcome of loading, and every
 * decoder or encoder is created only after loaded() succeeds. Whole images go through decode and
 * encodeRGBA8; RowReader and RowWriter keep a libspng context in a heap State so rows flow one at
 * a time. A reader needs open, start, then next once per row, then finish; a writer needs open,
 * write once per row, then finish, which returns the encoded file.
 */
#include "platform/png.h"

#include <spng.h>
#include <sys/mman.h>
#include <zlib.h>

#include <array>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "platform/library.h"

namespace tolvo::png {

namespace {

// libspng is opened on first use, like libcurl and libcrypto: mapping it and
// zlib costs every run about half a millisecond, and few runs touch a PNG.
#define TOLVO_SPNG_FUNCTIONS(X) \
    X(spng_ctx_new)             \
    X(spng_ctx_free)            \
    X(spng_set_png_buffer)      \
    X(spng_set_image_limits)    \
    X(spng_set_chunk_limits)    \
    X(spng_get_ihdr)            \
    X(spng_decoded_image_size)  \
    X(spng_decode_image)        \
    X(spng_decode_row)          \
    X(spng_get_trns)            \
    X(spng_decode_chunks)       \
    X(spng_set_option)          \
    X(spng_set_ihdr)            \
    X(spng_encode_image)        \
    X(spng_encode_row)          \
    X(spng_get_png_buffer)      \
    X(spng_strerror)            \
    X(spng_version_string)

// The X-macro declares one member per listed function, typed from libspng's own declaration
// through decltype, so calls keep their signatures; the pointers stay null unless loading reached
// them, so status must be checked first.
struct Api {
#define X(name) decltype(&::name) name = nullptr;
    TOLVO_SPNG_FUNCTIONS(X)
#undef X
    Status status;
};

// 0.7.0 brought the encoder (SPNG_ENCODE_TO_BUFFER, spng_encode_row).
constexpr std::string_view kMinimumVersion = "0.7.0";

// "0.7.3" as (0, 7, 3); missing parts read as 0.
std::array<unsigned, 3> versionParts(std::string_view v) {
    // Example: "0.10" gives {0, 10, 0}, and since std::array compares element by element, 0.10.0
    // ranks above 0.7.0 where a text comparison would not; "unknown" stops at the first part and
    // gives {0, 0, 0}.
    std::array<unsigned, 3> out{};
    for (unsigned& part : out) {
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), part);
        if (ec != std::errc()) break;
        v.remove_prefix(static_cast<std::size_t>(end - v.data()));
        if (!v.starts_with('.')) break;
        v.remove_prefix(1);
    }
    return out;
}

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        library::Wanted wanted{"libspng", TOLVO_LIBSPNG, kMinimumVersion, [] {
                               const char* v = a.spng_version_string();
                               std::string found = v != nullptr ? v : "unknown";
                               // A library without a version string reads as "unknown", i.e.
                               // 0.0.0, and is reported as too old.
                               if (versionParts(found) >= versionParts(kMinimumVersion)) return std::string();
                               return found;
                           }};
        wanted.versionSymbol = "spng_version_string";
        // #name turns each listed function into the symbol name to look up, and library::symbol
        // gives the member's address as its slot.
        a.status = library::open(wanted, {
#define X(name) library::symbol(#name, a.name),
                                           TOLVO_SPNG_FUNCTIONS(X)
#undef X
                                       });
    });
    return a;
}

// The status is computed once, so every later call repeats the first load's outcome.
Status loaded() { return api().status; }

// Contexts exist only after loading succeeded, so spng_ctx_free is set when this runs.
struct CtxFree {
    void operator()(spng_ctx* c) const { api().spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

Error spngError(int code) { return Error(api().spng_strerror(code)); }

}  // namespace

// Rounds up to a whole number of 2 MiB blocks, as std::aligned_alloc needs a size that is a
// multiple of the alignment: 5 MiB asks for 6 MiB. The block is released with std::free; null
// means the allocation failed.
void* allocateHuge(std::size_t bytes) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    const std::size_t rounded = (bytes + huge - 1) / huge * huge;
    void* p = std::aligned_alloc(huge, rounded);
    // Only advice: without huge pages the memory still works.
    if (p) (void)::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

namespace {

// A decoder over bytes with the limits every read uses.
Result<Ctx> openDecoder(std::string_view bytes) {
    TRY(loaded());
    Ctx ctx(api().spng_ctx_new(0));
    if (!ctx) return fail("out of memory");
    // Each setter runs only while the previous ones succeeded, so the first failing code is the
    // one reported.
    int rc = api().spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
    if (rc == 0) rc = api().spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
    if (rc == 0) rc = api().spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkBytes);
    if (rc != 0) return fail(spngError(rc));
    return ctx;
}

}  // namespace

Result<Header> readHeader(std::string_view bytes) {
    TRY_ASSIGN(Ctx ctx, openDecoder(bytes));
    spng_ihdr ihdr{};
    if (int rc = api().spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return fail(spngError(rc));
    return Header{ihdr.width, ihdr.height, ihdr.bit_depth};
}

std::uint64_t decodedBytes(const Header& h, Depth depth) {
    // Auto keeps 16 bits per channel only for a 16-bit source; RGBA at 8 or 16 bits is 4 or 8
    // bytes per pixel, so 1000x500 at 8 bits needs 2,000,000 bytes.
    const bool deep = depth == Depth::Sixteen || (depth == Depth::Auto && h.bitDepth == 16);
    return std::uint64_t(h.width) * h.height * (deep ? 8 : 4);
}

Result<Image> decode(std::string_view bytes, Depth depth) {
    TRY_ASSIGN(Ctx ctx, openDecoder(bytes));
    int rc = 0;
    spng_ihdr ihdr{};
    if ((rc = api().spng_get_ihdr(ctx.get(), &ihdr)) != 0) return fail(spngError(rc));
    // Same choice as decodedBytes, so its estimate matches what is allocated here.
    const bool deep = depth == Depth::Sixteen || (depth == Depth::Auto && ihdr.bit_depth == 16);
    const int fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;

    std::size_t size = 0;
    if ((rc = api().spng_decoded_image_size(ctx.get(), fmt, &size)) != 0) return fail(spngError(rc));
    // Checked before resize, so an oversized image fails without allocating.
    if (size > kMaxDecodedBytes)
        return fail("image too large: " + std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height));

    Image img;
    img.width = ihdr.width;
    img.height = ihdr.height;
    img.depth = deep ? 16 : 8;
    try {
        img.pixels.resize(size);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    // SPNG_DECODE_TRNS puts a tRNS chunk's transparency into the alpha channel.
    if ((rc = api().spng_decode_image(ctx.get(), img.pixels.data(), size, fmt, SPNG_DECODE_TRNS)) != 0)
        return fail(spngError(rc));
    // The pixels come out once the image data is inflated, before the rest
    // of the file is read: the checksum of the last IDAT chunk, and every
    // chunk after it up to IEND, are checked only here.
    if ((rc = api().spng_decode_chunks(ctx.get())) != 0) return fail(spngError(rc));
    return img;
}

namespace {

// An encoder to memory with the settings every diff image is written with.
Result<Ctx> openEncoder(std::uint32_t width, std::uint32_t height, bool alpha) {
    TRY(loaded());
    Ctx ctx(api().spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return fail("out of memory");
    int rc = api().spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    // Renders and their diffs are flat areas repeated down the rows: the
    // "up" filter with run-length matching compresses them as well as
    // trying every filter per row, at a quarter of the time.
    if (rc == 0) rc = api().spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
    if (rc == 0) rc = api().spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    // Only 8-bit RGB or RGBA is ever written.
    ihdr.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    if (rc == 0) rc = api().spng_set_ihdr(ctx.get(), &ihdr);
    if (rc != 0) return fail(spngError(rc));
    return ctx;
}

Result<std::string> takeBuffer(spng_ctx* ctx) {
    std::size_t len = 0;
    int err = 0;
    void* buf = api().spng_get_png_buffer(ctx, &len, &err);
    // A null buffer with no error code is still reported as a failure, as SPNG_EINTERNAL.
    if (!buf) return fail(spngError(err ? err : SPNG_EINTERNAL));
    // Copied into the string, then the library's buffer is released with std::free.
    std::string out(static_cast<const char*>(buf), len);
    std::free(buf);
    return out;
}

}  // namespace

Result<std::string> encodeRGBA8(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
    TRY(loaded());
    const std::size_t count = std::size_t(width) * height;
    bool opaque = true;
    // The scan stops at the first alpha below 255: pixels with alpha 255 and 128 make an RGBA
    // file, while all 255 make an RGB file whose raw rows are a quarter smaller.
    for (std::size_t i = 0; i < count && opaque; ++i) opaque = pixels[i * 4 + 3] == 255;

    TRY_ASSIGN(Ctx ctx, openEncoder(width, height, !opaque));
    int rc = 0;
    if (!opaque) {
        rc = api().spng_encode_image(ctx.get(), pixels, count * 4, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    } else {
        // Row by row, so the alpha-less copy costs one row, not one image.
        rc = api().spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                                     SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
        std::vector<std::uint8_t> row(std::size_t(width) * 3);
        for (std::uint32_t y = 0; rc == 0 && y < height; ++y) {
            const std::uint8_t* in = pixels + std::size_t(y) * width * 4;
            for (std::uint32_t x = 0; x < width; ++x) {
                row[x * 3] = in[x * 4];
                row[x * 3 + 1] = in[x * 4 + 1];
                row[x * 3 + 2] = in[x * 4 + 2];
            }
            rc = api().spng_encode_row(ctx.get(), row.data(), row.size());
        }
        if (rc == SPNG_EOI) rc = 0;  // the last row ends the image
    }
    if (rc != 0) return fail(spngError(rc));
    return takeBuffer(ctx.get());
}

// ------------------------------------------------------------ row by row

struct RowReader::State {
    Ctx ctx;
    Header header;
    bool alpha = false;
    bool interlaced = false;
    std::size_t rowBytes = 0;
    std::uint32_t y = 0;
    bool checked = false;  // the chunks after the image data
    Pixels whole;          // an interlaced image, decoded at start
};

// Defaulted here, where State is complete, since std::unique_ptr needs the full type to destroy
// it.
RowReader::RowReader() = default;
RowReader::RowReader(RowReader&&) noexcept = default;
RowReader& RowReader::operator=(RowReader&&) noexcept = default;
RowReader::~RowReader() = default;

Result<RowReader> RowReader::open(std::string_view bytes) {
    TRY_ASSIGN(Ctx ctx, openDecoder(bytes));
    int rc = 0;
    spng_ihdr ihdr{};
    if ((rc = api().spng_get_ihdr(ctx.get(), &ihdr)) != 0) return fail(spngError(rc));
    // Reads every chunk before the image data, as decoding would first.
    spng_trns trns{};
    rc = api().spng_get_trns(ctx.get(), &trns);
    // SPNG_ECHUNKAVAIL only says the file has no tRNS chunk; any other code is an error.
    if (rc != 0 && rc != SPNG_ECHUNKAVAIL) return fail(spngError(rc));
    RowReader r;
    r.s_ = std::make_unique<State>();
    r.s_->header = Header{ihdr.width, ihdr.height, ihdr.bit_depth};
    // A palette or grey image with a tRNS chunk counts as having alpha, as does any colour type
    // that carries it.
    r.s_->alpha = rc == 0 || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                  ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    r.s_->interlaced = ihdr.interlace_method != 0;
    r.s_->ctx = std::move(ctx);
    return r;
}

const Header& RowReader::header() const { return s_->header; }
bool RowReader::hasAlpha() const { return s_->alpha; }

// Non-interlaced images are decoded progressively, one row per next. Adam7 images come out in
// passes rather than whole rows in order, so they are decoded whole into State::whole and their
// trailing chunks are checked at once; next then copies rows out.
Status RowReader::start(RowFormat format) {
    State& s = *s_;
    const int fmt = format == RowFormat::RGB8    ? SPNG_FMT_RGB8
                    : format == RowFormat::RGBA8 ? SPNG_FMT_RGBA8
                                                 : SPNG_FMT_RGBA16;
    int rc = 0;
    std::size_t size = 0;
    if ((rc = api().spng_decoded_image_size(s.ctx.get(), fmt, &size)) != 0) return fail(spngError(rc));
    if (size > kMaxDecodedBytes)
        return fail("image too large: " + std::to_string(s.header.width) + "x" + std::to_string(s.header.height));
    // rowBytes matches format: the size each next call writes to out.
    s.rowBytes = std::size_t(s.header.width) * bytesPerPixel(format);
    if (!s.interlaced) {
        rc = api().spng_decode_image(s.ctx.get(), nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        return rc == 0 ? Status{} : fail(spngError(rc));
    }
    try {
        s.whole.resize(size);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    if ((rc = api().spng_decode_image(s.ctx.get(), s.whole.data(), size, fmt, SPNG_DECODE_TRNS)) != 0)
        return fail(spngError(rc));
    return finish();
}

Status RowReader::next(std::uint8_t* out) {
    State& s = *s_;
    // The row index before the increment; after a successful start, next may be called at most
    // header().height times.
    const std::uint32_t y = s.y++;
    if (s.interlaced) {
        std::memcpy(out, s.whole.data() + y * s.rowBytes, s.rowBytes);
        return {};
    }
    const int rc = api().spng_decode_row(s.ctx.get(), out, s.rowBytes);
    // The last row says so.
    if (rc != 0 && !(rc == SPNG_EOI && s.y == s.header.height)) return fail(spngError(rc));
    return {};
}

Status RowReader::finish() {
    // The rows are out once the image data is inflated: the checksum of the
    // last IDAT chunk, and the chunks after it, are checked only here.
    if (s_->checked) return {};
    // Set before the check, so a later finish, such as the caller's after an interlaced start,
    // returns at once.
    s_->checked = true;
    if (int rc = api().spng_decode_chunks(s_->ctx.get()); rc != 0) return fail(spngError(rc));
    return {};
}

struct RowWriter::State {
    Ctx ctx;
    std::size_t rowBytes = 0;
    // Counts down per write; the last row's SPNG_EOI is accepted only when it reaches 0.
    std::uint32_t rowsLeft = 0;
};

RowWriter::RowWriter() = default;
RowWriter::RowWriter(RowWriter&&) noexcept = default;
RowWriter& RowWriter::operator=(RowWriter&&) noexcept = default;
RowWriter::~RowWriter() = default;

Result<RowWriter> RowWriter::open(std::uint32_t width, std::uint32_t height, bool alpha) {
    TRY_ASSIGN(Ctx ctx, openEncoder(width, height, alpha));
    // Progressive encoding with finalize: the end of the file is written along with the last row.
    if (int rc = api().spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                                         SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
        rc != 0)
        return fail(spngError(rc));
    RowWriter w;
    w.s_ = std::make_unique<State>();
    w.s_->ctx = std::move(ctx);
    // 3 bytes per pixel for RGB, 4 with alpha: a 100-pixel row is 300 or 400 bytes.
    w.s_->rowBytes = std::size_t(width) * (alpha ? 4 : 3);
    w.s_->rowsLeft = height;
    return w;
}

Status RowWriter::write(const std::uint8_t* row) {
    State& s = *s_;
    const int rc = api().spng_encode_row(s.ctx.get(), row, s.rowBytes);
    --s.rowsLeft;
    if (rc != 0 && !(rc == SPNG_EOI && s.rowsLeft == 0)) return fail(spngError(rc));
    return {};
}

// Takes the encoded file, which is complete only after every row has been written.
Result<std::string> RowWriter::finish() { return takeBuffer(s_->ctx.get()); }

}  // namespace tolvo::png
