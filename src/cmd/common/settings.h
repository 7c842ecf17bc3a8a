// Build-time settings and the environment rules every command shares.
#pragma once

#include <string>


namespace tolvo::cmd {

// https://api.<domain> and https://management-api.<domain>.
std::string defaultAPIBaseURL();
std::string defaultManagementAPIURL();

// An environment variable's value; an empty value counts as unset.
std::string envValue(const char* name);

// The API base URL: --api-url, else TOLVO_API_URL, else the default.
std::string resolveAPIURL();

}  // namespace tolvo::cmd
