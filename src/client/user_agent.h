// The program's identity on requests: one source for the version string and
// the User-Agent, used by the service client's builders and by the plain
// requests that bypass it (management calls, sign-in, version check,
// downloads).
#pragma once

#include <string>

#include "platform/http.h"

namespace tolvo::client {

// The build's version, white space trimmed; "dev" when empty.
std::string programVersion();

// "tolvo-cli/" + programVersion().
std::string cliUserAgent();

// Sets User-Agent to cliUserAgent() on a request that does not pass through
// the service client.
void setCLIUserAgent(HttpRequest& req);

}  // namespace tolvo::client
