/*
 * Gates and reports Google Sheets access for the gsheets commands. requireSheetsAuth and
 * inspectSheetsStatus walk the same chain: no API key, a saved session, a session valid for this
 * address, and a session token exchanged for a JWT at the management URL. The first fails on the
 * first broken link; the second turns each failure into a status report. The two wait functions
 * poll the management API through waitRemembering, which keeps the last retryable error for the
 * timeout message. handOffToBrowser, sheetsStatusDocument and printSheetsStatus present the
 * results.
 */
#include "cmd/gsheets/account.h"

#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "client/management.h"
#include "client/sheets_management.h"
#include "cmd/common/credentials.h"
#include "config/config.h"
#include "platform/cancel.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tolvo::cmd {

namespace {

constexpr const char* kAPIKeyRefused =
    "Google Sheets requires user authentication.\n"
    "Run 'tolvo auth login' and try again without --api-key or TOLVO_API_KEY.";
constexpr const char* kNotAuthenticated = "not authenticated: run 'tolvo auth login' first";
constexpr const char* kSessionExpired = "session expired: run 'tolvo auth login' to re-authenticate";

// One wait with the error worth reporting at its end. retryable decides
// which failed checks are remembered rather than final; final maps the rest.
Status waitRemembering(const WaitTiming& timing, const std::string& timeoutText,
                       const std::function<Result<bool>()>& ask, const std::function<bool(const Error&)>& retryable,
                       const std::function<Error(const Error&)>& final) {
    // Holds the most recent retryable error; the timeout text reads it to produce "<timeoutText>
    // (last error: <text>)".
    std::optional<Error> last;
    return term::pollUntil(
        timing.cancel, timing.interval, timing.limit,
        [&] { return last ? fmt::format("{} (last error: {})", timeoutText, last->text()) : timeoutText; },
        [&]() -> Result<bool> {
            auto r = ask();
            // A Ctrl-C that lands during the check ends the wait as one
            // between checks does.
            if (timing.cancel.fired() || (!r && isCancellation(r.error()))) return failWith<InterruptedError>();
            if (r) return *r;
            // An error that is not retryable ends the wait at once, passed through final.
            if (!retryable(r.error())) return fail(final(r.error()));
            last = std::move(r).error();
            // Returning false lets pollUntil sleep one interval and ask again until the limit.
            return false;
        },
        timing.clock);
}

}  // namespace

Result<SheetsAuthResult> requireSheetsAuth(Context& ctx) {
    TRY(checkAPIURL(ctx));
    // An API key from either the flag or the environment is refused before the config is loaded.
    if (!ctx.settings().apiKey().empty()) return failCoded("unauthenticated", kAPIKeyRefused);
    TRY_ASSIGN(config::Config cfg, config::Load(), "loading auth config: %w");
    if (cfg.sessionToken.empty()) return failCoded("unauthenticated", kNotAuthenticated);
    TRY(checkSessionAddress(ctx, cfg));
    const std::string mgmtURL = ctx.settings().managementURL;
    // Any failure of the exchange is reported as an expired session.
    auto jwt = client::exchangeSessionForJWT(ctx.plainTransport(), mgmtURL, cfg.sessionToken);
    if (!jwt) return failCoded("unauthenticated", kSessionExpired);
    return SheetsAuthResult{newAPIClient(ctx, *jwt, cfg.sessionOrgID), *jwt, cfg.sessionOrgID, mgmtURL};
}

// Agent mode applies when JSON output was asked for or the terminal is not interactive.
bool sheetsAgentMode(bool json) { return json || !term::isInteractive(); }

void handOffToBrowser(std::ostream& err, const std::string& intro, const std::string& address,
                      const std::string& waiting) {
    err << intro << "\n" << "If the browser doesn't open, visit:\n  " << text::visible(address) << "\n\n";
    // Flushed before the browser is opened, so the address is already shown if opening fails.
    err.flush();
    // An address that is not a web address is never handed to openBrowser and gets the same notice
    // as a failure to open.
    if (!url::isWebAddress(address) || !term::openBrowser(address)) err << "Could not open browser automatically.\n";
    err << waiting << "\n";
    err.flush();
}

WaitTiming interactiveWait(Context& ctx) {
    WaitTiming timing{ctx.cancellation()};
    // Uses the context's clock and sleep instead of the system ones.
    timing.clock = {ctx.steadyNow, ctx.sleep};
    return timing;
}

Status waitForActiveConnection(Transport& transport, const std::string& managementURL, const std::string& token,
                               const WaitTiming& timing, const std::string& timeoutText) {
    return waitRemembering(
        timing, timeoutText,
        [&]() -> Result<bool> {
            TRY_ASSIGN(client::SheetsIntegrationStatus st,
                       client::getGoogleSheetsIntegrationStatus(transport, managementURL, token));
            return st.isActive();
        },
        [](const Error& e) {
            // Failures that are not a ManagementAPIError, or that carry a transient status, are
            // retried. Other statuses become final through sheetsStatusCheckError.
            auto* m = e.as<client::ManagementAPIError>();
            return m == nullptr || client::isTransientManagementStatus(m->statusCode);
        },
        [](const Error& e) { return client::sheetsStatusCheckError(e); });
}

