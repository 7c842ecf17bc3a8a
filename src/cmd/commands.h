// One function per leaf command; each attaches its command to the given parent.
#pragma once

#include "platform/cli/cli.h"

namespace tolvo::cmd {

// Each adder's parameter names the parent it attaches to: the auth group for the three auth
// leaves, the root for read, and the pptx, xlsx and gsheets groups for the declarations below.
void addAuthLoginCommand(cli::Command& auth);
void addAuthLogoutCommand(cli::Command& auth);
void addAuthStatusCommand(cli::Command& auth);

void addReadCommand(cli::Command& root);

// The pptx group gets exec, the exec types listing, lint and render.
void addPPTXExecCommand(cli::Command& pptx);
void addPPTXExecTypesCommand(cli::Command& pptx);
void addPPTXLintCommand(cli::Command& pptx);
void addPPTXRenderCommand(cli::Command& pptx);

// The xlsx leaves all attach to the same xlsx parent; the gsheets adders below likewise share one
// gsheets parent.
void addXlsxCalcCommand(cli::Command& xlsx);
void addXlsxExecCommand(cli::Command& xlsx);
void addXlsxLintCommand(cli::Command& xlsx);
void addXlsxRenderCommand(cli::Command& xlsx);
void addXlsxRPCCommand(cli::Command& xlsx);

void addSheetsConnectCommand(cli::Command& gsheets);
void addSheetsAuthorizeCommand(cli::Command& gsheets);
void addSheetsDisconnectCommand(cli::Command& gsheets);
void addSheetsStatusCommand(cli::Command& gsheets);
void addSheetsCreateCommand(cli::Command& gsheets);
void addSheetsExecCommand(cli::Command& gsheets);
void addSheetsLintCommand(cli::Command& gsheets);
void addSheetsRenderCommand(cli::Command& gsheets);
void addSheetsRPCCommand(cli::Command& gsheets);

}  // namespace tolvo::cmd
