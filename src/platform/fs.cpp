/*
 * Wraps POSIX file calls behind Status/Result errors whose texts name the operation and path, and
 * builds the program's write rules on top. Writes go through AtomicFile: bytes land in a hidden
 * temporary beside the target and then pass through finish (chmod, fsync, close), a rename or
 * no-replace rename, and a folder fsync. replaceDocument layers checks on that path: link
 * resolution, file type and write access, an optional version match, and owner copying, with an
 * in-place rewrite for multi-linked files. Reads loop through helpers that retry EINTR unless
 * interrupted() reports Ctrl-C.
 */
#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/crypto.h"

namespace tolvo::fs {

namespace {

// The folder part of path as a prefix to put a name after: "" for a bare
// name, else everything up to and including the last "/".
std::string folderPrefix(const std::string& path) {
    // For "a/b.txt" this gives "a/", for "/x" it gives "/", and for "b.txt" it gives "", so
    // callers can append a name without adding a separator.
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Flushes the folder holding path, so that a rename into it is on disk.
// Some file systems cannot sync a folder; the file itself is already safe.
void syncFolderOf(const std::string& path) {
    std::string prefix = folderPrefix(path);
    // An empty prefix means the path was a bare name in the working folder, so "." is opened. A
    // folder that cannot be opened or synced is skipped silently.
    UniqueFd dir(::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
}

// Errors that mean "this file system cannot do that", not "that is wrong".
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// 0, or the errno of a failed renameNoReplace.
int renameNoReplaceErrno(const std::string& from, const std::string& to) {
    // The first choice is an atomic rename that fails with EEXIST when the target exists. Any
    // errno other than "unsupported" is final.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!unsupported(errno)) return errno;
    // A hard link fails with EEXIST if the target exists, so link plus unlink gives the same
    // no-replace rule. The result of unlinking the source is not checked.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    // EPERM is treated like "unsupported" here, so a file system that refuses hard links with
    // EPERM still reaches the plain-rename fallback.
    if (!unsupported(errno) && errno != EPERM) return errno;
    struct stat st;
    // Last resort: the target's absence is checked, then a plain rename is made.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    return 0;
}

// Gives the file open on fd the owner and group of st where the system
// allows; a user who may not give it away keeps what they can (the group,
// when they belong to it).
void copyOwner(int fd, const struct stat& st) {
    struct stat now;
    // Skipping fchown when owner and group already match avoids a needless call.
    if (::fstat(fd, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid) return;
    // A uid of -1 leaves the owner as it is, so this second attempt changes only the group.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
}

// Rewrites the regular file at path with bytes, keeping its inode: the
// space is reserved first, so a full disk fails before anything is
// overwritten where the file system can reserve.
Status writeInPlace(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(osError("open", path, errno));
    if (!bytes.empty()) {
        // posix_fallocate returns its error instead of setting errno. Only out-of-space results
        // stop the write. Any other failure, such as a file system that cannot reserve, is ignored
        // and the write goes ahead.
        int rc = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes.size()));
        if (rc == ENOSPC || rc == EDQUOT || rc == EFBIG) return fail(osError("write", path, rc));
    }
    TRY(writeAll(fd.get(), bytes, path));
    // Truncating after the write drops the old tail when the new content is shorter: old 10 bytes
    // and new 4 leave a 4-byte file.
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return fail(osError("truncate", path, errno));
    if (::fsync(fd.get()) != 0) return fail(osError("sync", path, errno));
    // Closing through UniqueFd::close reports a close failure, which can be the first sign of a
    // failed write.
    return fd.close(path);
}

}  // namespace

const char* fileKind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return "directory";
        case S_IFIFO: return "FIFO";
        case S_IFCHR: return "character device";
        case S_IFBLK: return "block device";
        case S_IFSOCK: return "socket";
        // Regular files and symbolic links also fall to this default. checkRegularFile calls this
        // only for non-regular files, after stat has followed links.
        default: return "special file";
    }
}

std::string OSError::text() const {
    std::string reason = std::strerror(err);
    // strerror text starts with a capital, as in "Permission denied". It is lowered to give "open
    // /x: permission denied".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return op + " " + path + ": " + reason;
}

