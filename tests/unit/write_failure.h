// A failed write that binds root too. Permission bits do not stop root, and
// CI runs as root, so tests of "a failed save keeps the previous file" make
// the write itself fail instead.
#pragma once

#include <csignal>
#include <sys/resource.h>

namespace tolvo::testing_support {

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

}  // namespace tolvo::testing_support