Status waitForSheetAuthorized(Transport& transport, const std::string& managementURL, const std::string& token,
                              const std::string& spreadsheetID, const WaitTiming& timing,
                              const std::string& timeoutText) {
    return waitRemembering(
        timing, timeoutText,
        [&] { return client::authorizeSheetStatus(transport, managementURL, token, spreadsheetID); },
        [](const Error& e) { return e.is<client::SheetStatusUnknown>(); }, [](const Error& e) { return e; });
}

SheetsStatusReport inspectSheetsStatus(Context& ctx) {
    constexpr const char* kAPIKeyError = "API key authentication does not support Google Sheets";
    constexpr const char* kAPIKeyHint = "run 'tolvo auth login' and remove --api-key or TOLVO_API_KEY";
    constexpr const char* kLoginHint = "run 'tolvo auth login'";
    constexpr const char* kReauthHint = "run 'tolvo auth login' to re-authenticate";
    // The fields are status, expiry, error and hint, in that order.
    if (!ctx.settings().apiKey().empty()) return {"unavailable", "", kAPIKeyError, kAPIKeyHint};
    auto cfg = config::Load();
    if (!cfg) return {"unavailable", "", "loading auth config: " + cfg.error().text(), kLoginHint};
    if (cfg->sessionToken.empty()) return {"unavailable", "", "not authenticated", kLoginHint};
    if (auto here = checkSessionAddress(ctx, *cfg); !here) {
        const auto* elsewhere = here.error().as<CodedError>();
        // The hint is taken from a CodedError when the address check supplies one, and is empty
        // otherwise.
        return {"unavailable", "", here.error().text(), elsewhere ? elsewhere->hint : ""};
    }
    const std::string mgmtURL = ctx.settings().managementURL;
    auto jwt = client::exchangeSessionForJWT(ctx.plainTransport(), mgmtURL, cfg->sessionToken);
    if (!jwt) return {"unavailable", "", "session expired", kReauthHint};

    // Unlike the waits, this single check passes client::kManagementTimeout.
    auto st = client::getGoogleSheetsIntegrationStatus(ctx.plainTransport(), mgmtURL, *jwt, client::kManagementTimeout);
    if (!st) {
        if (auto* m = st.error().as<client::ManagementAPIError>()) {
            // A forbidden reply is reported like an API key, with the same error text and hint.
            if (m->code == "forbidden") return {"unavailable", "", kAPIKeyError, kAPIKeyHint};
            if (m->code == "unauthorized") return {"unavailable", "", "session expired", kReauthHint};
        }
        // Any other failure reports "unknown" with the error's text and no hint.
        return {"unknown", "", st.error().text(), ""};
    }
    // needsReauth is tested before isActive, so an expired authorization reports "expired" rather
    // than "connected".
    if (st->needsReauth())
        return {"expired", st->expiresAt, "Google authorization has expired or been revoked",
                "run 'tolvo gsheets connect' to reconnect"};
    if (st->isActive()) return {"connected", st->expiresAt, "", ""};
    return {"not_connected", "", "", "run 'tolvo gsheets connect' to enable Google Sheets access"};
}

json::Value sheetsStatusDocument(const SheetsStatusReport& r) {
    // Empty fields are left out of the JSON; only status is always present.
    return json::Value::record()
        .set("status", r.status)
        .setIfNotEmpty("expires_at", r.expiresAt)
        .setIfNotEmpty("error", r.error)
        .setIfNotEmpty("hint", r.hint);
}

void printSheetsStatus(std::ostream& out, std::ostream& err, const SheetsStatusReport& r) {
    if (r.status == "connected") {
        out << "Google Sheets: connected\n";
        if (!r.expiresAt.empty()) out << "Token expires: " << text::visible(r.expiresAt) << "\n";
    } else if (r.status == "expired" || r.status == "unavailable") {
        out << "Google Sheets: " << r.status << "\n";
        // out is flushed before writing to err so that, on a shared terminal, the status line
        // appears above the error.
        out.flush();
        err << "Error: " << text::visible(r.error) << "\n";
    } else if (r.status == "not_connected") {
        out << "Google Sheets: not connected\n";
    } else {
        // Unrecognised statuses pass through text::visible, and their error line is printed only
        // when there is one.
        out << "Google Sheets: " << text::visible(r.status) << "\n";
        out.flush();
        if (!r.error.empty()) err << "Error: " << text::visible(r.error) << "\n";
    }
    out.flush();
    // The hint always comes last, after any error line.
    if (!r.hint.empty()) err << "Hint: " << r.hint << "\n";
    err.flush();
}

}  // namespace tolvo::cmd
