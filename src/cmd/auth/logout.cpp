#include <memory>

#include "client/management.h"
#include "cmd/auth/auth.h"
#include "cmd/common/credentials.h"
#include "config/config.h"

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

Status runLogout(Context& ctx, cli::Command& /*c*/, const cli::Args& /*args*/) {
    TRY(checkAPIURL(ctx));
    TRY_ASSIGN(config::Config cfg, config::Load(), "failed to load config: %w");
    if (cfg.sessionToken.empty()) {
        // Nothing to end: cached API-key organisations stay as they are.
        ctx.err() << "Not logged in.\n";
        return {};
    }
    // Revoking is a courtesy to the service; the local session goes either
    // way. It is revoked where it was issued, the one service that may see it.
    if (auto revoked = client::signOut(ctx.plainTransport(), sessionManagementURL(ctx, cfg), cfg.sessionToken);
        !revoked)
        ctx.err() << "Warning: could not revoke session: " << revoked.error().text() << "\n";
    TRY(config::Delete(), "failed to delete config: %w");
    ctx.err() << "✓ Logged out\n";
    return {};
}

}  // namespace

void addAuthLogoutCommand(cli::Command& auth, Context& ctx) {
    auto c = std::make_unique<cli::Command>("logout", "Log out of Tolvo", kLogoutLong);
    c->args = cli::anyArgs();
    c->silenceUsage = true;
    c->run = [&ctx](cli::Command& cmd, const cli::Args& args) { return runLogout(ctx, cmd, args); };
    auth.add(std::move(c));
}

}  // namespace tolvo::cmd
