// config.json: folder choice, exact file form, old-format and malformed
// files, permissions and atomic replacement.
#include "config/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/fs.h"
#include "support.h"

namespace tolvo::config {
namespace {

namespace stdfs = std::filesystem;

// Fixture that points TOLVO_CONFIG_DIR at root/cfg inside a fresh temporary folder. Save, Load,
// Delete and Update all act on that folder. The folder is not created here: write() or Save
// creates it on first use.
class ConfigTest : public ::testing::Test {
protected:
    // SetUp runs after the members are constructed, so dir already holds tmp's path plus "cfg"
    // when it is exported.
    void SetUp() override { env.set("TOLVO_CONFIG_DIR", dir.string()); }

    std::string path() const { return (dir / "config.json").string(); }
    // Puts arbitrary bytes at config.json without going through Save, so tests can plant
    // old-format or malformed text. The ASSERT inside this void helper ends only write(), not the
    // calling test.
    void write(const std::string& text) {
        stdfs::create_directories(dir);
        ASSERT_TRUE(fs::writeFileAtomic(path(), text, 0600));
    }
    // A missing file reads as "<missing>", so an absent file never compares equal to any expected
    // text.
    std::string read() const { return fs::readFile(path()).value_or("<missing>"); }

    test::TempDir tmp;
    // Members are initialised in declaration order, so tmp must stay declared above root and dir
    // for tmp.path to exist when they read it.
    stdfs::path root = tmp.path, dir = root / "cfg";
    test::ScopedEnv env;
};

// The hashes are what SetOrgIDForAPIKey stores in place of the raw keys, as HashAPIKey checks at
// the bottom of the file.
const std::string kHashA = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";  // "foo"
const std::string kHashB = "fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9";  // "bar"

TEST_F(ConfigTest, FullRecordBytesAndRoundTrip) {
    Config cfg;
    cfg.version = 7;  // every save writes 1
    cfg.sessionToken = "sess<&>";
    cfg.sessionOrgID = "org_1";
    cfg.sessionManagementURL = "http://127.0.0.1:9";
    // The key "foo" is stored under HashAPIKey("foo"), which is why the file shows kHashA and
    // never "foo".
    cfg.SetOrgIDForAPIKey("foo", "org_a");
    cfg.SetOrgIDForAPIKey("bar", "org_b");
    ASSERT_TRUE(Save(cfg));
    EXPECT_EQ(read(),
              "{\n"
              "  \"v\": 1,\n"
              "  \"session_token\": \"sess\\u003c\\u0026\\u003e\",\n"
              "  \"session_org_id\": \"org_1\",\n"
              "  \"session_management_url\": \"http://127.0.0.1:9\",\n"
              "  \"api_key_orgs\": {\n"
              "    \"" + kHashA + "\": \"org_a\",\n"
              "    \"" + kHashB + "\": \"org_b\"\n"
              "  }\n"
              "}\n");
    auto back = Load();
    ASSERT_TRUE(back) << back.error().text();
    // Save always writes v as 1 and Load reads it back, so the original is given version 1 before
    // the whole-record comparison.
    cfg.version = 1;
    EXPECT_EQ(*back, cfg);
    EXPECT_EQ(back->OrgIDForAPIKey("foo"), "org_a");
    // An unknown key yields an empty org ID, not an error.
    EXPECT_EQ(back->OrgIDForAPIKey("baz"), "");
}

// Empty strings and an empty map are left out. Only "v" is always written, so Config{} saves as
// just {"v": 1}.
TEST_F(ConfigTest, EmptyFieldsAreLeftOut) {
    Config onlyKeys;
    onlyKeys.apiKeyOrgs[kHashA] = "org_a";
    ASSERT_TRUE(Save(onlyKeys));
    EXPECT_EQ(read(), "{\n  \"v\": 1,\n  \"api_key_orgs\": {\n    \"" + kHashA + "\": \"org_a\"\n  }\n}\n");
    ASSERT_TRUE(Save(Config{}));
    EXPECT_EQ(read(), "{\n  \"v\": 1\n}\n");
}

// A version above 1 still loads, and unknown members are ignored. On save, future_field is dropped
// and v is written as 1, not 2.
TEST_F(ConfigTest, NewerVersionIsReadAndRewrittenAsOne) {
    write(R"({"v": 2, "session_token": "s", "future_field": [1, 2]})");
    auto cfg = Load();
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->version, 2);
    EXPECT_EQ(cfg->sessionToken, "s");
    ASSERT_TRUE(Save(*cfg));
    EXPECT_EQ(read(), "{\n  \"v\": 1,\n  \"session_token\": \"s\"\n}\n");
}

// Text with v absent, zero or negative, including "{}" and "null", counts as the old format. Load
// succeeds with an empty Config and removes the file.
TEST_F(ConfigTest, OldFormatIsDeletedAndReadsEmpty) {
    for (const char* text : {"{}", R"({"v": 0, "session_token": "s"})", R"({"v": -3})",
                             R"({"session_token": "s", "api_key_orgs": {"h": "o"}})", "null"}) {
        write(text);
        auto cfg = Load();
        ASSERT_TRUE(cfg) << text << ": " << cfg.error().text();
        EXPECT_EQ(*cfg, Config{}) << text;
        EXPECT_FALSE(stdfs::exists(path())) << text;
    }
}

TEST_F(ConfigTest, MalformedFileIsAnErrorAndStays) {
    // Each case is a malformed text and a substring its error must contain. The v cases reject a
    // string, a number with a fraction, and a whole number beyond the field's range.
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "parse error at line 1, column 2"},
        {"{\"v\": 1,", "parse error"},
        {"{\"v\": 1, \"session_token\": \"tok-secret", "missing closing quote"},
        {"[]", "cannot decode array into config of type object"},
        {R"({"v": "1"})", "cannot decode string into config field \"v\" of type integer"},
        {R"({"v": 1.0})", "cannot decode number into config field \"v\" of type integer"},
        {R"({"v": 99999999999})", "cannot decode number into config field \"v\" of type integer"},
        {R"({"v": 1, "session_token": 5})", "cannot decode number into config field \"session_token\""},
        {R"({"v": 1, "api_key_orgs": {"h": 1}})", "cannot decode number into config field \"api_key_orgs\""},
        {R"({"v": 1, "api_key_orgs": ["h"]})", "cannot decode array into config field \"api_key_orgs\""},
    };
    for (auto& [text, want] : cases) {
        write(text);
        auto cfg = Load();
        ASSERT_FALSE(cfg) << text;
        // Matched as a substring, so wording around the phrase may vary.
        EXPECT_NE(cfg.error().text().find(want), std::string::npos) << text << ": " << cfg.error().text();
        // The decoder's message as it is: no context, no library tag.
        EXPECT_TRUE(cfg.error().context().empty()) << text;
        EXPECT_EQ(cfg.error().text().find("json.exception"), std::string::npos) << cfg.error().text();
        // The unterminated-string case contains "tok-secret"; the error text must not echo the
        // file's contents.
        EXPECT_EQ(cfg.error().text().find("secret"), std::string::npos) << cfg.error().text();
        // A failed Load leaves the file exactly as it was.
        EXPECT_EQ(read(), text);
    }
}

