#include <memory>

#include "cmd/gsheets/gsheets.h"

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

Status runSheetsAuthorize(cli::Command& c, const cli::Args& /*args*/) { return notAvailable(c); }

}  // namespace

void addGsheetsAuthorizeCommand(cli::Command& gsheets) {
    auto c = std::make_unique<cli::Command>("authorize <spreadsheet>",
                                            "Authorize Tolvo to access a specific Google Sheet", withDocsHost(kAuthorizeLong));
    c->args = cli::exactArgs(1);
    c->silenceUsage = true;
    c->run = runSheetsAuthorize;
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
