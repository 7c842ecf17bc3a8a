// The root command and its persistent flags; each group (auth, xlsx, pptx,
// gsheets) and read add themselves from their own folder.
#pragma once

#include <memory>
#include <string>

#include "platform/cli/cli.h"

namespace tolvo::cmd {

// Values of the root's persistent flags for this run.
struct RootOptions {
    std::string apiKey;
    std::string apiURL;
    bool stateless = false;
};
RootOptions& rootOptions();

// Each group owns its own --json switch; its leaves read it.
struct GroupOptions {
    bool json = false;
};

// A command word with the given help; opts, when given, receives the group's
// --json switch.
std::unique_ptr<cli::Command> newGroup(const char* use, const char* shortDesc, std::string longDesc,
                                       GroupOptions* opts);

// Assembles the whole tree: root, groups, leaves, built-in commands.
std::unique_ptr<cli::Command> newRootCommand();

}  // namespace tolvo::cmd
