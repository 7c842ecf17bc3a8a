// Credential decisions that need no service: the run's settings and
// management-address derivation, the mode rule, recognising a dead session,
// client construction.
#include "cmd/common/credentials.h"
#include "client/management.h"
#include "client/user_agent.h"
#include "config/build.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "cmd/common/context.h"
#include "cmd/common/exit.h"
#include "cmd/common/settings.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "support.h"

namespace tolvo::cmd {
namespace {

namespace stdfs = std::filesystem;

const std::string D = build::kServiceDomain;

// A context with these root flags; its settings are resolved from the
// environment at their first use.
std::unique_ptr<Context> contextWith(RootOptions flags = {}) {
    auto ctx = std::make_unique<Context>();
    ctx->rootFlags = std::move(flags);
    return ctx;
}

// A private, empty configuration folder and no credential or URL settings.
class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        s.set("TOLVO_CONFIG_DIR", dir.string());
        for (const char* name : {"TOLVO_API_KEY", "TOLVO_API_URL", "TOLVO_STATELESS", "TOLVO_MANAGEMENT_API_URL"})
            s.set(name, std::nullopt);
    }
    void saveSession(const std::string& token) {
        config::Config cfg;
        cfg.sessionToken = token;
        ASSERT_TRUE(config::Save(cfg));
    }

    test::TempDir tmp;
    stdfs::path dir = tmp.path / "cfg";  // not made yet
    test::ScopedEnv s;
};

TEST(DeriveManagementAPIURL, OnlyTheServiceOwnHosts) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://api." + D + ":8443/v1/", "https://management-api." + D + ":8443"},
        {"https://api." + D + "/", "https://management-api." + D},
        {"https://api." + D, "https://management-api." + D},
        {"  https://api." + D + "/v1?x=1#frag \n", "https://management-api." + D},
        {"http://api.staging." + D + "/", "http://management-api.staging." + D},
        {"https://user:p%40ss@api." + D + "/", "https://user:p%40ss@management-api." + D},
        // Any other host, including near misses, gives nothing.
        {"http://localhost:8080", ""},
        {"http://127.0.0.1:8080/", ""},
        {"https://api" + D, ""},
        {"https://xapi." + D, ""},
        {"https://api." + D + ".evil.com/", ""},
        {"https://api.evil" + D, ""},
        {"https://API." + D, ""},
        {"https://api." + D + "./", ""},
        {"https://management-api." + D, ""},
        // Not a URL with a scheme and a host.
        {"api." + D, ""},
        {"https://", ""},
        {"", ""},
        {"https://api." + D + " x", ""},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(deriveManagementAPIURL(in), want) << in;
}

TEST_F(CredentialsTest, ManagementURLSources) {
    EXPECT_EQ(contextWith()->settings().managementURL, "https://management-api." + D);
    EXPECT_EQ(contextWith({.apiURL = "https://api.eu." + D + "/"})->settings().managementURL,
              "https://management-api.eu." + D);
    s.set("TOLVO_API_URL", "https://api.us." + D);
    EXPECT_EQ(contextWith()->settings().managementURL, "https://management-api.us." + D);
    // A private deployment: the default.
    EXPECT_EQ(contextWith({.apiURL = "http://127.0.0.1:9"})->settings().managementURL,
              "https://management-api." + D);
    s.set("TOLVO_MANAGEMENT_API_URL", "http://127.0.0.1:7/x/");
    EXPECT_EQ(contextWith({.apiURL = "http://127.0.0.1:9"})->settings().managementURL, "http://127.0.0.1:7/x/");
}

