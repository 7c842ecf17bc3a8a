// The persistent cookie jar: keys, Netscape lines, expiry, cookies.json.
#include "client/cookies.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "write_failure.h"

namespace tolvo::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-05-06T07:08:09.25Z: a fraction, so written expiries show it.
const system_clock::time_point kNow =
    system_clock::time_point(std::chrono::seconds(1714979289)) + 250ms;
const CookieTime kNowT{1714979289, 250'000'000};
// 2030-01-02T03:04:05Z.
const CookieTime kFuture{1893553445, 0};

Cookie named(std::string name, std::string value = "v") {
    Cookie c;
    c.Name = std::move(name);
    c.Value = std::move(value);
    return c;
}

TEST(CookieKey, Table) {
    struct Case {
        std::string url;
        std::string domain, path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        // Domain: lower-cased without one leading dot; the host's port goes.
        {"https://API.Example.com:8443/v0/files", ".Example.COM", "/", "https\tapi.example.com\texample.com\t/\tsid"},
        {"HTTP://api.example.com/x", "..example.com", "/", "http\tapi.example.com\t.example.com\t/\tsid"},
        // No Domain: the host.
        {"http://127.0.0.1:8080/v0/x", "", "/p", "http\t127.0.0.1\t127.0.0.1\t/p\tsid"},
        {"http://[::1]:8080/v0/x", "", "/", "http\t::1\t::1\t/\tsid"},
        // No Path: the default path of the request path.
        {"https://h/v0/orgs/o1/files", "", "", "https\th\th\t/v0/orgs/o1\tsid"},
        {"https://h/v0/orgs/o1/files/?q=/a/b#f", "", "", "https\th\th\t/v0/orgs/o1/files\tsid"},
        {"https://h/files", "", "", "https\th\th\t/\tsid"},
        {"https://h", "", "", "https\th\th\t/\tsid"},
        {"https://h?x=/a/b", "", "", "https\th\th\t/\tsid"},
        // A Path is kept as received.
        {"https://h/a/b", "", "rel", "https\th\th\trel\tsid"},
        // Not an http(s) URL with a host.
        {"ftp://h/a", "", "/", std::nullopt},
        {"https:///a", "", "/", std::nullopt},
        {"no url", "", "/", std::nullopt},
    };
    for (const auto& tc : cases) {
        Cookie c = named("sid");
        c.Domain = tc.domain;
        c.Path = tc.path;
        EXPECT_EQ(persistentCookieKey(tc.url, c), tc.want) << tc.url;
    }
}

TEST(NetscapeLines, Table) {
    auto entry = [](std::string url, auto edit) {
        persistentCookieEntry e{std::move(url), {"sid", "abc"}};
        edit(e.cookie);
        return e;
    };
    const std::pair<persistentCookieEntry, std::optional<std::string>> cases[] = {
        // Host-only session cookie, default path.
        {entry("http://127.0.0.1:9/v0/orgs/o1/files", [](auto&) {}),
         "127.0.0.1\tFALSE\t/v0/orgs/o1\tFALSE\t0\tsid\tabc"},
        // A Domain covers subdomains; an expiry with a fraction rounds up.
        {entry("https://api.example.com/", [](persistentCookie& c) {
             c.domain = ".Example.com";
             c.path = "/v0";
             c.secure = c.http_only = true;
             c.expires = kNowT;
         }),
         "#HttpOnly_.example.com\tTRUE\t/v0\tTRUE\t1714979290\tsid\tabc"},
        // An address as Domain is the host only.
        {entry("http://127.0.0.1/", [](persistentCookie& c) { c.domain = "127.0.0.1"; }),
         "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc"},
        {entry("http://h/", [](persistentCookie& c) { c.value = ""; }), "h\tFALSE\t/\tFALSE\t0\tsid\t"},
        // A Domain the host could not have set, or nothing to parse.
        {entry("https://api.example.com/", [](persistentCookie& c) { c.domain = "other.com"; }), std::nullopt},
        {entry("https://example.com/", [](persistentCookie& c) { c.domain = "api.example.com"; }), std::nullopt},
        {entry("http://10.0.0.1/", [](persistentCookie& c) { c.domain = "0.0.1"; }), std::nullopt},
        {entry("not a url", [](auto&) {}), std::nullopt},
        {entry("http://h/", [](persistentCookie& c) { c.value = "a\nb"; }), std::nullopt},
    };
    for (const auto& [e, want] : cases) EXPECT_EQ(netscapeCookieLine(e), want) << e.url;
}