Error osError(const std::string& op, const std::string& path, int err) { return Error::of<OSError>(op, path, err); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Without the self check, reset(o.release()) on the same object would still work, but the
    // check skips a pointless swap.
    if (this != &o) reset(o.release());
    return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
    // The fd_ != fd guard keeps reset(get()) from closing the descriptor it is about to keep.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

Status UniqueFd::close(const std::string& path) {
    // The descriptor is released before closing, so fd_ is -1 whatever close returns and the
    // destructor never closes it a second time.
    if (::close(release()) != 0) return fail(osError("close", path, errno));
    return {};
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        // write may accept only part of the buffer. The loop drops what went through and writes
        // the rest.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A write blocked on a FIFO nobody reads ends with Ctrl-C.
            if (errno == EINTR && interrupted()) return failWith<InterruptedError>();
            if (errno == EINTR) continue;
            return fail(osError("write", path, errno));
        }
        // A signal that ends a blocked write after some bytes went through
        // shows as a short count instead of EINTR.
        if (static_cast<std::size_t>(n) < bytes.size() && interrupted()) return failWith<InterruptedError>();
        // Example: 10 bytes with n = 4 leaves 6 bytes for the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// open(2), made again after a signal other than Ctrl-C: the handler does not
// restart calls, so that Ctrl-C ends an open that blocks.
Result<UniqueFd> openInterruptibly(const std::string& path, int flags) {
    for (;;) {
        int fd = ::open(path.c_str(), flags);
        if (fd >= 0) return UniqueFd(fd);
        // Only EINTR is retried, and only while interrupted() is false. Every other errno becomes
        // an "open" OSError.
        if (errno != EINTR) return fail(osError("open", path, errno));
        if (interrupted()) return failWith<InterruptedError>();
    }
}

// read(2), with the same rule for signals; -1 only for a real failure
// (errno set) or Ctrl-C (interrupted() then true).
ssize_t readInterruptibly(int fd, char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        // The call returns -1 with errno EINTR exactly when Ctrl-C ended it, and readFailure turns
        // that case into an InterruptedError.
        if (n >= 0 || errno != EINTR || interrupted()) return n;
    }
}

Error readFailure(const std::string& path, int err) {
    // errno must be read right after readInterruptibly, before any other call can change it.
    if (err == EINTR && interrupted()) return Error::of<InterruptedError>();
    return osError("read", path, err);
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& path) {
    TRY_ASSIGN(UniqueFd fd, openInterruptibly(path, O_RDONLY | O_CLOEXEC));
    return InputFile(std::move(fd), path);
}

