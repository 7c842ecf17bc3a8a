// The revision cache (keys, cache.json, folder choice, hashing) and the
// upload rules that need a scripted service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "client/api_error.h"
#include "client/cache.h"
#include "client/files.h"
#include "platform/fs.h"
#include "platform/json/reader.h"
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
constexpr std::int64_t kNow = 1700000000;

std::shared_ptr<FileCache> cacheAt(std::int64_t now) {
    auto cache = NewFileCache();
    cache->clock = [now] { return now; };
    return cache;
}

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
        EXPECT_EQ(e->revisionID, "rev_1") << form;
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
        "      \"filename\": \"new.xlsx\",\n"
        "      \"last_used\": 1700000000\n"
        "    }\n"
        "  }\n"
        "}";
    for (const auto& content : cases) {
        TempDir t;
        ScopedEnv tmp("TMPDIR", t.path.string());
        stdfs::create_directories(t.path / "tolvo");
        writeFile(t / "tolvo/cache.json", content);
        auto cache = cacheAt(kNow);
        ASSERT_EQ(cache->dir(), t / "tolvo");
        EXPECT_FALSE(cache->Get("/old.xlsx", "http://api", "")) << content;
        cache->Put("/new.xlsx", "http://api", "", "file_9", "rev_9", kHash, 5, "new.xlsx");
        EXPECT_EQ(readAll(t / "tolvo/cache.json"), want) << content;
    }
}

TEST(CacheFile, ExactBytesSortedWithoutFinalNewlineAndReadBack) {
    TempDir t;
    ScopedEnv tmp("TMPDIR", t.path.string());
    auto cache = cacheAt(kNow);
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
              "      \"filename\": \"a \\u003cb\\u003e.xlsx\",\n"
              "      \"last_used\": 1700000000\n"
              "    },\n"
              "    \"/w/z.xlsx@http://api@org_1\": {\n"
              "      \"file_id\": \"file_2\",\n"
              "      \"revision_id\": \"rev_3\",\n"
              "      \"content_hash\": \"" + kHash + "\",\n"
              "      \"bytes\": 1234567890123,\n"
              "      \"filename\": \"z.xlsx\",\n"
              "      \"last_used\": 1700000000\n"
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
    third->Evict("/w/a <b>.xlsx", "http://api", "org_1");
    EXPECT_EQ(readAll(path), "{\n  \"v\": 3,\n  \"entries\": {}\n}");
}

