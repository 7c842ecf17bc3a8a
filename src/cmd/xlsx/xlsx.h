// Workbook commands: `tolvo xlsx calc | exec | lint | render | rpc`.
#pragma once

#include <string>
#include <vector>

#include "cmd/common/context.h"
#include "cmd/common/group.h"
#include "platform/cli/cli.h"

namespace tolvo::cmd {

// The workbook files the leaves take (what the group's help names), for
// completion.
inline const std::vector<std::string> kWorkbookExtensions = {".xlsx", ".xlsm", ".xls"};

// Adds the group and its leaves to the root.
void addXlsxCommand(cli::Command& root, Context& ctx);

// Each leaf attaches itself to the group.
void addXlsxCalcCommand(cli::Command& xlsx, Context& ctx);
void addXlsxExecCommand(cli::Command& xlsx, Context& ctx);
void addXlsxLintCommand(cli::Command& xlsx, Context& ctx);
void addXlsxRenderCommand(cli::Command& xlsx, Context& ctx);
void addXlsxRPCCommand(cli::Command& xlsx, Context& ctx);

}  // namespace tolvo::cmd
