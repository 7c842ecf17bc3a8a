/*
 * Builds and shows the report of `tolvo auth status`. inspectAuthStatus picks the active
 * credential by precedence (the --api-key flag, then TOLVO_API_KEY, then the saved session in
 * config.json) and lists the outranked ones without checking them. Only the active one is tried
 * against the management service: a key by listing its organisations, a session by exchanging it
 * for a JWT. classifyAuthValidationError sorts failures into "invalid" or "unknown", and
 * finalizeAuthStatus derives status and hint from that. runAuthStatus renders the finished report
 * as the JSON document or as human lines; config.json is only read here.
 */
#include "cmd/auth/status.h"

#include <memory>
#include <string>

#include "client/management.h"
#include "cmd/auth/auth.h"
#include "cmd/common/credentials.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

struct AuthStatusOptions {
    bool json = false;
};

const char* const kAuthStatusLong =
    "Show which authentication credential Tolvo CLI would use right now.\n"
    "\n"
    "Reports:\n"
    "  - the active credential type and source\n"
    "  - whether it validates successfully\n"
    "  - the active organization when known\n"
    "  - ignored lower-priority credentials\n"
    "\n"
    "Examples:\n"
    "  tolvo auth status\n"
    "  tolvo auth status --json";

const char* const kLoginHint = "run `tolvo auth login` or set `TOLVO_API_KEY`";
const char* const kNoOrganizations = "no organizations found for this API key";

// The report carries the HashAPIKey fingerprint rather than the key itself;
// inspectAPIKeyCredential also starts from this record before adding validation and organisation.
AuthCredentialReport ignoredAPIKey(const std::string& key, const std::string& source) {
    return {.type = "api_key", .source = source, .credentialFingerprint = config::HashAPIKey(key)};
}

AuthCredentialReport ignoredSession(const config::Config& cfg) {
    return {.type = "session", .source = "saved session", .orgID = cfg.sessionOrgID};
}

// A config that failed to load counts as having no session.
bool hasSession(const Result<config::Config>& cfg) { return cfg && !cfg->sessionToken.empty(); }

std::string shownType(const std::string& type) { return type == "api_key" ? "api key" : type; }

// substr keeps a shorter fingerprint whole.
std::string shortFingerprint(const std::string& fp) { return fp.substr(0, 12); }

// "type" is always written, even when empty; every other field is left out when empty, so the JSON
// keys keep this order.
json::Value credentialDocument(const AuthCredentialReport& c) {
    json::Value d = json::Value::record();
    d.set("type", c.type);
    d.setIfNotEmpty("source", c.source);
    d.setIfNotEmpty("credential_fingerprint", c.credentialFingerprint);
    d.setIfNotEmpty("org_id", c.orgID);
    d.setIfNotEmpty("user_email", c.userEmail);
    d.setIfNotEmpty("validation", c.validation);
    d.setIfNotEmpty("validation_error", c.validationError);
    return d;
}

Status runAuthStatus(Context& ctx, cli::Command& /*c*/, const cli::Args& /*args*/, const AuthStatusOptions& opts) {
    TRY(checkAPIURL(ctx));
    AuthStatusReport report = inspectAuthStatus(ctx);
    if (opts.json) return json::jsonPrintTo(ctx.out(), authStatusDocument(report));
    printAuthStatus(ctx.out(), report);
    return {};
}

}  // namespace

// Matching is by substring of the error's text, so "listing orgs: HTTP 403 Forbidden" gives
// "invalid" while a timeout text gives "unknown". A null error gives "ok" with an empty error
// text.
AuthValidation classifyAuthValidationError(const Error* e) {
    if (e == nullptr) return {"ok", ""};
    std::string t = e->text();
    for (const char* refusal : {"HTTP 401", "HTTP 403", kNoOrganizations})
        if (t.find(refusal) != std::string::npos) return {"invalid", t};
    return {"unknown", t};
}

