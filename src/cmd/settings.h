// Build-time settings and the environment rules every command shares.
#pragma once

#include <string>

#include "platform/http.h"

namespace tolvo::cmd {

// The program version, white space trimmed; "dev" when empty.
std::string programVersion();

// https://api.<domain> and https://management-api.<domain>.
std::string defaultAPIBaseURL();
std::string defaultManagementAPIURL();

// An environment variable's value; an empty value counts as unset.
std::string envValue(const char* name);

// The API base URL: --api-url, else TOLVO_API_URL, else the default.
std::string resolveAPIURL();

// "tolvo-cli/<version>" on a request that does not pass through the service client.
void setCLIUserAgent(HttpRequest& req);

}  // namespace tolvo::cmd
