// Which credential a command presents, which organisation its requests
// belong to, whether it runs stateless, where the management service is,
// and the service client built from those answers. Flags and environment
// come from the run's settings; config.json is read afresh on every call.
#pragma once

#include <string>

#include "client/client.h"
#include "cmd/common/context.h"
#include "platform/error.h"

namespace tolvo::cmd {

struct ResolvedAuth {
    std::string token;  // the bearer credential: an API key or an exchanged service token
    std::string orgID;
};

// API key (flag, then TOLVO_API_KEY) with its organisation; else the saved
// session exchanged for a service token, with its organisation; else both
// empty (the command runs without credentials). A session the management
// service rejects (401/403) is cleared from config.json on the way.
Result<ResolvedAuth> resolveAuth(Context& ctx);

// The organisation cached for key in config.json, else the first one the
// management service lists for it (then cached).
Result<std::string> resolveAPIKeyOrgID(Context& ctx, const std::string& key);

// An API key is given, or config.json loads and holds a session token.
bool hasAuthCredentials(Context& ctx);

// --stateless; else TOLVO_STATELESS exactly "1" or "true"; else no credentials.
bool resolveStateless(Context& ctx);

// The management service refused the saved session (HTTP 401 or 403).
bool isInvalidSavedSessionError(const Error& e);

// The service client for a command, made by the context: resolved base URL
// and mode, the CLI's User-Agent.
client::Client newAPIClient(Context& ctx, const std::string& token, const std::string& orgID);
// The same, always stateless whatever the mode settings: for documents that
// do not exist yet, so there is nothing to upload or cache.
client::Client newStatelessAPIClient(Context& ctx, const std::string& token, const std::string& orgID);

}  // namespace tolvo::cmd
