/*
 * Registers `gsheets connect`, which links the session's Google account to the integration. The
 * run passes the session gate, reads the integration's status and stops if it is already active.
 * Otherwise it requests an authorization address carrying the CLI's callback. In agent mode that
 * address is printed as JSON; otherwise it is opened in the browser and the run waits until the
 * connection is active.
 */
#include <memory>

#include "client/sheets.h"
#include "client/sheets_management.h"
#include "cmd/gsheets/account.h"
#include "cmd/gsheets/gsheets.h"
#include "platform/json/writer.h"

namespace tolvo::cmd {

namespace {

const char* const kConnectLong =
    "Start browser-based Google authorization to enable Google Sheets access.\n"
    "\n"
    "What happens:\n"
    "  1. The CLI opens a Google authorization page in your browser.\n"
    "  2. After you approve access, the CLI confirms the connection.\n"
    "  3. You can then use gsheets commands with your Google Sheets.\n"
    "\n"
    "Behavior:\n"
    "  - Interactive terminal: opens the Google authorization page in your browser\n"
    "    and waits until you approve.\n"
    "  - Agent mode (--json, or no terminal): prints the authorization URL and\n"
    "    returns without opening a browser. Hand the URL to a human to open, then\n"
    "    poll 'tolvo gsheets status --wait' until connected.\n"
    "\n"
    "Connecting is account-level and grants no access to existing sheets on its own\n"
    "(drive.file scope) \u2014 authorize each sheet you did not create with\n"
    "'tolvo gsheets authorize gs://SPREADSHEET_ID'.\n"
    "\n"
    "Requirements:\n"
    "  - You must be logged in with a user session (tolvo auth login)\n"
    "  - API key authentication is not supported for Google Sheets\n"
    "\n"
    "Example:\n"
    "  tolvo gsheets connect";

Status runSheetsConnect(Context& ctx, cli::Command& /*c*/, const cli::Args& /*args*/) {
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    Transport& transport = ctx.plainTransport();
    const bool agent = sheetsAgentMode(ctx.groupFlags.json);

    auto status = client::getGoogleSheetsIntegrationStatus(transport, auth.mgmtURL, auth.jwt);
    // Unlike authorize, any failure to read the status stops the command, with the error mapped
    // through sheetsStatusCheckError.
    if (!status) return fail(client::sheetsStatusCheckError(status.error()));
    if (status->isActive()) {
        if (agent) return json::jsonPrintTo(ctx.out(), json::Value::record().set("connected", true));
        // Being already connected is a success: the exit status stays zero and no new address is
        // requested.
        ctx.err() << "Google Sheets is already connected.\n"
                << "Run 'tolvo gsheets disconnect' first if you want to reconnect.\n";
        return {};
    }

    TRY_ASSIGN(std::string address,
               client::requestConnectURL(transport, auth.mgmtURL, auth.jwt, client::sheetsCallbackURL()));
    // Agent mode returns before any wait, with connected false and the address for a person to
    // open.
    if (agent)
        return json::jsonPrintTo(ctx.out(),
                                 json::Value::record().set("connected", false).set("authorization_url", address));

    handOffToBrowser(ctx.err(), "Opening browser to authorize Google Sheets access...", address,
                     "Waiting for authorization...");
    // During the wait a transient management error is remembered and the checks go on; at the
    // limit, the last such error is appended to this timeout text.
    TRY(waitForActiveConnection(transport, auth.mgmtURL, auth.jwt, interactiveWait(ctx),
                                "timed out waiting for authorization; run 'tolvo gsheets connect' to try again"));
    ctx.err() << "\u2713 Google Sheets connected successfully\n"
            << "Note: connecting does not grant access to existing sheets.\n"
            << "Authorize each sheet you didn't create with:\n"
            << "  tolvo gsheets authorize gs://SHEET_ID\n";
    return {};
}

}  // namespace

void addGsheetsConnectCommand(cli::Command& gsheets, Context& ctx) {
    auto c = std::make_unique<cli::Command>("connect", "Connect your Google account to Tolvo", kConnectLong);
    // Positional arguments are accepted by the parser and ignored by the run.
    c->args = cli::anyArgs();
    c->silenceUsage = true;
    c->run = [&ctx](cli::Command& cmd, const cli::Args& args) { return runSheetsConnect(ctx, cmd, args); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
