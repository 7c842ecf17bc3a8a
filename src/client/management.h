// The two management-service calls credential resolution needs. Each is one
// plain request on its own connection with a 10-second limit for the whole
// exchange: never retried, never through the service client's pipeline,
// no cookies.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tolvo::client {

struct orgEntry {
    std::string id;
    std::string name;
};

// GET <managementURL>/v0/auth/token with "Bearer <sessionToken>": the
// short-lived service token. Another status fails with "HTTP <status>".
Result<std::string> exchangeSessionForJWT(const std::string& managementURL, const std::string& sessionToken);

// GET <managementURL>/v0/orgs with the given Authorization value ("ApiKey
// <key>" or "Bearer <service token>"): the organisations, first one the
// default. Another status fails with "HTTP <status>".
Result<std::vector<orgEntry>> listOrgs(const std::string& managementURL, const std::string& authorization);

}  // namespace tolvo::client
