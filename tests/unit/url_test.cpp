// The URL reader over curl's URL API: the parts its callers use.
#include "platform/url.h"

#include <gtest/gtest.h>

namespace tolvo::url {
namespace {

TEST(URLParse, Parts) {
    struct Case {
        std::string in;
        std::string scheme, host, port, portOrDefault, path, query;
        std::string formatted;  // format() of the parts
    };
    const Case cases[] = {
        // Scheme lower-cased; host case, port and path as written; the
        // user information is apart from the host.
        {"HTTPS://user:p%40ss@API.Example.com:8443/v0/a/../files?x=1#frag", "https", "API.Example.com", "8443", "8443",
         "/v0/a/../files", "x=1", "https://user:p%40ss@API.Example.com:8443/v0/a/../files?x=1"},
        {"http://h", "http", "h", "", "80", "/", "", "http://h/"},
        {"https://:pw@h/?", "https", "h", "", "443", "/", "", "https://:pw@h/"},
        // An IPv6 address without brackets, given back with them.
        {"http://[::1]:8080/x", "http", "::1", "8080", "8080", "/x", "", "http://[::1]:8080/x"},
        // A scheme curl has no handler for: no default port.
        {"foo://h/a", "foo", "h", "", "", "/a", "", "foo://h/a"},
    };
    for (const auto& tc : cases) {
        auto u = parse(tc.in);
        ASSERT_TRUE(u) << tc.in << ": " << u.error().text();
        EXPECT_EQ(u->scheme, tc.scheme) << tc.in;
        EXPECT_EQ(u->host, tc.host) << tc.in;
        EXPECT_EQ(u->port, tc.port) << tc.in;
        EXPECT_EQ(u->portOrDefault, tc.portOrDefault) << tc.in;
        EXPECT_EQ(u->path, tc.path) << tc.in;
        EXPECT_EQ(u->query, tc.query) << tc.in;
        EXPECT_EQ(format(*u), tc.formatted) << tc.in;
    }
    auto u = parse("https://user:pw@h/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->user, "user");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(parse("https://h/")->user, std::nullopt);
}

TEST(URLParse, Refused) {
    struct Case {
        std::string in;
        ParseOptions options;
    };
    const Case cases[] = {
        {"", {}},
        {"no url", {}},
        {"h/x", {}},
        {"https://", {}},
        {"https://api.example.com x", {}},
        {"http://h:99999/", {}},
        {"foo://h/a", {.anyScheme = false}},
        // curl reads these as host "a" unless the slashes must be exact.
        {"https:///a", {.exactSlashes = true}},
        {"https:/a", {.exactSlashes = true}},
    };
    for (const auto& tc : cases) {
        auto u = parse(tc.in, tc.options);
        ASSERT_FALSE(u) << tc.in;
        EXPECT_TRUE(u.error().is<InvalidURL>()) << tc.in;
        EXPECT_FALSE(u.error().text().empty()) << tc.in;
    }
    EXPECT_TRUE(parse("https://a/", {.exactSlashes = true}));
}

}  // namespace
}  // namespace tolvo::url
