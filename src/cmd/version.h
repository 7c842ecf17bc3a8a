// The --version report: the program's version and the service's.
#pragma once

#include <string>

#include "cmd/common/context.h"
#include "platform/cli/cli.h"
#include "platform/http.h"

namespace tolvo::cmd {

// The report for the root command, asking the service at the run's API base
// URL over the context's plain transport.
std::string versionDetails(Context& ctx, cli::Command& root);
std::string formatVersionDetails(Transport& transport, const std::string& name, const std::string& version,
                                 const std::string& baseURL);
// The service's version from its health reply; never retried, 5-second limit.
Result<std::string> fetchHealthVersion(Transport& transport, const std::string& baseURL);

}  // namespace tolvo::cmd