std::optional<std::uint64_t> InputFile::regularSize() const {
    struct stat st;
    // A FIFO, device or socket gives no size. Callers then read without reserving.
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Status InputFile::readAll(const std::function<void(std::string_view)>& sink, std::size_t blockSize) {
    return readWhile(
        [&](std::string_view chunk) {
            // Adapts a sink that never stops to readWhile's bool protocol by always continuing.
            sink(chunk);
            return true;
        },
        blockSize);
}

Status InputFile::readWhile(const std::function<bool(std::string_view)>& sink, std::size_t blockSize) {
    (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // blockSize must be nonzero: a zero-length read returns 0, which ends the loop at once with
    // success.
    std::vector<char> buf(blockSize);
    while (true) {
        ssize_t n = readInterruptibly(fd_.get(), buf.data(), buf.size());
        if (n < 0) return fail(readFailure(path_, errno));
        // A read of 0 is end of file. A sink that answers false also ends the loop, with success.
        if (n == 0 || !sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return {};
    }
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
    auto f = InputFile::open(path);
    if (!f) {
        // Only a missing file becomes an empty optional. Other open failures and any read failure
        // are returned as errors.
        if (auto* os = f.error().as<OSError>(); os && os->err == ENOENT) return std::optional<std::string>();
        return fail(f.error());
    }
    std::string out;
    if (auto size = f->regularSize()) out.reserve(*size);
    TRY(f->readAll([&](std::string_view chunk) { out.append(chunk); }, 65536));
    return std::optional<std::string>(std::move(out));
}

Result<std::string> readFile(const std::string& path) {
    TRY_ASSIGN(auto content, readFileIfExists(path));
    // The missing case is turned back into the "open <path>: no such file or directory" error that
    // a plain open would give.
    if (!content) return fail(osError("open", path, ENOENT));
    return std::move(*content);
}

Result<std::string> readFileBounded(const std::string& path, std::uint64_t maxBytes) {
    TRY_ASSIGN(InputFile f, InputFile::open(path));
    std::string out;
    // Memory is reserved only when the size is known and within the bound, so a huge regular file
    // does not trigger a huge allocation.
    if (auto size = f.regularSize(); size && *size <= maxBytes) out.reserve(static_cast<std::size_t>(*size));
    bool tooLarge = false;
    // A device that never ends (/dev/zero) is stopped at the bound, never
    // read on into memory.
    TRY(f.readWhile(
        [&](std::string_view chunk) {
            // out.size() never exceeds maxBytes here, so the subtraction cannot wrap. Example:
            // maxBytes 100, out 90, and a 20-byte chunk gives 20 > 10, so the read stops.
            if (chunk.size() > maxBytes - out.size()) {
                tooLarge = true;
                return false;
            }
            out.append(chunk);
            return true;
        },
        65536));
    if (tooLarge) return fail("read " + path + ": larger than " + sizeText(maxBytes));
    return out;
}

std::string sizeText(std::uint64_t bytes) {
    // Example: 26214400 gives "25 MiB", 2048 gives "2 KiB", 1536 gives "1536 bytes", and 0 gives
    // "0 bytes".
    if (bytes != 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

Result<std::string> homeDir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
    // No $HOME (a service account, a stripped environment): the password
    // database still knows the folder.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no limit, so a 16384-byte buffer is used instead.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return std::string(found->pw_dir);
    return fail("$HOME is not defined");
}

Result<UniqueFd> lockFolder(const std::string& dir) {
    // Every failure before the lock, including makeDirs, gives an empty descriptor as success, so
    // the caller carries on without the lock.
    if (!makeDirs(dir, 0700)) return UniqueFd();
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return UniqueFd();
    // flock waits until the lock is free. EINTR restarts the wait unless Ctrl-C caused it.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return UniqueFd();
        if (interrupted()) return failWith<InterruptedError>();
    }
    return fd;  // closing it releases the lock
}

Result<std::optional<std::string>> readStateFile(const std::string& path, std::uint64_t maxBytes, FinalLink link) {
    const bool follow = link == FinalLink::Follow;
    // The type is checked before opening too: opening a device can have
    // effects of its own (a tape rewinds, a watchdog starts).
    struct stat before;
    // With Refuse, lstat reports a link at the path itself as a link. With Follow, stat looks
    // through it, so only Refuse can reach the ELOOP case below.
    if ((follow ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(osError("open", path, errno));
    }
    if (S_ISLNK(before.st_mode)) return fail(osError("open", path, ELOOP));
    if (S_ISDIR(before.st_mode)) return fail(osError("read", path, EISDIR));
    if (!S_ISREG(before.st_mode)) return fail("read " + path + ": not a regular file");
    // Without blocking and without following a link planted after the check:
    // whatever was swapped in meanwhile is caught by the second look below.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    // O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open. O_NOFOLLOW makes
    // a link planted with Refuse fail instead of being followed.
    auto opened = openInterruptibly(path, flags);
    if (!opened) {
        if (auto* os = opened.error().as<OSError>(); os && os->err == ENOENT) return std::optional<std::string>();
        return fail(opened.error());
    }
    UniqueFd fd = std::move(*opened);
    struct stat st;
    // The second look uses the opened descriptor, so it checks the file actually being read and
    // not whatever the path names now.
    if (::fstat(fd.get(), &st) != 0) return fail(osError("read", path, errno));
    if (S_ISDIR(st.st_mode)) return fail(osError("read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
    // The bound is checked before reserving, so the reserve below is never larger than maxBytes.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return fail(osError("read", path, EFBIG));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = readInterruptibly(fd.get(), buf, sizeof buf);
        if (n < 0) return fail(readFailure(path, errno));
        if (n == 0) return std::optional<std::string>(std::move(out));
        // A file that grows while it is read is held to the same bound.
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) return fail(osError("read", path, EFBIG));
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// An empty dir is accepted as already present.
Status makeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(osError("mkdir", dir, ENOTDIR));
    }
    std::string parent = dirName(dir);
    // Recursion ends at "/" or ".", whose dirName is themselves or which stat finds present.
    // Example: "a/b" creates "a" (its parent "." exists) and then "a/b".
    if (parent != dir) TRY(makeDirs(parent, mode));
    // EEXIST is accepted because another process may create the folder between the stat and the
    // mkdir.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir", dir, errno));
    return {};
}

Result<AtomicFile> AtomicFile::create(const std::string& path, mode_t mode) {
    // The temporary goes in the target's folder so that the later rename stays within one file
    // system.
    std::string tmpl = folderPrefix(path) + ".tolvo-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkostemp replaces the XXXXXX in name in place, so name.data() then holds the real temporary
    // path. The file starts as 0600 until finish applies mode.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return fail(osError("create", tmpl, errno));
    return AtomicFile(std::move(fd), path, std::string(name.data()), mode);
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    // The descriptor is closed before the unlink. Clearing tmp_ makes a second discard, such as
    // from the destructor after a failed commit, do nothing.
    fd_.reset();
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
}

Status AtomicFile::write(std::string_view bytes) { return writeAll(fd_.get(), bytes, tmp_); }

Status AtomicFile::finish() {
    // fchmod is not subject to the umask, so mode_ is applied exactly as given.
    if (::fchmod(fd_.get(), mode_) != 0) return fail(osError("chmod", tmp_, errno));
    if (::fsync(fd_.get()) != 0) return fail(osError("sync", tmp_, errno));
    return fd_.close(tmp_);
}

Status AtomicFile::commit() {
    if (auto st = finish(); !st) {
        discard();
        return st;
    }
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
        // errno is saved first because discard's close and unlink can change it.
        int e = errno;
        discard();
        return fail(osError("rename", path_, e));
    }
    // Once renamed, the temporary name no longer belongs to this object. Clearing it stops the
    // destructor from unlinking that name.
    tmp_.clear();
    syncFolderOf(path_);
    return {};
}

Status AtomicFile::commitNoClobber() {
    if (auto st = finish(); !st) {
        discard();
        return st;
    }
    // A target that exists gives EEXIST, reported as "create <path>: file exists".
    int e = renameNoReplaceErrno(tmp_, path_);
    if (e != 0) {
        discard();
        return fail(osError("create", path_, e));
    }
    tmp_.clear();
    syncFolderOf(path_);
    return {};
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    TRY_ASSIGN(AtomicFile f, AtomicFile::create(path, mode));
    TRY(f.write(bytes));
    return f.commit();
}

Status createFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    TRY_ASSIGN(AtomicFile f, AtomicFile::create(path, mode));
    TRY(f.write(bytes));
    return f.commitNoClobber();
}

mode_t umaskedMode(mode_t mode) {
    // umask can only be read by setting it; put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

std::optional<mode_t> fileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // 07777 keeps the set-user-ID, set-group-ID and sticky bits as well as the read, write and
    // execute bits.
    return st.st_mode & 07777;
}

Status renameNoReplace(const std::string& from, const std::string& to) {
    if (int e = renameNoReplaceErrno(from, to); e != 0) return fail(osError("rename", from + " " + to, e));
    return {};
}

Status checkRegularFile(const std::string& path) {
    struct stat st;
    // A stat failure passes here, as does a regular file.
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    return fail(path + ": not a regular file (" + fileKind(st.st_mode) + ")");
}

Status checkWritable(const std::string& path) {
    // AT_EACCESS checks with the effective user and group IDs, as an open would.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return fail(osError("open", path, errno));
    return {};
}

Result<DocumentVersion> readDocumentVersion(const std::string& path) {
    TRY_ASSIGN(InputFile f, InputFile::open(path));
    TRY_ASSIGN(crypto::Sha256 hash, crypto::Sha256::create());
    DocumentVersion v;
    // The size is counted from the bytes actually read, not taken from stat, so it matches the
    // content that was hashed.
    TRY(f.readAll([&](std::string_view block) {
        v.size += block.size();
        hash.update(block);
    }));
    TRY_ASSIGN(v.sha256, hash.hexDigest(), "hashing " + path + ": %w");
    return v;
}

std::string replacementTarget(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // Renaming over the link would turn it into a plain file and leave the
    // file it points to unchanged.
    char* real = ::realpath(path.c_str(), nullptr);
    // A dangling or unresolvable link makes realpath fail, so the link path itself is returned.
    // realpath's result is malloc'd, so free releases it.
    if (!real) return path;
    std::string target = real;
    std::free(real);
    return target;
}

Status replaceDocument(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
    const std::string target = replacementTarget(path);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
        // A document that has vanished counts as changed when a version was expected. Otherwise
        // the stat error is reported.
        if (errno == ENOENT && options.unchangedSince) return failWith<DocumentChanged>(path);
        return fail(osError("open", path, errno));
    }
    TRY(checkRegularFile(path));
    TRY(checkWritable(path));
    if (const DocumentVersion* sent = options.unchangedSince) {
        // The size comparison is cheap and runs before hashing. A mismatch already proves the
        // document changed.
        if (static_cast<std::uint64_t>(st.st_size) != sent->size) return failWith<DocumentChanged>(path);
        TRY_ASSIGN(DocumentVersion now, readDocumentVersion(target));
        if (now != *sent) return failWith<DocumentChanged>(path);
    }
    // Every name of the file must see the new bytes.
    if (st.st_nlink > 1) return writeInPlace(target, bytes);

    // The temporary is given the old permission bits without set-user-ID and set-group-ID.
    auto file = AtomicFile::create(target, st.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID));
    if (!file) {
        const auto* os = file.error().as<OSError>();
        // Only folder permission or read-only failures fall back to writing in place, and only
        // when the caller allows it.
        if (options.inPlaceWhenFolderRefuses && os && (os->err == EACCES || os->err == EPERM || os->err == EROFS))
            return writeInPlace(target, bytes);
        return fail(file.error());
    }
    TRY(file->write(bytes));
    // Ownership is copied after writing and before commit's chmod.
    copyOwner(file->fd(), st);
    return file->commit();
}

