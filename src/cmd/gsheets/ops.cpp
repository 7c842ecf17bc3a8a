/*
 * Helpers shared by the spreadsheet commands: title validation, turning service authorization
 * errors into a human or JSON message with exit status 3, mapping script error codes to sentences,
 * and printing where a new spreadsheet can be found. handleSheetsOpError is what commands call on
 * a failed request. It hands the two authorization codes to emitSheetsAuthError and returns every
 * other error unchanged.
 */
#include "cmd/gsheets/ops.h"

#include <ostream>

#include "client/api_error.h"
#include "cmd/common/exec.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

// Length is counted in code points, not bytes, so a 1000-character title of multibyte letters
// still passes. Outside create mode any non-empty title is a usage error, while an empty title is
// always accepted.
Status checkSheetsTitle(const std::string& title, bool createMode) {
    if (createMode) {
        if (text::codePoints(title) > kMaxSheetsTitle) return failCoded("usage", "--title must be at most 1000 characters");
        return {};
    }
    if (!title.empty()) return failCoded("usage", "--title can only be used with --create or spreadsheet reference new");
    return {};
}

Status emitSheetsAuthError(const std::string& code, const std::string& spreadsheetID, const std::string& message,
                           bool json, std::ostream& out, std::ostream& err) {
    const std::string ref = spreadsheetID.empty() ? "<spreadsheet>" : "gs://" + spreadsheetID;
    std::string shown;
    std::string hint = "run 'tolvo gsheets authorize " + ref + "'";
    // google_auth_required replaces the default hint, because the account connection must be
    // restored rather than one sheet authorized; needs_file_authorization keeps the authorize
    // hint.
    if (code == "google_auth_required") {
        shown = "Google Sheets requires authorization.";
        hint = "run 'tolvo gsheets connect' to reconnect";
    } else if (code == "needs_file_authorization") {
        shown = "This Google Sheet must be authorized before Tolvo can access it (it may also not exist).";
    } else {
        shown = message;
    }
    // JSON goes to out as {"ok":false,"error":{...}} and carries the service's own message, while
    // the human text on err may be the fixed wording instead.
    if (json) {
        json::Value e = json::Value::record();
        e.set("code", code);
        if (!spreadsheetID.empty()) e.set("spreadsheet_id", spreadsheetID);
        if (!message.empty()) e.set("message", message);
        e.set("hint", hint);
        TRY(json::jsonPrintTo(out, json::Value::record().set("ok", false).set("error", std::move(e))));
    } else {
        // Both lines pass through text::visible, as the other service-supplied strings printed in
        // this file do.
        err << text::visible(shown) << "\nHint: " << text::visible(hint) << "\n";
    }
    // Exit status 3 separates failures a person must act on from ordinary errors.
    return exitWith(3);
}

Status handleSheetsOpError(const Error& e, const std::string& spreadsheetID, bool json, std::ostream& out,
                           std::ostream& err) {
    const auto* api = e.as<client::APIError>();
    if (api != nullptr && (api->code == "google_auth_required" || api->code == "needs_file_authorization"))
        return emitSheetsAuthError(api->code, spreadsheetID, api->message, json, out, err);
    return fail(e);
}

// With no error object the generic line is returned. Three codes get spreadsheet wording, and
// every other code falls through to formatExecError.
std::string formatSheetsExecError(const std::optional<client::ExecError>& e) {
    if (!e) return "execution failed";
    if (e->code == "google_auth_required")
        return "Google Sheets requires authorization. Run 'tolvo gsheets connect' to enable access.";
    if (e->code == "google_sheets_forbidden") return "you don't have permission to access this spreadsheet";
    if (e->code == "google_sheets_not_found") return "spreadsheet not found or not shared with your account";
    return formatExecError(e);
}

void outputSheetsCreateHints(std::ostream& err, const std::string& spreadsheetID, const std::string& url,
                             const std::string& title) {
    if (spreadsheetID.empty() && url.empty()) return;
    if (title.empty()) {
        err << "Created Google Sheet:\n";
    } else {
        err << "Created Google Sheet: " << text::visible(title) << "\n";
    }
    if (!url.empty()) err << "URL: " << text::visible(url) << "\n";
    // The usage lines need the id, so a URL alone prints only the heading and the URL.
    if (!spreadsheetID.empty()) {
        const std::string id = text::visible(spreadsheetID);
        err << "\nUse with gsheets commands:\n"
            << "  tolvo gsheets exec gs://" << id << " --expr '...'\n"
            << "  tolvo gsheets rpc gs://" << id << "\n";
    }
}

}  // namespace tolvo::cmd
