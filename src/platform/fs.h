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
#include <utility>

#include "platform/error.h"

namespace tolvo::fs {

// An operating-system failure; text like "open /x/y: permission denied".
class OSError final : public Cause {
public:
    OSError(std::string operation, std::string file, int errnum)
        : op(std::move(operation)), path(std::move(file)), err(errnum) {}
    std::string text() const override;
    std::string op, path;
    int err;  // errno
};

Error osError(const std::string& op, const std::string& path, int err);

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() noexcept;
    // Closes the descriptor held (its close error is lost) and takes fd.
    void reset(int fd = -1) noexcept;
    // Closes now, for callers that must know whether the close worked (it
    // can report a failed write): fails with "close <path>: <reason>".
    Status close(const std::string& path);

private:
    int fd_ = -1;
};

// Writes every byte to fd, resuming after short writes and signals other
// than Ctrl-C; fails with "write <path>: <reason>" (path only names the file
// in the error), or an InterruptedError when Ctrl-C ends a blocked write.
Status writeAll(int fd, std::string_view bytes, const std::string& path);

// A file opened for reading, closed when it goes out of scope.
class InputFile {
public:
    // Fails with an OSError whose op is "open", or an InterruptedError when
    // Ctrl-C ends an open that blocks (a FIFO without a writer).
    static Result<InputFile> open(const std::string& path);

    // The size, when the file is a regular one.
    std::optional<std::uint64_t> regularSize() const;
    // Hands every remaining byte to sink, in blocks of up to blockSize;
    // fails with an OSError whose op is "read", or an InterruptedError when
    // Ctrl-C ends a read that blocks.
    Status readAll(const std::function<void(std::string_view)>& sink, std::size_t blockSize = 1 << 20);
    // As readAll, stopping (with success) once sink answers false.
    Status readWhile(const std::function<bool(std::string_view)>& sink, std::size_t blockSize = 1 << 20);

private:
    InputFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);
Result<std::string> readFile(const std::string& path);

// An input the user names and the program needs whole (an image for a
// script, a FIFO to read): read as it comes, a FIFO or a device too (the
// open waits for a writer; Ctrl-C ends the wait), and held to maxBytes.
// Errors as InputFile's, and "read <path>: larger than <limit>" (sizeText)
// once more arrives.
Result<std::string> readFileBounded(const std::string& path, std::uint64_t maxBytes);

// A byte count as limits are written: "25 MiB" for whole MiB, "1 KiB" for
// whole KiB, else "<n> bytes".
std::string sizeText(std::uint64_t bytes);

// What kind of file mode describes, as messages name it: "directory",
// "FIFO", "character device", "block device", "socket", "special file".
const char* fileKind(mode_t mode);

// The user's home folder: $HOME, else the password database's entry; fails
// with "$HOME is not defined".
Result<std::string> homeDir();

// An exclusive lock on the folder dir (created 0700 when missing), held
// until the descriptor returned is closed: writers of a state file in it
// take turns from their read to their rename. Best effort: a folder that
// cannot be opened or locked gives an empty descriptor and the caller goes
// on unlocked. Ctrl-C while waiting fails with an InterruptedError.
Result<UniqueFd> lockFolder(const std::string& dir);

// How readStateFile treats a symbolic link at the path itself (links in the
// folders above are always followed).
enum class FinalLink { Follow, Refuse };

// Reads a file the program keeps between runs, or one it only needs whole
// and small, such as an image to compare against: opened without blocking
// (a FIFO or a device never stalls the run) and accepted only as a regular
// file of at most maxBytes. Nothing when it does not exist. Errors: "open
// <path>: <reason>" (a refused link: "too many levels of symbolic links"),
// "read <path>: is a directory", "read <path>: not a regular file",
// "read <path>: file too large", an InterruptedError on Ctrl-C.
Result<std::optional<std::string>> readStateFile(const std::string& path, std::uint64_t maxBytes, FinalLink link);

// Creates dir and any missing parents with mode (existing folders keep theirs).
Status makeDirs(const std::string& dir, mode_t mode);

// A file written in full before it appears at its path: the bytes go to a
// temporary file beside path (same folder, so the final rename stays on one
// file system), and only commit() puts it in place. Dropped uncommitted, or
// after a failed commit, the temporary file is removed and path is left as
// it was.
class AtomicFile {
public:
    // Creates the hidden "<folder>/.tolvo-XXXXXX" (short, so that a name
    // near the length limit still has room); fails with
    // "create <folder>/.tolvo-XXXXXX: <reason>". mode is given to the file
    // at commit.
    static Result<AtomicFile> create(const std::string& path, mode_t mode);
    AtomicFile(AtomicFile&& o) noexcept
        : fd_(std::move(o.fd_)), path_(std::move(o.path_)), tmp_(std::exchange(o.tmp_, {})), mode_(o.mode_) {}
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    // The temporary file's descriptor, for writers that stream into it.
    int fd() const { return fd_.get(); }
    const std::string& tempPath() const { return tmp_; }
    // Fails with "write <temporary>: <reason>".
    Status write(std::string_view bytes);

