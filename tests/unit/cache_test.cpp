// The revision cache (keys, cache.json, folder choice, hashing) and the
// upload rules that need a scripted service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/api_error.h"
#include "client/cache.h"
#include "client/files.h"
#include "platform/fs.h"
#include "support.h"

namespace tolvo::client {
namespace {

namespace stdfs = std::filesystem;

using test::FakeTransport;
using test::readAll;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

const std::string kHash = "sha256:" + std::string(64, 'a');

TEST(CacheKey, FormsOfOnePathShareOneEntry) {
    TempDir t;
    stdfs::create_directories(t.path / "sub");
    ScopedCwd cwd(t.path.string());
    FileCache cache("");
    cache.Put("book.xlsx", "http://api", "org_1", "file_1", "rev_1", kHash, 3, "book.xlsx");

    for (const std::string& form : std::vector<std::string>{"book.xlsx", "./book.xlsx", "sub/../book.xlsx", ".//sub/./../book.xlsx",
                             t / "book.xlsx", t.path.string() + "//./book.xlsx"}) {
        auto e = cache.Get(form, "http://api", "org_1");
        ASSERT_TRUE(e) << form;
        EXPECT_EQ(e->RevisionID, "rev_1") << form;
    }
    const std::tuple<std::string, std::string, std::string> others[] = {
        {"book.xlsx", "http://api", ""},
        {"book.xlsx", "http://api", "org_2"},
        {"book.xlsx", "http://api2", "org_1"},
        {"sub/book.xlsx", "http://api", "org_1"},
    };
    for (const auto& [path, base, org] : others) EXPECT_FALSE(cache.Get(path, base, org)) << path << " " << base << " " << org;

    EXPECT_EQ(entryKey("/a/./b//c.xlsx", "https://api.x", ""), "/a/b/c.xlsx@https://api.x@");
    EXPECT_EQ(entryKey("book.xlsx", "u", "o"), (t / "book.xlsx") + "@u@o");
}

TEST(CacheFile, UnusableFilesCountAsEmptyAndAreRewrittenAsV3) {
    const std::string entry = R"({"file_id":"file_1","revision_id":"rev_1","content_hash":"x","bytes":1,"filename":"old.xlsx"})";
    const std::string cases[] = {
        R"({"v":2,"entries":{"/old.xlsx@http://api@":)" + entry + "}}",
        R"({"v":"3","entries":{"/old.xlsx@http://api@":)" + entry + "}}",
        R"({"entries":{"/old.xlsx@http://api@":)" + entry + "}}",
        R"({"v":3,"entries":{"/old.xlsx@http://api@":{"file_id":7}}})",
        R"({"v":3,"entries":[]})",
        R"({"v":3})",
        "{\"v\":3,\"entries\":{\"/old.xlsx@http://api@\":" + entry,  // truncated
        "not json",
        "[]",
        "",
    };
    const std::string want =
        "{\n"
        "  \"v\": 3,\n"
        "  \"entries\": {\n"
        "    \"/new.xlsx@http://api@\": {\n"
        "      \"file_id\": \"file_9\",\n"
        "      \"revision_id\": \"rev_9\",\n"
        "      \"content_hash\": \"" + kHash + "\",\n"
        "      \"bytes\": 5,\n"
        "      \"filename\": \"new.xlsx\"\n"
        "    }\n"
        "  }\n"
        "}";
    for (const auto& content : cases) {
        TempDir t;
        ScopedEnv tmp("TMPDIR", t.path.string());
        stdfs::create_directories(t.path / "tolvo");
        writeFile(t / "tolvo/cache.json", content);
        auto cache = NewFileCache();
        ASSERT_EQ(cache->dir(), t / "tolvo");
        EXPECT_FALSE(cache->Get("/old.xlsx", "http://api", "")) << content;
        cache->Put("/new.xlsx", "http://api", "", "file_9", "rev_9", kHash, 5, "new.xlsx");
        EXPECT_EQ(readAll(t / "tolvo/cache.json"), want) << content;
    }
}

TEST(CacheFile, ExactBytesSortedWithoutFinalNewlineAndReadBack) {
    TempDir t;
    ScopedEnv tmp("TMPDIR", t.path.string());
    auto cache = NewFileCache();
    // Inserted out of order; the file lists keys in byte order.
    cache->Put("/w/z.xlsx", "http://api", "org_1", "file_2", "rev_3", kHash, 1234567890123, "z.xlsx");
    cache->Put("/w/a <b>.xlsx", "http://api", "org_1", "file_1", "rev_1", kHash, 0, "a <b>.xlsx");
    const std::string path = t / "tolvo/cache.json";
    EXPECT_EQ(readAll(path),
              "{\n"
              "  \"v\": 3,\n"
              "  \"entries\": {\n"
              "    \"/w/a \\u003cb\\u003e.xlsx@http://api@org_1\": {\n"
              "      \"file_id\": \"file_1\",\n"
              "      \"revision_id\": \"rev_1\",\n"
              "      \"content_hash\": \"" + kHash + "\",\n"
              "      \"bytes\": 0,\n"
              "      \"filename\": \"a \\u003cb\\u003e.xlsx\"\n"
              "    },\n"
              "    \"/w/z.xlsx@http://api@org_1\": {\n"
              "      \"file_id\": \"file_2\",\n"
              "      \"revision_id\": \"rev_3\",\n"
              "      \"content_hash\": \"" + kHash + "\",\n"
              "      \"bytes\": 1234567890123,\n"
              "      \"filename\": \"z.xlsx\"\n"
              "    }\n"
              "  }\n"
              "}");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No probe or temporary file left beside it.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(t.path / "tolvo"), stdfs::directory_iterator()), 1);

