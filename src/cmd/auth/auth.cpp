/*
 * Builds the auth command group: registers it under the root with its help text, then lets each of
 * the login, logout and status leaves attach itself, all sharing one Context.
 */
#include "cmd/auth/auth.h"

namespace tolvo::cmd {

namespace {

const char* kAuthLong =
    "Manage authentication for Tolvo CLI.\n"
    "\n"
    "Use login to start browser sign-in and save a local session.\n"
    "Use status to inspect which credential is active right now.\n"
    "Use logout to revoke that session and clear local credentials.\n"
    "\n"
    "Examples:\n"
    "  tolvo auth login\n"
    "  tolvo auth status\n"
    "  tolvo auth logout";

}  // namespace

void addAuthCommand(cli::Command& root, Context& ctx) {
    auto& group = root.add(newGroup("auth", "Sign in and session management", kAuthLong, nullptr));
    addAuthLoginCommand(group, ctx);
    addAuthLogoutCommand(group, ctx);
    addAuthStatusCommand(group, ctx);
}

}  // namespace tolvo::cmd
