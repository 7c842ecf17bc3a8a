// Which credential a command presents, which organisation its requests
// belong to, whether it runs stateless, where the management service is,
// and the service client built from those answers. Everything is read
// afresh from flags, environment and config.json on every call.
#pragma once

#include <string>

#include "client/client.h"
#include "platform/error.h"

namespace tolvo::cmd {

// The API key of --api-key, else TOLVO_API_KEY; empty when neither is set.
std::string apiKeyFromFlagOrEnv();

struct ResolvedAuth {
    std::string token;  // the bearer credential: an API key or an exchanged service token
    std::string orgID;
};

// API key (flag, then TOLVO_API_KEY) with its organisation; else the saved
// session exchanged for a service token, with its organisation; else both
// empty (the command runs without credentials). A session the management
// service rejects (401/403) is cleared from config.json on the way.
Result<ResolvedAuth> resolveAuth();

// The organisation cached for key in config.json, else the first one the
// management service lists for it (then cached).
Result<std::string> resolveAPIKeyOrgID(const std::string& key);

// An API key is given, or config.json loads and holds a session token.
bool hasAuthCredentials();

// --stateless; else TOLVO_STATELESS exactly "1" or "true"; else no credentials.
bool resolveStateless();

// TOLVO_MANAGEMENT_API_URL unchanged; else derived from the API base URL;
// else the default. Never empty.
std::string resolveManagementAPIURL();

// For an API host "api.<D>" or "api.<sub>.<D>" (D the service's own
// domain, compared exactly), the same URL with host "management-api." plus
// the rest, port, scheme and user information kept, no path, query,
// fragment or trailing "/". Empty for any other URL.
std::string deriveManagementAPIURL(const std::string& apiBaseURL);

// The management service refused the saved session (HTTP 401 or 403).
bool isInvalidSavedSessionError(const Error& e);

// The service client for a command: resolved base URL and mode, the CLI's
// User-Agent.
client::Client newAPIClient(const std::string& token, const std::string& orgID);
// The same, always stateless whatever the mode settings: for documents that
// do not exist yet, so there is nothing to upload or cache.
client::Client newStatelessAPIClient(const std::string& token, const std::string& orgID);

}  // namespace tolvo::cmd
