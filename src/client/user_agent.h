// The program's identity on requests: one source for the version string and
// the User-Agent of every client (service, management, version check,
// downloads).
#pragma once

#include <string>


namespace tolvo::client {

// The build's version, white space trimmed; "dev" when empty.
std::string programVersion();

// "tolvo-cli/" + programVersion().
std::string cliUserAgent();

}  // namespace tolvo::client
