// The root command and its persistent flags; each group (auth, xlsx, pptx,
// gsheets) and read add themselves from their own folder.
#pragma once

#include <memory>

#include "cmd/common/context.h"
#include "platform/cli/cli.h"

namespace tolvo::cmd {

// Assembles the whole tree: root, groups, leaves, built-in commands. The
// root's flags land in ctx, and every leaf runs with it; the tree writes
// help and usage to ctx's streams.
std::unique_ptr<cli::Command> newRootCommand(Context& ctx);

}  // namespace tolvo::cmd