// A lookup scans the text for its one entry; it must read any valid file
// as the typed reader of the whole document did: other spellings of the
// same keys, members it does not know (nested too), nulls, and duplicate
// keys, of which the last wins. Reading never writes.
TEST(CacheFile, LookupReadsAnySpellingOfTheFormat) {
    const std::string h = R"("content_hash":"sha256:x")";
    struct Case {
        std::string label, content;
        std::optional<CacheEntry> want;
    } cases[] = {
        {"compact, v last",
         R"({"entries":{"/a.xlsx@http://api@":{"file_id":"f1","revision_id":"r1",)" + h +
             R"(,"bytes":7,"filename":"a.xlsx"}},"v":3})",
         CacheEntry{"f1", "r1", "sha256:x", 7, "a.xlsx"}},
        {"escaped key and values, unknown members, no last_used",
         R"({"v":3,"extra":{"entries":{"/a.xlsx@http://api@":{}}},"entries":{"\/a.xlsx\u0040http:\/\/api@":)"
         R"({"file_id":"f\u0032","more":{"file_id":"no"},"revision_id":null,)" + h +
             R"(,"bytes":null,"filename":"a.xlsx","list":[{"bytes":"x"}]}}})",
         CacheEntry{"f2", "", "sha256:x", 0, "a.xlsx"}},
        {"duplicate entry: the last",
         R"({"v":3,"entries":{"/a.xlsx@http://api@":{"file_id":"old"},"/a.xlsx@http://api@":{"file_id":"new"}}})",
         CacheEntry{"new", "", "", 0, ""}},
        {"duplicate entries: the last",
         R"({"v":3,"entries":{"/a.xlsx@http://api@":{"file_id":"old"}},"entries":{"/b.xlsx@http://api@":{}}})",
         std::nullopt},
        {"entries null", R"({"v":3,"entries":null})", std::nullopt},
        {"another key only",
         R"({"v":3,"entries":{"/a.xlsx@http://api@org":{"file_id":"f1"},"/a.xlsx@http://apix@":{}}})",
         std::nullopt},
        {"a bad entry elsewhere spoils the file",
         R"({"v":3,"entries":{"/a.xlsx@http://api@":{"file_id":"f1"},"/b.xlsx@http://api@":{"bytes":1.5}}})",
         std::nullopt},
        {"a bad last_used is no error",
         R"({"v":3,"entries":{"/a.xlsx@http://api@":{"file_id":"f1","last_used":"yesterday"}}})",
         CacheEntry{"f1", "", "", 0, ""}},
        {"an identity",
         R"({"v":3,"entries":{"/a.xlsx@http://api@":{"file_id":"f1","device":-1,"inode":2,"size":3,)"
         R"("mtime_ns":4,"ctime_ns":5,"taken_ns":6}}})",
         CacheEntry{"f1", "", "", 0, "", FileIdentity{-1, 2, 3, 4, 5, 6}}},
        {"an identity with a member missing or bad is none, and no error",
         R"({"v":3,"entries":{"/a.xlsx@http://api@":{"file_id":"f1","device":1,"inode":2,"size":3,)"
         R"("mtime_ns":4,"ctime_ns":"5","taken_ns":6},"/b.xlsx@http://api@":{"inode":2,"size":3}}})",
         CacheEntry{"f1", "", "", 0, ""}},
    };
    for (const auto& c : cases) {
        TempDir t;
        stdfs::create_directories(t.path / "tolvo");
        writeFile(t / "tolvo/cache.json", c.content);
        FileCache cache(t / "tolvo");
        EXPECT_EQ(cache.Get("/a.xlsx", "http://api", ""), c.want) << c.label;
        EXPECT_EQ(readAll(t / "tolvo/cache.json"), c.content) << c.label;
    }
}

// Keys the writer escapes are found again by the scan, and only they.
TEST(CacheFile, KeysThatNeedEscapesAreFoundAgain) {
    TempDir t;
    stdfs::create_directories(t.path / "tolvo");
    const std::string paths[] = {"/w/a\\b.xlsx", "/w/a\\\\b.xlsx", "/w/q\"x.xlsx", "/w/<&>.xlsx", "/w/\t\x01.xlsx",
                                 "/w/caf\xc3\xa9\xe2\x80\xa8.xlsx", "/w/ab.xlsx"};
    {
        FileCache cache(t / "tolvo");
        for (const auto& p : paths) cache.Put(p, "http://api", "", "file_" + p, "rev", kHash, 1, "x.xlsx");
    }
    FileCache again(t / "tolvo");
    for (const auto& p : paths) {
        auto e = again.Get(p, "http://api", "");
        ASSERT_TRUE(e) << p;
        EXPECT_EQ(e->fileID, "file_" + p);
    }
    EXPECT_FALSE(again.Get("/w/a\\\\\\b.xlsx", "http://api", ""));
    EXPECT_FALSE(again.Get("/w/ab\\.xlsx", "http://api", ""));
}

