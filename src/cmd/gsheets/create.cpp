#include <memory>
#include <string>

#include "cmd/gsheets/gsheets.h"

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

Status runSheetsCreate(cli::Command& c, const cli::Args& /*args*/, const SheetsCreateOptions& /*opts*/) {
    return notAvailable(c);
}

}  // namespace

void addGsheetsCreateCommand(cli::Command& gsheets) {
    auto opts = std::make_shared<SheetsCreateOptions>();
    auto c = std::make_unique<cli::Command>("create", "Create a new Google Sheet", kSheetsCreateLong);
    c->args = cli::noArgs();
    c->silenceUsage = true;
    c->flags().stringVar(&opts->title, "title", "", "", "Title for the new spreadsheet (max 1000 characters)");
    c->run = [opts](cli::Command& cmd, const cli::Args& args) { return runSheetsCreate(cmd, args, *opts); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
