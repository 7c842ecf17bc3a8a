/*
 * Turns a failed API reply into an APIError, and that error into the text a user sees.
 * parseAPIError keeps the redacted body and Retry-After as a fallback. It uses the reply's own
 * code and message only when the body is a JSON object whose error member is an object holding a
 * string code and a non-empty string message. APIError::text first asks friendlyErrorMessage for
 * wording chosen by status and code, and otherwise builds a generic line from the status, code and
 * message.
 */
#include "client/api_error.h"

#include <fmt/format.h>

#include "platform/json/reader.h"
#include "platform/redact.h"
#include "platform/text.h"

namespace tolvo::client {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Any member of the wrong type makes the body unusable; the wording is never shown.
constexpr json::MemberReader reader(json::kTypeMustBeMessage);

}  // namespace

APIError parseAPIError(int status, std::string_view body, std::string_view retryAfter) {
    // Everything kept comes from the reply and ends up in a message: no
    // credential of ours, and no more than a screenful of it.
    APIError raw(status, "", redact::replyText(body), redact::replyText(retryAfter));
    auto parsed = json::parseDocument(body);
    if (!parsed) return raw;
    const json::Value& doc = *parsed;
    // A failed shape check on the document, on the error member, or on its code or message keeps
    // the fallback.
    if (!reader.object(doc, {})) return raw;
    std::string code, message;
    const json::Value& err = json::member(doc, "error");
    if (!reader.object(err, "error") || !reader.string(json::member(err, "code"), "code", code) ||
        !reader.string(json::member(err, "message"), "message", message))
        return raw;
    // An empty message, as in {"error":{"code":"x","message":""}}, also keeps the fallback, so the
    // user sees the body instead of a blank message.
    if (message.empty()) return raw;
    // The Retry-After in raw is already redacted, so it is moved here and not redacted a second
    // time.
    return APIError(status, redact::replyText(code), redact::replyText(message), std::move(raw.retryAfter));
}

std::string friendlyErrorMessage(int status, std::string_view code, std::string_view message,
                                 std::string_view retryAfter) {
    // Status 429 is checked before any code, so a rate-limited reply never shows its own code or
    // message.
    if (status == 429) {
        if (retryAfter.empty()) return "rate limited by API; retry in a moment";
        return fmt::format("rate limited by API; retry after {}", retryAfter);
    }
    // A deployment without a feature answers its routes with "Route ... not found".
    if (status == 404 && code == "not_found") {
        if (contains(message, "/pptx"))
            return "PPTX commands are not enabled on this Tolvo deployment. Contact your administrator.";
        if (contains(message, "/xlsx"))
            return "XLSX commands are not enabled on this Tolvo deployment. Contact your administrator.";
    }
    // These codes show the server's message unchanged.
    if (code == "NOT_FOUND" || code == "INVALID_ARG" || code == "SHEET_NOT_FOUND" || code == "ADDRESS_PARSE_ERROR")
        return std::string(message);
    if (code == "spawn_failed") return "file is not a valid Excel file (.xlsx, .xls, or .xlsm)";
    if (code == "unauthorized") {
        // Only a 401 gets the login hint; this code under any other status shows the server's
        // message.
        if (status == 401) return "authentication required \u2014 run 'tolvo auth login' or set TOLVO_API_KEY";
        return std::string(message);
    }
    if (code == "NOT_IMPLEMENTED") {
        if (message.empty()) return "lint rule not supported for Google Sheets";
        return std::string(message) + " (this lint rule is not supported for Google Sheets)";
    }
    if (code == "invalid_mime_type") {
        if (contains(text::toLower(message), "pptx")) return "unsupported file type - expected .pptx";
        return "unsupported file type \u2014 expected .xlsx, .xls, or .xlsm";
    }
    if (code == "google_auth_required")
        return "Google Sheets requires authorization. Run 'tolvo gsheets connect' to enable access.";
    if (code == "google_sheets_forbidden") return "you don't have permission to access this Google Sheets spreadsheet";
    if (code == "google_sheets_not_found") return "Google Sheets spreadsheet not found or not shared with your account";
    if (code == "needs_file_authorization")
        return "This Google Sheet must be authorized before Tolvo can access it (it may also not exist). "
               "Run 'tolvo gsheets authorize <spreadsheet>'.";
    // An empty result means no friendly wording, and APIError::text then falls back to the generic
    // line.
    return "";
}

std::string APIError::text() const {
    std::string friendly = friendlyErrorMessage(statusCode, code, message, retryAfter);
    if (!friendly.empty()) return friendly;
    // For example, status 500 with code "boom" and message "bad" gives "API error 500: boom —
    // bad".
    if (!code.empty()) return fmt::format("API error {}: {} \u2014 {}", statusCode, code, message);
    return fmt::format("API error {}: {}", statusCode, message);
}

}  // namespace tolvo::client
