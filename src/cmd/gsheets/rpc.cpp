#include <memory>
#include <string>

#include "cmd/gsheets/gsheets.h"
#include "cmd/common/exec.h"
#include "cmd/gsheets/args.h"

namespace tolvo::cmd {

namespace {

struct SheetsRPCOptions {
    std::string locale;
    bool create = false;
    std::string title;
};

const char* const kSheetsRPCLong =
    "Run newline-delimited RPC over stdio for Google Sheets.\n"
    "\n"
    "The command opens a WebSocket connection to the Google Sheets RPC endpoint, then\n"
    "relays one JSON object per input line. Stdout contains one JSON response per\n"
    "request. Stderr is reserved for CLI diagnostics.\n"
    "\n"
    "Spreadsheet reference:\n"
    "  - Full URL: https://{docs}/spreadsheets/d/SPREADSHEET_ID/edit\n"
    "  - Short form: gs://SPREADSHEET_ID\n"
    "  - Create mode: omit the argument, pass new or gs://new, or use --create\n"
    "\n"
    "The spreadsheet is bound during the WebSocket init handshake (not in the URL path).\n"
    "Use --create to start a new spreadsheet session; the init response includes the\n"
    "new spreadsheet_id and url on stderr.\n"
    "\n"
    "Input shape:\n"
    "  {\"id\":\"1\",\"op\":\"listSheets\",\"args\":{}}\n"
    "  {\"id\":\"2\",\"op\":\"readRange\",\"args\":{\"address\":\"Sheet1!A1:B10\"}}\n"
    "  {\"id\":\"3\",\"op\":\"setCells\",\"args\":{\"cells\":[...]}}\n"
    "\n"
    "Blocked operations: open, create, close, health, evaluatescript (use 'gsheets exec').\n"
    "\n"
    "Note: Changes auto-persist to Google Sheets. The 'save' operation returns success\n"
    "immediately.\n"
    "\n"
    "Examples:\n"
    "  tolvo gsheets rpc gs://SPREADSHEET_ID\n"
    "  echo '{\"id\":\"1\",\"op\":\"listSheets\",\"args\":{}}' | tolvo gsheets rpc gs://ID\n"
    "  tolvo gsheets rpc --create --title \"Q4 Model\"\n"
    "  echo '{\"id\":\"1\",\"op\":\"setCells\",\"args\":{\"cells\":[{\"address\":\"Sheet1!A1\",\"value\":\"Hi\"}]}}' "
    "| tolvo gsheets rpc --create";

Status validateSheetsRPCArgs(const cli::Args& args, const SheetsRPCOptions& opts) {
    return validateSheetsOpenOrCreateArgs(args, opts.create);
}

Status runSheetsRPC(cli::Command& c, const cli::Args& /*args*/, const SheetsRPCOptions& /*opts*/) {
    return notAvailable(c);
}

}  // namespace

void addGsheetsRPCCommand(cli::Command& gsheets) {
    auto opts = std::make_shared<SheetsRPCOptions>();
    auto c = std::make_unique<cli::Command>("rpc [<spreadsheet>]",
                                            "Run newline-delimited RPC over stdio for Google Sheets", withDocsHost(kSheetsRPCLong));
    c->args = [opts](cli::Command&, const cli::Args& args) { return validateSheetsRPCArgs(args, *opts); };
    c->silenceUsage = true;
    auto& f = c->flags();
    addLocaleFlag(f, opts->locale);
    f.boolVar(&opts->create, "create", "", false, "Create a new Google Sheet instead of opening an existing one");
    f.stringVar(&opts->title, "title", "", "",
                "Title for a newly created spreadsheet (create mode only, max 1000 characters)");
    c->run = [opts](cli::Command& cmd, const cli::Args& args) { return runSheetsRPC(cmd, args, *opts); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
