// PNG decoding and encoding over libspng. Every colour type decodes to RGBA
// with straight (not premultiplied) alpha, transparency chunks applied,
// gamma left alone; the encoder writes 8-bit RGBA (or RGB when every pixel
// is opaque) to memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tolvo::png {

// Memory aligned to 2 MiB and advised for huge pages; freed with std::free.
void* allocateHuge(std::size_t bytes);

// The allocator of raster buffers. Large ones are placed on huge pages,
// since otherwise faulting in tens of megabytes page by page costs about
// as much as decoding them; and a resize leaves the bytes uninitialised
// (decoders overwrite every one), so nothing is written twice.
template <class T>
struct RasterAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    RasterAllocator() = default;
    template <class U>
    RasterAllocator(const RasterAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) return std::allocator<T>().allocate(n);
        void* p = allocateHuge(bytes);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHugePage)
            std::allocator<T>().deallocate(p, n);
        else
            std::free(p);
    }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
    friend bool operator==(const RasterAllocator&, const RasterAllocator&) { return true; }
};

using Pixels = std::vector<std::uint8_t, RasterAllocator<std::uint8_t>>;

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 8;  // bits per sample: 8 or 16
    // RGBA rows, top to bottom, no padding. 16-bit samples are in host byte
    // order, so pixels holds 8 bytes per pixel then.
    Pixels pixels;
};

// Widest and tallest image accepted; the decoder's row buffers follow the width.
inline constexpr std::uint32_t kMaxSide = std::uint32_t(1) << 18;
// Largest decoded raster accepted, in bytes: a short file can claim any size
// in its header, and the buffer is allocated before the data is read.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t(1) << 30;
// Largest ancillary chunk, and all ancillary chunks together, kept in memory.
inline constexpr std::size_t kMaxChunkBytes = std::size_t(64) << 20;

enum class Depth {
    Auto,  // 16 when the file's samples are 16-bit, else 8: nothing is lost either way
    Eight,
    Sixteen,
};

// What a file's header says, read without decoding any pixel.
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bitDepth = 8;  // bits per sample in the file
};

// The signature and IHDR chunk alone, with decode's limits on the sides.
// Errors are the decoder's own text.
Result<Header> readHeader(std::string_view bytes);
// Bytes of the raster decode would allocate for this header at depth.
std::uint64_t decodedBytes(const Header& h, Depth depth = Depth::Auto);

// The whole file is checked, the chunks after the image data included.
// Errors are the decoder's own text, e.g. "invalid signature".
Result<Image> decode(std::string_view bytes, Depth depth = Depth::Auto);

// Straight-alpha 8-bit RGBA, width * height * 4 bytes, to a PNG file's bytes.
Result<std::string> encodeRGBA8(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height);

// The layouts rows are read in: RGB without alpha (for files that have
// none), and straight RGBA at 8 or 16 bits (16-bit samples in host order).
enum class RowFormat { RGB8, RGBA8, RGBA16 };
constexpr std::size_t bytesPerPixel(RowFormat f) { return f == RowFormat::RGB8 ? 3 : f == RowFormat::RGBA8 ? 4 : 8; }

// Decodes a file a row at a time, top to bottom, so an image costs a row of
// memory instead of a raster. Interlaced files, whose rows arrive spread
// over seven passes, are decoded whole at start and handed out by row.
// The bytes must outlive the reader. Errors are the decoder's own text.
class RowReader {
public:
    RowReader();
    RowReader(RowReader&&) noexcept;
    RowReader& operator=(RowReader&&) noexcept;
    ~RowReader();

    // Reads the signature and the chunks before the image data, with the
    // limits decode applies.
    static Result<RowReader> open(std::string_view bytes);
    const Header& header() const;
    // An alpha channel or a transparency chunk: the pixels may be translucent.
    bool hasAlpha() const;

    // Begins decoding in format; refuses a raster larger than decode would.
    Status start(RowFormat format);
    // The next row into out, width * bytesPerPixel(format) bytes.
    Status next(std::uint8_t* out);
    // After the last row: the checksum of the last image data chunk and
    // every chunk after it up to IEND.
    Status finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Encodes rows as they come, with encodeRGBA8's settings: RGB8 rows when
// alpha is false, else straight RGBA8.
class RowWriter {
public:
    RowWriter();
    RowWriter(RowWriter&&) noexcept;
    RowWriter& operator=(RowWriter&&) noexcept;
    ~RowWriter();

    static Result<RowWriter> open(std::uint32_t width, std::uint32_t height, bool alpha);
    Status write(const std::uint8_t* row);
    // After the last row: the file's bytes.
    Result<std::string> finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tolvo::png
