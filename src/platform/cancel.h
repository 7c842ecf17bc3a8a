// Process-wide cancellation: Ctrl-C sets a flag that requests, back-off
// pauses and waiting loops check so they end at once.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "platform/error.h"

namespace tolvo {

// The cause of an operation ended by Ctrl-C. Never retried.
class InterruptedError final : public Cause {
public:
    std::string text() const override { return "interrupted"; }
};

// Installs the handler of SIGINT, SIGTERM and SIGHUP: each asks the run to
// end as Ctrl-C does, so temporary files are removed on the way out. The
// first one sets the flag and makes a blocked system call fail with EINTR
// (calls are not restarted); a second one restores the default action and
// re-raises, so a user whose command is stuck somewhere that does not check
// the flag can still kill it.
void installInterruptHandler();

// Blocks every signal in the calling thread while it lives, for starting a
// helper thread (which inherits the mask): Ctrl-C must land on the main
// thread, whose blocked call it has to cut short.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

// True once Ctrl-C (or SIGTERM, SIGHUP) has come.
bool interrupted();

// The first of those signals that came, 0 before any.
int interruptSignal();

// A file descriptor that becomes readable when Ctrl-C is pressed (and stays
// so), for waits that poll file descriptors; -1 before the handler is
// installed.
int interruptFd();

enum class WaitResult { Readable, TimedOut };

// Waits until fd is readable (end of file and errors count: a read will not
// block) or the deadline passes; fd -1 waits for the deadline alone. Fails
// with an InterruptedError as soon as Ctrl-C is pressed (at once when it
// already was; Ctrl-C wins over input ready at the same moment), and with
// an OSError "poll /dev/fd/<fd>: <reason>" when the wait itself fails.
// Checked in that order before each wait: Ctrl-C, then the deadline, so a
// deadline already past gives TimedOut even with input waiting.
Result<WaitResult> waitReadable(int fd, std::chrono::steady_clock::time_point deadline);

// As waitReadable, for fd becoming writable (errors count too: a write
// will not block).
Result<WaitResult> waitWritable(int fd, std::chrono::steady_clock::time_point deadline);

// Whether fd is readable right now, as waitReadable counts it, without
// waiting and regardless of Ctrl-C; false for -1.
bool readableNow(int fd);

// Pauses for d, or returns an InterruptedError as soon as Ctrl-C is pressed
// (at once when it already was).
Status interruptibleSleep(std::chrono::nanoseconds d);

}  // namespace tolvo
