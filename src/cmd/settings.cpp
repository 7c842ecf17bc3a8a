#include "cmd/settings.h"

#include <cstdlib>

#include "client/user_agent.h"
#include "cmd/root.h"

namespace tolvo::cmd {

// The client layer owns the version and User-Agent: its management calls
// need them and it may not depend on this layer.
std::string programVersion() { return client::programVersion(); }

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

void setCLIUserAgent(HttpRequest& req) { client::setCLIUserAgent(req); }

}  // namespace tolvo::cmd
