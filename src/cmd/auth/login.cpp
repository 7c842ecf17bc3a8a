#include <memory>
#include <string>

#include "cmd/auth/auth.h"

namespace tolvo::cmd {

namespace {

struct LoginOptions {
    bool json = false;
    bool noBrowser = false;
    std::string org;
};

const char* const kLoginLong =
    "Start browser-based sign-in with a one-time device code.\n"
    "\n"
    "What happens:\n"
    "  1. The CLI prints a one-time code and opens the verification page.\n"
    "  2. After approval, the CLI exchanges the device code for a session token.\n"
    "  3. If needed, you are prompted to choose an active organization.\n"
    "  4. The session is saved locally for future commands.\n"
    "\n"
    "When stdin is not a terminal (e.g. driven by an agent), or with --json, login\n"
    "runs non-interactively: it prints the verification URL and one-time code up\n"
    "front, does not open a browser, and polls to completion in the same process.\n"
    "Hand the URL/code to a human on another device.\n"
    "\n"
    "With multiple organizations, select one non-interactively via --org <id> or\n"
    "TOLVO_ORG. If neither is set in non-interactive mode, the organization list is\n"
    "emitted and the command exits with code 3 (the session is saved, so a re-run\n"
    "with --org finishes without re-authenticating).\n"
    "\n"
    "In --json mode, stdout is newline-delimited JSON (one object per line), each\n"
    "tagged with a \"type\": device_authorization (the verification URL/code),\n"
    "org_selection_required (exit code 3), or login_complete.\n"
    "\n"
    "For non-session, fully unattended use, prefer --api-key or TOLVO_API_KEY.\n"
    "\n"
    "Example:\n"
    "  tolvo auth login\n"
    "  tolvo auth login --json --org org_123";

Status runLogin(cli::Command& c, const cli::Args& /*args*/, const LoginOptions& /*opts*/) {
    return notAvailable(c);
}

}  // namespace

void addAuthLoginCommand(cli::Command& auth) {
    auto opts = std::make_shared<LoginOptions>();
    auto c = std::make_unique<cli::Command>("login", "Authenticate with Tolvo via browser", kLoginLong);
    c->args = cli::anyArgs();
    c->silenceUsage = true;
    c->flags().boolVar(&opts->json, "json", "", false,
                       "Emit machine-readable JSONL events (device_authorization, org_selection_required, "
                       "login_complete) and run non-interactively");
    c->flags().boolVar(&opts->noBrowser, "no-browser", "", false, "Do not attempt to open a browser");
    c->flags().stringVar(&opts->org, "org", "", "", "Organization ID to select (env: TOLVO_ORG)");
    c->run = [opts](cli::Command& cmd, const cli::Args& args) { return runLogin(cmd, args, *opts); };
    auth.add(std::move(c));
}

}  // namespace tolvo::cmd