TEST_F(CredentialsTest, SettingsResolveOnceFlagsOverEnvironment) {
    s.set("TOLVO_API_KEY", "env-key");
    s.set("TOLVO_API_URL", "http://127.0.0.1:8");
    s.set("TOLVO_ORG", "org_env");
    auto ctx = contextWith({.apiKey = "flag-key", .apiURL = "http://127.0.0.1:9/"});
    const Settings& first = ctx->settings();
    EXPECT_EQ(first.apiKey(), "flag-key");
    EXPECT_EQ(first.flagAPIKey, "flag-key");
    EXPECT_EQ(first.envAPIKey, "env-key");
    EXPECT_EQ(first.apiURL, "http://127.0.0.1:9/");
    EXPECT_EQ(first.org, "org_env");
    // What the run started with holds for the whole run.
    s.set("TOLVO_API_URL", "http://127.0.0.1:7");
    ctx->rootFlags.apiURL.clear();
    EXPECT_EQ(ctx->settings().apiURL, "http://127.0.0.1:9/");
    EXPECT_EQ(contextWith()->settings().apiURL, "http://127.0.0.1:7");
    EXPECT_EQ(contextWith()->settings().apiKey(), "env-key");
    s.set("TOLVO_API_URL", std::nullopt);
    EXPECT_EQ(contextWith()->settings().apiURL, "https://api." + D);
}

TEST_F(CredentialsTest, StatelessRule) {
    struct Case {
        std::optional<std::string> envValue;
        bool apiKey, flag, want;
    };
    const Case cases[] = {
        {"1", true, false, true},      {"true", true, false, true}, {"yes", true, false, false},
        {"0", true, false, false},     {"TRUE", true, false, false}, {"false", true, false, false},
        {"", true, false, false},      {std::nullopt, true, true, true},
        // Without a credential the default is stateless, whatever the variable says.
        {"0", false, false, true},     {std::nullopt, false, false, true},
    };
    for (const auto& c : cases) {
        s.set("TOLVO_STATELESS", c.envValue);
        s.set("TOLVO_API_KEY", c.apiKey ? std::optional<std::string>("k") : std::nullopt);
        EXPECT_EQ(resolveStateless(*contextWith({.stateless = c.flag})), c.want) << c.envValue.value_or("<unset>") << " key=" << c.apiKey
                                              << " flag=" << c.flag;
    }
}

TEST_F(CredentialsTest, SavedSessionCountsAsCredentialOnlyWhenReadable) {
    auto ctx = contextWith();
    EXPECT_FALSE(hasAuthCredentials(*ctx));
    EXPECT_TRUE(hasAuthCredentials(*contextWith({.apiKey = "k"})));
    // config.json is read afresh on every call, within one run too.
    saveSession("sess");
    EXPECT_TRUE(hasAuthCredentials(*ctx));
    EXPECT_FALSE(resolveStateless(*ctx));
    ASSERT_TRUE(fs::writeFileAtomic((dir / "config.json").string(), "{corrupt", 0600));
    EXPECT_FALSE(hasAuthCredentials(*ctx));
    EXPECT_TRUE(resolveStateless(*ctx));
}

TEST(IsInvalidSavedSessionError, TheServiceOwnRefusalsOnly) {
    using client::ManagementStatusError;
    const std::pair<Error, bool> cases[] = {
        {Error::of<ManagementStatusError>(401, ""), true},
        {Error::of<ManagementStatusError>(401, "unauthorized").wrap("failed to get session: %w"), true},
        {Error::of<ManagementStatusError>(403, "forbidden"), true},
        // A 403 without the service's error record: a proxy or gateway.
        {Error::of<ManagementStatusError>(403, ""), false},
        {Error::of<ManagementStatusError>(404, "not_found"), false},
        {Error::of<ManagementStatusError>(500, ""), false},
        // The text decides nothing.
        {Error("HTTP 401"), false},
        {Error("proxy said HTTP 403"), false},
        {Error("empty token in response"), false},
        {Error::of<TransportError>(TransportError::Kind::Refused, "127.0.0.1:1"), false},
    };
    for (const auto& [e, want] : cases) EXPECT_EQ(isInvalidSavedSessionError(e), want) << e.text();
}

