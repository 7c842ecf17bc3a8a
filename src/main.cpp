#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cmd/common/context.h"
#include "cmd/common/exit.h"
#include "cmd/root.h"
#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/text.h"

namespace {

// The one line for a failure that was not returned as a value.
std::string unexpectedText(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return "unexpected error: " + tolvo::text::visible(e.what(), true);
    } catch (...) {
    }
    return "unexpected error";
}

// An exception that escapes a thread or a noexcept function ends here:
// one line and status 1 rather than an abort and a core file.
[[noreturn]] void onTerminate() {
    std::string line = unexpectedText(std::current_exception()) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
}

// A standard descriptor the caller closed would be taken by the first file
// this process opens (the interrupt's pipe, a temporary file), which would
// then be read as input or written over with output. /dev/null holds the
// number instead, opened the wrong way round so that using it fails as on
// a closed descriptor.
void holdClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

// Once the run has cleaned up after SIGTERM or SIGHUP, the caller learns of
// the signal as if it had ended the process at once.
void endByTerminationSignal() {
    const int sig = tolvo::interruptSignal();
    if (sig != SIGTERM && sig != SIGHUP) return;
    std::cout.flush();
    std::cerr.flush();
    std::signal(sig, SIG_DFL);
    ::raise(sig);
}

int run(int argc, char** argv) {
    // The context and the tree live until the process ends: freeing the
    // tree's few hundred objects one by one costs more than building them,
    // and the system takes them back at once.
    static tolvo::cmd::Context* const ctx = new tolvo::cmd::Context();
    static tolvo::cli::Command* const root = tolvo::cmd::newRootCommand(*ctx).release();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto status = root->execute(args);
    std::ostream& out = ctx->out();
    out.flush();
    // Output that could not be written (full disk, closed pipe) outweighs
    // any other outcome: findings printed nowhere are no findings. A
    // command that failed on the write itself has said so already.
    if (!out && (status || status.error().is<tolvo::ExitError>())) {
        ctx->err() << "writing output: write error\n";
        return 1;
    }
    if (!status) {
        // The terminal echoed ^C where the cursor was: the message starts
        // on a line of its own.
        if (tolvo::interruptSignal() == SIGINT && !status.error().is<tolvo::ExitError>() &&
            ::isatty(STDERR_FILENO) == 1)
            ctx->err() << "\n";
        return tolvo::cmd::reportError(status.error(), *ctx);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(onTerminate);
    holdClosedStandardDescriptors();
    // A reader that went away fails the write (EPIPE), which every command
    // reports with status 1, rather than killing the process unheard.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        tolvo::installInterruptHandler();
        const int rc = run(argc, argv);
        endByTerminationSignal();
        return rc;
    } catch (...) {
        std::cout.flush();
        std::cerr << unexpectedText(std::current_exception()) << "\n";
        return 1;
    }
}
