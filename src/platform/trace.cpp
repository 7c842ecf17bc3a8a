/*
 * Decides once per process whether request tracing is on. Trace lines go straight to standard
 * error with write, after any progress line is cleared. Also provides a compact time format for
 * those lines.
 */
#include "platform/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/progress.h"

namespace tolvo::trace {

bool wantsAPI(std::string_view value) {
    while (!value.empty()) {
        // A word ends at a comma or a space. With "x,api", the first pass sees "x" and the second
        // sees "api".
        const std::size_t end = value.find_first_of(", ");
        if (value.substr(0, end) == "api") return true;
        if (end == std::string_view::npos) break;
        value.remove_prefix(end + 1);
    }
    return false;
}

bool api() {
    // The lambda runs on the first call only, so a later change to TOLVO_DEBUG is never seen.
    static const bool on = [] {
        const char* v = std::getenv("TOLVO_DEBUG");
        return v != nullptr && wantsAPI(v);
    }();
    return on;
}

void apiLine(std::string_view text) {
    progress::erase();
    std::string line = "[api] ";
    line.append(text);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a diagnostic that cannot be written is dropped
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string duration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(d).count();
    if (us < 1000) return fmt::format("{}us", us);
    const auto ms = us / 1000;
    // Whole seconds print without decimals. Examples: 2000ms gives "2s", 1500ms gives "1500ms",
    // and 12500ms gives "12.5s".
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms < 10'000) return fmt::format("{}ms", ms);
    return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace tolvo::trace
