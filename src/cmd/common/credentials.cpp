#include "cmd/common/credentials.h"

#include <string>

#include "client/management.h"
#include "config/config.h"
#include "platform/cancel.h"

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

Result<ResolvedAuth> resolveAuth(Context& ctx) {
    if (std::string key = ctx.settings().apiKey(); !key.empty()) {
        TRY_ASSIGN(std::string org, resolveAPIKeyOrgID(ctx, key));
        return ResolvedAuth{key, org};
    }
    auto cfg = config::Load();
    if (cfg && !cfg->sessionToken.empty()) {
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
    std::string t = e.text();
    return t.find("HTTP 401") != std::string::npos || t.find("HTTP 403") != std::string::npos;
}

client::Client newAPIClient(Context& ctx, const std::string& token, const std::string& orgID) {
    return ctx.newServiceClient(token, orgID, resolveStateless(ctx));
}

client::Client newStatelessAPIClient(Context& ctx, const std::string& token, const std::string& orgID) {
    return ctx.newServiceClient(token, orgID, true);
}

}  // namespace tolvo::cmd
