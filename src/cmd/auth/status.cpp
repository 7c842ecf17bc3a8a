#include <memory>

#include "cmd/auth/auth.h"

namespace tolvo::cmd {

namespace {

struct AuthStatusOptions {
    bool json = false;
};

const char* const kAuthStatusLong =
    "Show which authentication credential Tolvo CLI would use right now.\n"
    "\n"
    "Reports:\n"
    "  - the active credential type and source\n"
    "  - whether it validates successfully\n"
    "  - the active organization when known\n"
    "  - ignored lower-priority credentials\n"
    "\n"
    "Examples:\n"
    "  tolvo auth status\n"
    "  tolvo auth status --json";

Status runAuthStatus(cli::Command& c, const cli::Args& /*args*/, const AuthStatusOptions& /*opts*/) {
    return notAvailable(c);
}

}  // namespace

void addAuthStatusCommand(cli::Command& auth) {
    auto opts = std::make_shared<AuthStatusOptions>();
    auto c = std::make_unique<cli::Command>("status", "Show active authentication status", kAuthStatusLong);
    c->args = cli::anyArgs();
    c->silenceUsage = true;
    c->flags().boolVar(&opts->json, "json", "", false, "Output raw JSON authentication status");
    c->run = [opts](cli::Command& cmd, const cli::Args& args) { return runAuthStatus(cmd, args, *opts); };
    auth.add(std::move(c));
}

}  // namespace tolvo::cmd