Status createDocument(const std::string& path, std::string_view bytes, mode_t mode) {
    return createFileAtomic(path, bytes, umaskedMode(mode));
}

Result<std::string> saveBeside(const std::string& path, const std::string& stem, const std::string& ext,
                               std::string_view bytes) {
    struct stat doc;
    const bool known = ::stat(path.c_str(), &doc) == 0;
    // & 0666 drops execute and special bits, and the umask applies on top. Example: document 0755
    // with umask 022 gives 0644.
    const mode_t mode = umaskedMode(known ? doc.st_mode & 0666 : 0644);
    for (int n = 1;; ++n) {
        // name is used as the path as given, so stem carries any folder. Example: "report" and
        // ".pdf" give "report.pdf", "report-2.pdf", "report-3.pdf".
        std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ext;
        // Each attempt creates a fresh temporary, and a failed commitNoClobber removes it.
        TRY_ASSIGN(AtomicFile file, AtomicFile::create(name, mode));
        TRY(file.write(bytes));
        if (known) copyOwner(file.fd(), doc);
        auto placed = file.commitNoClobber();
        if (placed) return name;
        const auto* os = placed.error().as<OSError>();
        // Only "file exists" moves on to the next suffix, and only up to the 100th name. Any other
        // error is returned at once.
        if (!os || os->err != EEXIST || n >= 100) return fail(placed.error());
    }
}

