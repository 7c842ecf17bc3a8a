// What the unit tests share: scratch folders, process settings put back at
// the end of a scope, a scripted HTTP transport and pipes.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/http.h"

namespace tolvo::test {

// A fresh, empty folder under the system's temporary one, removed with
// everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The full path of name inside the folder.
    std::string operator/(const std::string& name) const;
    // Writes bytes to name (making the folders on the way) and returns its full path.
    std::string write(const std::string& name, std::string_view bytes) const;
    // The names of the entries directly inside, sorted.
    std::vector<std::string> names() const;

    std::filesystem::path path;
};

// Replaces the file at path with bytes, making the folders on the way; a
// failed write fails the test.
void writeFile(const std::string& path, std::string_view bytes);
// The whole file, or "<missing>" when it cannot be read.
std::string readAll(const std::string& path);

// A whole zip archive of one stored entry holding content (the CRC left
// zero: nothing here inflates it), as the service's documents come back.
std::string zipOf(std::string_view content, std::string_view name = "x");

// Environment variables changed for one scope; each is put back (or unset
// again) at its end.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets name, or unsets it for nullopt.
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // first value seen, per name
};

// The working folder changed for one scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path old_;
};

// The bytes a request's body sends: a streamed one is read from its start,
// as the transport does on every attempt ("<read failed>" when it cannot be).
std::string sentBody(const HttpRequest& r);

// Answers from a script, in order, and records every request. A request
// beyond the script fails the test, and so does a scripted answer never
// asked for by the time the transport goes away. A request with
// replyBodyTo gets the body where its opener says, as the curl transport
// does.
class FakeTransport final : public Transport {
public:
    ~FakeTransport() override;

    Result<HttpResponse> send(const HttpRequest& req, std::chrono::milliseconds timeout) override;

    // Replaces whatever is still queued.
    void script(std::vector<Result<HttpResponse>> answers) { replies.assign(answers.begin(), answers.end()); }

    std::deque<Result<HttpResponse>> replies;        // still to be given, first one next
    std::vector<HttpRequest> sent;                   // every request, as sent
    std::vector<std::chrono::milliseconds> timeouts;  // the deadline each one was sent with
    std::function<void()> during;                    // runs while a request is in flight
};

// An anonymous pipe; both ends close with it.
struct Pipe {
    Pipe();
    // Writes all of bytes at once; a short write fails the test.
    void put(std::string_view bytes);
    void closeWriter() { out.reset(); }

    fs::UniqueFd in, out;
};

// A failed write that binds root too: permission bits do not stop root, and
// CI runs as root, so tests of "a failed save keeps the previous file" make
// the write itself fail instead.
// While in scope, every write to a regular file fails with EFBIG ("file too
// large"): the file-size limit is 0 and SIGXFSZ ignored. Creating, renaming
// and removing files still work. Nothing should print to a file meanwhile,
// so assertions belong after the scope.
class NoFileWrites {
public:
    NoFileWrites() {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit none = old_;
        none.rlim_cur = 0;
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoFileWrites() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    NoFileWrites(const NoFileWrites&) = delete;
    NoFileWrites& operator=(const NoFileWrites&) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

// A PNG file written byte for byte, independent of the library the
// program decodes with, in exactly the colour type and depth asked for.
struct Raw {
    std::uint32_t width = 0, height = 0;
    std::uint8_t bitDepth = 8, colorType = 6;  // PNG's numbers: 6 is RGBA, 3 a palette
    std::vector<std::uint8_t> data;  // packed as the PNG holds it (16-bit samples big-endian)
    std::vector<std::uint8_t> palette;       // RGB triplets
    std::vector<std::uint8_t> paletteAlpha;  // tRNS for palette images
    std::vector<std::uint16_t> transparent;  // tRNS for grey (one value) or RGB (three)
    bool interlaced = false;                 // Adam7; whole bytes per pixel only
};
// Signature, chunks with their CRC, and the image data in stored
// (uncompressed) deflate blocks.
std::string encodeRaw(const Raw& r);
void appendChunk(std::string& out, std::string_view type, std::string_view data);

}  // namespace tolvo::test