// A file in the writer's layout is searched by key. One whose keys are out
// of order (written by hand, or by another program) or repeated must still
// answer as a whole read of the file does.
TEST(CacheFile, LookupInTheWritersLayoutFindsWhatAWholeReadFinds) {
    auto entry = [](const std::string& key, const std::string& fileID) {
        return "    \"" + key + "@http://api@\": {\n      \"file_id\": \"" + fileID + "\",\n      \"bytes\": 1\n    }";
    };
    auto file = [](const std::vector<std::string>& entries) {
        std::string out = "{\n  \"v\": 3,\n  \"entries\": {\n";
        for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ",\n" : "") + entries[i];
        return out + "\n  }\n}";
    };
    std::vector<std::string> sorted, reversed;
    for (int i = 0; i < 300; ++i) sorted.push_back(entry("/w/" + std::to_string(1000 + i), "f" + std::to_string(i)));
    reversed.assign(sorted.rbegin(), sorted.rend());
    std::vector<std::string> repeated = sorted;
    repeated.insert(repeated.begin() + 151, entry("/w/1150", "later"));
    struct Case {
        std::string label, content;
    } cases[] = {{"sorted", file(sorted)}, {"reversed", file(reversed)}, {"a key twice", file(repeated)}};
    for (const auto& c : cases) {
        TempDir t;
        stdfs::create_directories(t.path / "tolvo");
        writeFile(t / "tolvo/cache.json", c.content);
        FileCache cache(t / "tolvo");
        for (int i = 0; i < 300; ++i) {
            auto e = cache.Get("/w/" + std::to_string(1000 + i), "http://api", "");
            ASSERT_TRUE(e) << c.label << " " << i;
            EXPECT_EQ(e->fileID, c.label == "a key twice" && i == 150 ? "later" : "f" + std::to_string(i))
                << c.label << " " << i;
        }
        EXPECT_FALSE(cache.Get("/w/0999", "http://api", "")) << c.label;
        EXPECT_FALSE(cache.Get("/w/1300", "http://api", "")) << c.label;
        EXPECT_FALSE(cache.Get("/w/1000x", "http://api", "")) << c.label;
    }
}

namespace {

// An entry as the file spells it; used < 0 leaves last_used out, as an
// older version wrote entries.
std::string entryText(const std::string& path, std::int64_t used) {
    std::string e = "\"" + path + "@http://api@\":{\"file_id\":\"f\",\"revision_id\":\"r\",\"content_hash\":\"" +
                    kHash + "\",\"bytes\":1,\"filename\":\"b.xlsx\"";
    if (used >= 0) e += ",\"last_used\":" + std::to_string(used);
    return e + "}";
}

std::string cacheText(const std::vector<std::string>& entries) {
    std::string out = "{\"v\":3,\"entries\":{";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "}}";
}

std::string bookPath(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "/w/b%05zu.xlsx", i);
    return name;
}

// cache.json read whole as a document by the strict reader, not by the
// cache's own reader that takes what it needs as it scans; null (and a
// failed test) when it is not valid JSON.
json::Value cacheDocument(const std::string& path) {
    auto doc = json::parseDocument(readAll(path));
    EXPECT_TRUE(doc) << doc.error().text();
    return doc ? std::move(*doc) : json::Value();
}

// The "last_used" of an entry; -1 when absent or not an integer.
std::int64_t lastUsed(const std::string& path, const std::string& key) {
    const json::Value doc = cacheDocument(path);
    const json::Value& v = json::member(json::member(json::member(doc, "entries"), key), "last_used");
    if (v.kind() == json::Value::Kind::Uint) return static_cast<std::int64_t>(v.asUint());
    if (v.kind() == json::Value::Kind::Int) return v.asInt();
    return -1;
}

// The keys of cache.json; fails the test when the file is not a valid
// version 3 cache.
std::set<std::string> keysOf(const std::string& path) {
    const json::Value doc = cacheDocument(path);
    const json::Value& v = json::member(doc, "v");
    EXPECT_TRUE(v.kind() == json::Value::Kind::Uint && v.asUint() == 3);
    std::set<std::string> keys;
    for (const auto& [k, e] : json::member(doc, "entries").members()) {
        EXPECT_EQ(json::member(e, "content_hash").kind(), json::Value::Kind::String) << k;
        keys.insert(k);
    }
    return keys;
}

}  // namespace

