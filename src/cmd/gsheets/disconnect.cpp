#include <memory>

#include "cmd/gsheets/gsheets.h"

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

Status runSheetsDisconnect(cli::Command& c, const cli::Args& /*args*/) { return notAvailable(c); }

}  // namespace

void addGsheetsDisconnectCommand(cli::Command& gsheets) {
    auto c = std::make_unique<cli::Command>("disconnect", "Remove Google Sheets connection", kDisconnectLong);
    c->args = cli::noArgs();
    c->silenceUsage = true;
    c->run = runSheetsDisconnect;
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
