// What the manual pages say beyond the command tree: exit statuses and the
// environment the program reads.
#pragma once

#include "platform/cli/cli.h"

namespace tolvo::cmd {

cli::ManualInfo manualInfo();

}  // namespace tolvo::cmd