class JarFile : public testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tolvo-cookies-test-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        path = (dir / "conf" / "cookies.json").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::shared_ptr<PersistentCookieJar> open() { return NewPersistentCookieJar(path, [] { return kNow; }); }
    std::string contents() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static void set(PersistentCookieJar& jar, const std::string& url, std::vector<std::string> headers) {
        jar.onSetCookies(url, headers);
    }

    std::filesystem::path dir;
    std::string path;
};

constexpr const char* kWant = R"({
  "v": 1,
  "cookies": {
    "https\tapi.test\tapi.test\t/v0/orgs/o1\tplain": {
      "url": "https://API.test:8443/v0/orgs/o1/files",
      "cookie": {
        "name": "plain",
        "value": ""
      }
    },
    "https\tapi.test\ttest\t/v0\tsid": {
      "url": "https://API.test:8443/v0/orgs/o1/files",
      "cookie": {
        "name": "sid",
        "value": "a\u0026b\u003c",
        "path": "/v0",
        "domain": ".TEST",
        "expires": "2024-05-06T07:09:09.25Z",
        "secure": true,
        "http_only": true,
        "same_site": 3
      }
    }
  }
}
)";

TEST_F(JarFile, RoundTripWithExactBytesAndPrivateModes) {
    auto jar = open();
    set(*jar, "https://user:pw@API.test:8443/v0/orgs/o1/files?token=x#frag",
        {"sid=a&b<; Path=/v0; Domain=.TEST; Max-Age=60; Secure; HttpOnly; SameSite=Strict", "plain="});
    EXPECT_EQ(contents(), kWant);

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto again = open();
    EXPECT_EQ(again->data().cookies, jar->data().cookies);
    EXPECT_EQ(again->savedCookieLines(),
              (std::vector<std::string>{"api.test\tFALSE\t/v0/orgs/o1\tFALSE\t0\tplain\t",
                                        "#HttpOnly_.test\tTRUE\t/v0\tTRUE\t1714979350\tsid\ta&b<"}));
    // Saving what was loaded changes nothing.
    set(*again, "https://api.test/", {"x=1; Max-Age=0"});
    EXPECT_EQ(contents(), kWant);
}

