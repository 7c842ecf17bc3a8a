// The persistent cookie jar: keys, Netscape lines, expiry, cookies.json.
#include "client/cookies.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"
#include "support.h"

namespace tolvo::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-05-06T07:08:09.25Z: a fraction, so written expiries show it.
const system_clock::time_point kNow =
    system_clock::time_point(std::chrono::seconds(1714979289)) + 250ms;
// The same instant as kNow in CookieTime form: seconds plus nanoseconds.
const CookieTime kNowT{1714979289, 250'000'000};
// 2030-01-02T03:04:05Z.
const CookieTime kFuture{1893553445, 0};

// persistentCookieKey joins five tab-separated fields: scheme, host without port, the domain
// lower-cased without its leading dot, the normalised path, and the name. It returns nullopt for a
// non-http(s) URL or one without a host.
TEST(CookieKey, Table) {
    struct Case {
        std::string url;
        std::string domain, path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        // The engine's domain lower-cased; the host's port goes.
        {"https://API.Example.com:8443/v0/files", "Example.COM", "/", "https\tapi.example.com\texample.com\t/\tsid"},
        {"http://127.0.0.1:8080/v0/x", "127.0.0.1", "/p", "http\t127.0.0.1\t127.0.0.1\t/p\tsid"},
        {"http://[::1]:8080/v0/x", "::1", "/", "http\t::1\t::1\t/\tsid"},
        // The path the engine matches by: its default "/v0/orgs/o1/" is
        // the request's default path.
        {"https://h/v0/orgs/o1/files", "h", "/v0/orgs/o1/", "https\th\th\t/v0/orgs/o1\tsid"},
        {"https://h/a/b", "h", "\"/a/\"", "https\th\th\t/a\tsid"},
        {"https://h/a/b", "h", "rel", "https\th\th\t/\tsid"},
        // Not an http(s) URL with a host.
        {"ftp://h/a", "h", "/", std::nullopt},
        {"https:///a", "h", "/", std::nullopt},
        {"no url", "h", "/", std::nullopt},
    };
    for (const auto& tc : cases) {
        // Only domain, path and name feed the key; the other EngineCookie members stay at their
        // defaults.
        EngineCookie c{.domain = tc.domain, .path = tc.path, .name = "sid"};
        EXPECT_EQ(persistentCookieKey(tc.url, c), tc.want) << tc.url;
    }
}

// netscapeCookieLine rebuilds the engine's line from a stored entry. A host-only cookie takes the
// URL's host, and without a path it takes the URL's directory. An expiry with a fraction rounds
// up, so .25 past 1714979289 becomes 1714979290. It gives nullopt for a domain the host could not
// set, an unparseable URL, or a value with a newline.
TEST(NetscapeLines, Table) {
    auto entry = [](std::string url, auto edit) {
        PersistentCookieEntry e{std::move(url), {"sid", "abc"}};
        edit(e.cookie);
        return e;
    };
    const std::pair<PersistentCookieEntry, std::optional<std::string>> cases[] = {
        // Host-only session cookie, default path.
        {entry("http://127.0.0.1:9/v0/orgs/o1/files", [](auto&) {}),
         "127.0.0.1\tFALSE\t/v0/orgs/o1\tFALSE\t0\tsid\tabc"},
        // A Domain covers subdomains; an expiry with a fraction rounds up.
        {entry("https://api.example.com/", [](PersistentCookie& c) {
             c.domain = ".Example.com";
             c.path = "/v0";
             c.secure = c.httpOnly = true;
             c.expires = kNowT;
         }),
         "#HttpOnly_.example.com\tTRUE\t/v0\tTRUE\t1714979290\tsid\tabc"},
        // An address as Domain is the host only.
        {entry("http://127.0.0.1/", [](PersistentCookie& c) { c.domain = "127.0.0.1"; }),
         "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc"},
        {entry("http://h/", [](PersistentCookie& c) { c.value = ""; }), "h\tFALSE\t/\tFALSE\t0\tsid\t"},
        // A Domain the host could not have set, or nothing to parse.
        {entry("https://api.example.com/", [](PersistentCookie& c) { c.domain = "other.com"; }), std::nullopt},
        {entry("https://example.com/", [](PersistentCookie& c) { c.domain = "api.example.com"; }), std::nullopt},
        {entry("http://10.0.0.1/", [](PersistentCookie& c) { c.domain = "0.0.1"; }), std::nullopt},
        {entry("not a url", [](auto&) {}), std::nullopt},
        {entry("http://h/", [](PersistentCookie& c) { c.value = "a\nb"; }), std::nullopt},
    };
    for (const auto& [e, want] : cases) EXPECT_EQ(netscapeCookieLine(e), want) << e.url;
}

