#include "platform/term.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/cancel.h"
#include "platform/fs.h"

extern char** environ;

namespace tolvo::term {

namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

}  // namespace

bool isCharDevice(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISCHR(st.st_mode);
}

bool stdinIsTTY() { return ::isatty(STDIN_FILENO) == 1; }

bool isInteractive() { return isCharDevice(STDIN_FILENO) && isCharDevice(STDOUT_FILENO); }

namespace {

// Starts program (a name looked up on PATH, or a path) with arg as its one
// argument, detached from our terminal's signals, and returns without
// waiting for it.
Status spawnOpener(const std::string& program, const std::string& arg) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A process group of its own: a later Ctrl-C meant for us (ending a wait
    // for the sign-in) must not reach the browser the opener started.
    posix_spawnattr_setpgroup(&attr, 0);
    // This process ignores SIGPIPE; the opener must not inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    std::string name = program;
    std::string argument = arg;
    char* argv[] = {name.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(fs::osError("start", program, rc));
    // Reaped in the background: the opener may stay until the browser
    // closes, and a sign-in that polls for minutes must not keep a zombie.
    try {
        SignalsBlocked quiet;
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the opener is reaped when we exit.
    }
    return {};
}

}  // namespace

Status openBrowser(const std::string& url) {
    // The user's own choice first. Its value names a program, never a
    // command line: the URL comes from the network and no shell sees it.
    if (const char* browser = std::getenv("BROWSER"); browser != nullptr && *browser != '\0') {
        if (spawnOpener(browser, url)) return {};
    }
    return spawnOpener(kOpener, url);
}

Cancellation Cancellation::interrupt() { return Cancellation{interruptFd()}; }

bool Cancellation::fired() const { return readableNow(fd); }

Status pollUntil(const Cancellation& cancel, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                 const std::function<std::string()>& timeoutMessage, const std::function<Result<bool>()>& check,
                 const PollClock& clock) {
    using steady = std::chrono::steady_clock;
    auto now = [&clock] { return clock.now ? clock.now() : steady::now(); };
    const auto deadline = now() + timeout;
    for (;;) {
        if (clock.sleep) {
            TRY(clock.sleep(interval));
        } else {
            TRY_ASSIGN(WaitResult w, waitReadable(cancel.fd, now() + interval));
            if (w == WaitResult::Readable) return failWith<InterruptedError>();
        }
        if (cancel.fired()) return failWith<InterruptedError>();
        if (now() > deadline) return fail(timeoutMessage());
        TRY_ASSIGN(bool done, check());
        if (done) return {};
    }
}

}  // namespace tolvo::term
