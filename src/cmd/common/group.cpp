/*
 * Builds the command word for a group, optionally with a --json switch, and searches a whole
 * command tree for a --json switch that this run turned on.
 */
#include "cmd/common/group.h"

namespace tolvo::cmd {

namespace {

const char* kJSONHelp = "Output raw JSON instead of human-formatted summaries";

}  // namespace

std::unique_ptr<cli::Command> newGroup(const char* use, const char* shortDesc, std::string longDesc,
                                       GroupOptions* opts) {
    auto g = std::make_unique<cli::Command>(use, shortDesc, std::move(longDesc));
    g->args = cli::anyArgs();
    // Without opts the group has no --json flag. The switch is persistent, so subcommands accept
    // it too.
    if (opts) g->persistentFlags().boolVar(&opts->json, "json", "", false, kJSONHelp);
    return g;
}

bool jsonRequested(cli::Command& c) {
    // A flag counts only when it was changed, is bound to a bool and is true, so --json=false does
    // not. The search then recurses into every child.
    for (cli::FlagSet* set : {&c.flags(), &c.persistentFlags()})
        if (cli::Flag* f = set->lookup("json"); f != nullptr && f->changed && f->b != nullptr && *f->b) return true;
    for (auto& child : c.children())
        if (jsonRequested(*child)) return true;
    return false;
}

}  // namespace tolvo::cmd