// A missing file loads as an empty Config, and Delete succeeds when there is nothing to remove.
// Delete removes only config.json and leaves cookies.json in the same folder.
TEST_F(ConfigTest, MissingFileReadsEmptyAndDeleteIsIdempotent) {
    auto cfg = Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, Config{});
    EXPECT_TRUE(Delete());
    ASSERT_TRUE(Save(Config{}));
    stdfs::path cookies = dir / "cookies.json";
    ASSERT_TRUE(fs::writeFileAtomic(cookies.string(), "{}", 0600));
    EXPECT_TRUE(Delete());
    EXPECT_FALSE(stdfs::exists(path()));
    EXPECT_TRUE(stdfs::exists(cookies));
}

TEST_F(ConfigTest, PrivateFileInPrivateFolderReplacedWithoutLeftovers) {
    Config cfg;
    cfg.sessionToken = "one";
    ASSERT_TRUE(Save(cfg));
    cfg.sessionToken = "two";
    ASSERT_TRUE(Save(cfg));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
    EXPECT_EQ(Load()->sessionToken, "two");
}

// Save writes through a symlink: the link stays a link, the target gets the new content with mode
// 0600, and no temporary file is left in either folder.
TEST_F(ConfigTest, ALinkedFileIsUpdatedThroughTheLink) {
    // config.json kept in a dotfiles folder and linked into place.
    const stdfs::path dotfiles = root / "dotfiles";
    stdfs::create_directories(dotfiles);
    stdfs::create_directories(dir);
    ASSERT_TRUE(fs::writeFileAtomic((dotfiles / "config.json").string(), R"({"v":1,"session_token":"old"})", 0600));
    // A relative link target resolves from the link's own folder: cfg/../dotfiles/config.json.
    stdfs::create_symlink("../dotfiles/config.json", path());
    ASSERT_EQ(Load()->sessionToken, "old");

    Config cfg;
    cfg.sessionToken = "new";
    ASSERT_TRUE(Save(cfg));
    EXPECT_TRUE(stdfs::is_symlink(path()));
    EXPECT_EQ(Load()->sessionToken, "new");
    EXPECT_EQ(fs::fileMode((dotfiles / "config.json").string()), 0600u);
    // Nothing left beside either name.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dotfiles), stdfs::directory_iterator()), 1);
}

// A failed Save returns a false status and leaves the previous file and no leftovers.
TEST_F(ConfigTest, FailedSaveKeepsThePreviousFile) {
    Config cfg;
    cfg.sessionToken = "keep";
    ASSERT_TRUE(Save(cfg));
    cfg.sessionToken = "lost";
    // Declared outside the block so the status outlives NoFileWrites; only Save runs while writes
    // are blocked.
    Status saved;
    {
        test::NoFileWrites full;  // binds root, unlike permission bits
        saved = Save(cfg);
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(Load()->sessionToken, "keep");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 1);
}

