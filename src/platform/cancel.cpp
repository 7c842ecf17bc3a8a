#include "platform/cancel.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"

namespace tolvo {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
// Self-pipe: the handler writes one byte so that a wait blocked in poll wakes
// up at once instead of at its next time slice.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_readFd{-1};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free signal number");

extern "C" void onInterrupt(int sig) {
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    if (g_interrupted.exchange(true)) {
        // Second Ctrl-C: give up on a graceful end.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    int saved = errno;
    if (g_pipe[1] >= 0) {
        char b = 1;
        ssize_t ignored = ::write(g_pipe[1], &b, 1);
        (void)ignored;
    }
    errno = saved;
}

timespec toTimespec(std::chrono::nanoseconds d) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>((d - secs).count());
    return ts;
}

}  // namespace

void installInterruptHandler() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    g_readFd.store(g_pipe[0]);
    struct sigaction sa{};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: an open or read blocked on a FIFO or a device must come
    // back with EINTR so that the first Ctrl-C ends it. Loops that retry
    // EINTR do so only while interrupted() is false.
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the caller chose to ignore (nohup) stays ignored.
        struct sigaction old{};
        if (sig != SIGINT && ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

SignalsBlocked::SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

SignalsBlocked::~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

bool interrupted() { return g_interrupted.load(); }

int interruptSignal() { return g_signal.load(); }

int interruptFd() { return g_readFd.load(); }

namespace {

Result<WaitResult> waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    for (;;) {
        if (interrupted()) return failWith<InterruptedError>();
        const auto now = clock::now();
        if (now >= deadline) return WaitResult::TimedOut;
        // A negative descriptor is skipped by ppoll, so with neither the
        // wait is a plain sleep that the signal cuts short.
        pollfd p[2] = {{fd, events, 0}, {interruptFd(), POLLIN, 0}};
        timespec ts{};
        const timespec* timeout = nullptr;  // the far end of time: no timeout
        if (deadline != clock::time_point::max()) {
            ts = toTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now));
            timeout = &ts;
        }
        int n = ::ppoll(p, 2, timeout, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fs::osError("poll", "/dev/fd/" + std::to_string(fd), errno));
        }
        if (interrupted() || p[1].revents != 0) return failWith<InterruptedError>();
        if (n > 0 && p[0].revents != 0) return WaitResult::Readable;
    }
}

}  // namespace

Result<WaitResult> waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    return waitFor(fd, POLLIN, deadline);
}

Result<WaitResult> waitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
    return waitFor(fd, POLLOUT, deadline);
}

bool readableNow(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

Status interruptibleSleep(std::chrono::nanoseconds d) {
    using clock = std::chrono::steady_clock;
    if (interrupted()) return failWith<InterruptedError>();
    if (d <= std::chrono::nanoseconds::zero()) return {};
    auto start = clock::now();
    // A Retry-After of centuries must not overflow the deadline.
    auto room = clock::time_point::max() - start;
    if (d > room) d = std::chrono::duration_cast<std::chrono::nanoseconds>(room);
    TRY(waitReadable(-1, start + d));
    return {};
}

}  // namespace tolvo