// Fixed clock at kNow. The jar's file lives in a "conf" folder that does not exist yet, so the
// first write must create it.
class JarFile : public testing::Test {
protected:
    std::shared_ptr<PersistentCookieJar> open() { return NewPersistentCookieJar(path, [] { return kNow; }); }
    std::string contents() const { return test::readAll(path); }
    void write(const std::string& bytes) { test::writeFile(path, bytes); }
    // What the engine reports after a reply from url set cookies.
    static void set(PersistentCookieJar& jar, const std::string& url, std::vector<std::string> engineLines) {
        jar.onEngineCookies(url, engineLines);
    }

    test::TempDir tmp;
    std::filesystem::path dir = tmp.path;
    std::string path = (dir / "conf" / "cookies.json").string();
};

// In the stored file, the URL loses its user info, query and fragment but keeps host case and
// port. Domain and path are stored raw (".TEST", "/v0/orgs/o1/") while keys normalise them.
// 1714979350 is 61 s after 07:08:09, hence 07:09:10Z. Empty members and false flags are omitted,
// and creation_order follows the engine's line order.
constexpr const char* kWant = R"({
  "v": 1,
  "cookies": {
    "https\tapi.test\tapi.test\t/v0/orgs/o1\tplain": {
      "url": "https://API.test:8443/v0/orgs/o1/files",
      "cookie": {
        "name": "plain",
        "value": "",
        "path": "/v0/orgs/o1/"
      },
      "creation_order": 2
    },
    "https\tapi.test\ttest\t/v0\tsid": {
      "url": "https://API.test:8443/v0/orgs/o1/files",
      "cookie": {
        "name": "sid",
        "value": "a\u0026b\u003c",
        "path": "/v0",
        "domain": ".TEST",
        "expires": "2024-05-06T07:09:10Z",
        "secure": true,
        "http_only": true
      },
      "creation_order": 1
    }
  }
}
)";

TEST_F(JarFile, RoundTripWithExactBytesAndPrivateModes) {
    auto jar = open();
    const std::vector<std::string> engine = {"#HttpOnly_.TEST\tTRUE\t/v0\tTRUE\t1714979350\tsid\ta&b<",
                                             "API.test\tFALSE\t/v0/orgs/o1/\tFALSE\t0\tplain\t"};
    set(*jar, "https://user:pw@API.test:8443/v0/orgs/o1/files?token=x#frag", engine);
    EXPECT_EQ(contents(), kWant);

    // Mode 0600 for the file and 0700 for the folder the jar created.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A reopened jar loads the same entries. savedCookieLines gives them back in creation order,
    // with the domain lower-cased.
    auto again = open();
    EXPECT_EQ(again->data().cookies, jar->data().cookies);
    // In the order the engine created them.
    EXPECT_EQ(again->savedCookieLines(),
              (std::vector<std::string>{"#HttpOnly_.test\tTRUE\t/v0\tTRUE\t1714979350\tsid\ta&b<",
                                        "api.test\tFALSE\t/v0/orgs/o1/\tFALSE\t0\tplain\t"}));
    // The engine holding what was loaded changes nothing.
    again->onSeeded(engine);
    set(*again, "https://api.test/", engine);
    // Seeding with the loaded lines and reporting them again changes neither the entries nor the
    // file's bytes.
    EXPECT_EQ(again->data().cookies, jar->data().cookies);
    EXPECT_EQ(contents(), kWant);
}

