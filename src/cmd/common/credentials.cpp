#include "cmd/common/credentials.h"

#include <string>

#include "client/management.h"
#include "config/config.h"
#include "platform/cancel.h"
#include "platform/http.h"
#include "platform/url.h"

namespace tolvo::cmd {

Result<std::string> resolveAPIKeyOrgID(Context& ctx, const std::string& key) {
    if (auto cfg = config::Load(); cfg) {
        if (auto org = cfg->OrgIDForAPIKey(key); !org.empty()) return org;
    }
    TRY_ASSIGN(auto orgs, client::listOrgs(ctx.plainTransport(), ctx.settings().managementURL, "ApiKey " + key),
               "resolving org for API key: %w");
    if (orgs.empty()) return fail("no organizations found for this API key");
    std::string org = orgs.front().id;
    // Remembering the answer only saves a call next time; a store that
    // cannot be read or written must not fail the command. An unreadable
    // file is left alone rather than replaced by a record holding only this.
    auto saved = config::Update([&](config::Config& cfg) {
        cfg.SetOrgIDForAPIKey(key, org);
        return true;
    });
    // Ctrl-C while another process held the store is still Ctrl-C.
    if (!saved && saved.error().is<InterruptedError>()) return fail(std::move(saved).error());
    return org;
}

Status checkAPIURL(Context& ctx) {
    const Settings& s = ctx.settings();
    auto req = newRequest("GET", s.apiURL);
    if (req) return {};
    // A library that cannot be loaded is no fault of the address.
    if (!req.error().is<url::InvalidURL>()) return fail(std::move(req).error());
    const std::string source = s.apiURLSource.empty() ? "the built-in API URL" : s.apiURLSource;
    return failCoded("usage", source + ": " + req.error().text(),
                     "give --api-url (or TOLVO_API_URL) an http or https address");
}

Status checkSessionAddress(Context& ctx, const config::Config& cfg) {
    const std::string& issuer = cfg.sessionManagementURL;
    const std::string& here = ctx.settings().managementURL;
    if (issuer.empty() || issuer == here) return {};
    const std::string how = "set --management-api-url or TOLVO_MANAGEMENT_API_URL to " + issuer +
                            " to use it, or run 'tolvo auth login' to sign in at " + here;
    return failCoded("unauthenticated",
                     "the saved session belongs to the management service at " + issuer + ", not " + here + ": " + how,
                     how);
}

std::string sessionManagementURL(Context& ctx, const config::Config& cfg) {
    return cfg.sessionManagementURL.empty() ? ctx.settings().managementURL : cfg.sessionManagementURL;
}

Result<ResolvedAuth> resolveAuth(Context& ctx) {
    TRY(checkAPIURL(ctx));
    if (std::string key = ctx.settings().apiKey(); !key.empty()) {
        TRY_ASSIGN(std::string org, resolveAPIKeyOrgID(ctx, key));
        return ResolvedAuth{key, org};
    }
    auto cfg = config::Load();
    if (cfg && !cfg->sessionToken.empty()) {
        TRY(checkSessionAddress(ctx, *cfg));
        auto token = client::exchangeSessionForJWT(ctx.plainTransport(), ctx.settings().managementURL, cfg->sessionToken);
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
        bool removed = false;
        TRY(config::Update([&](config::Config& now) {
                if (now.sessionToken != dead) return false;
                now.sessionToken.clear();
                now.sessionOrgID.clear();
                now.sessionManagementURL.clear();
                removed = true;
                return true;
            }),
            "clearing invalid auth config: %w");
        // Said once, by the run that removes it: later runs find no session
        // and would otherwise go on without credentials with nothing to say why.
        if (removed) {
            ctx.err() << "The saved session was rejected by the management service and removed; sign in again "
                         "with 'tolvo auth login'. Continuing without credentials.\n";
            ctx.err().flush();
        }
    }
    return ResolvedAuth{};
}

bool hasAuthCredentials(Context& ctx) {
    if (!ctx.settings().apiKey().empty()) return true;
    auto cfg = config::Load();
    return cfg && !cfg->sessionToken.empty();
}

bool resolveStateless(Context& ctx) {
    if (ctx.settings().statelessRequested) return true;
    return !hasAuthCredentials(ctx);
}

bool isInvalidSavedSessionError(const Error& e) {
    const auto* refused = e.as<client::ManagementStatusError>();
    if (refused == nullptr) return false;
    return refused->statusCode == 401 || (refused->statusCode == 403 && !refused->serviceCode.empty());
}

client::Client newAPIClient(Context& ctx, const std::string& token, const std::string& orgID) {
    return ctx.newServiceClient(token, orgID, resolveStateless(ctx));
}

client::Client newStatelessAPIClient(Context& ctx, const std::string& token, const std::string& orgID) {
    return ctx.newServiceClient(token, orgID, true);
}

}  // namespace tolvo::cmd
