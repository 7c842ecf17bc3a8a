// The --version report: the program's version and the service's.
#pragma once

#include <string>

#include "platform/cli/cli.h"

namespace tolvo::cmd {

// The report for the root command, asking the service at the API base URL.
std::string versionDetails(cli::Command& root);
std::string formatVersionDetails(const std::string& name, const std::string& version, const std::string& baseURL);
// The service's version from its health reply; never retried, 5-second limit.
Result<std::string> fetchHealthVersion(const std::string& baseURL);

}  // namespace tolvo::cmd
