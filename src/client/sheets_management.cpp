/*
 * Implements the Google Sheets integration calls of the management service. Each call builds one
 * request with a bearer token on a fresh management client and sends it once. The reply status
 * decides what happens next: 200 is decoded with a member reader shared by every decoder here. Any
 * other status becomes a ManagementAPIError through parseManagementAPIError. The mapping functions
 * then turn the known error codes into coded errors or sentences for the commands. Failures to
 * build a request and failures in transit get different wrap phrases, so the two can be told
 * apart.
 */
#include "client/sheets_management.h"

#include <optional>

#include <fmt/format.h>

#include "client/management.h"
#include "client/request.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/redact.h"

namespace tolvo::client {

namespace {

constexpr const char* kIntegrationPath = "/v0/integrations/google-sheets";
// Shared by the status check and connect mappings; disconnect has its own wording below.
constexpr const char* kForbiddenText =
    "Google Sheets integration requires user authentication.\n"
    "Run 'tolvo auth login' and try again without --api-key or TOLVO_API_KEY.";
constexpr const char* kSessionExpired = "session expired: run 'tolvo auth login' to re-authenticate";
constexpr const char* kDisconnectForbidden =
    "Google Sheets integration requires user authentication.\n"
    "Remove --api-key or TOLVO_API_KEY and try again.";

// The one reader behind every decode in this file, so a member of an unexpected type fails the
// same way everywhere.
constexpr json::MemberReader reader(json::kTypeMustBeMessage);

// Every reply body, whether success or error, is parsed through this one call with the same
// out-of-range policy.
Result<json::Value> parseReply(std::string_view body) { return json::parseGeneric(body, json::OutOfRange::Keep); }

// One string member of a 200 reply; the rest is ignored.
Result<std::string> stringMember(std::string_view body, const char* key) {
    TRY_ASSIGN(json::Value doc, parseReply(body));
    std::string out;
    // When reader.object reports no object, the member stays empty, and the caller's emptiness
    // check reports it as missing.
    TRY_ASSIGN(bool present, reader.object(doc, {}));
    if (present) TRY(reader.string(json::member(doc, key), key, out));
    return out;
}

// Used for request bodies. A failure surfaces under the caller's "failed to create ..." phrase.
Result<std::string> bodyOf(json::Value v) { return json::jsonCompactString(v); }

// A request that cannot even be formed is told apart from one that failed
// on the way: the two read differently.
Result<RawResponse> call(Transport& transport, const ManagementRequest& m, std::chrono::milliseconds limit,
                         const char* createPhrase, const char* sendPhrase) {
    // A new client per call, carrying the authorization and time limit of this one exchange.
    Client c = managementClient(transport, m.authorization, limit);
    TRY_ASSIGN(HttpRequest req, buildRequest(c, m.method, m.url, m.jsonBody), createPhrase);
    // Sent once, with the status left unchecked: each caller decides which statuses it accepts and
    // how it maps the rest.
    TRY_ASSIGN(RawResponse resp, c.send(std::move(req)), sendPhrase);
    return resp;
}

// Another status than the call accepts, as the service words it.
Error managementStatusError(int status, std::string_view body, std::string_view) {
    // The Retry-After header is ignored. Only the status and body shape the error.
    return Error::of<ManagementAPIError>(parseManagementAPIError(status, body));
}

// Null when the cause is not a ManagementAPIError, for example a transport failure. The mappers
// then leave the error as it is.
const ManagementAPIError* managementError(const Error& e) { return e.as<ManagementAPIError>(); }

}  // namespace

std::string ManagementAPIError::text() const {
    if (!code.empty()) return fmt::format("{}: {}", code, message);
    if (!message.empty()) return message;
    return fmt::format("API error {}", statusCode);
}

ManagementAPIError parseManagementAPIError(int status, std::string_view body) {
    std::string code, message;
    // Any step that fails here, such as a body that is not JSON, a missing "error" object or a
    // member of the wrong type, ends the lambda. The fallback below then applies.
    auto decoded = [&]() -> Status {
        TRY_ASSIGN(json::Value doc, parseReply(body));
        TRY_ASSIGN(bool present, reader.object(doc, {}));
        if (!present) return fail("no error object");
        const json::Value& err = json::member(doc, "error");
        TRY_ASSIGN(bool hasError, reader.object(err, "error"));
        if (!hasError) return fail("no error object");
        TRY(reader.string(json::member(err, "code"), "code", code));
        TRY(reader.string(json::member(err, "message"), "message", message));
        return {};
    }();
    // Fallback: the redacted body becomes the message and there is no code. For example, a 502
    // with an HTML page gives code "" and that page, redacted, as the message, which text() shows
    // alone.
    if (!decoded || (code.empty() && message.empty())) return {status, "", redact::replyText(body)};
    // Both parts are redacted, because they are reply text shown to the user.
    return {status, redact::replyText(code), redact::replyText(message)};
}

bool isTransientManagementStatus(int status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

Result<SheetsIntegrationStatus> getGoogleSheetsIntegrationStatus(Transport& transport,
                                                                const std::string& managementURL,
                                                                const std::string& token,
                                                                std::chrono::milliseconds limit) {
    // Unlike the other calls, this goes through send and expectOK. Transport failures pass through
    // unwrapped, and a non-200 status becomes a ManagementAPIError.
    TRY_ASSIGN(RawResponse resp,
               expectOK(send(transport,
                             {"GET", managementURL + kIntegrationPath + "/status", "Bearer " + token, std::nullopt},
                             limit),
                        managementStatusError));
    SheetsIntegrationStatus out;
    auto decoded = [&]() -> Status {
        TRY_ASSIGN(json::Value doc, parseReply(resp.body));
        TRY_ASSIGN(bool present, reader.object(doc, {}));
        // A body with no object leaves the defaults: not connected, with empty strings.
        if (!present) return {};
        TRY(reader.boolean(json::member(doc, "connected"), "connected", out.connected));
        TRY(reader.string(json::member(doc, "expires_at"), "expires_at", out.expiresAt));
        TRY(reader.string(json::member(doc, "status"), "status", out.status));
        return {};
    }();
    if (!decoded) return fail(std::move(decoded).error().wrap("failed to parse Google Sheets status: %w"));
    return out;
}

Error sheetsStatusCheckError(const Error& e) {
    // Only a ManagementAPIError with one of these two codes gets a sentence. Everything else,
    // transport failures included, is wrapped.
    if (auto* m = managementError(e)) {
        if (m->code == "forbidden") return Error::of<CodedError>("forbidden", kForbiddenText);
        if (m->code == "unauthorized") return Error::of<CodedError>("unauthenticated", kSessionExpired);
    }
    return e.wrap("checking connection status: %w");
}

Result<std::string> requestConnectURL(Transport& transport, const std::string& managementURL,
                                      const std::string& token, const std::string& callbackURL) {
    // The same phrase is reused for a request that cannot be formed, so both read as a failed
    // request creation.
    TRY_ASSIGN(std::string body, bodyOf(json::Value::map().set("redirect_url", callbackURL)),
               "failed to create connect request: %w");
    TRY_ASSIGN(RawResponse resp,
               call(transport, {"POST", managementURL + kIntegrationPath + "/connect", "Bearer " + token, body},
                    kIntegrationTimeout, "failed to create connect request: %w",
                    "failed to initiate Google Sheets connection: %w"));
    if (resp.statusCode != 200) return fail(parseConnectError(resp.statusCode, resp.body));
    TRY_ASSIGN(std::string url, stringMember(resp.body, "redirect_url"), "failed to parse connect response: %w");
    // A 200 whose body lacks the member, or is not an object, ends up here through stringMember's
    // empty result.
    if (url.empty()) return fail("connect response missing redirect_url");
    return url;
}

Error parseConnectError(int status, std::string_view body) {
    ManagementAPIError m = parseManagementAPIError(status, body);
    if (m.code == "forbidden") return Error::of<CodedError>("forbidden", kForbiddenText);
    if (m.code == "unauthorized") return Error::of<CodedError>("unauthenticated", kSessionExpired);
    return Error::of<ManagementAPIError>(std::move(m));
}

Result<DisconnectOutcome> disconnectGoogleSheets(Transport& transport, const std::string& managementURL,
                                                 const std::string& token) {
    TRY_ASSIGN(RawResponse resp,
               call(transport, {"DELETE", managementURL + kIntegrationPath, "Bearer " + token, std::nullopt},
                    kIntegrationTimeout, "failed to create disconnect request: %w",
                    "failed to disconnect Google Sheets: %w"));
    if (resp.statusCode == 200) return DisconnectOutcome::Disconnected;
    // The order matters: unauthorized is checked before not-connected, and only not-connected
    // counts as an outcome rather than a failure.
    ManagementAPIError m = parseManagementAPIError(resp.statusCode, resp.body);
    if (m.code == "unauthorized") return failCoded("unauthenticated", kSessionExpired);
    if (m.code == "google_sheets_not_connected") return DisconnectOutcome::NotConnected;
    if (m.code == "forbidden") return failCoded("forbidden", kDisconnectForbidden);
    return fail(Error::of<ManagementAPIError>(std::move(m)));
}

std::string SheetStatusUnknown::text() const {
    std::string t = "could not determine sheet authorization status; please retry";
    if (!detail.empty()) t += ": " + detail;
    return t;
}

Result<std::string> authorizeSheetStart(Transport& transport, const std::string& managementURL,
                                        const std::string& token, const std::string& spreadsheetID,
                                        const std::string& callbackURL) {
    json::Value request = json::Value::map().set("spreadsheet", spreadsheetID);
    // The member is left out, not sent empty, when no callback is given.
    if (!callbackURL.empty()) request.set("redirect_url", callbackURL);
    TRY_ASSIGN(std::string body, bodyOf(std::move(request)), "failed to create authorize-sheet request: %w");
    TRY_ASSIGN(RawResponse resp,
               call(transport,
                    {"POST", managementURL + kIntegrationPath + "/authorize-sheet/start", "Bearer " + token, body},
                    kIntegrationTimeout, "failed to create authorize-sheet request: %w",
                    "failed to start sheet authorization: %w"));
    // The same status error the status calls build, run through the authorization mapping so its
    // codes become sentences.
    if (resp.statusCode != 200) return fail(sheetsAuthorizeError(managementStatusError(resp.statusCode, resp.body, {})));
    TRY_ASSIGN(std::string url, stringMember(resp.body, "picker_url"), "failed to parse authorize-sheet response: %w");
    if (url.empty()) return fail("authorize-sheet response missing picker_url");
    return url;
}

Result<bool> authorizeSheetStatus(Transport& transport, const std::string& managementURL, const std::string& token,
                                  const std::string& spreadsheetID) {
    Client c = managementClient(transport, "Bearer " + token, kIntegrationTimeout);
    TRY_ASSIGN(HttpRequest req,
               buildRequest(c, "GET",
                            managementURL + kIntegrationPath + "/authorize-sheet/status?spreadsheet=" +
                                queryEscape(spreadsheetID)),
               "failed to create authorize-sheet status request: %w");
    auto resp = c.send(std::move(req));
    // Nothing came back. The transport failure's text becomes the detail after "please retry".
    if (!resp) return failWith<SheetStatusUnknown>(resp.error().text());
    if (resp->statusCode == 200) {
        auto decoded = [&]() -> Result<bool> {
            TRY_ASSIGN(json::Value doc, parseReply(resp->body));
            bool authorized = false;
            TRY_ASSIGN(bool present, reader.object(doc, {}));
            // A body that is not an object reads as not authorized rather than as a parse failure.
            if (present) TRY(reader.boolean(json::member(doc, "authorized"), "authorized", authorized));
            return authorized;
        }();
        if (!decoded) return fail(std::move(decoded).error().wrap("failed to parse authorize-sheet status: %w"));
        return *decoded;
    }
    // A transient status carries no detail, and the command may ask again.
    if (isTransientManagementStatus(resp->statusCode)) return failWith<SheetStatusUnknown>();
    return fail(sheetsAuthorizeError(managementStatusError(resp->statusCode, resp->body, {})));
}

Error sheetsAuthorizeError(const Error& e) {
    const ManagementAPIError* m = managementError(e);
    // Errors of other kinds, such as SheetStatusUnknown or transport failures, pass through
    // untouched.
    if (m == nullptr) return e;
    if (m->code == "forbidden")
        return Error::of<CodedError>(
            "forbidden",
            "Google Sheets requires user authentication.\n"
            "Run 'tolvo auth login' and try again without --api-key or TOLVO_API_KEY.");
    if (m->code == "bad_request")
        return Error::of<CodedError>("invalid_request", m->message.empty() ? std::string("could not parse spreadsheet reference")
                                        : "could not parse spreadsheet reference: " + m->message);
    if (m->code == "unauthorized") return Error::of<CodedError>("unauthenticated", kSessionExpired);
    // These two become plain errors with no code, unlike the coded ones above.
    if (m->code == "google_auth_required")
        return Error("Google authorization expired or was revoked. Run 'tolvo gsheets connect' to reconnect.");
    if (m->code == "google_sheets_not_connected" || m->code == "google_sheets_scope_not_granted")
        return Error("Google Sheets is not connected. Run 'tolvo gsheets connect' first.");
    return e;
}

}  // namespace tolvo::client
