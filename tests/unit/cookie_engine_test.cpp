// The jar kept from curl's engine: Netscape lines read back, seeding,
// reports after replies, and the bounds on what is kept across runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "client/cookies.h"
#include "support.h"

namespace tolvo::client {
namespace {

using std::chrono::system_clock;

// 2024-05-06T07:08:09Z.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1714979289));

std::string line(const std::string& name, const std::string& value, const std::string& domain = "h",
                 const std::string& path = "/") {
    return domain + "\tFALSE\t" + path + "\tFALSE\t0\t" + name + "\t" + value;
}

// Sorted.
std::vector<std::string> names(const PersistentCookieJarData& d) {
    std::vector<std::string> out;
    for (const auto& [k, e] : d.cookies) out.push_back(e.cookie.name);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EngineCookie, ParseLines) {
    const std::pair<std::string, std::optional<EngineCookie>> cases[] = {
        {"h\tFALSE\t/v0/\tFALSE\t0\tfoo bar\tbaz", EngineCookie{"h", false, "/v0/", false, false, 0, "foo bar", "baz"}},
        {"#HttpOnly_.Example.com\tTRUE\t/\tTRUE\t1893553445\t\"a\t", EngineCookie{"Example.com", true, "/", true, true,
                                                                                    1893553445, "\"a", ""}},
        {"h\tFALSE\t/\tFALSE\t0\tn", std::nullopt},          // six fields
        {"h\tFALSE\t/\tFALSE\t0\tn\tv\tw", std::nullopt},    // eight
        {"h\tFALSE\t/\tFALSE\tsoon\tn\tv", std::nullopt},    // expiry not a number
        {"h\tFALSE\t/\tFALSE\t0\t\tv", std::nullopt},        // no name
        {"\tFALSE\t/\tFALSE\t0\tn\tv", std::nullopt},        // no domain
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseEngineCookie(text), want) << text;

    const std::pair<std::string, std::string> paths[] = {
        {"/", "/"}, {"/v0/", "/v0"}, {"/v0", "/v0"}, {"\"/a/\"", "/a"}, {"rel", "/"}, {"", "/"},
    };
    for (const auto& [raw, want] : paths) EXPECT_EQ(enginePath(raw), want) << raw;
}

class EngineJar : public testing::Test {
protected:
    std::shared_ptr<PersistentCookieJar> open() { return NewPersistentCookieJar(path, [] { return kNow; }); }

    test::TempDir dir;
    std::string path = dir / "cookies.json";
};

TEST_F(EngineJar, TheNextRunGetsExactlyWhatTheEngineHeld) {
    auto jar = open();
    // Names and values the engine takes, whether or not they are tokens.
    const std::vector<std::string> held = {line("foo bar", "baz"), line("@a", "bar"), line("\"a", "bar"),
                                           line("\xc3\xa9t\xc3\xa9", "summer"), line("p", "1", "h", "/v0/")};
    jar->onSeeded({});
    jar->onEngineCookies("http://h/v0/x", held);
    EXPECT_EQ(names(jar->data()), (std::vector<std::string>{"\"a", "@a", "foo bar", "p", "\xc3\xa9t\xc3\xa9"}));

    auto next = open();
    auto lines = next->savedCookieLines();
    std::sort(lines.begin(), lines.end());
    auto want = held;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
}

TEST_F(EngineJar, SeedingKeepsOnlyWhatTheEngineTook) {
    auto jar = open();
    jar->onEngineCookies("http://h/", {line("a", "1"), line("b", "2")});
    // The same cookie stored from two schemes: the engine holds one.
    jar->onEngineCookies("https://h/", {line("a", "1"), line("b", "2"), line("c", "3")});
    jar->onEngineCookies("http://h/", {line("a", "1"), line("b", "2"), line("c", "4")});
    ASSERT_EQ(jar->data().cookies.size(), 3u);

    auto next = open();
    // The engine refused b, and c's later line won.
    next->onSeeded({line("a", "1"), line("c", "4")});
    auto data = next->data();
    ASSERT_EQ(data.cookies.size(), 2u);
    EXPECT_EQ(data.cookies.at("http\th\th\t/\ta").cookie.value, "1");
    EXPECT_EQ(data.cookies.at("http\th\th\t/\tc").cookie.value, "4");
}

TEST_F(EngineJar, OnlyChangesAreRecorded) {
    auto jar = open();
    jar->onSeeded({});
    jar->onEngineCookies("http://h/first", {line("a", "1")});
    // Unchanged: the entry keeps the URL that set it, and the file is not
    // rewritten.
    std::filesystem::remove(path);
    jar->onEngineCookies("http://h/second", {line("a", "1")});
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(jar->data().cookies.at("http\th\th\t/\ta").url, "http://h/first");
    // Changed: replaced under the new URL's key.
    jar->onEngineCookies("https://h/third", {line("a", "2")});
    auto data = jar->data();
    ASSERT_EQ(data.cookies.size(), 1u);
    EXPECT_EQ(data.cookies.begin()->first, "https\th\th\t/\ta");
    EXPECT_EQ(data.cookies.begin()->second.url, "https://h/third");
    // Gone from the engine (deleted, or expired there): gone from the file.
    jar->onEngineCookies("http://h/", {line("b", "1")});
    EXPECT_EQ(names(open()->data()), std::vector<std::string>{"b"});
}

TEST_F(EngineJar, BoundsKeepWhatCameFirst) {
    auto jar = open();
    jar->onSeeded({});
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i) many.push_back(line(fmt::format("c{:03}", i), "v"));
    jar->onEngineCookies("http://h/", many);
    auto kept = names(jar->data());
    ASSERT_EQ(kept.size(), kMaxPersistedCookies);
    EXPECT_EQ(kept.back(), "c149");

    // Large cookies: as many as the total allows.
    auto big = open();
    big->onSeeded({});
    std::vector<std::string> large;
    for (int i = 0; i < 20; ++i) large.push_back(line(fmt::format("b{:02}", i), std::string(4000, 'x')));
    big->onEngineCookies("http://h/", large);
    EXPECT_EQ(big->data().cookies.size(), kMaxPersistedJarBytes / 4013);
    EXPECT_LT(std::filesystem::file_size(path), kMaxPersistedJarBytes + 8 * 1024);

    // One cookie over its own bound, or grown past what fits, is not kept
    // (never a stale copy); one JSON cannot hold is left out alone.
    auto one = NewPersistentCookieJar("", [] { return kNow; });
    one->onEngineCookies("http://h/", {line("small", "1"), line("huge", std::string(9000, 'x')),
                                       line("latin\xe9", "1")});
    EXPECT_EQ(names(one->data()), std::vector<std::string>{"small"});
    one->onEngineCookies("http://h/" + std::string(kMaxPersistedCookieBytes, 'p'), {line("small", "2")});
    EXPECT_TRUE(one->data().cookies.empty());
}

}  // namespace
}  // namespace tolvo::client
