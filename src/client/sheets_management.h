// The Google Sheets integration calls of the management service: connection
// status, connect, disconnect, and the per-spreadsheet authorization start
// and status. Each is one request through the given transport with a bearer
// service token, never retried and without cookies; errors the commands must
// tell apart stay inspectable (ManagementAPIError, SheetStatusUnknown).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"

namespace tolvo::client {

// Limit of each integration exchange; the plain connection report uses the
// shorter kManagementTimeout (management.h).
inline constexpr std::chrono::seconds kIntegrationTimeout{30};

// A failure answer of the management service.
class ManagementAPIError final : public Cause {
public:
    ManagementAPIError(int status, std::string errorCode, std::string errorMessage)
        : statusCode(status), code(std::move(errorCode)), message(std::move(errorMessage)) {}
    // "<code>: <message>"; else the message; else "API error <status>".
    std::string text() const override;

    int statusCode;
    std::string code;
    std::string message;  // or the raw body when it held no usable error object
};

// {"error": {"code", "message"}}; anything else (or both empty) keeps the
// whole body as the message, with no code. Reply text is redacted and cut.
ManagementAPIError parseManagementAPIError(int status, std::string_view body);

// 429, 500, 502, 503, 504: worth asking again while a command waits.
bool isTransientManagementStatus(int status);

struct SheetsIntegrationStatus {
    bool connected = false;
    std::string expiresAt;  // "expires_at", as received
    std::string status;     // active, needs_reauth, ...

    bool isActive() const { return connected && status == "active"; }
    bool needsReauth() const { return connected && status == "needs_reauth"; }
};

// GET /v0/integrations/google-sheets/status. Request and transport failures
// unchanged; a 200 that does not parse: "failed to parse Google Sheets status:
// <cause>"; another status: a ManagementAPIError.
Result<SheetsIntegrationStatus> getGoogleSheetsIntegrationStatus(Transport& transport,
                                                                const std::string& managementURL,
                                                                const std::string& token,
                                                                std::chrono::milliseconds limit = kIntegrationTimeout);

// What a failed status call shows when it ends a command: forbidden and
// unauthorized have sentences, anything else is "checking connection status:
// <error>".
Error sheetsStatusCheckError(const Error& e);

// POST /v0/integrations/google-sheets/connect with {"redirect_url":
// callbackURL}: the Google authorization page to open.
Result<std::string> requestConnectURL(Transport& transport, const std::string& managementURL,
                                      const std::string& token, const std::string& callbackURL);

// A connect answer other than 200: forbidden and unauthorized as sentences,
// else the ManagementAPIError.
Error parseConnectError(int status, std::string_view body);

enum class DisconnectOutcome { Disconnected, NotConnected };

// DELETE /v0/integrations/google-sheets. google_sheets_not_connected is an
// outcome, not a failure.
Result<DisconnectOutcome> disconnectGoogleSheets(Transport& transport, const std::string& managementURL,
                                                 const std::string& token);

// "could not determine sheet authorization status; please retry": an
// authorization status answer that may succeed if asked again (429, 500,
// 502, 503, 504, or nothing came back: then ": <transport failure>" follows).
class SheetStatusUnknown final : public Cause {
public:
    explicit SheetStatusUnknown(std::string why = "") : detail(std::move(why)) {}
    std::string text() const override;
    std::string detail;
};

// POST /v0/integrations/google-sheets/authorize-sheet/start: the picker page.
Result<std::string> authorizeSheetStart(Transport& transport, const std::string& managementURL,
                                        const std::string& token, const std::string& spreadsheetID,
                                        const std::string& callbackURL);

// GET /v0/integrations/google-sheets/authorize-sheet/status?spreadsheet=<id>:
// whether the spreadsheet is authorized, or SheetStatusUnknown.
Result<bool> authorizeSheetStatus(Transport& transport, const std::string& managementURL,
                                  const std::string& token, const std::string& spreadsheetID);

// A ManagementAPIError of the authorization calls as shown: forbidden,
// bad_request, unauthorized, google_auth_required, google_sheets_not_connected
// and google_sheets_scope_not_granted have sentences; everything else passes
// through unchanged.
Error sheetsAuthorizeError(const Error& e);

}  // namespace tolvo::client
