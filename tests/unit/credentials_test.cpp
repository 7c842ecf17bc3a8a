// Credential decisions that need no service: the run's settings and
// management-address derivation, the mode rule, recognising a dead session,
// client construction.
#include "cmd/common/credentials.h"
#include "client/user_agent.h"
#include "config/build.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/common/context.h"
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

TEST(IsInvalidSavedSessionError, StatusesInTheText) {
    EXPECT_TRUE(isInvalidSavedSessionError(Error("HTTP 401")));
    EXPECT_TRUE(isInvalidSavedSessionError(Error("HTTP 403").wrap("exchanging session")));
    EXPECT_FALSE(isInvalidSavedSessionError(Error("HTTP 404")));
    EXPECT_FALSE(isInvalidSavedSessionError(Error("HTTP 500")));
    EXPECT_FALSE(isInvalidSavedSessionError(Error("empty token in response")));
    EXPECT_FALSE(isInvalidSavedSessionError(Error::of<TransportError>(TransportError::Kind::Refused, "127.0.0.1:1")));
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
