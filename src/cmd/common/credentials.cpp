#include "cmd/common/credentials.h"
#include "config/build.h"

#include <string>

#include "client/management.h"
#include "client/user_agent.h"
#include "cmd/root.h"
#include "cmd/common/settings.h"
#include "config/config.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tolvo::cmd {

std::string apiKeyFromFlagOrEnv() {
    if (!rootOptions().apiKey.empty()) return rootOptions().apiKey;
    return envValue("TOLVO_API_KEY");
}

Result<std::string> resolveAPIKeyOrgID(const std::string& key) {
    if (auto cfg = config::Load(); cfg) {
        if (auto org = cfg->OrgIDForAPIKey(key); !org.empty()) return org;
    }
    TRY_ASSIGN(auto orgs, client::listOrgs(resolveManagementAPIURL(), "ApiKey " + key),
               "resolving org for API key: %w");
    if (orgs.empty()) return fail("no organizations found for this API key");
    std::string org = orgs.front().id;
    // Remembering the answer only saves a call next time; a store that
    // cannot be read or written must not fail the command. An unreadable
    // file is left alone rather than replaced by a record holding only this.
    (void)config::Update([&](config::Config& cfg) {
        cfg.SetOrgIDForAPIKey(key, org);
        return true;
    });
    return org;
}

Result<ResolvedAuth> resolveAuth() {
    if (std::string key = apiKeyFromFlagOrEnv(); !key.empty()) {
        TRY_ASSIGN(std::string org, resolveAPIKeyOrgID(key));
        return ResolvedAuth{key, org};
    }
    auto cfg = config::Load();
    if (cfg && !cfg->sessionToken.empty()) {
        auto token = client::exchangeSessionForJWT(resolveManagementAPIURL(), cfg->sessionToken);
        if (token) {
            if (cfg->sessionOrgID.empty())
                return fail(
                    "organization not selected: run 'tolvo auth login --org <id>' (or set TOLVO_ORG) to finish "
                    "signing in");
            return ResolvedAuth{*token, cfg->sessionOrgID};
        }
        if (!isInvalidSavedSessionError(token.error()))
            return fail("authentication failed (" + token.error().text() +
                        "): run 'tolvo auth login' to re-authenticate");
        // A dead session: forget it (keeping the API-key organisations) and
        // carry on without credentials, as a signed-out user would. Only
        // that session: one signed in meanwhile by another process stays.
        const std::string dead = cfg->sessionToken;
        TRY(config::Update([&](config::Config& now) {
                if (now.sessionToken != dead) return false;
                now.sessionToken.clear();
                now.sessionOrgID.clear();
                return true;
            }),
            "clearing invalid auth config: %w");
    }
    return ResolvedAuth{};
}

bool hasAuthCredentials() {
    if (!apiKeyFromFlagOrEnv().empty()) return true;
    auto cfg = config::Load();
    return cfg && !cfg->sessionToken.empty();
}

bool resolveStateless() {
    if (rootOptions().stateless) return true;
    std::string env = envValue("TOLVO_STATELESS");
    if (env == "1" || env == "true") return true;
    return !hasAuthCredentials();
}

std::string resolveManagementAPIURL() {
    if (auto env = envValue("TOLVO_MANAGEMENT_API_URL"); !env.empty()) return env;
    if (auto derived = deriveManagementAPIURL(resolveAPIURL()); !derived.empty()) return derived;
    return defaultManagementAPIURL();
}

std::string deriveManagementAPIURL(const std::string& apiBaseURL) {
    const std::string domain = build::kServiceDomain;
    // Any scheme parses; one is required (curl refuses a URL without one).
    auto u = url::parse(text::trimSpace(apiBaseURL));
    if (!u || u->scheme.empty() || u->host.empty()) return "";

    // Only the service's own API hosts; a private deployment elsewhere must
    // not be pointed at a guessed management host.
    constexpr std::string_view prefix = "api.";
    if (!u->host.starts_with(prefix)) return "";
    std::string rest = u->host.substr(prefix.size());
    if (rest != domain && !rest.ends_with("." + domain)) return "";

    u->host = "management-api." + rest;
    u->path.clear();
    u->query.clear();
    std::string out = url::format(*u);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool isInvalidSavedSessionError(const Error& e) {
    std::string t = e.text();
    return t.find("HTTP 401") != std::string::npos || t.find("HTTP 403") != std::string::npos;
}

client::Client newAPIClient(const std::string& token, const std::string& orgID) {
    return client::newClient({.baseURL = resolveAPIURL(),
                        .apiKey = token,
                        .orgID = orgID,
                        .stateless = resolveStateless(),
                        .userAgent = client::cliUserAgent()});
}

client::Client newStatelessAPIClient(const std::string& token, const std::string& orgID) {
    return client::newClient({.baseURL = resolveAPIURL(),
                        .apiKey = token,
                        .orgID = orgID,
                        .stateless = true,
                        .userAgent = client::cliUserAgent()});
}

}  // namespace tolvo::cmd
