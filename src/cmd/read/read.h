// `tolvo read`: text and outlines extracted from documents.
#pragma once

#include "cmd/root.h"

namespace tolvo::cmd {

void addReadCommand(cli::Command& root);

}  // namespace tolvo::cmd