std::string tempDir() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return env && *env ? env : "/tmp";
}

Result<TempFile> openTempFile(const std::string& prefix, const std::string& suffix) {
    std::string tmpl = join(tempDir(), prefix + "XXXXXX" + suffix);
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkstemps makes the file 0600, and so it stays: what lands in a shared
    // temporary folder (a download, a render of a private workbook) is the
    // user's alone.
    UniqueFd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!fd) return fail(osError("create", tmpl, errno));
    return TempFile{std::move(fd), std::string(name.data())};
}

Result<std::string> createTempFile(const std::string& prefix, const std::string& suffix) {
    TRY_ASSIGN(TempFile f, openTempFile(prefix, suffix));
    return std::move(f.path);
}

Status removeIfExists(const std::string& path) {
    // A missing file is success, so removing twice is harmless.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
    return {};
}

std::string cleanAbsolute(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char buf[4096];
        // If getcwd fails, full stays relative and the cleaning below keeps leading ".." parts.
        if (::getcwd(buf, sizeof buf)) full = std::string(buf) + "/" + path;
    }
    bool absolute = !full.empty() && full[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The loop runs while i <= size, so the segment after the last "/" is handled. An empty
    // trailing segment from a closing "/" is skipped.
    while (i <= full.size()) {
        std::size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string seg = full.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            // Example: "/a/./b//../c/" becomes "/a/c". In an absolute path, ".." at the root is
            // dropped, so "/.." gives "/".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(seg);
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    // A relative path that cleans to nothing, such as "a/..", becomes ".".
    if (out.empty()) out = ".";
    return out;
}

std::string extension(std::string_view path) {
    for (std::size_t i = path.size(); i-- > 0;) {
        // Scanning stops at a separator, so "dir.v2/file" has no extension. "a.tar.gz" gives
        // ".gz".
        if (path[i] == '/' || path[i] == '\\') break;
        if (path[i] == '.') return std::string(path.substr(i));
    }
    return "";
}

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dirName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    // Example: "a" gives ".", "/a" gives "/", and "a/b/" gives "a".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string join(const std::string& a, const std::string& b) {
    // An empty first part gives b unchanged, without a leading "/".
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

}  // namespace tolvo::fs
