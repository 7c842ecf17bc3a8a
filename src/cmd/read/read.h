// `tolvo read`: text and outlines extracted from documents.
#pragma once

#include "cmd/common/context.h"
#include "cmd/common/group.h"
#include "platform/cli/cli.h"

namespace tolvo::cmd {

void addReadCommand(cli::Command& root, Context& ctx);

}  // namespace tolvo::cmd
