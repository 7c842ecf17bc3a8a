// config.json as found in the configuration folder: read it, and when it
// loads, save it and read it back unchanged (the saved version is always 1).
#include <cstdlib>
#include <optional>
#include <sys/stat.h>

#include "config/config.h"
#include "fuzz.h"

namespace tolvo::fuzz {

namespace {

// TOLVO_CONFIG_DIR pointed at dir for one input, then put back.
class ConfigDirFor {
public:
    explicit ConfigDirFor(const std::string& dir) {
        if (const char* v = std::getenv("TOLVO_CONFIG_DIR")) old_ = v;
        ::setenv("TOLVO_CONFIG_DIR", dir.c_str(), 1);
    }
    ~ConfigDirFor() {
        if (old_)
            ::setenv("TOLVO_CONFIG_DIR", old_->c_str(), 1);
        else
            ::unsetenv("TOLVO_CONFIG_DIR");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

int configJson(const std::uint8_t* data, std::size_t size) {
    const std::string dir = scratchDir() + "/config";
    ::mkdir(dir.c_str(), 0700);
    ConfigDirFor scope(dir);
    FUZZ_CHECK(writeFile(dir + "/config.json", std::string_view(reinterpret_cast<const char*>(data), size)), "");
    auto cfg = config::Load();
    if (!cfg) {
        FUZZ_CHECK(!cfg.error().text().empty(), "");
        return 0;
    }
    if (cfg->version <= 0) return 0;  // an old file: dropped
    FUZZ_CHECK(config::Save(*cfg), "");
    auto back = config::Load();
    FUZZ_CHECK(back, back ? "" : back.error().text());
    config::Config want = *cfg;
    want.version = 1;
    FUZZ_CHECK(*back == want, readFile(dir + "/config.json"));
    return 0;
}

}  // namespace tolvo::fuzz