TEST_F(JarFile, ExpiryRules) {
    // Max-Age wins over Expires either way; Expires alone counts against now;
    // neither keeps the cookie without limit.
    struct Case {
        std::string attrs;
        std::optional<std::string> expires;  // nullopt: no entry
        bool session = false;
    };
    const Case cases[] = {
        {"Max-Age=60; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "2024-05-06T07:09:09.25Z"},
        {"Max-Age=0; Expires=Wed, 02 Jan 2030 03:04:05 GMT", std::nullopt},
        {"Max-Age=-1", std::nullopt},
        {"Expires=Wed, 02 Jan 2030 03:04:05 GMT", "2030-01-02T03:04:05Z"},
        {"Expires=Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Expires=Mon, 06 May 2024 07:08:09 GMT", std::nullopt},  // not after now
        {"Expires=garbage", "", true},
        {"", "", true},
        {"Max-Age=999999999999", "9999-12-31T23:59:59Z"},
    };
    for (const auto& tc : cases) {
        auto jar = NewPersistentCookieJar("", [] { return kNow; });
        jar->SetCookies("http://h/", {named("sid")});  // an entry to replace or delete
        set(*jar, "http://h/", {"sid=new; " + tc.attrs});
        auto data = jar->data();
        if (!tc.expires) {
            EXPECT_TRUE(data.cookies.empty()) << tc.attrs;
            continue;
        }
        ASSERT_EQ(data.cookies.size(), 1u) << tc.attrs;
        const auto& c = data.cookies.begin()->second.cookie;
        EXPECT_EQ(c.value, "new");
        if (tc.session)
            EXPECT_EQ(c.expires, std::nullopt) << tc.attrs;
        else
            EXPECT_EQ(formatCookieTime(c.expires.value_or(CookieTime{})), *tc.expires) << tc.attrs;
    }
}

TEST_F(JarFile, DeletionRewritesTheFile) {
    auto jar = open();
    set(*jar, "http://h/v0/x", {"a=1; Path=/", "b=2; Path=/"});
    set(*jar, "http://h/other", {"a=gone; Path=/; Max-Age=0"});
    auto data = open()->data();
    ASSERT_EQ(data.cookies.size(), 1u);
    EXPECT_EQ(data.cookies.begin()->second.cookie.name, "b");
    EXPECT_EQ(contents().find("\"a\""), std::string::npos);
}

TEST_F(JarFile, CookiesTheHostCannotSetAreNotKept) {
    auto jar = open();
    set(*jar, "https://api.example.com/", {"a=1; Domain=evil.test", "b=2; Domain=.EXAMPLE.com", "c=3; Domain=."});
    auto data = jar->data();
    ASSERT_EQ(data.cookies.size(), 1u);
    EXPECT_EQ(data.cookies.begin()->first, "https\tapi.example.com\texample.com\t/\tb");
}

TEST_F(JarFile, ForeignOrCorruptFilesAreIgnoredAndRewritten) {
    const std::string live = R"({"url": "http://h/", "cookie": {"name": "keep", "value": "1"}})";
    const std::string files[] = {
        R"({"v": 2, "cookies": {"k": )" + live + "}}",
        R"({"v": 1})",
        R"({"v": "1", "cookies": {}})",
        R"({"v": 1, "cookies": {"k": )" + live + R"(, "j": {"url": 5}}})",
        R"({"v": 1, "cookies": {"k": {"url": "http://h/", "cookie": {"name": "x", "expires": "soon"}}}})",
        "{\"v\": 1, \"cookies\": {",
        "",
        "[1]",
    };
    for (const auto& text : files) {
        write(text);
        auto jar = open();
        EXPECT_TRUE(jar->data().cookies.empty()) << text;
        EXPECT_TRUE(jar->savedCookieLines().empty()) << text;
        set(*jar, "http://h/", {"n=1"});
        EXPECT_EQ(contents(),
                  "{\n  \"v\": 1,\n  \"cookies\": {\n    \"http\\th\\th\\t/\\tn\": {\n      \"url\": \"http://h/\",\n"
                  "      \"cookie\": {\n        \"name\": \"n\",\n        \"value\": \"1\"\n      }\n    }\n  }\n}\n")
            << text;
    }
}

TEST_F(JarFile, DeadEntriesAreNeitherLoadedNorWrittenBack) {
    write(R"({"v": 1, "cookies": {
      "live":    {"url": "http://h/", "cookie": {"name": "live", "value": "1", "expires": "2030-01-02T03:04:05Z"}},
      "session": {"url": "http://h/", "cookie": {"name": "session", "value": "2"}},
      "expired": {"url": "http://h/", "cookie": {"name": "expired", "value": "3", "expires": "2024-05-06T07:08:09.25Z"}},
      "noname":  {"url": "http://h/", "cookie": {"name": "", "value": "4"}},
      "badurl":  {"url": "h/x", "cookie": {"name": "badurl", "value": "5"}},
      "foreign": {"url": "http://h/", "cookie": {"name": "foreign", "value": "6", "domain": "other.test"}},
      "unknown": {"url": "http://h/", "cookie": {"name": "unknown", "value": "7"}, "extra": true}
    }})");
    auto jar = open();
    auto keys = [](const persistentCookieJarData& d) {
        std::vector<std::string> out;
        for (const auto& [k, e] : d.cookies) out.push_back(k);
        return out;
    };
    // Entries keep their stored keys.
    EXPECT_EQ(keys(jar->data()), (std::vector<std::string>{"live", "session", "unknown"}));
    EXPECT_EQ(jar->savedCookieLines(),
              (std::vector<std::string>{"h\tFALSE\t/\tFALSE\t1893553445\tlive\t1", "h\tFALSE\t/\tFALSE\t0\tsession\t2",
                                        "h\tFALSE\t/\tFALSE\t0\tunknown\t7"}));
    set(*jar, "http://h/", {"n=1"});
    auto text = contents();
    for (const char* gone : {"expired", "noname", "badurl", "foreign"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

TEST_F(JarFile, AnUnwritableFolderIsSilent) {
    write("x");
    std::filesystem::permissions(dir / "conf", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto jar = open();
    {
        testing_support::NoFileWrites full;  // root ignores the permission bits
        set(*jar, "http://h/", {"n=1"});     // must not throw or crash
    }
    EXPECT_EQ(jar->data().cookies.size(), 1u);
    std::filesystem::permissions(dir / "conf", std::filesystem::perms::owner_all);
    EXPECT_EQ(contents(), "x");
}

}  // namespace
}  // namespace tolvo::client
