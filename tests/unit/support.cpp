/*
 * Gives unit tests scratch folders, file helpers, scope guards that put environment variables and
 * the working folder back, a transport that replays scripted HTTP replies while recording
 * requests, an anonymous pipe, and byte-exact builders for a one-entry stored zip and a PNG. The
 * PNG path runs through encodeRaw, which lays out IHDR, optional PLTE and tRNS, then
 * filter-prefixed scanlines that zlibStored wraps in uncompressed deflate blocks with an Adler-32
 * trailer, while appendChunk adds each chunk's length and CRC. The guards restore state only in
 * their destructors, so they must outlive the code under test. Several helpers report problems
 * through gtest expectations instead of return values.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace tolvo::test {

namespace stdfs = std::filesystem;

// The name joins the process id with a counter shared by every instance, so parallel test
// processes and several folders in one test get distinct names; e.g. the third TempDir in process
// 4242 is tolvo-test-4242-3.
TempDir::TempDir() {
    static std::atomic<int> n = 0;
    path = stdfs::temp_directory_path() / ("tolvo-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    // Clears anything left under the same name by an earlier process that had the same id, so the
    // folder starts empty.
    stdfs::remove_all(path);
    stdfs::create_directories(path);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
}

// Only joins paths and creates nothing; a name with slashes points into subfolders.
std::string TempDir::operator/(const std::string& name) const { return (path / name).string(); }

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
    std::string p = *this / name;
    writeFile(p, bytes);
    return p;
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> out;
    // directory_iterator lists only direct entries, in no fixed order, hence the sort so tests can
    // compare with a literal list.
    for (const auto& e : stdfs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Layout worked for content "hi" and name "x": the local header is 30 bytes, plus name and content
// gives directory = 33; the central header is 46 bytes plus the name, so directorySize = 47; the
// end record adds 22, 102 bytes in all.
std::string zipOf(std::string_view content, std::string_view name) {
    auto le = [](std::string& out, std::uint64_t v, int n) {
        // Writes n bytes little-endian; positions past the eighth are zero, so le(zip, 0, 12)
        // emits twelve zeros and the shift never reaches 64 bits.
        for (int i = 0; i < n; ++i) out += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
    };
    std::string zip("PK\x03\x04", 4);
    le(zip, 20, 2);  // version needed
    le(zip, 0, 2 + 2 + 2 + 2 + 4);  // flags, method, time, date, CRC
    // Compressed and uncompressed sizes are equal because the entry is stored.
    le(zip, content.size(), 4);
    le(zip, content.size(), 4);
    le(zip, name.size(), 2);
    le(zip, 0, 2);
    zip.append(name).append(content);
    // The central directory starts right after the single local entry; the end record points back
    // to this offset.
    const std::size_t directory = zip.size();
    zip.append("PK\x01\x02", 4);
    // Version made by, then version needed.
    le(zip, 20, 2);
    le(zip, 20, 2);
    le(zip, 0, 2 + 2 + 2 + 2 + 4);
    le(zip, content.size(), 4);
    le(zip, content.size(), 4);
    le(zip, name.size(), 2);
    le(zip, 0, 2 + 2 + 2 + 2 + 4);  // extra, comment, disk, attributes
    le(zip, 0, 4);                  // local header offset
    zip.append(name);
    // Covers the one central header and its name, used in the end record.
    const std::size_t directorySize = zip.size() - directory;
    zip.append("PK\x05\x06", 4);
    // Both disk numbers are zero; then one entry on this disk and one in total.
    le(zip, 0, 4);
    le(zip, 1, 2);
    le(zip, 1, 2);
    le(zip, directorySize, 4);
    le(zip, directory, 4);
    le(zip, 0, 2);
    return zip;
}

void writeFile(const std::string& path, std::string_view bytes) {
    // Parents are created only when the path has a folder part; a bare name writes into the
    // current folder.
    if (auto parent = stdfs::path(path).parent_path(); !parent.empty()) stdfs::create_directories(parent);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing before the check flushes the buffer, so a failed flush also marks the stream bad and
    // fails the expectation.
    out.close();
    EXPECT_TRUE(out) << "writing " << path;
}

std::string readAll(const std::string& path) { return fs::readFile(path).value_or("<missing>"); }

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name records its prior value (nullopt if it was unset), so setting
    // the same variable twice still restores what it was before the scope.
    auto known = std::find_if(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
    if (known == saved_.end()) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // The overwrite flag 1 replaces an existing value.
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    // Restores in reverse order of first change, unsetting names that had no value before.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

// old_ is captured in the member initializer, before the body changes folders, so the destructor
// returns to the folder in use at construction.
ScopedCwd::ScopedCwd(const stdfs::path& dir) : old_(stdfs::current_path()) { stdfs::current_path(dir); }

ScopedCwd::~ScopedCwd() { stdfs::current_path(old_); }

FakeTransport::~FakeTransport() { EXPECT_TRUE(replies.empty()) << "scripted replies left unused"; }

// Each call is recorded in sent and timeouts before anything else, even one that then fails, and
// during runs after that, so it can inspect the request in flight.
Result<HttpResponse> FakeTransport::send(const HttpRequest& req, std::chrono::milliseconds timeout) {
    sent.push_back(req);
    timeouts.push_back(timeout);
    if (during) during();
    if (replies.empty()) {
        // Besides failing the test, returns a TransportError so the caller's error path still
        // runs.
        ADD_FAILURE() << "unexpected request " << req.method << " " << req.url;
        return failWith<TransportError>(TransportError::Kind::Other, "no scripted reply");
    }
    auto r = std::move(replies.front());
    replies.pop_front();
    // A request that names where its body goes gets it there, as the curl
    // transport does, and an empty body in the response.
    if (r && req.replyBodyTo) {
        // Only successful replies are redirected; the opener sees the scripted status and content
        // type, a negative fd means nothing is written, and the body is cleared either way.
        TRY_ASSIGN(ReplyBodyFile to, req.replyBodyTo(r->status, r->contentType));
        if (to.fd >= 0) TRY(fs::writeAll(to.fd, r->body, to.path));
        r->body.clear();
    }
    return r;
}

Pipe::Pipe() {
    // Starts at -1 so both ends hold -1 if pipe fails.
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe(fds), 0);
    // fds[0] is the read end and fds[1] the write end, as pipe defines.
    in.reset(fds[0]);
    out.reset(fds[1]);
}

void Pipe::put(std::string_view bytes) {
    // A single write call, which blocks if the pipe is full and nothing reads it.
    EXPECT_EQ(::write(out.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

std::string sentBody(const HttpRequest& r) {
    if (const auto* s = std::get_if<std::string>(&r.body)) return *s;
    const auto* streamed = std::get_if<StreamBody>(&r.body);
    // A body that is neither alternative, or an empty stream pointer, gives the marker.
    if (streamed == nullptr || !streamed->stream) return "<read failed>";
    BodyStream& stream = *streamed->stream;
    // Rewinding first yields the whole body even when an earlier send already read it.
    stream.rewind();
    std::string out(stream.size(), '\0');
    std::size_t done = 0;
    // Reads until size() bytes arrive; an error or a zero-byte read before that gives the marker
    // instead of a short body.
    while (done < out.size()) {
        auto k = stream.read(out.data() + done, out.size() - done);
        if (!k || *k == 0) return "<read failed>";
        done += *k;
    }
    return out;
}

namespace {

void appendU32(std::string& out, std::uint32_t v) {
    // Most significant byte first, as PNG and zlib store integers; e.g. 13 becomes 00 00 00 0D.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
        c ^= b;
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in only for odd c, one bit at a time without a table.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
}

// A zlib stream of stored blocks holding bytes.
std::string zlibStored(std::string_view bytes) {
    std::string out("\x78\x01", 2);
    std::size_t off = 0;
    // The do-while gives empty input one final empty block; a stored block holds at most 65535
    // bytes, so 70000 bytes become a 65535-byte block and a final 4465-byte one.
    do {
        const std::size_t n = std::min<std::size_t>(bytes.size() - off, 65535);
        const bool last = off + n == bytes.size();
        out += static_cast<char>(last ? 1 : 0);
        // LEN little-endian, then NLEN as its ones' complement.
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out += bytes.substr(off, n);
        off += n;
    } while (off < bytes.size());
    // Adler-32 of the uncompressed bytes; e.g. the single byte 'a' (97) gives a = 98, b = 98,
    // appended as 0x00620062.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : bytes) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    appendU32(out, b << 16 | a);
    return out;
}

}  // namespace

void appendChunk(std::string& out, std::string_view type, std::string_view data) {
    // The length counts only data while the CRC covers type and data; IEND is 0, "IEND", then the
    // CRC of those four letters.
    appendU32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    out += body;
    appendU32(out, crc32(body));
}

std::string encodeRaw(const Raw& r) {
    // Samples per pixel indexed by PNG colour type, with 0 for unused types; e.g. 6 (RGBA) gives
    // 4, 3 (palette) gives 1.
    static const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    // Rows round up to whole bytes: width 3 grey at depth 1 is 3 bits, (3 + 7) / 8 = 1 byte; width
    // 2 RGBA at depth 8 is 8 bytes.
    const std::size_t rowBytes = (std::size_t(r.width) * channels[r.colorType] * r.bitDepth + 7) / 8;
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    appendU32(ihdr, r.width);
    appendU32(ihdr, r.height);
    ihdr += static_cast<char>(r.bitDepth);
    ihdr += static_cast<char>(r.colorType);
    // Compression and filter method, both 0.
    ihdr += std::string(2, '\0');
    ihdr += static_cast<char>(r.interlaced ? 1 : 0);
    appendChunk(out, "IHDR", ihdr);
    if (!r.palette.empty())
        appendChunk(out, "PLTE", std::string(r.palette.begin(), r.palette.end()));
    // PLTE comes before tRNS, as PNG requires; palette alpha wins over transparent, whose values
    // go out as 16-bit big-endian, e.g. 255 as 00 FF.
    if (!r.paletteAlpha.empty()) {
        appendChunk(out, "tRNS", std::string(r.paletteAlpha.begin(), r.paletteAlpha.end()));
    } else if (!r.transparent.empty()) {
        std::string trns;
        for (std::uint16_t v : r.transparent) {
            trns += static_cast<char>(v >> 8);
            trns += static_cast<char>(v & 0xff);
        }
        appendChunk(out, "tRNS", trns);
    }
    // Every row with filter type 0 (none) in front.
    std::string scan;
    // A size mismatch fails the test but encoding still continues.
    EXPECT_EQ(r.data.size(), rowBytes * r.height);
    const char* data = reinterpret_cast<const char*>(r.data.data());
    if (!r.interlaced) {
        for (std::uint32_t y = 0; y < r.height; ++y) {
            scan += '\0';
            scan.append(data + y * rowBytes, rowBytes);
        }
    } else {
        // Interlacing here copies whole pixels by byte, so sub-byte depths are not supported.
        EXPECT_EQ(r.bitDepth % 8, 0);
        // E.g. 16-bit RGBA gives 4 * 16 / 8 = 8 bytes per pixel.
        const std::size_t bpp = std::size_t(channels[r.colorType]) * r.bitDepth / 8;
        // Adam7: each pass's first column and row, then its steps across and down.
        static const std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& [x0, y0, dx, dy] : passes) {
            // For a 1x1 image only pass 1 emits a row: passes with x0 >= 1 are skipped here, and
            // passes starting at row 2, 4 or 1 have no y below height.
            if (x0 >= r.width) continue;  // an empty pass has no rows at all
            for (std::uint32_t y = y0; y < r.height; y += dy) {
                scan += '\0';
                // Each pixel is taken from its position in the full, non-interlaced data.
                for (std::uint32_t x = x0; x < r.width; x += dx) scan.append(data + y * rowBytes + x * bpp, bpp);
            }
        }
    }
    // All scanlines go into a single IDAT, then an IEND with no data.
    appendChunk(out, "IDAT", zlibStored(scan));
    appendChunk(out, "IEND", "");
    return out;
}

}  // namespace tolvo::test
