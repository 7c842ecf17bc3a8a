// File operations with the error texts and safety rules the program relies
// on: private state files and written-back documents are replaced
// atomically, never truncated in place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/error.h"

namespace tolvo::fs {

// An operating-system failure; text like "open /x/y: permission denied".
class OSError final : public Cause {
public:
    OSError(std::string op, std::string path, int err) : op(std::move(op)), path(std::move(path)), err(err) {}
    std::string text() const override;
    std::string op, path;
    int err;  // errno
};

Error osError(const std::string& op, const std::string& path, int err);

// A file opened for reading, closed when it goes out of scope.
class InputFile {
public:
    // Fails with an OSError whose op is "open".
    static Result<InputFile> open(const std::string& path);
    InputFile(InputFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    InputFile& operator=(InputFile&&) = delete;
    ~InputFile();

    // The size, when the file is a regular one.
    std::optional<std::uint64_t> regularSize() const;
    // Hands every remaining byte to sink, in blocks of up to blockSize;
    // fails with an OSError whose op is "read".
    Status readAll(const std::function<void(std::string_view)>& sink, std::size_t blockSize = 1 << 20);

private:
    InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);
Result<std::string> readFile(const std::string& path);

// Creates dir and any missing parents with mode (existing folders keep theirs).
Status makeDirs(const std::string& dir, mode_t mode);

// Writes bytes to a new temporary file beside path (same folder, name
// "<base>.tmp-XXXXXX"), flushes it to disk, gives it mode, and renames it
// over path. On any failure the temporary file is removed and path is left
// as it was.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// The permission bits of the file at path (links followed), or nothing when
// its status cannot be read.
std::optional<mode_t> fileMode(const std::string& path);

// Replaces a user's document with bytes through writeFileAtomic: the file
// keeps its permission bits (a new file gets newFileMode), and a symbolic
// link is kept, its target being the file replaced. Until the rename the old
// content stays whole, so a failed write never costs the user their file.
Status replaceFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode);

// Creates a new, empty file in the system's temporary folder (TMPDIR, else
// /tmp) named prefix + random characters + suffix, e.g. "tolvo-render-" and
// ".png", with mode 0644 minus the umask; returns its path.
Result<std::string> createTempFile(const std::string& prefix, const std::string& suffix);

// As writeFileAtomic, but path must not exist: a file that appeared there
// meanwhile is never replaced ("create <path>: file exists").
Status createFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Removes path; a missing file is success.
Status removeIfExists(const std::string& path);

// Lexically cleaned absolute path: repeated separators collapsed, "." and
// ".." resolved, no trailing "/". A relative path is joined to the working
// folder (unchanged when that cannot be read).
std::string cleanAbsolute(const std::string& path);

std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
std::string join(const std::string& a, const std::string& b);

}  // namespace tolvo::fs
