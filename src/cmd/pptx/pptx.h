// Presentation commands: `tolvo pptx exec | exec-types | lint | render`.
#pragma once

#include "cmd/root.h"

namespace tolvo::cmd {

// The group's --json switch; its leaves read it.
GroupOptions& pptxOptions();

// Adds the group and its leaves to the root.
void addPPTXCommand(cli::Command& root);

// Each leaf attaches itself to the group.
void addPPTXExecCommand(cli::Command& pptx);
void addPPTXExecTypesCommand(cli::Command& pptx);
void addPPTXLintCommand(cli::Command& pptx);
void addPPTXRenderCommand(cli::Command& pptx);

}  // namespace tolvo::cmd
