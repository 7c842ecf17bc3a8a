// Process-wide cancellation: Ctrl-C sets a flag that requests, back-off
// pauses and waiting loops check so they end at once.
#pragma once

#include <chrono>
#include <string>

#include "platform/error.h"

namespace tolvo {

// The cause of an operation ended by Ctrl-C. Never retried.
class InterruptedError final : public Cause {
public:
    std::string text() const override { return "interrupted"; }
};

// Installs the SIGINT handler. The first Ctrl-C only sets the flag; a second
// one restores the default action and re-raises, so a user whose command is
// stuck somewhere that does not check the flag can still kill it.
void installInterruptHandler();

// True once Ctrl-C has been pressed.
bool interrupted();

// A file descriptor that becomes readable when Ctrl-C is pressed (and stays
// so), for waits that poll file descriptors; -1 before the handler is
// installed.
int interruptFd();

// Pauses for d, or returns an InterruptedError as soon as Ctrl-C is pressed
// (at once when it already was).
Status interruptibleSleep(std::chrono::nanoseconds d);

}  // namespace tolvo
