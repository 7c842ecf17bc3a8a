#include "cmd/settings.h"

#include <cstdlib>

#include "cmd/root.h"
#include "platform/text.h"

namespace tolvo::cmd {

std::string programVersion() {
    std::string v = text::trimSpace(TOLVO_VERSION);
    return v.empty() ? "dev" : v;
}

std::string defaultAPIBaseURL() { return std::string("https://api.") + TOLVO_SERVICE_DOMAIN; }

std::string defaultManagementAPIURL() { return std::string("https://management-api.") + TOLVO_SERVICE_DOMAIN; }

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string resolveAPIURL() {
    if (!rootOptions().apiURL.empty()) return rootOptions().apiURL;
    if (auto env = envValue("TOLVO_API_URL"); !env.empty()) return env;
    return defaultAPIBaseURL();
}

void setCLIUserAgent(HttpRequest& req) { req.setHeader("User-Agent", "tolvo-cli/" + programVersion()); }

}  // namespace tolvo::cmd
