/*
 * Registers `gsheets authorize`, which asks the service whether one spreadsheet is already
 * authorized and, if not, starts the Google file picker for it. The run checks the reference,
 * passes the session gate and queries the status. It then either reports that the sheet is
 * authorized, prints the picker address as JSON in agent mode, or hands off to the browser and
 * waits until the sheet is authorized. The help text names the docs host through the {docs}
 * marker, which withDocsHost fills in.
 */
#include <memory>

#include "client/sheets.h"
#include "client/sheets_management.h"
#include "cmd/gsheets/account.h"
#include "cmd/gsheets/args.h"
#include "cmd/gsheets/gsheets.h"
#include "platform/json/writer.h"

namespace tolvo::cmd {

namespace {

const char* const kAuthorizeLong =
    "Authorize Tolvo to access a specific Google Sheet.\n"
    "\n"
    "Under the drive.file scope, connecting your account grants no access on its\n"
    "own \u2014 each sheet you did not create must be authorized individually by picking\n"
    "it in Google's file picker. The grant is recorded at Google and persists, so a\n"
    "sheet only needs to be authorized once (until you disconnect).\n"
    "\n"
    "Spreadsheet reference:\n"
    "  - Full URL: https://{docs}/spreadsheets/d/SPREADSHEET_ID/edit\n"
    "  - Short form: gs://SPREADSHEET_ID\n"
    "\n"
    "Behavior:\n"
    "  - Interactive terminal: opens the Google file picker in your browser and\n"
    "    waits until you pick the file.\n"
    "  - Agent mode (--json, or no terminal): prints the picker URL and returns\n"
    "    without opening a browser. Hand the URL to a human to open, then poll\n"
    "    'tolvo gsheets status <spreadsheet> --wait' until authorized.\n"
    "\n"
    "Note: sheets you create via Tolvo are authorized automatically.\n"
    "\n"
    "Examples:\n"
    "  tolvo gsheets authorize gs://SPREADSHEET_ID\n"
    "  tolvo gsheets authorize --json gs://SPREADSHEET_ID";

// A picker address stays usable this long, as the service issues it.
constexpr int kPickerSeconds = 600;

Status runSheetsAuthorize(Context& ctx, cli::Command& /*c*/, const cli::Args& args) {
    const std::string& ref = args[0];
    const std::string id = client::ExtractSpreadsheetID(ref);
    // Tested before validateSheetsRef so "new" gets this message rather than the general
    // invalid-reference one; it also comes before the credential gate, so no session is needed to
    // see it.
    if (id == "new") return fail("'new' is not authorizable; sheets you create are authorized automatically");
    TRY(validateSheetsRef(ref));
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    Transport& transport = ctx.plainTransport();
    const bool agent = sheetsAgentMode(ctx.groupFlags.json);

    // A status the service could not tell is no reason not to start the picker.
    auto authorized = client::authorizeSheetStatus(transport, auth.mgmtURL, auth.jwt, id);
    // An unknown status falls through: authorized then holds an error, so the already-authorized
    // branch below is skipped and the picker is started anyway.
    if (!authorized && !authorized.error().is<client::SheetStatusUnknown>()) return fail(authorized.error());
    if (authorized && *authorized) {
        if (agent) return json::jsonPrintTo(ctx.out(), json::Value::record().set("authorized", true));
        ctx.err() << "Sheet is already authorized.\n";
        return {};
    }

    // The service gets the file id and the CLI's callback address, and returns the picker address
    // that the person opens.
    TRY_ASSIGN(std::string picker,
               client::authorizeSheetStart(transport, auth.mgmtURL, auth.jwt, id, client::sheetsCallbackURL()));
    // Agent mode returns at once with authorized false; expires_in_seconds is the fixed
    // kPickerSeconds, not a value read from the service's answer.
    if (agent)
        return json::jsonPrintTo(ctx.out(), json::Value::record()
                                              .set("authorized", false)
                                              .set("picker_url", picker)
                                              .set("expires_in_seconds", kPickerSeconds));

    handOffToBrowser(ctx.err(), "Opening browser to pick the file...", picker, "Waiting for you to pick the file...");
    // Blocks on the context's clock, checking every 2 seconds for up to 5 minutes; Ctrl-C or the
    // timeout becomes this command's error, so the success line below prints only after a real
    // authorization.
    TRY(waitForSheetAuthorized(transport, auth.mgmtURL, auth.jwt, id, interactiveWait(ctx),
                               "timed out waiting for authorization; run 'tolvo gsheets authorize' to try again"));
    ctx.err() << "\u2713 Sheet authorized\n";
    return {};
}

}  // namespace

void addGsheetsAuthorizeCommand(cli::Command& gsheets, Context& ctx) {
    auto c = std::make_unique<cli::Command>("authorize <spreadsheet>",
                                            "Authorize Tolvo to access a specific Google Sheet", withDocsHost(kAuthorizeLong));
    // The parser enforces exactly one argument, so args[0] in the run is always present.
    c->args = cli::exactArgs(1);
    c->silenceUsage = true;
    c->run = [&ctx](cli::Command& cmd, const cli::Args& args) { return runSheetsAuthorize(ctx, cmd, args); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