    // Sets the mode, flushes the file to disk and renames it over path, then
    // flushes the folder so that the new name survives a crash.
    // Errors: "chmod|sync|close <temporary>: ..." and "rename <path>: ...".
    Status commit();
    // As commit, but path must not exist: placed by renameNoReplace, so a
    // file that appeared there meanwhile is never replaced ("create <path>:
    // file exists").
    Status commitNoClobber();

private:
    AtomicFile(UniqueFd fd, std::string path, std::string tmp, mode_t mode)
        : fd_(std::move(fd)), path_(std::move(path)), tmp_(std::move(tmp)), mode_(mode) {}
    // Everything of a commit before the file is placed: chmod, sync, close.
    Status finish();
    // Removes the temporary file (once).
    void discard();

    UniqueFd fd_;
    std::string path_, tmp_;  // tmp_ empty once the temporary is gone
    mode_t mode_;
};

// Writes bytes to path through an AtomicFile: on any failure the temporary
// file is removed and path is left as it was.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// mode as a file created now would get it: without the bits of the
// process's umask. For files that are not secret, so the user's umask rules.
mode_t umaskedMode(mode_t mode);

// The permission bits of the file at path (links followed), or nothing when
// its status cannot be read.
std::optional<mode_t> fileMode(const std::string& path);


// Renames from to to unless to exists ("rename <from> <to>: file exists").
// Tries renameat2 with RENAME_NOREPLACE, then, where the file system has no
// such rename, a hard link and an unlink (FAT and SMB refuse links, some
// network file systems the flag); where neither exists, a plain rename
// after checking that to is absent.
Status renameNoReplace(const std::string& from, const std::string& to);

// ---------------------------------------------------------------- documents
// A user's document (a workbook, an image asked for by name) is replaced only
// the way an in-place write would change it: the same kind of file, the
// same permissions, owner and names, and only by a user who may write it.

// Refuses anything but a regular file at path, links followed:
// "<path>: not a regular file (FIFO)". A path whose status cannot be read
// passes: the caller's own open then says what is wrong.
Status checkRegularFile(const std::string& path);

// Fails as opening path for writing would ("open <path>: permission
// denied", "open <path>: read-only file system"), without opening it.
Status checkWritable(const std::string& path);

// The content of a document as a command read it, to tell later whether
// someone changed it meanwhile.
struct DocumentVersion {
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const DocumentVersion&) const = default;
};

// Reads the file at path (links followed) and records its version.
Result<DocumentVersion> readDocumentVersion(const std::string& path);

// replaceDocument found the document no longer holding the version given
// (or gone).
class DocumentChanged final : public Cause {
public:
    explicit DocumentChanged(std::string file) : path(std::move(file)) {}
    std::string text() const override { return path + " changed during the run"; }
    std::string path;
};

struct ReplaceOptions {
    // When given, the document must still hold this version (DocumentChanged).
    const DocumentVersion* unchangedSince = nullptr;
    // Write in place when the folder cannot take a temporary file (the old
    // content is then lost if the write fails half way).
    bool inPlaceWhenFolderRefuses = false;
};

// The file that replacing path must replace: where a symbolic link at path
// leads (all links resolved), so that the link stays and its target gets
// the new bytes; path itself when it is no link or a dangling one.
std::string replacementTarget(const std::string& path);

// Replaces the user's document at path with bytes. A symbolic link is
// followed and kept, the file it leads to being the one replaced. That file
// must be a regular one (checkRegularFile) that the user may write
// (checkWritable). It keeps its permission bits (less set-user-ID and
// set-group-ID) and, where the system allows, its owner and group. A file
// with one name is replaced through an AtomicFile, so until the rename its
// old content stays whole; a file with several names is rewritten in place
// once the bytes are all at hand, so that every name sees them.
Status replaceDocument(const std::string& path, std::string_view bytes, const ReplaceOptions& options = {});

// A new document at path, never replacing a file there ("create <path>:
// file exists"): written through an AtomicFile with mode minus the umask.
Status createDocument(const std::string& path, std::string_view bytes, mode_t mode);

// Saves bytes in a new file beside the document at path, named stem + ext,
// or stem + "-2" + ext, "-3", ... while the name is taken; the file gets the
// document's read and write bits (0644 when there is no document) minus the
// umask and,
// where the system allows, its owner and group. Returns the new file's path.
Result<std::string> saveBeside(const std::string& path, const std::string& stem, const std::string& ext,
                               std::string_view bytes);

// The system's temporary folder: TMPDIR, else /tmp.
std::string tempDir();

// A new temporary file, open for reading and writing. The file stays when
// the descriptor is closed: removing it is the caller's business.
struct TempFile {
    UniqueFd fd;
    std::string path;
};

// Creates a new, empty file in tempDir() named prefix + random characters +
// suffix, e.g. "tolvo-render-" and ".png", with mode 0600;
// fails with "create <dir>/<prefix>XXXXXX<suffix>: <reason>".
Result<TempFile> openTempFile(const std::string& prefix, const std::string& suffix);

// As openTempFile, closing the file at once; returns its path.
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

// The final element's extension, from its last "." on ("" when it has
// none), as written: callers that compare it lower it themselves. Both "/"
// and "\\" end the search, so a dot in a folder name is no extension; a
// leading dot counts (".xlsx" is its own extension).
std::string extension(std::string_view path);

std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
std::string join(const std::string& a, const std::string& b);

}  // namespace tolvo::fs
