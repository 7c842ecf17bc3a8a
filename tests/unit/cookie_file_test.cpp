// The cookies.json codec: what decodes, and what makes a file foreign.
#include "client/cookie_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "support.h"

namespace tolvo::client {
namespace {

// Wraps one entry under key "k" in an otherwise valid version-1 file, so each case differs only in
// that entry.
std::string fileWith(const std::string& entry) { return R"({"v": 1, "cookies": {"k": )" + entry + "}}"; }

TEST(CookieFile, DecodesWhatEncodeWrites) {
    PersistentCookieJarData data;
    // The round trip covers a quote inside a value, an expiry with nanoseconds, and an entry with
    // no expiry and false flags. The second entry leaves its later members at their defaults.
    data.cookies["k"] = {"https://h/x", {"sid", "a\"b", "/p", ".h", CookieTime{1893553445, 5}, true, true, 3}, 7};
    data.cookies["s"] = {"http://h/", {"s", "", "", "", std::nullopt, false, false, 0}};
    auto back = decodeCookieJarData(encodeCookieJarData(data));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->cookies, data.cookies);

    // Absent and null members read as their zero values.
    auto nulls = decodeCookieJarData(fileWith(
        R"({"url": null, "cookie": {"name": "n", "value": null, "expires": null, "secure": null, "same_site": null}})"));
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_EQ(nulls->cookies.at("k"), (PersistentCookieEntry{"", {"n", "", "", "", std::nullopt, false, false, 0}}));
}

// writeCookieJarFile follows a symlink: the link stays, the target gets the data with mode 0600,
// and tmp.names shows no leftover files beside the two folders.
TEST(CookieFile, ALinkedFileIsUpdatedThroughTheLink) {
    // cookies.json kept elsewhere and linked into the configuration folder.
    test::TempDir tmp;
    const std::string kept = tmp.write("dotfiles/cookies.json", encodeCookieJarData({}));
    const std::string link = tmp / "config/cookies.json";
    std::filesystem::create_directories(tmp.path / "config");
    std::filesystem::create_symlink("../dotfiles/cookies.json", link);

    PersistentCookieJarData data;
    data.cookies["k"] = {"https://h/", {"sid", "v", "/", "h", std::nullopt, true, true, 0}};
    ASSERT_TRUE(writeCookieJarFile(link, data));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    auto back = readCookieJarFile(kept);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->cookies, data.cookies);
    EXPECT_EQ(fs::fileMode(kept), 0600u);
    EXPECT_EQ(tmp.names(), (std::vector<std::string>{"config", "dotfiles"}));
}

// A single member of the wrong type fails the whole decode. Expiry must be a time string in the
// cookie-time format, so a bare date is rejected. same_site must be a whole number, and 4294967296
// is out of its range.
TEST(CookieFile, AnyMemberOfTheWrongTypeMakesTheFileForeign) {
    const std::string entries[] = {
        R"("x")",
        R"({"url": 1})",
        R"({"cookie": []})",
        R"({"cookie": {"name": 1}})",
        R"({"cookie": {"value": true}})",
        R"({"cookie": {"path": {}}})",
        R"({"cookie": {"domain": []}})",
        R"({"cookie": {"expires": 5}})",
        R"({"cookie": {"expires": "2030-01-02"}})",
        R"({"cookie": {"secure": "yes"}})",
        R"({"cookie": {"http_only": 1}})",
        R"({"cookie": {"same_site": "Lax"}})",
        R"({"cookie": {"same_site": 1.5}})",
        R"({"creation_order": "1"})",
        R"({"cookie": {"same_site": 4294967296}})",
    };
    for (const auto& e : entries) EXPECT_FALSE(decodeCookieJarData(fileWith(e))) << e;
}

}  // namespace
}  // namespace tolvo::client
