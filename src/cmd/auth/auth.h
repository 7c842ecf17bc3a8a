// Sign-in and session commands: `tolvo auth login | logout | status`.
#pragma once

#include "cmd/root.h"

namespace tolvo::cmd {

// Adds the group and its leaves to the root.
void addAuthCommand(cli::Command& root);

// Each leaf attaches itself to the group.
void addAuthLoginCommand(cli::Command& auth);
void addAuthLogoutCommand(cli::Command& auth);
void addAuthStatusCommand(cli::Command& auth);

}  // namespace tolvo::cmd
