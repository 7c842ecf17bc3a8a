// The command word of a group (auth, xlsx, pptx, gsheets): its help and,
// when it has one, its --json switch.
#pragma once

#include <memory>
#include <string>

#include "cmd/common/settings.h"
#include "platform/cli/cli.h"

namespace tolvo::cmd {

// A command word with the given help; opts, when given, receives the group's
// --json switch.
std::unique_ptr<cli::Command> newGroup(const char* use, const char* shortDesc, std::string longDesc,
                                       GroupOptions* opts);

// Whether this run's command line turned on a --json switch anywhere in the
// tree, wherever it is declared: only the chosen command's flags are ever set.
bool jsonRequested(cli::Command& c);

}  // namespace tolvo::cmd
