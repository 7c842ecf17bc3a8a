// Workbook commands: `tolvo xlsx calc | exec | lint | render | rpc`.
#pragma once

#include "cmd/root.h"

namespace tolvo::cmd {

// The group's --json switch; its leaves read it.
GroupOptions& xlsxOptions();

// Adds the group and its leaves to the root.
void addXlsxCommand(cli::Command& root);

// Each leaf attaches itself to the group.
void addXlsxCalcCommand(cli::Command& xlsx);
void addXlsxExecCommand(cli::Command& xlsx);
void addXlsxLintCommand(cli::Command& xlsx);
void addXlsxRenderCommand(cli::Command& xlsx);
void addXlsxRPCCommand(cli::Command& xlsx);

}  // namespace tolvo::cmd