// resolveAuth against a scripted management service at M.
class SavedSessionTest : public CredentialsTest {
protected:
    const std::string M = "http://127.0.0.1:9";
    void SetUp() override {
        CredentialsTest::SetUp();
        s.set("TOLVO_API_URL", "http://127.0.0.1:8");
        s.set("TOLVO_MANAGEMENT_API_URL", M);
    }
    std::unique_ptr<Context> context(RootOptions flags = {}) {
        auto ctx = contextWith(std::move(flags));
        ctx->newTransport = [this](TransportUse) { return http; };
        ctx->setStreams(out, err);
        return ctx;
    }
    void save(const std::string& issuer) {
        config::Config cfg;
        cfg.sessionToken = "sess-1";
        cfg.sessionOrgID = "org_1";
        cfg.sessionManagementURL = issuer;
        cfg.SetOrgIDForAPIKey("k", "org_k");
        ASSERT_TRUE(config::Save(cfg));
    }
    std::vector<std::string> urls() const {
        std::vector<std::string> u;
        for (const auto& r : http->sent) u.push_back(r.url);
        return u;
    }

    std::shared_ptr<test::FakeTransport> http = std::make_shared<test::FakeTransport>();
    std::ostringstream out, err;
};

HttpResponse answer(int status, std::string body) { return {status, "application/json", "", std::move(body)}; }

TEST_F(SavedSessionTest, RemovedOnlyWhenTheServiceRefusesItAndSaidOnce) {
    const std::string notice =
        "The saved session was rejected by the management service and removed; sign in again with 'tolvo auth "
        "login'. Continuing without credentials.\n";
    struct Case {
        const char* name;
        HttpResponse reply;
        std::string error;  // empty: the session is removed and the run goes on without credentials
    };
    const Case cases[] = {
        {"401 of the service", answer(401, R"({"error":{"code":"unauthorized","message":"session expired"}})"), ""},
        {"bare 401", answer(401, ""), ""},
        {"403 of the service", answer(403, R"({"error":{"code":"forbidden","message":"session revoked"}})"), ""},
        {"403 of a proxy", {403, "text/html", "", "<html><body>403 Forbidden</body></html>"},
         "authentication failed (HTTP 403): run 'tolvo auth login' to re-authenticate"},
        {"403 of a proxy, JSON", answer(403, R"({"message":"blocked by policy"})"),
         "authentication failed (HTTP 403): run 'tolvo auth login' to re-authenticate"},
        {"500", answer(500, R"({"error":{"code":"internal","message":"down"}})"),
         "authentication failed (HTTP 500): run 'tolvo auth login' to re-authenticate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save(M);
        err.str("");
        http->sent.clear();
        http->script({c.reply});
        auto ctx = context();
        auto got = resolveAuth(*ctx);
        auto cfg = config::Load();
        ASSERT_TRUE(cfg);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
            EXPECT_EQ(cfg->sessionToken, "sess-1");
            EXPECT_EQ(cfg->sessionManagementURL, M);
            EXPECT_EQ(err.str(), "");
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->token, "");
        EXPECT_EQ(cfg->sessionToken, "");
        EXPECT_EQ(cfg->sessionOrgID, "");
        EXPECT_EQ(cfg->sessionManagementURL, "");
        EXPECT_EQ(cfg->OrgIDForAPIKey("k"), "org_k");
        // The next resolution in the run finds nothing to say or send.
        ASSERT_TRUE(resolveAuth(*ctx));
        EXPECT_EQ(err.str(), notice);
        EXPECT_EQ(urls(), std::vector<std::string>{M + "/v0/auth/token"});
    }
}

