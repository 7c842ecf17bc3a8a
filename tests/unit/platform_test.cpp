// Small platform layers: hashing, paths, atomic writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/crypto.h"
#include "platform/fs.h"

using namespace tolvo;

TEST(Crypto, Sha256KnownAnswers) {
    EXPECT_EQ(*crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto h = crypto::Sha256::create();
    ASSERT_TRUE(h);
    h->update("a");
    h->update("bc");
    EXPECT_EQ(h->hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fs, CleanAbsolute) {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    std::string cwd = buf;
    const std::pair<std::string, std::string> cases[] = {
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/../x", "/x"},
        {"/", "/"},
        {"book.xlsx", cwd + "/book.xlsx"},
        {"./book.xlsx", cwd + "/book.xlsx"},
        {"sub/../book.xlsx", cwd + "/book.xlsx"},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(fs::cleanAbsolute(in), want) << in;
}

TEST(Fs, WriteFileAtomicReplacesAndLeavesNoTemporary) {
    auto dir = std::filesystem::temp_directory_path() / ("tolvo-fs-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(fs::makeDirs((dir / "a" / "b").string(), 0700));
    std::string path = (dir / "a" / "b" / "config.json").string();
    ASSERT_TRUE(fs::writeFileAtomic(path, "one", 0600));
    ASSERT_TRUE(fs::writeFileAtomic(path, "two", 0600));
    EXPECT_EQ(*fs::readFile(path), "two");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    // A folder in the way: the write fails and nothing is left behind.
    ASSERT_TRUE(fs::makeDirs((dir / "blocked").string(), 0700));
    auto r = fs::writeFileAtomic((dir / "blocked").string(), "x", 0600);
    EXPECT_FALSE(r);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked"));
    EXPECT_FALSE(*fs::readFileIfExists((dir / "missing").string()));
    std::filesystem::remove_all(dir);
}

TEST(Fs, CreateTempFile) {
    auto a = fs::createTempFile("tolvo-test-", ".png");
    auto b = fs::createTempFile("tolvo-test-", ".png");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(fs::baseName(*a).starts_with("tolvo-test-"));
    EXPECT_TRUE(a->ends_with(".png"));
    EXPECT_EQ(*fs::readFile(*a), "");
    std::filesystem::remove(*a);
    std::filesystem::remove(*b);
}

TEST(Fs, CreateFileAtomicNeverReplaces) {
    auto dir = std::filesystem::temp_directory_path() / ("tolvo-fs-create-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string path = (dir / "new.xlsx").string();
    ASSERT_TRUE(fs::createFileAtomic(path, "first", 0644));
    auto again = fs::createFileAtomic(path, "second", 0644);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "create " + path + ": file exists");
    EXPECT_EQ(*fs::readFile(path), "first");
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    std::filesystem::remove_all(dir);
}

#include "client/client.h"
#include "platform/httpdate.h"

TEST(HttpDate, FormsAndTheirLimits) {
    using httpdate::Forms;
    const std::int64_t t1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* text;
        Forms forms;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", Forms::Strict, t1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", Forms::Strict, t1994},
        {"Sun Nov  6 08:49:37 1994", Forms::Strict, t1994},
        {"Sun, 06 Nov 1994 08:49:37 UTC", Forms::Strict, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", Forms::Cookie, t1994},
        {"Sun, 06-Nov-1994 08:49:37 GMT", Forms::Strict, std::nullopt},
        {"Sun, 06-Nov-1994 08:49:37 GMT", Forms::Cookie, t1994},
        {"Sun, 31 Feb 1994 08:49:37 GMT", Forms::Strict, std::nullopt},
        {"sun, 06 nov 1994 08:49:37 gmt", Forms::Cookie, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(httpdate::parse(c.text, c.forms), c.want) << c.text;
}

TEST(HttpDate, RetryAfterFarAheadSaturates) {
    auto now = std::chrono::system_clock::time_point{} + std::chrono::seconds(784111777);
    EXPECT_EQ(client::parseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), std::chrono::nanoseconds::max());
    EXPECT_EQ(client::parseRetryAfter("Sun, 06 Nov 1994 08:49:39 GMT", now), std::chrono::seconds(2));
    EXPECT_EQ(client::parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", now), std::nullopt);
}
