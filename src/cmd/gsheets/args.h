// Spreadsheet references in arguments: the check every command naming an
// existing spreadsheet applies, and the open-or-create rule of gsheets exec
// and gsheets rpc.
#pragma once

#include <string>

#include "platform/cli/cli.h"
#include "platform/error.h"

namespace tolvo::cmd {

// True when the reference's spreadsheet id is the create-mode word "new":
// new, gs://new, or a spreadsheet web address whose id is new.
bool isNewSpreadsheetRef(const std::string& ref);

// An existing spreadsheet's reference: gs://ID or a web address, with a
// non-empty id other than "new". The messages show the reference as typed.
Status validateSheetsRef(const std::string& ref);

// Create mode: the --create switch, or exactly one argument naming "new".
bool resolveSheetsCreate(bool create, const cli::Args& args);

// Checked before the handler runs, so it must only look at the arguments and
// the --create switch.
Status validateSheetsOpenOrCreateArgs(const cli::Args& args, bool create);

}  // namespace tolvo::cmd
