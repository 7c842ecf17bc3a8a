// The report of `tolvo auth status`: which credential the other commands
// would use, whether the management service takes it, and what to do next.
// Building it never changes stored state.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/common/context.h"
#include "config/config.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace tolvo::cmd {

struct AuthCredentialReport {
    std::string type;    // "api_key", "session" or "none"
    std::string source;  // "--api-key", "TOLVO_API_KEY" or "saved session"
    std::string credentialFingerprint;  // HashAPIKey of an API key
    std::string orgID;
    std::string userEmail;
    std::string validation;  // "ok", "invalid" or "unknown"; the active credential only
    std::string validationError;
};

struct AuthStatusReport {
    std::string status;  // "authenticated", "unauthenticated" or "unknown"
    AuthCredentialReport activeAuth;
    std::vector<AuthCredentialReport> ignoredCredentials;  // present but outranked; never validated
    std::string error;  // config.json could not be loaded
    std::string hint;
};

struct AuthValidation {
    std::string validation;
    std::string validationError;
};

// No error: "ok". A refusal (its text holds "HTTP 401", "HTTP 403" or "no
// organizations found for this API key"): "invalid". Anything else (network,
// time-out, another status): "unknown". The error's text goes with the last two.
AuthValidation classifyAuthValidationError(const Error* e);

// The credential by the precedence service commands use, checked against the
// management service; outranked ones listed. Reads the run's settings and
// config.json; writes nothing.
AuthStatusReport inspectAuthStatus(Context& ctx);

// An API key: its organisation is the one cached for it when the service
// cannot be asked, else the cached or first listed one.
AuthCredentialReport inspectAPIKeyCredential(Context& ctx, const std::string& key, const std::string& source,
                                             const Result<config::Config>& cfg);

// The saved session, exchanged (never cleared when refused); the user's
// e-mail when the service tells it.
AuthCredentialReport inspectSessionCredential(Context& ctx, const std::string& sessionToken,
                                              const std::string& savedOrg);

// Status from the active credential's validation, then the hint when none
// is set yet.
void finalizeAuthStatus(AuthStatusReport& report);

// The --json document, fields in order, empty ones left out.
json::Value authStatusDocument(const AuthStatusReport& report);

// The human form; fingerprints shortened to 12 characters.
void printAuthStatus(std::ostream& out, const AuthStatusReport& report);

}  // namespace tolvo::cmd