TEST(CacheBound, OverTheBoundTheMostRecentlyUsedStayInAValidFile) {
    const std::size_t n = FileCache::kMaxEntries;
    TempDir t;
    stdfs::create_directories(t.path / "tolvo");
    // Full, stamped 1000 + i; and three entries an older version wrote,
    // with no stamp at all.
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back(entryText(bookPath(i), 1000 + std::int64_t(i)));
    for (const char* old : {"/old/1.xlsx", "/old/2.xlsx", "/old/3.xlsx"}) entries.push_back(entryText(old, -1));
    writeFile(t / "tolvo/cache.json", cacheText(entries));

    FileCache cache(t / "tolvo");
    cache.clock = [] { return kNow; };
    cache.Put("/w/new.xlsx", "http://api", "", "file_9", "rev_9", kHash, 5, "new.xlsx");
    std::set<std::string> keys = keysOf(t / "tolvo/cache.json");
    EXPECT_EQ(keys.size(), n);
    // The four least recently used went: the unstamped three and b00000.
    for (const std::string& gone : {std::string("/old/1.xlsx"), std::string("/old/2.xlsx"),
                                    std::string("/old/3.xlsx"), bookPath(0)})
        EXPECT_FALSE(keys.contains(gone + "@http://api@")) << gone;
    for (const std::string& kept : {std::string("/w/new.xlsx"), bookPath(1), bookPath(n - 1)})
        EXPECT_TRUE(keys.contains(kept + "@http://api@")) << kept;
    EXPECT_EQ(FileCache(t / "tolvo").Get("/w/new.xlsx", "http://api", "")->revisionID, "rev_9");
}

// A file an older version grew past the bound is trimmed by the first
// lookup, and the entry looked up stays even though nothing stamped it.
TEST(CacheBound, ALookupTrimsAnOverfullFileAndKeepsItsEntry) {
    const std::size_t n = FileCache::kMaxEntries + 50;
    TempDir t;
    stdfs::create_directories(t.path / "tolvo");
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back(entryText(bookPath(i), -1));
    writeFile(t / "tolvo/cache.json", cacheText(entries));

    FileCache cache(t / "tolvo");
    cache.clock = [] { return kNow; };
    const std::string looked = bookPath(n - 1);  // last in key order: the first to go by the tie rule
    EXPECT_TRUE(cache.Get(looked, "http://api", ""));
    std::set<std::string> keys = keysOf(t / "tolvo/cache.json");
    EXPECT_EQ(keys.size(), FileCache::kMaxEntries);
    EXPECT_TRUE(keys.contains(looked + "@http://api@"));
    EXPECT_EQ(lastUsed(t / "tolvo/cache.json", looked + "@http://api@"), kNow);
}

// A file far past the bound (an older version kept every entry) is trimmed
// by the first lookup in one pass that keeps only the best entries as it
// reads: those most recently used, wherever they stand in the file, each
// with its own members, and the one looked up.
TEST(CacheBound, ALargeFileIsTrimmedToTheMostRecentlyUsedWhileRead) {
    const std::size_t n = 3 * FileCache::kMaxEntries;
    TempDir t;
    stdfs::create_directories(t.path / "tolvo");
    // Long keys, so that the file is one too large to search; stamps a
    // permutation of 0..n-1 spread over the whole file.
    const std::string pad(400, 'p');
    auto key = [&](std::size_t i) { return "/" + pad + bookPath(i); };
    auto used = [&](std::size_t i) { return std::int64_t((i * 7919) % n); };
    std::string text = "{\"v\":3,\"entries\":{";
    for (std::size_t i = 0; i < n; ++i)
        text += (i ? ",\"" : "\"") + key(i) + "@http://api@\":{\"file_id\":\"f" + std::to_string(i) +
                "\",\"revision_id\":\"r\",\"content_hash\":\"" + kHash + "\",\"bytes\":" + std::to_string(i) +
                ",\"filename\":\"b.xlsx\",\"last_used\":" + std::to_string(used(i)) + "}";
    writeFile(t / "tolvo/cache.json", text + "}}");
    ASSERT_GT(text.size(), 16u << 20);

    const std::size_t looked = 1;  // used(1) is among the oldest
    {
        FileCache cache(t / "tolvo");
        cache.clock = [] { return kNow; };
        auto e = cache.Get(key(looked), "http://api", "");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->fileID, "f1");
        // Trimmed by the next change, from what the lookup read.
        cache.Put("/w/new.xlsx", "http://api", "", "file_9", "rev_9", kHash, 5, "new.xlsx");
    }
    const json::Value doc = cacheDocument(t / "tolvo/cache.json");
    const auto& entries = json::member(doc, "entries").members();
    ASSERT_EQ(entries.size(), FileCache::kMaxEntries);
    std::size_t newest = 0;
    for (const auto& [k, v] : entries) {
        if (k == "/w/new.xlsx@http://api@") continue;
        const std::string fileID = json::member(v, "file_id").asString();
        const std::size_t i = std::stoul(fileID.substr(1));
        ASSERT_EQ(k, key(i) + "@http://api@");
        EXPECT_EQ(json::member(v, "bytes").asUint(), i);
        if (i == looked) {
            EXPECT_EQ(json::member(v, "last_used").asUint(), std::uint64_t(kNow));
        } else {
            // Places go to the entry looked up and the one recorded.
            EXPECT_GE(used(i), std::int64_t(n - FileCache::kMaxEntries + 2)) << k;
            ++newest;
        }
    }
    EXPECT_EQ(newest, FileCache::kMaxEntries - 2);

    // With no change to carry it, the trim is done as the cache goes.
    writeFile(t / "tolvo/cache.json", text + "}}");
    EXPECT_TRUE(FileCache(t / "tolvo").Get(key(looked), "http://api", ""));
    EXPECT_EQ(keysOf(t / "tolvo/cache.json").size(), FileCache::kMaxEntries);
}

