// The settings of one run: the root's flags over the environment over the
// build-time defaults, resolved once, after the command line is parsed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tolvo::cmd {

// https://api.<domain> and https://management-api.<domain>.
std::string defaultAPIBaseURL();
std::string defaultManagementAPIURL();

// Values of the root's persistent flags for this run.
struct RootOptions {
    std::string apiKey;
    std::string apiURL;
    std::string managementAPIURL;
    bool stateless = false;
};

// Each group owns its own --json switch; its leaves read it.
struct GroupOptions {
    bool json = false;
};

// An environment variable's value; an empty value counts as unset.
using EnvLookup = std::function<std::string(const char* name)>;

// The process environment.
std::string envValue(const char* name);

struct Settings {
    std::string flagAPIKey;  // --api-key
    std::string envAPIKey;   // TOLVO_API_KEY
    // --api-url, else TOLVO_API_URL, else the default.
    std::string apiURL;
    // Where apiURL came from, as a person would name it: "--api-url",
    // "TOLVO_API_URL", or empty for the default.
    std::string apiURLSource;
    // --management-api-url, else TOLVO_MANAGEMENT_API_URL, unchanged; else
    // derived from the API base URL; else the default. Never empty.
    std::string managementURL;
    // --stateless, or TOLVO_STATELESS exactly "1" or "true".
    bool statelessRequested = false;
    std::string org;  // TOLVO_ORG
    // The deadline of one attempt at the service and of a download: how long
    // connecting and each silence may last. TOLVO_TEST_DEADLINE_MS (a
    // positive number of milliseconds) shortens it for tests, which cannot
    // wait minutes for a stalled peer; nothing else sets it.
    std::chrono::milliseconds transferDeadline{std::chrono::seconds(60)};

    // The API key of --api-key, else TOLVO_API_KEY; empty when neither is set.
    const std::string& apiKey() const { return flagAPIKey.empty() ? envAPIKey : flagAPIKey; }
};

Settings resolveSettings(const RootOptions& flags, const EnvLookup& env = envValue);

// For an API host "api.<D>" or "api.<sub>.<D>" (D the service's own
// domain, compared exactly), the same URL with host "management-api." plus
// the rest, port, scheme and user information kept, no path, query,
// fragment or trailing "/". Empty for any other URL.
std::string deriveManagementAPIURL(const std::string& apiBaseURL);

}  // namespace tolvo::cmd