    auto again = NewFileCache();
    EXPECT_EQ(again->Get("/w/z.xlsx", "http://api", "org_1"),
              (CacheEntry{"file_2", "rev_3", kHash, 1234567890123, "z.xlsx"}));
    again->Evict("/w/z.xlsx", "http://api", "org_1");
    again->Evict("/w/never.xlsx", "http://api", "org_1");
    auto third = NewFileCache();
    EXPECT_FALSE(third->Get("/w/z.xlsx", "http://api", "org_1"));
    EXPECT_TRUE(third->Get("/w/a <b>.xlsx", "http://api", "org_1"));
}

// Root ignores permission bits, so creation is made to fail by a regular
// file standing where a folder would have to be.
TEST(CacheDir, TempFolderThenWorkingFolderThenMemory) {
    TempDir t;
    writeFile(t / "blocker", "x");
    stdfs::create_directories(t.path / "work");
    stdfs::create_directories(t.path / "stuck");
    writeFile(t / "stuck/.tolvo", "not a folder");
    struct Case {
        std::string tmpdir, cwd, want;
    } cases[] = {
        {t / "tmp", t / "work", t / "tmp/tolvo"},
        {t / "blocker/x", t / "work", t / "work/.tolvo"},
        {t / "blocker/x", t / "stuck", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv tmp("TMPDIR", c.tmpdir);
        ScopedCwd cwd(c.cwd);
        auto cache = NewFileCache();
        EXPECT_EQ(cache->dir(), c.want) << c.tmpdir << " " << c.cwd;
        cache->Put("a.xlsx", "http://api", "", "file_1", "rev_1", kHash, 1, "a.xlsx");
        EXPECT_TRUE(cache->Get("a.xlsx", "http://api", ""));
    }
    // Memory only: nothing was written in place of the blocking file.
    EXPECT_EQ(readAll(t / "stuck/.tolvo"), "not a folder");
    EXPECT_FALSE(stdfs::exists(t / "blocker/x"));
}

TEST(HashFile, DigestAndErrors) {
    TempDir t;
    writeFile(t / "abc", "abc");
    EXPECT_EQ(*hashFile(t / "abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = hashFile(t / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "opening file for hashing: open " + t / "gone" + ": no such file or directory");
    auto folder = hashFile(t.path.string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "hashing file: read " + t.path.string() + ": is a directory");
}

TEST(StaleRevision, OnlyA404ThatIsNotAnUnknownRoute) {
    struct Case {
        int status;
        std::string code, message;
        bool stale;
    } cases[] = {
        {404, "not_found", "revision rev_1 not found", true},
        {404, "not_found", "Route GET /v0/files/file_1/content not found", false},
        {404, "not_found", " Route GET /x", true},
        {404, "NOT_FOUND", "Route GET /x", true},
        {404, "", "Route GET /x", true},
        {410, "not_found", "revision rev_1 not found", false},
        {403, "forbidden", "no", false},
    };
    for (const auto& c : cases) {
        Error e = Error::of<APIError>(c.status, c.code, c.message, "");
        EXPECT_EQ(isStaleRevisionError(e), c.stale) << c.status << " " << c.code << " " << c.message;
        EXPECT_EQ(isStaleRevisionError(e.wrap("running operation")), c.stale);
    }
    EXPECT_FALSE(isStaleRevisionError(Error("file not found")));
}

class UploadTest : public testing::Test {
protected:
    void SetUp() override {
        c = New({.baseURL = "http://api.test/", .apiKey = "key-1", .orgID = "org_1", .transport = fake});
        c.sleep = [](std::chrono::nanoseconds) -> Status { return {}; };
        c.randInt63n = nullptr;
        writeFile(file, "abc");
    }

    TempDir t;
    ScopedEnv tmp{"TMPDIR", t.path.string()};
    std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
    Client c;
    std::string file = t / "book.xlsx";
};

const std::string kUploaded =
    R"({"id":"file_1","object":"file","filename":"book.xlsx","bytes":3,"revision_id":"rev_1","status":"processed","extra":[1]})";

TEST_F(UploadTest, OnlyStatus200IsSuccessAndFailuresKeepTheirStatus) {
    fake->replies = {HttpResponse{200, "application/json", "", kUploaded}};
    auto ok = UploadFile(c, file);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ((std::tuple{ok->ID, ok->Object, ok->Filename, ok->Bytes, ok->RevisionID, ok->Status}),
              (std::tuple{"file_1", "file", "book.xlsx", 3, "rev_1", "processed"}));
    const HttpRequest& req = fake->sent.at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "http://api.test/v0/orgs/org_1/files");
    ASSERT_EQ(req.headers.size(), 3u);
    EXPECT_EQ(req.headers[0].name, "Content-Type");
    EXPECT_TRUE(req.headers[0].value.starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(req.headers[1].name, "User-Agent");
    EXPECT_EQ(req.headers[2].name + ": " + req.headers[2].value, "Authorization: Bearer key-1");

    fake->replies = {HttpResponse{201, "application/json", "", kUploaded}};
    auto created = UploadFileVersion(c, "file_1", file);
    ASSERT_FALSE(created);
    ASSERT_TRUE(created.error().as<APIError>());
    EXPECT_EQ(created.error().as<APIError>()->StatusCode, 201);
    EXPECT_TRUE(created.error().context().empty());
    EXPECT_EQ(fake->sent.at(1).method, "PUT");
    EXPECT_EQ(fake->sent.at(1).url, "http://api.test/v0/orgs/org_1/files/file_1");

    fake->replies = {HttpResponse{200, "text/html", "", "<html>"}};
    auto garbled = UploadFile(c, file);
    ASSERT_FALSE(garbled);
    EXPECT_TRUE(garbled.error().text().starts_with("parsing upload response: ")) << garbled.error().text();
}

// Nothing may be recorded for content that was never hashed.
TEST_F(UploadTest, FileGoneBetweenUploadAndHashRecordsNothing) {
    fake->replies = {HttpResponse{200, "application/json", "", kUploaded}};
    fake->during = [&] { stdfs::remove(file); };
    auto r = EnsureUploaded(c, file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "opening file for hashing: open " + file + ": no such file or directory");
    EXPECT_FALSE(c.cache->Get(file, c.BaseURL, c.OrgID));
    EXPECT_FALSE(stdfs::exists(t / "tolvo/cache.json"));
}

TEST_F(UploadTest, UpdateCachedRevisionRecordsLocalFacts) {
    ASSERT_TRUE(UpdateCachedRevision(c, file, "file_4", "rev_8"));
    EXPECT_EQ(c.cache->Get(file, "http://api.test", "org_1"),
              (CacheEntry{"file_4", "rev_8", "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                          3, "book.xlsx"}));
    Client stateless = New({.baseURL = "http://api.test", .apiKey = "key-1", .orgID = "org_1", .stateless = true});
    EXPECT_FALSE(stateless.cache);
    EXPECT_TRUE(UpdateCachedRevision(stateless, t / "missing.xlsx", "file_4", "rev_8"));
}

}  // namespace
}  // namespace tolvo::client
