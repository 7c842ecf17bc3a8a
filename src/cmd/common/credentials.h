// Which credential a command presents, which organisation its requests
// belong to, whether it runs stateless, where the management service is,
// and the service client built from those answers. Flags and environment
// come from the run's settings; config.json is read afresh on every call.
#pragma once

#include <string>

#include "client/client.h"
#include "cmd/common/context.h"
#include "config/config.h"
#include "platform/error.h"

namespace tolvo::cmd {

struct ResolvedAuth {
    std::string token;  // the bearer credential: an API key or an exchanged service token
    std::string orgID;
};

// API key (flag, then TOLVO_API_KEY) with its organisation; else the saved
// session exchanged for a service token, with its organisation; else both
// empty (the command runs without credentials). A session the management
// service rejects is cleared from config.json on the way, with one line on
// standard error saying so. Fails first when the API base URL is unusable
// (checkAPIURL) or the session belongs elsewhere (checkSessionAddress).
Result<ResolvedAuth> resolveAuth(Context& ctx);

// The API base URL is one a request can be built for; otherwise a "usage"
// error naming the flag or variable it came from. Checked before anything
// is sent, so a mistyped address never leads to a sign-in at a guessed
// management service.
Status checkAPIURL(Context& ctx);

// The saved session may be presented to this run's management service: the
// record names the service that issued it and that is this one, or it
// names none (saved before the issuer was kept). Otherwise an
// "unauthenticated" error naming the session's service and how to point
// the run at it.
Status checkSessionAddress(Context& ctx, const config::Config& cfg);

// Where the saved session is revoked: the service that issued it, else this
// run's management service.
std::string sessionManagementURL(Context& ctx, const config::Config& cfg);

// The organisation cached for key in config.json, else the first one the
// management service lists for it (then cached).
Result<std::string> resolveAPIKeyOrgID(Context& ctx, const std::string& key);

// An API key is given, or config.json loads and holds a session token.
bool hasAuthCredentials(Context& ctx);

// --stateless; else TOLVO_STATELESS exactly "1" or "true"; else no credentials.
bool resolveStateless(Context& ctx);

// The management service itself refused the saved session: its 401, or a
// 403 carrying the service's own error record. A 403 with any other body
// (a proxy's, a gateway's) says nothing about the session.
bool isInvalidSavedSessionError(const Error& e);

// The service client for a command, made by the context: resolved base URL
// and mode, the CLI's User-Agent.
client::Client newAPIClient(Context& ctx, const std::string& token, const std::string& orgID);
// The same, always stateless whatever the mode settings: for documents that
// do not exist yet, so there is nothing to upload or cache.
client::Client newStatelessAPIClient(Context& ctx, const std::string& token, const std::string& orgID);

}  // namespace tolvo::cmd