namespace {

// Identity of the file at path: a rewrite renames a new file into place.
std::pair<ino_t, std::string> fileState(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_ino, readAll(path)};
}

}  // namespace

TEST(CacheFile, NothingChangedMeansNothingWritten) {
    TempDir t;
    ScopedEnv tmp("TMPDIR", t.path.string());
    const std::string file = t / "tolvo/cache.json";
    std::int64_t now = kNow;
    auto at = [&] {
        auto c = NewFileCache();
        c->clock = [&] { return now; };
        return c;
    };
    at()->Put("/a.xlsx", "http://api", "", "file_1", "rev_1", kHash, 3, "a.xlsx");
    const auto written = fileState(file);

    now += FileCache::kUseResolutionSeconds - 1;
    {
        auto c = at();
        ASSERT_TRUE(c->Get("/a.xlsx", "http://api", ""));
        c->Touch("/a.xlsx", "http://api", "");                                         // used again, recently stamped
        c->Evict("/gone.xlsx", "http://api", "");                                      // absent
        c->Put("/a.xlsx", "http://api", "", "file_1", "rev_1", kHash, 3, "a.xlsx");  // the same
        EXPECT_FALSE(c->Get("/b.xlsx", "http://api", ""));
    }
    EXPECT_EQ(fileState(file), written);

    // Once the stamp is old, a use is written down.
    now += 1;
    {
        auto c = at();
        ASSERT_TRUE(c->Get("/a.xlsx", "http://api", ""));
        c->Touch("/a.xlsx", "http://api", "");
    }
    EXPECT_NE(fileState(file).first, written.first);
    EXPECT_EQ(lastUsed(file, "/a.xlsx@http://api@"), now);
}

// Two processes with the cache open at once: each change applies to what
// the file holds when it is made, so neither wipes out the other's entries.
TEST(CacheFile, ChangesApplyToWhatTheFileHoldsNow) {
    TempDir t;
    stdfs::create_directories(t.path / "tolvo");
    FileCache a(t / "tolvo"), b(t / "tolvo");
    EXPECT_FALSE(a.Get("/x.xlsx", "http://api", ""));
    b.Put("/y.xlsx", "http://api", "", "file_2", "rev_2", kHash, 2, "y.xlsx");
    a.Put("/x.xlsx", "http://api", "", "file_1", "rev_1", kHash, 1, "x.xlsx");
    EXPECT_EQ(keysOf(t / "tolvo/cache.json"),
              (std::set<std::string>{"/x.xlsx@http://api@", "/y.xlsx@http://api@"}));
    a.Evict("/x.xlsx", "http://api", "");
    EXPECT_EQ(keysOf(t / "tolvo/cache.json"), (std::set<std::string>{"/y.xlsx@http://api@"}));
    // Each process keeps its own view of what it changed.
    EXPECT_FALSE(a.Get("/x.xlsx", "http://api", ""));
    EXPECT_EQ(b.Get("/y.xlsx", "http://api", "")->fileID, "file_2");
}

