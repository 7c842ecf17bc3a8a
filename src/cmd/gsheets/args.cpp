#include "cmd/gsheets/args.h"

#include "client/sheets.h"

namespace tolvo::cmd {

bool isNewSpreadsheetRef(const std::string& ref) { return client::ExtractSpreadsheetID(ref) == "new"; }

Status validateSheetsRef(const std::string& ref) {
    if (isNewSpreadsheetRef(ref))
        return fail("invalid spreadsheet reference: " + ref +
                    "\n'new' creates a sheet and is not valid here; provide an existing Google Sheets URL or "
                    "gs://SPREADSHEET_ID");
    // gs:// with nothing after it is a reference in form only: no command
    // can ask about an empty id.
    if (client::IsGoogleSheetsURL(ref) && !client::ExtractSpreadsheetID(ref).empty()) return {};
    return fail("invalid spreadsheet reference: " + ref + "\nExpected a Google Sheets URL or gs://SPREADSHEET_ID");
}

bool resolveSheetsCreate(bool create, const cli::Args& args) {
    return create || (args.size() == 1 && isNewSpreadsheetRef(args[0]));
}

Status validateSheetsOpenOrCreateArgs(const cli::Args& args, bool create) {
    if (resolveSheetsCreate(create, args)) {
        if (create && args.size() == 1 && !isNewSpreadsheetRef(args[0]))
            return fail("--create requires spreadsheet reference 'new' or gs://new, or omit the argument");
        if (args.size() >= 2) return fail("accepts at most 1 spreadsheet reference when using --create");
        return {};
    }
    if (args.size() == 1) return validateSheetsRef(args[0]);
    // Reached with zero arguments and no --create, or with two or more arguments, since
    // resolveSheetsCreate needs exactly one "new" argument when the switch is off.
    return fail("requires exactly 1 spreadsheet reference, or use --create to make a new sheet");
}

}  // namespace tolvo::cmd
