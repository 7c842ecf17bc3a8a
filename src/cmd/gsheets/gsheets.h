// Google Sheets commands: `tolvo gsheets connect | authorize | disconnect | status | create | exec | lint |
// render | rpc`.
#pragma once

#include <string>
#include <string_view>

#include "cmd/common/context.h"
#include "cmd/common/group.h"
#include "platform/cli/cli.h"

namespace tolvo::cmd {


// A help text with every "{docs}" replaced by Google's documents host (a
// build-time setting).
std::string withDocsHost(std::string_view text);

// Adds the group and its leaves to the root.
void addGsheetsCommand(cli::Command& root, Context& ctx);

// Each leaf attaches itself to the group.
void addGsheetsConnectCommand(cli::Command& gsheets, Context& ctx);
void addGsheetsAuthorizeCommand(cli::Command& gsheets, Context& ctx);
void addGsheetsDisconnectCommand(cli::Command& gsheets, Context& ctx);
void addGsheetsStatusCommand(cli::Command& gsheets, Context& ctx);
void addGsheetsCreateCommand(cli::Command& gsheets, Context& ctx);
void addGsheetsExecCommand(cli::Command& gsheets, Context& ctx);
void addGsheetsLintCommand(cli::Command& gsheets, Context& ctx);
void addGsheetsRenderCommand(cli::Command& gsheets, Context& ctx);
void addGsheetsRPCCommand(cli::Command& gsheets, Context& ctx);

}  // namespace tolvo::cmd
