// Terminal and desktop helpers: whether a person is at the console, opening
// a URL in the user's browser, and waiting for a condition in fixed steps
// that Ctrl-C can end.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/error.h"

namespace tolvo::term {

// Standard input is a terminal (not a file, a pipe or absent).
bool stdinIsTTY();

// The open descriptor reports itself as a character device; false when it
// cannot be queried.
bool isCharDevice(int fd);

// Standard input and standard output are both character devices: output
// redirected to a file makes this false even at a terminal.
bool isInteractive();

// Starts the program $BROWSER names, else (unset, empty, or it cannot be
// started) the desktop's opener (xdg-open; open on macOS), with url as its
// one argument, no shell involved, and returns without waiting for it. An
// error when the desktop's opener cannot be started. The opener's own output is discarded:
// standard output carries results only.
Status openBrowser(const std::string& url);

// A cancellation signal: a descriptor that becomes readable once it fires
// and stays so.
struct Cancellation {
    int fd = -1;  // -1: never fires

    // Fires on Ctrl-C (the interrupt handler must be installed).
    static Cancellation interrupt();
    bool fired() const;
};

// The clock a poll runs on; unset parts are the steady clock and a pause
// that the poll's cancellation ends. A run's clock comes from its context,
// so a test's waits pass in no time.
struct PollClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Fails (InterruptedError) when the pause is cut short by Ctrl-C.
    std::function<Status(std::chrono::nanoseconds)> sleep;
};

// Calls check every interval until it reports done (success) or fails (its
// error), the first call one interval after the start. Fails with
// "interrupted" as soon as cancel fires during a wait, and with exactly
// timeoutMessage() once a wait ends past the timeout.
Status pollUntil(const Cancellation& cancel, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                 const std::function<std::string()>& timeoutMessage, const std::function<Result<bool>()>& check,
                 const PollClock& clock = {});

}  // namespace tolvo::term
