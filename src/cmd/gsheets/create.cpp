/*
 * Registers `gsheets create`, which makes a new spreadsheet with an optional title. The title is
 * checked before the credential gate, so a bad title fails without reading the session. The
 * spreadsheet is then made through the session's client. The result is printed either as one JSON
 * record, or as the address on standard output with the messages on standard error.
 */
#include <memory>
#include <string>

#include "client/sheets_ops.h"
#include "cmd/gsheets/account.h"
#include "cmd/gsheets/gsheets.h"
#include "cmd/gsheets/ops.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

struct SheetsCreateOptions {
    std::string title;
};

const char* const kSheetsCreateLong =
    "Create a new Google Sheet in your Google Drive.\n"
    "\n"
    "Returns the spreadsheet URL that can be used with other gsheets commands.\n"
    "\n"
    "Requirements:\n"
    "  - You must be logged in with a user session (tolvo auth login)\n"
    "  - Google Sheets must be connected (tolvo gsheets connect)\n"
    "\n"
    "Examples:\n"
    "  tolvo gsheets create\n"
    "  tolvo gsheets create --title \"My Budget 2024\"\n"
    "  tolvo gsheets create --json";

Status runSheetsCreate(Context& ctx, cli::Command& /*c*/, const cli::Args& /*args*/, const SheetsCreateOptions& opts) {
    // Passes true as the create-mode flag, the same argument exec passes when it is creating a
    // sheet.
    TRY(checkSheetsTitle(opts.title, true));
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    const bool json = ctx.groupFlags.json;
    auto created = client::CreateGoogleSheet(auth.client, opts.title);
    // No spreadsheet exists yet, so an empty id goes to the error handler.
    if (!created) return handleSheetsOpError(created.error(), "", json, ctx.out(), ctx.err());
    const std::string gsURL = "gs://" + created->spreadsheetID;
    if (json)
        return json::jsonPrintTo(ctx.out(), json::Value::record()
                                              .set("spreadsheet_id", created->spreadsheetID)
                                              .set("title", created->title)
                                              .set("url", created->url)
                                              .set("gs_url", gsURL));
    if (created->title.empty()) {
        ctx.err() << "Created new Google Sheet:\n";
    } else {
        ctx.err() << "Created new Google Sheet: " << text::visible(created->title) << "\n";
    }
    // Only the address goes to standard output, so a script can capture it; it is flushed before
    // the hints so the two streams come out in order on a shared terminal.
    ctx.out() << text::visible(created->url) << "\n";
    ctx.out().flush();
    ctx.err() << "\nUse with gsheets commands:\n"
            << "  tolvo gsheets exec " << text::visible(gsURL) << " --expr '...'\n";
    return {};
}

}  // namespace

void addGsheetsCreateCommand(cli::Command& gsheets, Context& ctx) {
    // The options live in a shared_ptr held by the run closure, so the field the --title flag
    // writes to outlives this function.
    auto opts = std::make_shared<SheetsCreateOptions>();
    auto c = std::make_unique<cli::Command>("create", "Create a new Google Sheet", kSheetsCreateLong);
    c->args = cli::noArgs();
    c->silenceUsage = true;
    c->flags().stringVar(&opts->title, "title", "", "", "Title for the new spreadsheet (max 1000 characters)");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runSheetsCreate(ctx, cmd, args, *opts); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
