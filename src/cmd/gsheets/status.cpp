#include <memory>

#include "cmd/gsheets/gsheets.h"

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

Status runSheetsStatus(cli::Command& c, const cli::Args& /*args*/, const SheetsStatusOptions& /*opts*/) {
    return notAvailable(c);
}

}  // namespace

void addGsheetsStatusCommand(cli::Command& gsheets) {
    auto opts = std::make_shared<SheetsStatusOptions>();
    auto c = std::make_unique<cli::Command>(
        "status [<spreadsheet>]", "Check Google Sheets connection or per-sheet authorization status",
        withDocsHost(kSheetsStatusLong));
    c->args = cli::maximumNArgs(1);
    c->silenceUsage = true;
    c->flags().boolVar(&opts->wait, "wait", "", false, "Poll until connected/authorized");
    c->run = [opts](cli::Command& cmd, const cli::Args& args) { return runSheetsStatus(cmd, args, *opts); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