// Root ignores permission bits, so creation is made to fail by a regular
// file standing where a folder would have to be. Whatever is unusable, the
// working folder is never written: a cache there lands in the user's
// project.
TEST(CacheDir, TempFolderThenTheUsersOwnCacheFolderThenMemory) {
    TempDir t;
    writeFile(t / "blocker", "x");
    stdfs::create_directories(t.path / "work");
    const std::string blocked = t / "blocker/x";
    struct Case {
        std::string tmpdir;
        std::optional<std::string> xdg, home;
        std::string want;
    } cases[] = {
        {t / "tmp", t / "xdg", t / "home", t / "tmp/tolvo"},
        {blocked, t / "xdg", t / "home", t / "xdg/tolvo"},
        {blocked, std::nullopt, t / "home", t / "home/.cache/tolvo"},
        // A relative $XDG_CACHE_HOME is no base folder: the default one.
        {blocked, "rel", t / "home", t / "home/.cache/tolvo"},
        {blocked, blocked, t / "home", ""},
        {blocked, std::nullopt, blocked, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir + " " + c.xdg.value_or("-") + " " + c.home.value_or("-"));
        ScopedEnv env("TMPDIR", c.tmpdir);
        env.set("XDG_CACHE_HOME", c.xdg);
        env.set("HOME", c.home);
        ScopedCwd cwd(t.path / "work");
        auto cache = NewFileCache();
        EXPECT_EQ(cache->dir(), c.want);
        cache->Put("a.xlsx", "http://api", "", "file_1", "rev_1", kHash, 1, "a.xlsx");
        EXPECT_TRUE(cache->Get("a.xlsx", "http://api", ""));
        if (!c.want.empty()) {
            EXPECT_EQ(keysOf(c.want + "/cache.json").size(), 1u);
        }
        EXPECT_TRUE(stdfs::is_empty(t.path / "work"));
    }
    EXPECT_FALSE(stdfs::exists(t / "blocker/x"));
    EXPECT_FALSE(stdfs::exists(t / "rel"));
}

// Runs body(p) in each of n child processes, all started at once (each waits
// for the pipe's end of file), and checks that every one exited 0.
void runTogether(int n, const std::function<int(int)>& body) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < n; ++p) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(go[1]);
            char byte;
            (void)::read(go[0], &byte, 1);  // all start together
            ::_exit(body(p));
        }
        children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);  // end of file: the start signal for every child
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Many processes recording at once: each one's entries survive every other
// one's rewrite, because writers take turns from the read to the rename.
TEST(CacheFile, ConcurrentProcessesLoseNoEntry) {
    TempDir t;
    const std::string dir = t / "tolvo";
    stdfs::create_directories(dir);
    constexpr int kProcesses = 16, kEach = 25;
    runTogether(kProcesses, [&](int p) {
        FileCache cache(dir);
        for (int i = 0; i < kEach; ++i) {
            std::string name = "/p" + std::to_string(p) + "-" + std::to_string(i) + ".xlsx";
            cache.Put(name, "http://api", "", "file_1", "rev_1", kHash, 1, name.substr(1));
        }
        return 0;
    });
    std::set<std::string> want;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kEach; ++i)
            want.insert("/p" + std::to_string(p) + "-" + std::to_string(i) + ".xlsx@http://api@");
    EXPECT_EQ(keysOf(dir + "/cache.json"), want);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 1);
}