// An expiry of 0 is a session cookie (nullopt). Values past year 9999 clamp to
// 9999-12-31T23:59:59Z. 1714979289 is a quarter second before kNow, so it counts as expired. An
// empty line leaves nothing held, which deletes the old entry.
TEST_F(JarFile, TheEngineExpiryIsKept) {
    // Expiry as the engine computed it; one not after now, or a cookie the
    // engine no longer holds, removes the entry.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"h\tFALSE\t/\tFALSE\t1893553445\tsid\tnew", "2030-01-02T03:04:05Z"},
        {"h\tFALSE\t/\tFALSE\t253402300799\tsid\tnew", "9999-12-31T23:59:59Z"},
        {"h\tFALSE\t/\tFALSE\t9223372036854775807\tsid\tnew", "9999-12-31T23:59:59Z"},
        {"h\tFALSE\t/\tFALSE\t0\tsid\tnew", ""},
        {"h\tFALSE\t/\tFALSE\t1714979289\tsid\tnew", std::nullopt},
        {"h\tFALSE\t/\tFALSE\t784111777\tsid\tnew", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, expires] : cases) {
        // An empty path gives a jar that writes no file, and each case starts from a fresh one.
        auto jar = NewPersistentCookieJar("", [] { return kNow; });
        set(*jar, "http://h/", {"h\tFALSE\t/\tFALSE\t0\tsid\told"});  // an entry to replace or delete
        set(*jar, "http://h/", {line});
        auto data = jar->data();
        if (!expires) {
            EXPECT_TRUE(data.cookies.empty()) << line;
            continue;
        }
        ASSERT_EQ(data.cookies.size(), 1u) << line;
        const auto& c = data.cookies.begin()->second.cookie;
        EXPECT_EQ(c.value, "new");
        // An empty expected string marks a session cookie.
        if (expires->empty())
            EXPECT_EQ(c.expires, std::nullopt) << line;
        else
            EXPECT_EQ(formatCookieTime(c.expires.value_or(CookieTime{})), *expires) << line;
    }
}

// The second report from the same host lacks a, so a is dropped from memory and from the rewritten
// file; reopening confirms it.
TEST_F(JarFile, DeletionRewritesTheFile) {
    auto jar = open();
    set(*jar, "http://h/v0/x", {"h\tFALSE\t/\tFALSE\t0\ta\t1", "h\tFALSE\t/\tFALSE\t0\tb\t2"});
    set(*jar, "http://h/other", {"h\tFALSE\t/\tFALSE\t0\tb\t2"});
    auto data = open()->data();
    ASSERT_EQ(data.cookies.size(), 1u);
    EXPECT_EQ(data.cookies.begin()->second.cookie.name, "b");
    EXPECT_EQ(contents().find("\"a\""), std::string::npos);
}

// Only a domain covering the request host is kept: .evil.test and "." are dropped, while
// .EXAMPLE.com is kept and keyed in lower case.
TEST_F(JarFile, CookiesTheHostCannotSetAreNotKept) {
    auto jar = open();
    set(*jar, "https://api.example.com/",
        {".evil.test\tTRUE\t/\tFALSE\t0\ta\t1", ".EXAMPLE.com\tTRUE\t/\tFALSE\t0\tb\t2", ".\tTRUE\t/\tFALSE\t0\tc\t3"});
    auto data = jar->data();
    ASSERT_EQ(data.cookies.size(), 1u);
    EXPECT_EQ(data.cookies.begin()->first, "https\tapi.example.com\texample.com\t/\tb");
}

