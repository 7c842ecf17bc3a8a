#include <memory>

#include "cmd/auth/auth.h"

namespace tolvo::cmd {

namespace {

const char* const kLogoutLong =
    "Sign out from Tolvo on this machine.\n"
    "\n"
    "What happens:\n"
    "  - Attempts to revoke the current server session (best effort).\n"
    "  - Removes locally saved session credentials.\n"
    "  - If no session exists, prints \"Not logged in.\" and exits successfully.\n"
    "\n"
    "Example:\n"
    "  tolvo auth logout";

Status runLogout(cli::Command& c, const cli::Args& /*args*/) { return notAvailable(c); }

}  // namespace

void addAuthLogoutCommand(cli::Command& auth) {
    auto c = std::make_unique<cli::Command>("logout", "Log out of Tolvo", kLogoutLong);
    c->args = cli::anyArgs();
    c->silenceUsage = true;
    c->run = runLogout;
    auth.add(std::move(c));
}

}  // namespace tolvo::cmd
