/*
 * Implements `gsheets status` in three forms chosen by the argument and --wait: the account
 * connection report, a wait until the account is connected, and the authorization state of one
 * spreadsheet, which can also be waited for. The plain report comes from inspectSheetsStatus and
 * needs only a valid API URL. The other forms first pass requireSheetsAuth, then query the
 * management service with the session's token over the plain transport. A sheet that is not
 * authorized still returns success, with a hint on stderr.
 */
#include <memory>

#include "client/sheets.h"
#include "client/sheets_management.h"
#include "cmd/common/credentials.h"
#include "cmd/gsheets/account.h"
#include "cmd/gsheets/args.h"
#include "cmd/gsheets/gsheets.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

struct SheetsStatusOptions {
    bool wait = false;
};

const char* const kSheetsStatusLong =
    "Check Google Sheets status.\n"
    "\n"
    "Without an argument, reports account connection status. Connecting does not\n"
    "grant access to existing sheets \u2014 use 'tolvo gsheets authorize' for that.\n"
    "\n"
    "With a spreadsheet argument, reports whether that specific sheet is authorized.\n"
    "\n"
    "Spreadsheet reference:\n"
    "  - Full URL: https://{docs}/spreadsheets/d/SPREADSHEET_ID/edit\n"
    "  - Short form: gs://SPREADSHEET_ID\n"
    "\n"
    "Flags:\n"
    "  --wait   Poll until connected (no argument) or authorized (with argument).\n"
    "           Use this after handing a connect/authorize URL to a human.\n"
    "\n"
    "Examples:\n"
    "  tolvo gsheets status\n"
    "  tolvo gsheets status --json\n"
    "  tolvo gsheets status gs://SPREADSHEET_ID\n"
    "  tolvo gsheets status gs://SPREADSHEET_ID --wait --json";

// Both connection forms print through here, so JSON and human output have the same source whether
// or not the run waited.
Status printReport(Context& ctx, const SheetsStatusReport& report) {
    if (ctx.groupFlags.json) return json::jsonPrintTo(ctx.out(), sheetsStatusDocument(report));
    printSheetsStatus(ctx.out(), ctx.err(), report);
    return {};
}

// There is no authorization gate here: inspectSheetsStatus returns a report even for an
// unconnected account, so only the API URL is checked.
Status runSheetsConnectionStatus(Context& ctx) {
    TRY(checkAPIURL(ctx));
    return printReport(ctx, inspectSheetsStatus(ctx));
}

// The waiting form passes the gate (the plain report never fails), then
// reports afresh.
Status waitForConnection(Context& ctx) {
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    TRY(waitForActiveConnection(ctx.plainTransport(), auth.mgmtURL, auth.jwt, interactiveWait(ctx),
                                "timed out waiting for connection"));
    return printReport(ctx, inspectSheetsStatus(ctx));
}

Status runSheetStatusForSheet(Context& ctx, const std::string& ref, bool wait) {
    const std::string id = client::ExtractSpreadsheetID(ref);
    // An id of new is refused first, with its own message, since there is no existing sheet to ask
    // about.
    if (id == "new") return fail("'new' is not a real spreadsheet reference");
    TRY(validateSheetsRef(ref));
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    Transport& transport = ctx.plainTransport();
    // Starts true because a wait that returns without error means the sheet became authorized;
    // only the non-waiting query can set it to false.
    bool authorized = true;
    if (wait) {
        TRY(waitForSheetAuthorized(transport, auth.mgmtURL, auth.jwt, id, interactiveWait(ctx),
                                   "timed out waiting for authorization"));
    } else {
        TRY_ASSIGN(authorized, client::authorizeSheetStatus(transport, auth.mgmtURL, auth.jwt, id));
    }
    // JSON carries only the boolean, and the hint below is for human output only.
    if (ctx.groupFlags.json) return json::jsonPrintTo(ctx.out(), json::Value::record().set("authorized", authorized));
    if (authorized) {
        ctx.out() << "Sheet: authorized\n";
        return {};
    }
    ctx.out() << "Sheet: not authorized\n";
    // stdout is flushed before the hint goes to stderr, so the two lines appear in order when both
    // reach one terminal.
    ctx.out().flush();
    ctx.err() << "Hint: run 'tolvo gsheets authorize " << text::visible(ref) << "'\n";
    return {};
}

Status runSheetsStatus(Context& ctx, cli::Command& /*c*/, const cli::Args& args, const SheetsStatusOptions& opts) {
    // With a spreadsheet argument, --wait waits for that sheet; without one, it waits for the
    // account connection.
    if (args.size() == 1) return runSheetStatusForSheet(ctx, args[0], opts.wait);
    if (opts.wait) return waitForConnection(ctx);
    return runSheetsConnectionStatus(ctx);
}

}  // namespace

void addGsheetsStatusCommand(cli::Command& gsheets, Context& ctx) {
    auto opts = std::make_shared<SheetsStatusOptions>();
    auto c = std::make_unique<cli::Command>(
        "status [<spreadsheet>]", "Check Google Sheets connection or per-sheet authorization status",
        withDocsHost(kSheetsStatusLong));
    // Zero or one argument; runSheetsStatus branches on the count.
    c->args = cli::maximumNArgs(1);
    c->silenceUsage = true;
    c->flags().boolVar(&opts->wait, "wait", "", false, "Poll until connected/authorized");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runSheetsStatus(ctx, cmd, args, *opts); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
