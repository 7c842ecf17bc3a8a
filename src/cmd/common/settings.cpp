/*
 * Resolves the settings of one run: each value comes from the root flags first, then from the
 * environment through an injected lookup, then from build-time defaults built on the service
 * domain. resolveSettings settles the API URL and records where it came from before it resolves
 * the management URL. The management URL falls back to a host derived from that API URL, so the
 * order of these steps matters. deriveManagementAPIURL rewrites only hosts of the form
 * api.<domain> or api.<sub>.<domain>, and returns empty for anything else so that the default is
 * used instead.
 */
#include "cmd/common/settings.h"
#include "config/build.h"

#include <charconv>
#include <cstdlib>

#include "platform/text.h"
#include "platform/url.h"

namespace tolvo::cmd {

std::string defaultAPIBaseURL() { return std::string("https://api.") + build::kServiceDomain; }

std::string defaultManagementAPIURL() { return std::string("https://management-api.") + build::kServiceDomain; }

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

Settings resolveSettings(const RootOptions& flags, const EnvLookup& env) {
    Settings s;
    s.flagAPIKey = flags.apiKey;
    s.envAPIKey = env("TOLVO_API_KEY");
    if (!flags.apiURL.empty()) {
        s.apiURL = flags.apiURL;
        s.apiURLSource = "--api-url";
    } else if (std::string fromEnv = env("TOLVO_API_URL"); !fromEnv.empty()) {
        s.apiURL = std::move(fromEnv);
        s.apiURLSource = "TOLVO_API_URL";
    } else {
        s.apiURL = defaultAPIBaseURL();
    }
    s.managementURL = flags.managementAPIURL;
    if (s.managementURL.empty()) s.managementURL = env("TOLVO_MANAGEMENT_API_URL");
    if (s.managementURL.empty()) s.managementURL = deriveManagementAPIURL(s.apiURL);
    if (s.managementURL.empty()) s.managementURL = defaultManagementAPIURL();
    const std::string stateless = env("TOLVO_STATELESS");
    // Values such as "yes", "TRUE" or "0" leave stateless off unless the flag is set.
    s.statelessRequested = flags.stateless || stateless == "1" || stateless == "true";
    s.org = env("TOLVO_ORG");
    const std::string testDeadline = env("TOLVO_TEST_DEADLINE_MS");
    long long ms = 0;
    // The whole string must parse as a positive integer. "1500ms" fails the end check, "0" and
    // "-5" fail ms > 0, and empty or overflowing text sets ec, so the 60-second default stays.
    auto [end, ec] = std::from_chars(testDeadline.data(), testDeadline.data() + testDeadline.size(), ms);
    if (!testDeadline.empty() && ec == std::errc() && end == testDeadline.data() + testDeadline.size() && ms > 0)
        s.transferDeadline = std::chrono::milliseconds(ms);
    return s;
}

std::string deriveManagementAPIURL(const std::string& apiBaseURL) {
    const std::string domain = build::kServiceDomain;
    // Any scheme parses; one is required (curl refuses a URL without one).
    auto u = url::parse(text::trimSpace(apiBaseURL));
    if (!u || u->scheme.empty() || u->host.empty()) return "";

    // Only the service's own API hosts; a private deployment elsewhere must
    // not be pointed at a guessed management host.
    constexpr std::string_view prefix = "api.";
    if (!u->host.starts_with(prefix)) return "";
    std::string rest = u->host.substr(prefix.size());
    // With D "x.com", the host "api.notx.com" gives rest "notx.com", which neither equals D nor
    // ends with ".x.com", so it is refused.
    if (rest != domain && !rest.ends_with("." + domain)) return "";

    u->host = "management-api." + rest;
    u->path.clear();
    u->query.clear();
    std::string out = url::format(*u);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace tolvo::cmd