TEST_F(SavedSessionTest, PresentedOnlyToTheServiceThatIssuedIt) {
    const std::string other = "http://127.0.0.1:7";
    save(other);
    auto got = resolveAuth(*context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "the saved session belongs to the management service at " + other + ", not " + M +
                  ": set --management-api-url or TOLVO_MANAGEMENT_API_URL to " + other +
                  " to use it, or run 'tolvo auth login' to sign in at " + M);
    EXPECT_EQ(errorCode(got.error()), "unauthenticated");
    EXPECT_TRUE(http->sent.empty());
    EXPECT_EQ(config::Load()->sessionToken, "sess-1");

    // Pointed at its own service (the flag outranks the environment), it is used.
    http->script({answer(200, R"({"token":"svc-1"})")});
    got = resolveAuth(*context({.managementAPIURL = other}));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->token, "svc-1");
    EXPECT_EQ(urls(), std::vector<std::string>{other + "/v0/auth/token"});

    // A record saved before the issuer was kept goes where the run points.
    save("");
    http->sent.clear();
    http->script({answer(200, R"({"token":"svc-2"})")});
    ASSERT_TRUE(resolveAuth(*context()));
    EXPECT_EQ(urls(), std::vector<std::string>{M + "/v0/auth/token"});
}

TEST_F(SavedSessionTest, AMalformedAPIURLIsAUsageErrorBeforeAnythingIsSent) {
    save(M);
    struct Case {
        RootOptions flags;
        std::string env;
        std::string text;
    };
    const Case cases[] = {
        {{.apiURL = "127.0.0.1:8"}, "", "--api-url: invalid URL \"127.0.0.1:8\": "},
        {{.apiURL = "ftp://127.0.0.1/"}, "", "--api-url: invalid URL \"ftp://127.0.0.1/\": unsupported scheme \"ftp\""},
        {{}, "http//127.0.0.1:8", "TOLVO_API_URL: invalid URL \"http//127.0.0.1:8\": "},
        // Whatever the environment holds, the flag is what the run uses.
        {{.apiURL = "http://"}, "http://127.0.0.1:8", "--api-url: invalid URL \"http://\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        s.set("TOLVO_API_URL", c.env);
        for (const std::string key : {"", "k"}) {
            auto flags = c.flags;
            flags.apiKey = key;
            auto got = resolveAuth(*context(flags));
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().text().starts_with(c.text)) << got.error().text();
            EXPECT_EQ(errorCode(got.error()), "usage");
        }
    }
    EXPECT_TRUE(http->sent.empty());
}

TEST_F(CredentialsTest, NewAPIClient) {
    // Every client's transport comes from the context's factory: the
    // files-backed one keeps cookies, the stateless one does not.
    std::vector<TransportUse> made;
    auto fake = std::make_shared<test::FakeTransport>();
    auto withFactory = [&](RootOptions flags) {
        auto ctx = contextWith(std::move(flags));
        ctx->newTransport = [&](TransportUse use) {
            made.push_back(use);
            return fake;
        };
        return ctx;
    };
    auto ctx = withFactory({.apiKey = "k", .apiURL = "http://127.0.0.1:9/base//"});
    client::Client c = newAPIClient(*ctx, "tok", "org_1");
    EXPECT_EQ(c.baseURL, "http://127.0.0.1:9/base");
    EXPECT_EQ(c.apiKey, "tok");
    EXPECT_EQ(c.orgID, "org_1");
    EXPECT_EQ(c.userAgent, "tolvo-cli/" + client::programVersion());
    EXPECT_FALSE(c.stateless);
    EXPECT_EQ(c.httpClient, fake);
    EXPECT_TRUE(newStatelessAPIClient(*ctx, "tok", "org_1").stateless);
    // No credential left: stateless.
    EXPECT_TRUE(newAPIClient(*withFactory({}), "", "").stateless);
    EXPECT_EQ(made, (std::vector<TransportUse>{TransportUse::ServiceWithCookies, TransportUse::Service,
                                               TransportUse::Service}));
}

}  // namespace
}  // namespace tolvo::cmd
