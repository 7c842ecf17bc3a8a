// The RPC line reader on whatever an agent writes to standard input, read
// from a file so every byte is there at once. The first byte picks the
// longest line allowed (small, so the too-long path is reached), the rest is
// the input. The lines handed out must be the ones a plain split finds.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "cmd/common/rpc.h"
#include "fuzz.h"
#include "platform/text.h"

namespace tolvo::fuzz {

namespace {

// The lines as documented: split at line feeds, a carriage return before
// one dropped, trimmed, empty ones skipped; a line too long ends the input
// with a failure, after every line before it.
struct Expected {
    std::vector<std::string> lines;
    bool tooLong = false;
};

Expected expected(std::string_view in, std::size_t maxLine) {
    Expected e;
    while (!in.empty()) {
        const std::size_t nl = in.find('\n');
        std::string_view line = in.substr(0, nl);
        const bool ended = nl != std::string_view::npos;
        in.remove_prefix(ended ? nl + 1 : in.size());
        if (ended && line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > maxLine) {
            e.tooLong = true;
            return e;
        }
        std::string trimmed = text::trimSpace(line);
        if (!trimmed.empty()) e.lines.push_back(std::move(trimmed));
    }
    return e;
}

}  // namespace

int rpcLines(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t maxLine = 1 + data[0] % 64;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string path = scratchDir() + "/rpc-input";
    FUZZ_CHECK(writeFile(path, in), path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, path);

    const Expected want = expected(in, maxLine);
    cmd::RPCLineReader reader(fd, maxLine);
    std::vector<std::string> got;
    bool failed = false;
    for (;;) {
        auto line = reader.next();
        if (!line) {
            FUZZ_CHECK(line.error().text().starts_with("line longer than"), line.error().text());
            failed = true;
            break;
        }
        if (!*line) break;
        FUZZ_CHECK(got.size() < want.lines.size() + 1, **line);
        got.push_back(std::move(**line));
    }
    ::close(fd);
    FUZZ_CHECK(failed == want.tooLong, std::string(in));
    FUZZ_CHECK(got == want.lines, std::string(in));
    return 0;
}

}  // namespace tolvo::fuzz
