// Credential decisions that need no service: management-address derivation,
// the mode rule, recognising a dead session, client construction.
#include "cmd/common/credentials.h"
#include "client/user_agent.h"
#include "config/build.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "cmd/root.h"
#include "cmd/common/settings.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "support.h"

namespace tolvo::cmd {
namespace {

namespace stdfs = std::filesystem;

const std::string D = build::kServiceDomain;

// Environment variables and root flags for one test, put back afterwards.
class ScopedSettings : public test::ScopedEnv {
public:
    ScopedSettings() : savedOptions_(rootOptions()) {}
    ~ScopedSettings() { rootOptions() = savedOptions_; }

private:
    RootOptions savedOptions_;
};

// A private, empty configuration folder and no credential or URL settings.
class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        s.set("TOLVO_CONFIG_DIR", dir.string());
        for (const char* name : {"TOLVO_API_KEY", "TOLVO_API_URL", "TOLVO_STATELESS", "TOLVO_MANAGEMENT_API_URL"})
            s.set(name, std::nullopt);
        rootOptions() = RootOptions{};
    }
    void saveSession(const std::string& token) {
        config::Config cfg;
        cfg.sessionToken = token;
        ASSERT_TRUE(config::Save(cfg));
    }

    test::TempDir tmp;
    stdfs::path dir = tmp.path / "cfg";  // not made yet
    ScopedSettings s;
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
    EXPECT_EQ(resolveManagementAPIURL(), "https://management-api." + D);
    rootOptions().apiURL = "https://api.eu." + D + "/";
    EXPECT_EQ(resolveManagementAPIURL(), "https://management-api.eu." + D);
    rootOptions().apiURL = "http://127.0.0.1:9";  // a private deployment: the default
    EXPECT_EQ(resolveManagementAPIURL(), "https://management-api." + D);
    s.set("TOLVO_MANAGEMENT_API_URL", "http://127.0.0.1:7/x/");
    EXPECT_EQ(resolveManagementAPIURL(), "http://127.0.0.1:7/x/");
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
        rootOptions().stateless = c.flag;
        EXPECT_EQ(resolveStateless(), c.want) << c.envValue.value_or("<unset>") << " key=" << c.apiKey
                                              << " flag=" << c.flag;
    }
}

TEST_F(CredentialsTest, SavedSessionCountsAsCredentialOnlyWhenReadable) {
    EXPECT_FALSE(hasAuthCredentials());
    rootOptions().apiKey = "k";
    EXPECT_TRUE(hasAuthCredentials());
    rootOptions().apiKey.clear();
    saveSession("sess");
    EXPECT_TRUE(hasAuthCredentials());
    EXPECT_FALSE(resolveStateless());
    ASSERT_TRUE(fs::writeFileAtomic((dir / "config.json").string(), "{corrupt", 0600));
    EXPECT_FALSE(hasAuthCredentials());
    EXPECT_TRUE(resolveStateless());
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
    rootOptions().apiURL = "http://127.0.0.1:9/base//";
    rootOptions().apiKey = "k";
    client::Client c = newAPIClient("tok", "org_1");
    EXPECT_EQ(c.baseURL, "http://127.0.0.1:9/base");
    EXPECT_EQ(c.apiKey, "tok");
    EXPECT_EQ(c.orgID, "org_1");
    EXPECT_EQ(c.userAgent, "tolvo-cli/" + client::programVersion());
    EXPECT_FALSE(c.stateless);
    rootOptions().apiKey.clear();  // no credential left: stateless
    EXPECT_TRUE(newAPIClient("", "").stateless);
}

}  // namespace
}  // namespace tolvo::cmd