// Processes that look at the shared folder at once all find it usable: a
// probe taken for another's made one of them write its entries elsewhere,
// where no other process looks.
TEST(CacheFile, ConcurrentProbesAllFindTheFolder) {
    TempDir t;
    const std::string dir = t / "tolvo";
    constexpr int kProcesses = 16, kEach = 3000;
    runTogether(kProcesses, [&](int) {
        for (int i = 0; i < kEach; ++i)
            if (!client::probeWritable(dir)) return 1;
        return 0;
    });
    // No probe is left behind.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 0);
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
        c = newClient({.baseURL = "http://api.test/", .apiKey = "key-1", .orgID = "org_1", .transport = fake});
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
    EXPECT_EQ((std::tuple{ok->id, ok->object, ok->filename, ok->bytes, ok->revisionID, ok->status}),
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
    EXPECT_EQ(created.error().as<APIError>()->statusCode, 201);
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
    EXPECT_FALSE(c.cache->Get(file, c.baseURL, c.orgID));
    EXPECT_FALSE(stdfs::exists(t / "tolvo/cache.json"));
}

// A cache hit is a use: written down once the stamp is an hour old, and
// not before, so an unchanged file costs no rewrite on every run.
TEST_F(UploadTest, AHitIsAUseWrittenDownAtMostHourly) {
    std::int64_t now = kNow;
    c.cache->clock = [&] { return now; };
    fake->replies = {HttpResponse{200, "application/json", "", kUploaded}};
    ASSERT_TRUE(EnsureUploaded(c, file));
    const std::string cacheFile = t / "tolvo/cache.json";
    auto stamp = [&] {
        return lastUsed(cacheFile, entryKey(file, c.baseURL, c.orgID));
    };
    auto later = [&](std::int64_t seconds) {
        now += seconds;
        Client next = newClient({.baseURL = "http://api.test/", .apiKey = "key-1", .orgID = "org_1", .transport = fake});
        next.cache->clock = [&] { return now; };
        auto r = EnsureUploaded(next, file);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->revisionID, "rev_1");
    };
    later(FileCache::kUseResolutionSeconds - 1);
    EXPECT_EQ(stamp(), kNow);
    later(1);
    EXPECT_EQ(stamp(), now);
    EXPECT_EQ(fake->sent.size(), 1u);
}

// What a write-back wrote is recorded, not the file as it is afterwards:
// "abc" is on disk (an editor saved it after the write), "abc\n" was written.
TEST_F(UploadTest, UpdateCachedRevisionRecordsTheBytesWritten) {
    ASSERT_TRUE(UpdateCachedRevision(c, file, "file_4", "rev_8", "abc\n"));
    EXPECT_EQ(c.cache->Get(file, "http://api.test", "org_1"),
              (CacheEntry{"file_4", "rev_8", "sha256:edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb",
                          4, "book.xlsx"}));
    Client stateless = newClient({.baseURL = "http://api.test", .apiKey = "key-1", .orgID = "org_1", .stateless = true});
    EXPECT_FALSE(stateless.cache);
    EXPECT_TRUE(UpdateCachedRevision(stateless, t / "missing.xlsx", "file_4", "rev_8", "x"));
}

// Whether a file's identity can stand for its hashed content.
TEST(FileIdentity, VouchesOnlyForTimesFinerThanSecondsAndClearOfTheLook) {
    constexpr std::int64_t s = 1'000'000'000, taken = 1700000000 * s;
    struct Case {
        std::int64_t mtime, ctime;
        bool vouches;
    } cases[] = {
        {taken - 5 * s + 7, taken - 3 * s + 9, true},
        {taken - 5 * s, taken - 3 * s, false},  // whole seconds: a file system without finer times
        {taken - 5 * s, taken - 3 * s + 1, true},
        {taken - kRacyWindowNs, taken - 3 * s + 9, false},  // modified as it was looked at
        {taken - 5 * s + 7, taken - kRacyWindowNs + 1, false},
        {taken - kRacyWindowNs - 1, taken - kRacyWindowNs - 1, true},
        {taken + s + 7, taken - 3 * s + 9, false},  // a time ahead of the look
    };
    for (const auto& c : cases)
        EXPECT_EQ(vouches(FileIdentity{1, 2, 3, c.mtime, c.ctime, taken}), c.vouches) << c.mtime << " " << c.ctime;
}

