#include "cmd/common/settings.h"
#include "config/build.h"

#include <cstdlib>

#include "cmd/root.h"

namespace tolvo::cmd {

std::string defaultAPIBaseURL() { return std::string("https://api.") + build::kServiceDomain; }

std::string defaultManagementAPIURL() { return std::string("https://management-api.") + build::kServiceDomain; }

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string resolveAPIURL() {
    if (!rootOptions().apiURL.empty()) return rootOptions().apiURL;
    if (auto env = envValue("TOLVO_API_URL"); !env.empty()) return env;
    return defaultAPIBaseURL();
}

}  // namespace tolvo::cmd
