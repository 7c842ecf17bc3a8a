// Content sniffing and the media types by extension: the first line is a
// file name, the rest the file's bytes.
#include "cmd/common/exec.h"
#include "fuzz.h"
#include "platform/media_type.h"
#include "platform/sniff.h"

namespace tolvo::fuzz {

int sniff(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string whole = sniff::contentType(in);
    FUZZ_CHECK(!whole.empty(), "");
    // Only the first 512 bytes count.
    FUZZ_CHECK(whole == sniff::contentType(in.substr(0, 512)), whole);

    const auto [name, bytes] = splitAt(in, '\n');
    const std::string path(name);
    const std::string sniffed = sniff::contentType(bytes);
    (void)media_type::typeByExtension(path);
    FUZZ_CHECK(!media_type::detectContentType(path).empty(), "");
    const std::string image = cmd::execImageContentType(path, bytes);
    FUZZ_CHECK(image == sniffed || image == "image/png" || image == "image/jpeg", image);
    return 0;
}

}  // namespace tolvo::fuzz
