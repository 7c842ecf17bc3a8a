// Set-Cookie parsing and cookie times.
#include "client/cookie_parse.h"

#include <gtest/gtest.h>

namespace tolvo::client {
namespace {

// 2024-05-06T07:08:09.25Z and 1994-11-06T08:49:37Z.
const CookieTime kNowT{1714979289, 250'000'000};
const CookieTime kPast{784111777, 0};

Cookie named(std::string name, std::string value = "v") {
    Cookie c;
    c.Name = std::move(name);
    c.Value = std::move(value);
    return c;
}

TEST(SetCookieParsing, Table) {
    auto with = [](auto edit) {
        Cookie c = named("sid", "abc");
        edit(c);
        return std::optional<Cookie>(c);
    };
    const std::pair<std::string, std::optional<Cookie>> cases[] = {
        {"sid=abc", with([](Cookie&) {})},
        {" sid = abc ;", with([](Cookie&) {})},
        {"sid=abc; Path=/v0; Domain=.Example.com; Secure; HttpOnly; SameSite=Lax", with([](Cookie& c) {
             c.Path = "/v0";
             c.Domain = ".Example.com";
             c.Secure = c.HttpOnly = true;
             c.SameSite = 2;
         })},
        {"sid=abc; samesite=STRICT", with([](Cookie& c) { c.SameSite = 3; })},
        {"sid=abc; SameSite=None", with([](Cookie& c) { c.SameSite = 4; })},
        {"sid=abc; SameSite=sometimes", with([](Cookie& c) { c.SameSite = 1; })},
        {"sid=abc; SameSite", with([](Cookie& c) { c.SameSite = 1; })},
        // Max-Age: 0 or negative is a deletion; malformed values are ignored.
        {"sid=abc; Max-Age=60", with([](Cookie& c) { c.MaxAge = 60; })},
        {"sid=abc; Max-Age=0", with([](Cookie& c) { c.MaxAge = -1; })},
        {"sid=abc; Max-Age=-5", with([](Cookie& c) { c.MaxAge = -1; })},
        {"sid=abc; Max-Age=soon", with([](Cookie&) {})},
        {"sid=abc; Max-Age=060", with([](Cookie&) {})},
        {"sid=abc; Max-Age=99999999999999999999", with([](Cookie&) {})},
        // The HTTP date forms, and the dashed form cookies have always used.
        {"sid=abc; Expires=Sun, 06 Nov 1994 08:49:37 GMT", with([](Cookie& c) { c.Expires = kPast; })},
        {"sid=abc; expires=Sunday, 06-Nov-94 08:49:37 GMT", with([](Cookie& c) { c.Expires = kPast; })},
        {"sid=abc; Expires=Sun Nov  6 08:49:37 1994", with([](Cookie& c) { c.Expires = kPast; })},
        {"sid=abc; Expires=Sun, 06-Nov-1994 08:49:37 GMT", with([](Cookie& c) { c.Expires = kPast; })},
        {"sid=abc; Expires=Fri, 31 Dec 9999 23:59:59 GMT",
         with([](Cookie& c) { c.Expires = CookieTime{253402300799, 0}; })},
        // Bad dates are no expiry, and a bad date cancels an earlier good one.
        {"sid=abc; Expires=tomorrow", with([](Cookie&) {})},
        {"sid=abc; Expires=Sun, 31 Feb 1994 08:49:37 GMT", with([](Cookie&) {})},
        {"sid=abc; Expires=Sun, 06 Nov 1994 08:49:37 PST", with([](Cookie&) {})},
        {"sid=abc; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Expires=never", with([](Cookie&) {})},
        // Quotes stay part of the value; an empty value is a value.
        {"sid=\"a b\"", with([](Cookie& c) { c.Value = "\"a b\""; })},
        {"sid=", with([](Cookie& c) { c.Value = ""; })},
        // No name, no '=', or characters a cookie cannot carry: no cookie.
        {"=abc", std::nullopt},
        {"sid", std::nullopt},
        {"", std::nullopt},
        {"s d=abc", std::nullopt},
        {"sid=a\tb", std::nullopt},
        {"sid=a\x7f", std::nullopt},
        {"sid=\xff", std::nullopt},
    };
    for (const auto& [header, want] : cases) EXPECT_EQ(parseSetCookie(header), want) << header;
}

TEST(CookieTimes, FormatAndParse) {
    const std::pair<CookieTime, std::string> cases[] = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {kNowT, "2024-05-06T07:08:09.25Z"},
        {{1714979289, 1}, "2024-05-06T07:08:09.000000001Z"},
        {{-1, 0}, "1969-12-31T23:59:59Z"},
        {{253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& [t, text] : cases) {
        EXPECT_EQ(formatCookieTime(t), text);
        EXPECT_EQ(parseCookieTime(text), t) << text;
    }
    EXPECT_EQ(parseCookieTime("2024-05-06T09:08:09.25+02:00"), kNowT);
    for (const char* bad : {"2024-05-06 07:08:09Z", "2024-05-06T07:08:09", "2024-02-30T00:00:00Z",
                            "2024-05-06T07:08:09.Z", "2024-05-06T07:08:09Zjunk"})
        EXPECT_EQ(parseCookieTime(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tolvo::client
