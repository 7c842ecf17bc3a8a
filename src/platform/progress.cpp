/*
 * Draws one status line for a transfer on standard error and erases it on demand. Meter::update
 * picks the upload or download phase, limits how often it redraws, and hands line's text to draw,
 * which rewrites the line after a carriage return. drawnWidth is the shared state that lets erase
 * blank exactly what was drawn. Whether anything shows is decided once, so setAllowed takes effect
 * only if it is called before the first large transfer.
 */
#include "platform/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tolvo::progress {

namespace {

std::function<bool()>& allowedCheck() {
    static std::function<bool()> check;
    return check;
}
// Columns of the line on screen now; 0 when none is drawn.
std::size_t drawnWidth = 0;

constexpr std::chrono::milliseconds kRedraw{100};

// Loops because a write to a terminal may take fewer bytes than asked. It retries after EINTR, and
// on any other failure or a zero-byte write it drops the rest.
void writeAll(std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Asked once, the first time a transfer is big enough to show.
bool shown() {
    static const bool yes = ::isatty(STDERR_FILENO) == 1 && (!allowedCheck() || allowedCheck()());
    return yes;
}

std::size_t columns() {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// Under 1 MiB the size shows whole KiB, so 3000 bytes gives "3 KiB". From 1 MiB it shows one
// decimal, so 5,347,737 bytes gives "5.1 MiB".
std::string size(double bytes) {
    if (bytes >= 1 << 30) return fmt::format("{:.1f} GiB", bytes / (1 << 30));
    if (bytes >= 1 << 20) return fmt::format("{:.1f} MiB", bytes / (1 << 20));
    return fmt::format("{:.0f} KiB", bytes / (1 << 10));
}

void draw(const std::string& text) {
    // One column short of the width: a full row would wrap the cursor.
    std::string cut = text.substr(0, columns() - 1);
    std::string out = "\r" + cut;
    // Spaces cover what a longer earlier line left: after a 60-column line, a 50-column one gets
    // 10. drawnWidth keeps the maximum, so erase blanks the widest line drawn.
    if (drawnWidth > cut.size()) out.append(drawnWidth - cut.size(), ' ');
    writeAll(out);
    drawnWidth = std::max(drawnWidth, cut.size());
}

}  // namespace

void setAllowed(std::function<bool()> allowed) { allowedCheck() = std::move(allowed); }

void erase() {
    if (drawnWidth == 0) return;
    writeAll("\r" + std::string(drawnWidth, ' ') + "\r");
    drawnWidth = 0;
}

std::string line(bool upload, std::uint64_t done, std::uint64_t total, double bytesPerSecond) {
    std::string out = std::string(upload ? "Uploading " : "Downloading ") + size(static_cast<double>(done));
    if (total > 0)
        out += fmt::format(" of {} ({}%)", size(static_cast<double>(total)),
                           static_cast<int>(static_cast<double>(std::min(done, total)) * 100 / total));
    if (bytesPerSecond >= 0) out += ", " + size(bytesPerSecond) + "/s";
    return out;
}

Meter::~Meter() { erase(); }

void Meter::update(std::uint64_t sent, std::uint64_t sendTotal, std::uint64_t received, std::uint64_t receiveTotal) {
    // The upload while it lasts (its line stays while the reply is awaited),
    // then the download.
    bool upload;
    std::uint64_t done, total;
    // A download counts as started once a byte arrives or its announced size is above kMinBytes.
    // An upload shows only when its total is known and above kMinBytes.
    if (received > 0 || receiveTotal > kMinBytes) {
        upload = false;
        done = received;
        total = receiveTotal;
        if (std::max(received, receiveTotal) <= kMinBytes) return;
    } else {
        upload = true;
        done = sent;
        total = sendTotal;
        if (sendTotal <= kMinBytes) return;
    }
    if (!shown()) return;
    const auto now = std::chrono::steady_clock::now();
    // A new phase resets the redraw time and the final-draw flag, so its first update draws at
    // once, even within 100 ms of the upload's last line.
    if (phase_ != (upload ? 1 : 2)) {
        phase_ = upload ? 1 : 2;
        finalDrawn_ = false;
        drawn_ = {};
    }
    const bool complete = total > 0 && done >= total;
    // A complete transfer is drawn once and then skipped. An incomplete one is drawn at most once
    // per kRedraw, however often update is called.
    if (complete ? finalDrawn_ : now - drawn_ < kRedraw) return;
    finalDrawn_ = complete;
    drawn_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    draw(line(upload, done, total, secs >= 0.2 ? static_cast<double>(done) / secs : -1));
}

}  // namespace tolvo::progress