// Update loads the record, passes it to the callback, and writes it back only if the callback
// returns true. A second process's Update must wait for the first to finish.
TEST_F(ConfigTest, UpdateEditsTheRecordOnDiskUnderTheFolderLock) {
    Config cfg;
    cfg.sessionToken = "sess";
    ASSERT_TRUE(Save(cfg));
    ASSERT_TRUE(Update([](Config& c) {
        c.SetOrgIDForAPIKey("foo", "org_a");
        return true;
    }));
    auto back = Load();
    EXPECT_EQ(back->sessionToken, "sess");
    EXPECT_EQ(back->OrgIDForAPIKey("foo"), "org_a");

    // Declined: nothing written.
    const std::string before = read();
    // A callback returning false still gives a successful status, but its edit is not written.
    ASSERT_TRUE(Update([](Config& c) {
        c.sessionToken.clear();
        return false;
    }));
    EXPECT_EQ(read(), before);

    // While another process holds the folder's lock, an update waits for it.
    int ready[2];
    // The pipe tells the parent when the child holds the lock. The child closes both ends inside
    // its callback, then sleeps 300 ms before editing.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    // The child runs an Update and leaves with _exit, which skips atexit handlers and static
    // destructors in the forked copy of the test process.
    if (child == 0) {
        (void)Update([&](Config& c) {
            ::close(ready[0]);
            ::close(ready[1]);  // the parent may go on: the lock is held
            ::usleep(300 * 1000);
            c.sessionToken = "child";
            return true;
        });
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    // Once the parent has closed its own write end, read returns 0 (end of file) only after the
    // child closes its copy. That happens inside the child's callback, so the child is by then
    // under the lock.
    EXPECT_EQ(::read(ready[0], &byte, 1), 0);
    ::close(ready[0]);
    // The parent's callback sees "child", so its load happened after the child's write rather than
    // racing with it.
    ASSERT_TRUE(Update([](Config& c) {
        EXPECT_EQ(c.sessionToken, "child");
        c.sessionOrgID = "org_p";
        return true;
    }));
    int status = 0;
    ::waitpid(child, &status, 0);
    // Both edits survive: neither Update overwrote the other's change.
    back = Load();
    EXPECT_EQ(back->sessionToken, "child");
    EXPECT_EQ(back->sessionOrgID, "org_p");

    // Update fails on a malformed file and leaves it unchanged.
    write("{not json");
    EXPECT_FALSE(Update([](Config&) { return true; }));
    EXPECT_EQ(read(), "{not json");
}

// Folder precedence: TOLVO_CONFIG_DIR, then XDG_CONFIG_HOME plus "/tolvo", then HOME plus
// "/.config/tolvo". An empty value falls through like an absent one; for example, {"", "/x", "/h"}
// gives "/x/tolvo".
TEST_F(ConfigTest, FolderChoice) {
    struct Case {
        std::optional<std::string> tolvoDir, xdg, home;
        std::string want;
    };
    const Case cases[] = {
        {"/t/dir", "/x", "/h", "/t/dir"},
        {"", "/x", "/h", "/x/tolvo"},
        {std::nullopt, "", "/h", "/h/.config/tolvo"},
        {std::nullopt, std::nullopt, "/h", "/h/.config/tolvo"},
    };
    for (const auto& c : cases) {
        env.set("TOLVO_CONFIG_DIR", c.tolvoDir);
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(ConfigDir().value_or("<error>"), c.want);
        // The cookie jar path is always the chosen folder plus "/cookies.json".
        EXPECT_EQ(CookieJarPath().value_or("<error>"), c.want + "/cookies.json");
    }
}

// A relative TOLVO_CONFIG_DIR is resolved against the working folder when Save runs, while
// CookieJarPath returns it still relative.
TEST_F(ConfigTest, RelativeFolderIsUnderTheWorkingFolder) {
    // Held in an optional so the working-folder change can end at the reset below, after Save and
    // CookieJarPath have run.
    std::optional<test::ScopedCwd> cwd(root);
    env.set("TOLVO_CONFIG_DIR", "rel/cfg");
    Config cfg;
    cfg.sessionToken = "s";
    auto saved = Save(cfg);
    auto cookies = CookieJarPath();
    cwd.reset();
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_TRUE(stdfs::exists(root / "rel" / "cfg" / "config.json"));
    EXPECT_EQ(cookies.value_or(""), "rel/cfg/cookies.json");
}

// HashAPIKey returns a 64-character lowercase hex digest, and an empty key is hashed rather than
// rejected.
TEST(HashAPIKey, Sha256Hex) {
    EXPECT_EQ(HashAPIKey("foo"), kHashA);
    EXPECT_EQ(HashAPIKey(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

}  // namespace
}  // namespace tolvo::config
