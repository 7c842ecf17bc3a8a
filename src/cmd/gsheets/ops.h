// What the spreadsheet operations (create, exec, lint, render, and later
// rpc) share: the title rules, the authorization failures that a person must
// act on (exit status 3), the script error texts and the creation hints.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "client/workbook.h"
#include "platform/error.h"

namespace tolvo::cmd {

inline constexpr std::size_t kMaxSheetsTitle = 1000;  // code points

// In create mode at most 1000 code points; outside it no title at all.
// gsheets create checks only the length (createMode true).
Status checkSheetsTitle(const std::string& title, bool createMode);

// Prints the failure (human: the text and a "Hint:" line on err; JSON: the
// sheetsOpAuthError record on out, with the service's message) and returns
// ExitError 3. An empty id is shown as "<spreadsheet>" and left out of JSON.
Status emitSheetsAuthError(const std::string& code, const std::string& spreadsheetID, const std::string& message,
                           bool json, std::ostream& out, std::ostream& err);

// google_auth_required and needs_file_authorization service errors go to
// emitSheetsAuthError; every other error is returned as it is.
Status handleSheetsOpError(const Error& e, const std::string& spreadsheetID, bool json, std::ostream& out,
                           std::ostream& err);

// The error line of a failed script on a spreadsheet; formatExecError for
// codes without a spreadsheet wording.
std::string formatSheetsExecError(const std::optional<client::ExecError>& e);

// Where a new spreadsheet is, on err; nothing when both id and URL are empty.
void outputSheetsCreateHints(std::ostream& err, const std::string& spreadsheetID, const std::string& url,
                             const std::string& title);

}  // namespace tolvo::cmd
