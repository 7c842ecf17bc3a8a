// Progress of long transfers: one line on standard error, redrawn in place,
// only when standard error is a terminal and the run allows it (never with
// --json), and erased before anything else is written, so no line is left
// half-drawn. Agents and CI, whose standard error is no terminal, see
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tolvo::progress {

// Transfers of at most this many bytes each way show nothing.
inline constexpr std::uint64_t kMinBytes = std::uint64_t(4) << 20;

// Whether this run may show progress at all (the command layer says no in
// JSON mode): asked once, the first time a transfer is long enough to show.
// Allowed when never set.
void setAllowed(std::function<bool()> allowed);

// The meter of one transfer: fed the byte counts as they move; erases its
// line when it ends.
class Meter {
public:
    Meter() = default;
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // Totals are 0 while unknown.
    void update(std::uint64_t sent, std::uint64_t sendTotal, std::uint64_t received, std::uint64_t receiveTotal);

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point drawn_{};
    bool finalDrawn_ = false;
    int phase_ = 0;  // 1 uploading, 2 downloading
};

// Erases the progress line, if one is drawn. Whatever writes to standard
// error while a transfer runs calls this first.
void erase();

// The text of the line: "Uploading 12.0 MiB of 25.0 MiB (48%), 5.1 MiB/s";
// total 0 leaves out the total and the share, a negative rate the rate.
std::string line(bool upload, std::uint64_t done, std::uint64_t total, double bytesPerSecond);

}  // namespace tolvo::progress
