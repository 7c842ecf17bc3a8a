/*
 * Registers `gsheets exec`, which runs a script against an existing spreadsheet or against one the
 * service creates for it. The argument check runs in the parser's args hook, before the run. The
 * run settles create mode, checks the title, builds the request from the shared exec flags, passes
 * the session gate and sends the request. The shared exec output prints the result, and in create
 * mode the new sheet's id and address follow on standard error. One options object is shared by
 * the args hook, the flag bindings and the run.
 */
#include <memory>
#include <string>

#include "cmd/gsheets/gsheets.h"
#include "cmd/common/exec.h"
#include "client/sheets.h"
#include "client/sheets_ops.h"
#include "cmd/gsheets/account.h"
#include "cmd/gsheets/args.h"
#include "cmd/gsheets/ops.h"

namespace tolvo::cmd {

namespace {

// Filled by flag parsing and read by both the args hook and the run; exec carries the code source,
// locale and limits.
struct SheetsExecOptions {
    ExecFlags exec;
    std::string title;
    bool create = false;
};

const char* const kSheetsExecLong =
    "Execute JavaScript against a Google Sheets spreadsheet.\n"
    "\n"
    "Contract:\n"
    "  - Provide exactly one code source: --code, --script, --stdin, or --expr.\n"
    "  - --expr wraps input as: return (<expr>);\n"
    "  - --expr is for single expressions only; use --code for multi-statement scripts.\n"
    "  - Script code must evaluate to JSON-serializable result values.\n"
    "\n"
    "Spreadsheet reference:\n"
    "  - Full URL: https://{docs}/spreadsheets/d/SPREADSHEET_ID/edit\n"
    "  - Short form: gs://SPREADSHEET_ID\n"
    "  - Create mode: omit the argument or use new / gs://new (with or without --create)\n"
    "\n"
    "Inputs:\n"
    "  - --input-json passes any JSON value to the script as input.\n"
    "  - --locale sets the workbook execution locale explicitly.\n"
    "  - --title sets the Drive title when creating a new spreadsheet (max 1000 characters).\n"
    "  - If --input-json is omitted, input defaults to {}.\n"
    "\n"
    "Defaults:\n"
    "  - If --locale is omitted, the CLI tries TOLVO_LOCALE, then LC_ALL / LC_MESSAGES / LANG.\n"
    "  - --timeout-ms=0 means no explicit timeout override.\n"
    "  - --stdin-timeout-ms=2000 aborts --stdin reads that never reach EOF; set 0 to disable.\n"
    "  - --max-output-chars=0 means no explicit stdout cap override.\n"
    "  - --create=false means exec expects an existing spreadsheet reference.\n"
    "\n"
    "Output:\n"
    "  - Default mode prints stdout first, then:\n"
    "      - pretty JSON result when ok=true\n"
    "      - formatted error summary when ok=false\n"
    "  - --json prints the full response envelope.\n"
    "    Success shape:\n"
    "      {\"ok\":true,\"stdout\":\"...\",\"result\":<json>,\"writes_detected\":<bool>,\"accesses\":[...],\n"
    "       \"spreadsheet_id\":\"<id>\",\"url\":\"https://{docs}/...\"}\n"
    "    Failure shape:\n"
    "      {\"ok\":false,\"stdout\":\"...\",\"error\":{\"type\":\"...\",\"code\":\"...\",\"message\":\"...\"}}\n"
    "\n"
    "Behavior:\n"
    "  - --create starts a new spreadsheet instead of opening an existing one.\n"
    "  - new and gs://new also select create mode without --create.\n"
    "  - Changes auto-persist; there is no --save flag.\n"
    "\n"
    "Exit codes:\n"
    "  - 0: response has ok=true\n"
    "  - 1: transport/API error, invalid request, or response has ok=false\n"
    "\n"
    "Examples:\n"
    "  tolvo gsheets exec gs://SPREADSHEET_ID --expr 'await xlsx.readCell(wb, \"Sheet1!A1\")'\n"
    "  tolvo gsheets exec \"https://{docs}/spreadsheets/d/ID/edit\" --script ./script.js\n"
    "  tolvo gsheets exec --create --title \"Q1 Model\" --code 'await xlsx.setCells(wb, [{address: \"Sheet1!A1\", "
    "value: \"Hello\"}])'\n"
    "  tolvo gsheets exec new --stdin <<'TOLVO'\n"
    "  return await xlsx.listSheets(wb);\n"
    "  TOLVO\n"
    "  cat script.js | tolvo gsheets exec gs://ID --stdin";

// Looks only at the arguments and the --create switch, because it runs before the handler.
Status validateSheetsExecArgs(const cli::Args& args, const SheetsExecOptions& opts) {
    return validateSheetsOpenOrCreateArgs(args, opts.create);
}

Status runSheetsExec(Context& ctx, cli::Command& c, const cli::Args& args, const SheetsExecOptions& opts) {
    const bool createMode = resolveSheetsCreate(opts.create, args);
    TRY(checkSheetsTitle(opts.title, createMode));
    // The code source and request are built before the gate, so a missing or conflicting source
    // fails without touching the session.
    TRY_ASSIGN(client::ExecArgs req, buildExecArgs(ctx, c, opts.exec, resolveExecCodeSource));
    req.title = opts.title;
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    const bool json = ctx.groupFlags.json;
    // Create mode names no spreadsheet: the service makes one for the script.
    const std::string id = createMode ? "new" : client::ExtractSpreadsheetID(args[0]);
    auto resp = client::GSheetsExec(auth.client, id, req);
    // In create mode the id sent was only the word new, so the error handler gets an empty id
    // instead.
    if (!resp) return handleSheetsOpError(resp.error(), createMode ? "" : id, json, ctx.out(), ctx.err());
    // Copied out before the response is moved into outputExecResult.
    const std::string createdID = resp->spreadsheetID;
    const std::string createdURL = resp->url;
    // The print status is kept rather than returned at once, so the hints below still print when
    // the script failed.
    Status printed = outputExecResult(std::move(*resp), json, formatSheetsExecError, ctx.out());
    // A failed script may still have made the spreadsheet: say where it is
    // whenever the service named it.
    if (createMode && !json && !createdID.empty()) {
        ctx.out().flush();
        // Standard output was flushed first so the result comes out before these hints on a shared
        // terminal.
        outputSheetsCreateHints(ctx.err(), createdID, createdURL, opts.title);
    }
    return printed;
}

}  // namespace

void addGsheetsExecCommand(cli::Command& gsheets, Context& ctx) {
    auto opts = std::make_shared<SheetsExecOptions>();
    auto c = std::make_unique<cli::Command>("exec [<spreadsheet>]", "Execute JavaScript against a Google Sheet",
                                            withDocsHost(kSheetsExecLong));
    // The hook reads opts->create through the shared options, the field the --create flag is bound
    // to below.
    c->args = [opts](cli::Command&, const cli::Args& args) { return validateSheetsExecArgs(args, *opts); };
    c->silenceUsage = true;
    auto& f = c->flags();
    addExecSourceFlags(f, opts->exec, "JavaScript");
    addLocaleFlag(f, opts->exec.locale);
    f.stringVar(&opts->title, "title", "", "",
                "Title for a newly created spreadsheet (create mode only, max 1000 characters)");
    addExecLimitFlags(f, opts->exec);
    f.boolVar(&opts->create, "create", "", false, "Create a new Google Sheet instead of opening an existing one");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runSheetsExec(ctx, cmd, args, *opts); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