AuthCredentialReport inspectAPIKeyCredential(Context& ctx, const std::string& key, const std::string& source,
                                             const Result<config::Config>& cfg) {
    AuthCredentialReport r = ignoredAPIKey(key, source);
    // Empty when config.json could not be loaded or holds no organisation for this key.
    std::string cached = cfg ? cfg->OrgIDForAPIKey(key) : "";
    auto orgs = client::listOrgs(ctx.plainTransport(), ctx.settings().managementURL, "ApiKey " + key);
    if (!orgs) {
        auto v = classifyAuthValidationError(&orgs.error());
        r.validation = v.validation;
        r.validationError = v.validationError;
        // The cached organisation is shown only when the service could not be asked; a refused key
        // is reported without one.
        if (v.validation == "unknown") r.orgID = cached;
        return r;
    }
    // An empty list is treated as a refusal, using the same text that classifyAuthValidationError
    // also recognises as "invalid".
    if (orgs->empty()) {
        r.validation = "invalid";
        r.validationError = kNoOrganizations;
        return r;
    }
    r.validation = "ok";
    // A cached organisation wins over the first one the service lists.
    r.orgID = cached.empty() ? orgs->front().id : cached;
    return r;
}

AuthCredentialReport inspectSessionCredential(Context& ctx, const std::string& sessionToken,
                                              const std::string& savedOrg) {
    AuthCredentialReport r = {.type = "session", .source = "saved session", .orgID = savedOrg};
    const std::string& managementURL = ctx.settings().managementURL;
    Transport& transport = ctx.plainTransport();
    auto exchanged = client::exchangeSessionForJWT(transport, managementURL, sessionToken);
    // The exchange alone decides validation; a null error pointer yields "ok".
    auto v = classifyAuthValidationError(exchanged ? nullptr : &exchanged.error());
    r.validation = v.validation;
    r.validationError = v.validationError;
    if (!exchanged) return r;
    // Asked only after a successful exchange; if it fails, userEmail stays empty and validation is
    // unchanged.
    if (auto session = client::getSession(transport, managementURL, sessionToken, client::kManagementTimeout))
        r.userEmail = text::trimSpace(session->email);
    return r;
}

AuthStatusReport inspectAuthStatus(Context& ctx) {
    const std::string flagKey = ctx.settings().flagAPIKey;
    const std::string envKey = ctx.settings().envAPIKey;
    const Result<config::Config> cfg = config::Load();

    AuthStatusReport report;
    if (!flagKey.empty() || !envKey.empty()) {
        const bool fromFlag = !flagKey.empty();
        // The flag outranks the environment variable; when both are set, the environment key is
        // listed as ignored. A config load failure is not reported on this path; it only leaves
        // the cached organisation and ignored session out.
        report.activeAuth = fromFlag ? inspectAPIKeyCredential(ctx, flagKey, "--api-key", cfg)
                                     : inspectAPIKeyCredential(ctx, envKey, "TOLVO_API_KEY", cfg);
        if (fromFlag && !envKey.empty()) report.ignoredCredentials.push_back(ignoredAPIKey(envKey, "TOLVO_API_KEY"));
        if (hasSession(cfg)) report.ignoredCredentials.push_back(ignoredSession(*cfg));
        finalizeAuthStatus(report);
        return report;
    }
    // No key and an unreadable config: reported as unauthenticated with the load error, and
    // finalizeAuthStatus is skipped.
    if (!cfg) {
        report.status = "unauthenticated";
        report.activeAuth.type = "none";
        report.error = "loading auth config: " + cfg.error().text();
        report.hint = kLoginHint;
        return report;
    }
    if (hasSession(cfg)) {
        // A session whose address check fails is never exchanged, so it is reported as "unknown"
        // with the check's text and, for a CodedError, its hint.
        if (auto here = checkSessionAddress(ctx, *cfg); !here) {
            // Never shown to a service that did not issue it, so not validated.
            report.activeAuth = ignoredSession(*cfg);
            report.activeAuth.validation = "unknown";
            report.activeAuth.validationError = here.error().text();
            if (const auto* elsewhere = here.error().as<CodedError>()) report.hint = elsewhere->hint;
        } else {
            report.activeAuth = inspectSessionCredential(ctx, cfg->sessionToken, cfg->sessionOrgID);
        }
        finalizeAuthStatus(report);
        return report;
    }
    report.status = "unauthenticated";
    report.activeAuth.type = "none";
    report.hint = kLoginHint;
    return report;
}