// A file whose identity was recorded with its hash is not read again while
// the identity holds; any change to it that stat sees (an edit that puts the
// size and the modification time back still moves the change time) makes
// the next command hash it, and upload what changed.
class IdentityTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        // A file written just now is within the racy window of any look.
        wait();
    }
    static void wait() { ::usleep(static_cast<useconds_t>(kRacyWindowNs / 1000 * 3 / 2)); }
    Result<UploadedRevision> ensure(std::optional<std::int64_t> now = std::nullopt) {
        Client next = newClient({.baseURL = "http://api.test/", .apiKey = "key-1", .orgID = "org_1", .transport = fake});
        if (now) next.cache->clock = [now] { return *now; };
        return EnsureUploaded(next, file);
    }
    std::optional<CacheEntry> entry() { return NewFileCache()->Get(file, c.baseURL, c.orgID); }
};

TEST_F(IdentityTest, AnUnchangedFileIsNotReadAndAnyChangeIsHashed) {
    fake->replies = {HttpResponse{200, "application/json", "", kUploaded}};
    ASSERT_TRUE(EnsureUploaded(c, file));
    auto recorded = entry();
    ASSERT_TRUE(recorded && recorded->identity);
    EXPECT_EQ(recorded->identity->size, 3);

    // Proof that nothing reads the file: an entry whose hash is not the
    // file's is still taken while the identity holds.
    c.cache->Put(file, c.baseURL, c.orgID, "file_1", "rev_1", kHash, 3, "book.xlsx", recorded->identity);
    auto r = ensure();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->revisionID, "rev_1");
    EXPECT_EQ(fake->sent.size(), 1u);

    // The same size, the modification time put back: only ctime moved.
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    writeFile(file, "abd");
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    wait();
    fake->replies = {HttpResponse{200, "application/json", "",
                                  R"({"id":"file_1","filename":"book.xlsx","bytes":3,"revision_id":"rev_2"})"}};
    r = ensure();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->revisionID, "rev_2");
    ASSERT_EQ(fake->sent.size(), 2u);
    EXPECT_EQ(fake->sent[1].method, "PUT");
    const FileIdentity first = *recorded->identity;
    recorded = entry();
    ASSERT_TRUE(recorded && recorded->identity);
    EXPECT_EQ(recorded->contentHash, *hashFile(file));
    EXPECT_EQ(recorded->identity->mtimeNs, first.mtimeNs);
    EXPECT_NE(recorded->identity->ctimeNs, first.ctimeNs);
}

// An entry without an identity (an older version wrote it, or a write-back
// recorded the bytes it wrote) is verified by its hash; the identity found
// then goes with the cache's next write (here the use stamp, due hourly),
// never by a write of its own, and not at all while the file's times are
// too close to the look to vouch for it.
TEST_F(IdentityTest, AnEntryWithoutIdentityGetsOneWithTheNextWrite) {
    c.cache->clock = [] { return kNow; };
    ASSERT_TRUE(UpdateCachedRevision(c, file, "file_4", "rev_8", "abc"));
    const std::string cacheFile = t / "tolvo/cache.json";
    const std::string written = readAll(cacheFile);
    // Rewritten just now, then looked at once the use is due: hashed, and
    // the use written down without an identity.
    writeFile(file, "abc");
    auto r = ensure(kNow + FileCache::kUseResolutionSeconds);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->revisionID, "rev_8");
    EXPECT_NE(readAll(cacheFile), written);
    EXPECT_FALSE(entry()->identity);
    wait();
    // Verified, but a command that only looks writes nothing.
    const std::string stamped = readAll(cacheFile);
    ASSERT_TRUE(ensure(kNow + FileCache::kUseResolutionSeconds + 1));
    EXPECT_EQ(readAll(cacheFile), stamped);
    ASSERT_TRUE(ensure(kNow + 2 * FileCache::kUseResolutionSeconds));
    auto recorded = entry();
    ASSERT_TRUE(recorded && recorded->identity);
    EXPECT_EQ((std::tuple{recorded->fileID, recorded->revisionID, recorded->bytes}), (std::tuple{"file_4", "rev_8", 3}));
    EXPECT_TRUE(fake->sent.empty());
}

}  // namespace
}  // namespace tolvo::client
