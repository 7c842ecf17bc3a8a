// cache.json as found in the cache folder: whatever it holds, the cache
// loads, takes a new entry and writes a file that loads back to the same
// entries (written again, the same bytes).
#include <sys/stat.h>

#include "client/cache.h"
#include "fuzz.h"

namespace tolvo::fuzz {

int cacheJson(const std::uint8_t* data, std::size_t size) {
    const std::string dir = scratchDir() + "/cache";
    ::mkdir(dir.c_str(), 0700);
    const std::string file = dir + "/cache.json";
    FUZZ_CHECK(writeFile(file, std::string_view(reinterpret_cast<const char*>(data), size)), "");
    const std::string hash = "sha256:" + std::string(64, 'a');
    auto put = [&](client::FileCache& c) { c.Put("/fuzz/book.xlsx", "http://127.0.0.1:1", "org", "file-1", "rev-1", hash, 42, "book.xlsx"); };
    {
        client::FileCache c(dir);
        put(c);
    }
    const std::string first = readFile(file);
    {
        client::FileCache c(dir);
        auto e = c.Get("/fuzz/book.xlsx", "http://127.0.0.1:1", "org");
        FUZZ_CHECK(e && e->fileID == "file-1" && e->revisionID == "rev-1" && e->contentHash == hash && e->bytes == 42 &&
                       e->filename == "book.xlsx",
                   first);
        put(c);
    }
    FUZZ_CHECK(readFile(file) == first, first);
    return 0;
}

}  // namespace tolvo::fuzz