// "ok" maps to authenticated, "unknown" to unknown, and anything else (including empty) to
// unauthenticated.
void finalizeAuthStatus(AuthStatusReport& report) {
    const AuthCredentialReport& a = report.activeAuth;
    if (a.validation == "ok")
        report.status = "authenticated";
    else if (a.validation == "unknown")
        report.status = "unknown";
    else
        report.status = "unauthenticated";
    // A valid session with no organisation is still unauthenticated: for example, validation "ok"
    // with an empty orgID ends with the --org hint below.
    const bool sessionWithoutOrg = a.type == "session" && a.validation == "ok" && a.orgID.empty();
    if (sessionWithoutOrg) report.status = "unauthenticated";

    // A hint set earlier, such as the one from checkSessionAddress, is kept.
    if (!report.hint.empty()) return;
    if (a.type == "api_key" && a.validation == "invalid") {
        bool sessionIgnored = false;
        // Only ignored credentials are searched; this picks the hint telling the person that the
        // key is hiding a usable saved session.
        for (const auto& c : report.ignoredCredentials) sessionIgnored = sessionIgnored || c.type == "session";
        report.hint = sessionIgnored ? "remove or replace the active API key to use the saved session"
                                     : "update the API key or run `tolvo auth login`";
    } else if (a.type == "session" && a.validation == "invalid") {
        report.hint = "run `tolvo auth login` again";
    } else if (sessionWithoutOrg) {
        report.hint = "organization not selected: run `tolvo auth login --org <id>` (or set TOLVO_ORG) to finish "
                      "signing in";
    }
}

json::Value authStatusDocument(const AuthStatusReport& report) {
    json::Value d = json::Value::record();
    d.set("status", report.status);
    d.set("active_auth", credentialDocument(report.activeAuth));
    // The array is written only when something was outranked.
    if (!report.ignoredCredentials.empty()) {
        json::Value list = json::Value::array();
        for (const auto& c : report.ignoredCredentials) list.push(credentialDocument(c));
        d.set("ignored_credentials", std::move(list));
    }
    d.setIfNotEmpty("error", report.error);
    d.setIfNotEmpty("hint", report.hint);
    return d;
}

// E-mail, organisation and error texts pass through text::visible before printing.
void printAuthStatus(std::ostream& out, const AuthStatusReport& report) {
    const AuthCredentialReport& a = report.activeAuth;
    out << "Status: " << report.status << "\n";
    out << "Active auth: " << shownType(a.type) << "\n";
    if (!a.source.empty()) out << "Source: " << a.source << "\n";
    if (!a.credentialFingerprint.empty())
        out << "Credential: sha256:" << shortFingerprint(a.credentialFingerprint) << "\n";
    if (!a.userEmail.empty()) out << "User: " << text::visible(a.userEmail) << "\n";
    if (!a.orgID.empty()) out << "Org: " << text::visible(a.orgID) << "\n";
    if (!a.validation.empty()) {
        out << "Validation: " << a.validation;
        if (!a.validationError.empty()) out << " (" << text::visible(a.validationError) << ")";
        out << "\n";
    }
    if (!report.error.empty()) out << "Error: " << text::visible(report.error) << "\n";
    if (!report.ignoredCredentials.empty()) {
        out << "Ignored credentials:\n";
        for (const auto& c : report.ignoredCredentials) {
            out << "- " << shownType(c.type);
            // Produces lines like "- api key (TOLVO_API_KEY, sha256:<12 chars>)" or "- session
            // (saved session) org=<id>".
            if (!c.source.empty()) {
                out << " (" << c.source;
                if (!c.credentialFingerprint.empty()) out << ", sha256:" << shortFingerprint(c.credentialFingerprint);
                out << ")";
            } else if (!c.credentialFingerprint.empty()) {
                out << " (sha256:" << shortFingerprint(c.credentialFingerprint) << ")";
            }
            if (!c.orgID.empty()) out << " org=" << text::visible(c.orgID);
            out << "\n";
        }
    }
    if (!report.hint.empty()) out << "Hint: " << report.hint << "\n";
}

void addAuthStatusCommand(cli::Command& auth, Context& ctx) {
    // Shared so that the bool bound to --json and the run lambda point at the same options after
    // this function returns; ctx is captured by reference and must outlive the command.
    auto opts = std::make_shared<AuthStatusOptions>();
    auto c = std::make_unique<cli::Command>("status", "Show active authentication status", kAuthStatusLong);
    c->args = cli::anyArgs();
    c->silenceUsage = true;
    c->flags().boolVar(&opts->json, "json", "", false, "Output raw JSON authentication status");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runAuthStatus(ctx, cmd, args, *opts); };
    auth.add(std::move(c));
}

}  // namespace tolvo::cmd
