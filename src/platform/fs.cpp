#include "platform/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tolvo::fs {

std::string OSError::text() const {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return op + " " + path + ": " + reason;
}

Error osError(const std::string& op, const std::string& path, int err) { return Error::of<OSError>(op, path, err); }

Result<InputFile> InputFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", path, errno));
    return InputFile(fd, path);
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> InputFile::regularSize() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Status InputFile::readAll(const std::function<void(std::string_view)>& sink, std::size_t blockSize) {
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buf(blockSize);
    while (true) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osError("read", path_, errno));
        }
        if (n == 0) return {};
        sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
    auto f = InputFile::open(path);
    if (!f) {
        if (f.error().as<OSError>()->err == ENOENT) return std::optional<std::string>();
        return fail(f.error());
    }
    std::string out;
    if (auto size = f->regularSize()) out.reserve(*size);
    TRY(f->readAll([&](std::string_view chunk) { out.append(chunk); }, 65536));
    return std::optional<std::string>(std::move(out));
}

Result<std::string> readFile(const std::string& path) {
    TRY_ASSIGN(auto content, readFileIfExists(path));
    if (!content) return fail(osError("open", path, ENOENT));
    return std::move(*content);
}

Status makeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(osError("mkdir", dir, ENOTDIR));
    }
    std::string parent = dirName(dir);
    if (parent != dir) TRY(makeDirs(parent, mode));
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir", dir, errno));
    return {};
}

namespace {

// Writes a complete temporary file beside path, then moves it into place:
// by rename (replacing whatever is there) or, with noClobber, by link,
// which fails when path already exists.
Status writeThenPlace(const std::string& path, std::string_view bytes, mode_t mode, bool noClobber) {
    std::string tmpl = path + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(osError("create", tmpl, errno));
    std::string tmp(name.data());
    auto abandon = [&](const char* op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(osError(op, op == std::string("rename") ? path : tmp, err));
    };
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
    if (::fsync(fd) != 0) return abandon("sync", errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(osError("close", tmp, e));
    }
    if (noClobber) {
        int rc = ::link(tmp.c_str(), path.c_str());
        int e = errno;
        ::unlink(tmp.c_str());
        if (rc != 0) return fail(osError("create", path, e));
        return {};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(osError("rename", path, e));
    }
    return {};
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    return writeThenPlace(path, bytes, mode, false);
}

Status createFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    return writeThenPlace(path, bytes, mode, true);
}

std::optional<mode_t> fileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

Status replaceFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    std::string target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Renaming over the link would turn it into a plain file and leave
        // the document it points to unchanged.
        char* real = ::realpath(path.c_str(), nullptr);
        if (real) {
            target = real;
            std::free(real);
        }
    }
    return writeFileAtomic(target, bytes, fileMode(target).value_or(newFileMode));
}

Result<std::string> createTempFile(const std::string& prefix, const std::string& suffix) {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    std::string tmpl = join(dir, prefix + "XXXXXX" + suffix);
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return fail(osError("create", tmpl, errno));
    // mkstemps makes the file 0600; results are ordinary files for the user.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0644 & ~mask);
    ::close(fd);
    return std::string(name.data());
}

Status removeIfExists(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
    return {};
}

std::string cleanAbsolute(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) full = std::string(buf) + "/" + path;
    }
    bool absolute = !full.empty() && full[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= full.size()) {
        std::size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string seg = full.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(seg);
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    if (out.empty()) out = ".";
    return out;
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
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

}  // namespace tolvo::fs
