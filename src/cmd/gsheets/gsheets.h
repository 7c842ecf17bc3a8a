// Google Sheets commands: `tolvo gsheets connect | authorize | disconnect | status | create | exec | lint |
// render | rpc`.
#pragma once

#include <string>
#include <string_view>

#include "cmd/root.h"

namespace tolvo::cmd {

// The group's --json switch; its leaves read it.
GroupOptions& gsheetsOptions();

// A help text with every "{docs}" replaced by Google's documents host (a
// build-time setting).
std::string withDocsHost(std::string_view text);

// Adds the group and its leaves to the root.
void addGsheetsCommand(cli::Command& root);

// Each leaf attaches itself to the group.
void addGsheetsConnectCommand(cli::Command& gsheets);
void addGsheetsAuthorizeCommand(cli::Command& gsheets);
void addGsheetsDisconnectCommand(cli::Command& gsheets);
void addGsheetsStatusCommand(cli::Command& gsheets);
void addGsheetsCreateCommand(cli::Command& gsheets);
void addGsheetsExecCommand(cli::Command& gsheets);
void addGsheetsLintCommand(cli::Command& gsheets);
void addGsheetsRenderCommand(cli::Command& gsheets);
void addGsheetsRPCCommand(cli::Command& gsheets);

}  // namespace tolvo::cmd
