// The one write-back after a write: where the bytes come from in each mode,
// what is asked of the service, what reaches the writer and the revision
// cache, and how each step fails.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/cache.h"
#include "client/client.h"
#include "cmd/common/workbook.h"
#include "platform/crypto.h"
#include "support.h"

namespace tolvo::cmd {
namespace {

using test::FakeTransport;
using test::TempDir;

// The quiet steps let a reply with no file or no revision pass as "nothing to write", and they
// prefix a base64 failure with "decoding updated file: ", as the cases using kQuiet expect.
const WriteBackSteps& kQuiet = kUpdatedWorkbookSteps;
// The fields run in this order: the decode error, the download error (%w carries the cause), the
// message for a missing file, and the message for a missing revision_id.
const WriteBackSteps kStrict{"decoding saved workbook: %w", "downloading saved workbook: %w",
                             "save response missing file metadata", "save response missing revision_id metadata"};

TEST(WriteBackSaved, EachModeTakesItsOwnSource) {
    struct Case {
        const char* name;
        bool stateless;
        std::optional<std::string_view> file, revisionID;
        const WriteBackSteps* steps;
        std::vector<HttpResponse> replies;
        std::string err;                   // "" for success; a prefix when it ends in ": "
        std::optional<std::string> wrote;  // what the writer got
        std::string url;                   // the one request, or "" for none
    };
    // The length is given explicitly, so the string holds exactly these 10 bytes; every expected
    // write, hash and size below is taken from it.
    const std::string zip("PK\x03\x04 saved", 10);
    const HttpResponse content{200, "application/octet-stream", "", zip};
    // A 404 with a JSON error body, used to make the download fail.
    const HttpResponse gone{404, "application/json", "", R"({"code":"revision_not_found","message":"no such revision"})"};
    // The download asks for file_1's content at the saved revision rev_2. The cases expect it only
    // in files mode.
    const std::string download = "http://api.test/v0/files/file_1/content?revision=rev_2";
    // In files mode the reply's own bytes are ignored: the "UEsDBA==" case still writes the
    // downloaded zip, and with no revision it writes nothing at all.
    const Case cases[] = {
        {"stateless: the reply's bytes, decoded", true, "UEsDBCBzYXZlZA==", "rev_2", &kQuiet, {}, "", zip, ""},
        {"stateless: nothing given, nothing written", true, std::nullopt, "rev_2", &kQuiet, {}, "", std::nullopt, ""},
        {"stateless: nothing given, when required", true, std::nullopt, std::nullopt, &kStrict, {},
         "save response missing file metadata", std::nullopt, ""},
        {"stateless: bytes that are no base64", true, "not base64!", std::nullopt, &kQuiet, {},
         "decoding updated file: ", std::nullopt, ""},
        {"files: the saved revision, downloaded", false, "UEsDBA==", "rev_2", &kQuiet, {content}, "", zip, download},
        {"files: no revision, nothing written", false, "UEsDBA==", std::nullopt, &kQuiet, {}, "", std::nullopt, ""},
        {"files: no revision, when required", false, std::nullopt, std::nullopt, &kStrict, {},
         "save response missing revision_id metadata", std::nullopt, ""},
        {"files: the download fails", false, std::nullopt, "rev_2", &kStrict, {gone}, "downloading saved workbook: ",
         std::nullopt, download},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The file starts as book.xls and the writer saves to book.xlsx, so a result equal to
        // renamed proves the writer's path was returned. Equality with path means nothing was
        // written.
        const std::string path = tmp.write("book.xls", "old");
        const std::string renamed = tmp / "book.xlsx";
        auto fake = std::make_shared<FakeTransport>();
        // Each case gets only the replies it scripts. The sent check below confirms that no other
        // request went out.
        fake->script({c.replies.begin(), c.replies.end()});
        client::Client api = client::newClient(
            {.baseURL = "http://api.test", .apiKey = "sk-test", .stateless = c.stateless, .transport = fake});
        // Only files mode gets a revision cache, so the cache assertions below run only for
        // files-mode cases.
        if (!c.stateless) api.cache = std::make_shared<client::FileCache>("");

        std::optional<std::string> wrote;
        // The third field is the file ID that the download URL and the cache entry are both keyed
        // on.
        auto got = writeBackSaved(api, path, {c.file, c.revisionID, "file_1"}, *c.steps,
                                  [&](std::string_view bytes) -> Result<std::string> {
                                      wrote = std::string(bytes);
                                      test::writeFile(renamed, bytes);
                                      return renamed;
                                  });
        EXPECT_EQ(wrote, c.wrote);
        if (c.err.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.wrote ? renamed : path);
        } else {
            ASSERT_FALSE(got);
            // A cause is wrapped after these prefixes, so only the leading text is fixed; messages
            // without ": " must match in full.
            if (c.err.ends_with(": "))
                EXPECT_TRUE(got.error().text().starts_with(c.err)) << got.error().text();
            else
                EXPECT_EQ(got.error().text(), c.err);
        }
        // Stateless mode never contacts the service. Files mode sends at most one GET, and only
        // when a revision is given.
        ASSERT_EQ(fake->sent.size(), c.url.empty() ? 0u : 1u);
        if (!c.url.empty()) {
            EXPECT_EQ(fake->sent[0].method, "GET");
            EXPECT_EQ(fake->sent[0].url, c.url);
        }
        if (api.cache) {
            // Recorded only for a revision written, under the name the file has now.
            auto entry = api.cache->Get(renamed, api.baseURL, api.orgID);
            // Nothing is recorded under the old name, even after a successful write under the new
            // one.
            EXPECT_FALSE(api.cache->Get(path, api.baseURL, api.orgID));
            if (c.wrote) {
                ASSERT_TRUE(entry);
                EXPECT_EQ(entry->fileID, "file_1");
                EXPECT_EQ(entry->revisionID, "rev_2");
                // The hash is "sha256:" plus the hex digest of the 10 bytes written, with bytes
                // equal to 10.
                EXPECT_EQ(entry->contentHash, "sha256:" + crypto::sha256Hex(zip).value());
                EXPECT_EQ(entry->bytes, static_cast<std::int64_t>(zip.size()));
            } else {
                EXPECT_FALSE(entry);
            }
        }
    }
}

// An editor saving right after the write: the cache ties the revision to
// the bytes written, so the next command sees the edit and uploads it.
TEST(WriteBackSaved, TheCacheRecordsTheBytesWrittenNotAFileEditedAfterwards) {
    const std::string zip("PK\x03\x04 saved", 10);
    auto fake = std::make_shared<FakeTransport>();
    fake->script({HttpResponse{200, "application/octet-stream", "", zip}});
    client::Client api =
        client::newClient({.baseURL = "http://api.test", .apiKey = "sk-test", .stateless = false, .transport = fake});
    api.cache = std::make_shared<client::FileCache>("");
    TempDir tmp;
    const std::string path = tmp.write("book.xlsx", "old");
    // Files mode with no bytes in the reply, so the content comes from downloading rev_2.
    auto got = writeBackSaved(api, path, {std::nullopt, "rev_2", "file_1"}, kQuiet,
                              [&](std::string_view bytes) -> Result<std::string> {
                                  test::writeFile(path, bytes);
                                  // This overwrite happens after the write, but the cache must
                                  // still describe zip. A hash read back from disk would match the
                                  // edit instead, and the edit would not be uploaded.
                                  test::writeFile(path, "PK\x03\x04 the user's edit");
                                  return path;
                              });
    ASSERT_TRUE(got) << got.error().text();
    auto entry = api.cache->Get(path, api.baseURL, api.orgID);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->contentHash, "sha256:" + crypto::sha256Hex(zip).value());
    EXPECT_EQ(entry->bytes, static_cast<std::int64_t>(zip.size()));
}

// A write that fails comes back as the writer said it, and the cache keeps
// nothing of the revision.
TEST(WriteBackSaved, AFailedWriteRecordsNothing) {
    auto fake = std::make_shared<FakeTransport>();
    // The download succeeds, so the only failure left is the writer's.
    fake->script({HttpResponse{200, "application/octet-stream", "", "PK\x03\x04"}});
    client::Client api =
        client::newClient({.baseURL = "http://api.test", .apiKey = "sk-test", .stateless = false, .transport = fake});
    api.cache = std::make_shared<client::FileCache>("");
    auto got = writeBackSaved(api, "/nowhere/book.xlsx", {std::nullopt, "rev_2", "file_1"}, kQuiet,
                              [](std::string_view) -> Result<std::string> { return fail("writing updated file: no"); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "writing updated file: no");
    // A failed write leaves no revision tied to the path.
    EXPECT_FALSE(api.cache->Get("/nowhere/book.xlsx", api.baseURL, api.orgID));
}

}  // namespace
}  // namespace tolvo::cmd
