// Sign-in and session commands: `tolvo auth login | logout | status`.
#pragma once

#include "cmd/common/context.h"
#include "cmd/common/group.h"
#include "platform/cli/cli.h"

namespace tolvo::cmd {

// Adds the group and its leaves to the root.
void addAuthCommand(cli::Command& root, Context& ctx);

// Each leaf attaches itself to the group.
void addAuthLoginCommand(cli::Command& auth, Context& ctx);
void addAuthLogoutCommand(cli::Command& auth, Context& ctx);
void addAuthStatusCommand(cli::Command& auth, Context& ctx);

}  // namespace tolvo::cmd