// Any of these files loads as an empty jar, never partly. That includes a good entry beside a bad
// one. The next report overwrites the file with only the new cookie.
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
        set(*jar, "http://h/", {"h\tFALSE\t/\tFALSE\t0\tn\t1"});
        EXPECT_EQ(contents(),
                  "{\n  \"v\": 1,\n  \"cookies\": {\n    \"http\\th\\th\\t/\\tn\": {\n      \"url\": \"http://h/\",\n"
                  "      \"cookie\": {\n        \"name\": \"n\",\n        \"value\": \"1\",\n        \"path\": \"/\"\n"
                  "      },\n      \"creation_order\": 1\n    }\n  }\n}\n")
            << text;
    }
}

// Loading drops entries that are expired at exactly kNow, nameless, carry a URL without an http(s)
// scheme, or have a domain their host cannot set. An unknown extra member is tolerated. None of
// the dropped ones are written back.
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
    auto keys = [](const PersistentCookieJarData& d) {
        std::vector<std::string> out;
        for (const auto& [k, e] : d.cookies) out.push_back(k);
        return out;
    };
    // Entries keep their stored keys.
    EXPECT_EQ(keys(jar->data()), (std::vector<std::string>{"live", "session", "unknown"}));
    EXPECT_EQ(jar->savedCookieLines(),
              (std::vector<std::string>{"h\tFALSE\t/\tFALSE\t1893553445\tlive\t1", "h\tFALSE\t/\tFALSE\t0\tsession\t2",
                                        "h\tFALSE\t/\tFALSE\t0\tunknown\t7"}));
    set(*jar, "http://h/", {"h\tFALSE\t/\tFALSE\t0\tn\t1"});
    auto text = contents();
    for (const char* gone : {"expired", "noname", "badurl", "foreign"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

// creation_order is stored, so a new value keeps aa's place and the new cookie mm comes last after
// reopening. Without it, lines come in key order: k1 (aa) before k2 (zz).
TEST_F(JarFile, CreationOrderOutlivesTheRun) {
    // The engine lists a host's cookies in the order it created them.
    const std::string z = "h\tFALSE\t/\tFALSE\t0\tzz\t1", a = "h\tFALSE\t/\tFALSE\t0\taa\t2",
                      m = "h\tFALSE\t/\tFALSE\t0\tmm\t3", a2 = "h\tFALSE\t/\tFALSE\t0\taa\tnew";
    set(*open(), "http://h/", {z, a});
    auto second = open();
    EXPECT_EQ(second->savedCookieLines(), (std::vector<std::string>{z, a}));
    second->onSeeded({z, a});
    // A new value keeps the cookie's place; a new cookie comes last.
    set(*second, "http://h/", {z, a2});
    set(*second, "http://h/", {z, a2, m});
    EXPECT_EQ(open()->savedCookieLines(), (std::vector<std::string>{z, a2, m}));

    // A file without the order (an older program's) reads in key order.
    write(R"({"v": 1, "cookies": {
      "k2": {"url": "http://h/", "cookie": {"name": "zz", "value": "1"}},
      "k1": {"url": "http://h/", "cookie": {"name": "aa", "value": "2"}}
    }})");
    EXPECT_EQ(open()->savedCookieLines(), (std::vector<std::string>{a, z}));
}

TEST_F(JarFile, AnUnwritableFolderIsSilent) {
    write("x");
    // The folder is made read-only, and NoFileWrites also blocks writes when running as root.
    std::filesystem::permissions(dir / "conf", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto jar = open();
    {
        test::NoFileWrites full;  // root ignores the permission bits
        set(*jar, "http://h/", {"h\tFALSE\t/\tFALSE\t0\tn\t1"});     // must not throw or crash
    }
    // The failed write is silent: the report still updates memory, and the old file keeps "x".
    EXPECT_EQ(jar->data().cookies.size(), 1u);
    // Write permission is restored so the folder's entries can be removed again.
    std::filesystem::permissions(dir / "conf", std::filesystem::perms::owner_all);
    EXPECT_EQ(contents(), "x");
}

}  // namespace
}  // namespace tolvo::client
