/*
 * Registers `gsheets disconnect`, which removes the integration through the management service
 * after the session gate. Both outcomes, disconnected and nothing to disconnect, count as success.
 * Only the gate or a failed request ends the command with an error.
 */
#include <memory>

#include "client/sheets_management.h"
#include "cmd/gsheets/account.h"
#include "cmd/gsheets/gsheets.h"
#include "platform/json/writer.h"

namespace tolvo::cmd {

namespace {

const char* const kDisconnectLong =
    "Disconnect Google Sheets from your Tolvo account.\n"
    "\n"
    "What happens:\n"
    "  - Revokes Google authorization\n"
    "  - Removes stored Google credentials from Tolvo\n"
    "  - Google Sheets URLs will no longer work in gsheets commands\n"
    "\n"
    "Example:\n"
    "  tolvo gsheets disconnect";

// The outcome is said on standard error; with --json a document on standard
// output also says whether there was a connection to remove.
Status runSheetsDisconnect(Context& ctx, cli::Command& /*c*/, const cli::Args& /*args*/) {
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    TRY_ASSIGN(client::DisconnectOutcome outcome, client::disconnectGoogleSheets(ctx.plainTransport(), auth.mgmtURL, auth.jwt));
    // Any outcome other than Disconnected is reported as not connected.
    const bool disconnected = outcome == client::DisconnectOutcome::Disconnected;
    // With --json the record is written first and the human line still goes to standard error
    // after it, so standard output carries only the document.
    if (ctx.groupFlags.json)
        TRY(json::jsonPrintTo(ctx.out(),
                              json::Value::record().set("integration", "google_sheets").set("disconnected", disconnected)));
    ctx.err() << (disconnected ? "\u2713 Google Sheets disconnected\n" : "Google Sheets is not connected.\n");
    return {};
}

}  // namespace

void addGsheetsDisconnectCommand(cli::Command& gsheets, Context& ctx) {
    auto c = std::make_unique<cli::Command>("disconnect", "Remove Google Sheets connection", kDisconnectLong);
    c->args = cli::noArgs();
    c->silenceUsage = true;
    c->run = [&ctx](cli::Command& cmd, const cli::Args& args) { return runSheetsDisconnect(ctx, cmd, args); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
