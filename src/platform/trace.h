// The request trace: with TOLVO_DEBUG=api, one line on standard error for
// every HTTP attempt, retry decision and WebSocket event. Lines name what
// happened (method, URL, status, time, bytes each way); credentials appear
// only as "[redacted]" and bodies never.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tolvo::trace {

// Whether this run traces requests. TOLVO_DEBUG is read the first time this
// is asked, which the transports do only when they are about to send: a
// run that sends nothing never looks.
bool api();

// Whether a TOLVO_DEBUG value asks for the request trace: words separated
// by commas or spaces, "api" among them; other words are ignored.
bool wantsAPI(std::string_view value);

// Writes "[api] " text and a line feed to standard error in one write,
// erasing a progress line first.
void apiLine(std::string_view text);

// "850us", "12ms", "1.5s": a time for a trace line.
std::string duration(std::chrono::nanoseconds d);

}  // namespace tolvo::trace
