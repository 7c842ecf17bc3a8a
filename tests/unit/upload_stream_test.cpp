// The streamed upload body: the same bytes as the in-memory one, replayable,
// hashed as it goes, refusing a file whose size changes under it; and the
// hash the cache records after an upload.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/cache.h"
#include "client/files.h"
#include "client/request.h"
#include "platform/crypto.h"
#include "support.h"

namespace tolvo::client {
namespace {

namespace stdfs = std::filesystem;

using test::TempDir;
using test::writeFile;

const multipart::BoundarySource kFixed = [] { return std::string("BOUNDARY"); };

std::string sha(std::string_view bytes) { return "sha256:" + crypto::sha256Hex(bytes).value(); }

// A whole pass over stream in reads of up to block bytes; "ERR: <text>" on
// a failed read.
std::string drain(BodyStream& stream, std::size_t block) {
    std::string out, buf(block, '\0');
    for (;;) {
        auto k = stream.read(buf.data(), buf.size());
        if (!k) return "ERR: " + k.error().text();
        if (*k == 0) return out;
        out.append(buf.data(), *k);
    }
}

std::string content(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

TEST(UploadStream, SameBytesAsTheInMemoryBodyInAnyBlockSizeAndOnEveryPass) {
    TempDir t;
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(70000)}) {
        SCOPED_TRACE(size);
        std::string path = t.write("Report \"q\".XLSX", content(size));
        auto inMemory = buildMultipartPayload(path, kFixed);
        ASSERT_TRUE(inMemory) << inMemory.error().text();
        auto streamed = buildUploadPayload(path, kFixed);
        ASSERT_TRUE(streamed) << streamed.error().text();
        ASSERT_TRUE(streamed->stream);
        EXPECT_EQ(streamed->contentType, inMemory->contentType);
        EXPECT_EQ(streamed->stream->size(), inMemory->body.size());
        // No digest unless asked for: a script run's body records nothing.
        EXPECT_EQ(drain(*streamed->stream, 4096), inMemory->body);
        EXPECT_FALSE(streamed->stream->sentHash());
        streamed->stream->hashWhatIsSent();
        for (std::size_t block : {std::size_t(1), std::size_t(5), std::size_t(4096), std::size_t(1) << 20}) {
            SCOPED_TRACE(block);
            streamed->stream->rewind();
            EXPECT_FALSE(streamed->stream->sentHash());
            EXPECT_EQ(drain(*streamed->stream, block), inMemory->body);
            EXPECT_EQ(streamed->stream->sentHash(), sha(content(size)));
        }
        // A replay cut short leaves no hash: nothing vouches for a body
        // that was not sent whole.
        streamed->stream->rewind();
        char buf[16];
        ASSERT_TRUE(streamed->stream->read(buf, sizeof buf));
        EXPECT_FALSE(streamed->stream->sentHash());
    }
}

TEST(UploadStream, OpenFailuresReadAsTheInMemoryBodySays) {
    TempDir t;
    for (const std::string& path : {t / "gone.xlsx", t.path.string()}) {
        SCOPED_TRACE(path);
        auto want = buildMultipartPayload(path, kFixed);
        auto got = buildUploadPayload(path, kFixed);
        ASSERT_FALSE(want);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), want.error().text());
    }
}

TEST(UploadStream, AFileWhoseSizeChangesMidPassEndsThePassWithoutAHash) {
    TempDir t;
    struct Case {
        const char* name;
        std::string after;
    } cases[] = {{"shrunk", content(100)}, {"grown", content(20000) + "x"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string path = t.write("book.xlsx", content(20000));
        auto p = buildUploadPayload(path, kFixed);
        ASSERT_TRUE(p && p->stream);
        p->stream->hashWhatIsSent();
        std::string buf(1000, '\0');
        ASSERT_TRUE(p->stream->read(buf.data(), buf.size()));
        writeFile(path, tc.after);  // rewritten in place: the same file
        EXPECT_EQ(drain(*p->stream, 1000), "ERR: reading " + path + ": file changed size during upload");
        EXPECT_FALSE(p->stream->sentHash());
    }
}

// Runs beforeRead, reads every body to its end, as a server does, then
// runs afterRead before answering. A FileBody is read the way the transport
// reads one: by opening its path.
class DrainingTransport final : public Transport {
public:
    Result<HttpResponse> send(const HttpRequest& req, std::chrono::milliseconds) override {
        if (beforeRead) beforeRead();
        if (const auto* s = std::get_if<StreamBody>(&req.body)) {
            s->stream->rewind();
            received.push_back(drain(*s->stream, 65536));
        } else if (const auto* f = std::get_if<FileBody>(&req.body)) {
            received.push_back(test::readAll(f->path).substr(0, f->size));
        } else if (const auto* b = std::get_if<std::string>(&req.body)) {
            received.push_back(*b);
        }
        if (afterRead) afterRead();
        return reply;
    }
    std::vector<std::string> received;
    std::function<void()> beforeRead, afterRead;
    HttpResponse reply;
};

// A stateless operation's body is the file as it was opened and checked:
// a file put under its name before the send is not what goes, and one that
// grows while it is sent fails the send instead of going out cut short as
// if whole. Nothing but a regular file has a length to announce: a device
// is read whole, held to the bound of a document.
TEST(UploadStream, TheStatelessBodyIsTheFileOpenedOnce) {
    TempDir t;
    const std::string grew = "ERR: reading " + (t / "doc.txt") + ": file changed size during upload";
    struct Case {
        const char* name;
        std::string before;
        std::function<void(const std::string& path)> meanwhile;
        std::string want;
    } cases[] = {
        {"unchanged", "original", [](const std::string&) {}, "original"},
        {"replaced under its name", "original",
         [&](const std::string& path) {
             writeFile(t / "other", "replacement text");
             stdfs::rename(t / "other", path);
         },
         "original"},
        {"grown in place", "original", [](const std::string& path) { writeFile(path, "original and more"); }, grew},
        {"grown from empty", "", [](const std::string& path) { writeFile(path, "written meanwhile"); }, grew},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string path = t.write("doc.txt", tc.before);
        auto transport = std::make_shared<DrainingTransport>();
        transport->reply = HttpResponse{200, "application/json", "", "{}"};
        transport->beforeRead = [&] { tc.meanwhile(path); };
        Client c = newClient({.baseURL = "http://api.test", .stateless = true, .transport = transport});
        ASSERT_TRUE(postFile(c, path, "/read", {}));
        ASSERT_EQ(transport->received.size(), 1u);
        EXPECT_EQ(transport->received[0], tc.want);
    }

    auto transport = std::make_shared<DrainingTransport>();
    transport->reply = HttpResponse{200, "application/json", "", "{}"};
    Client c = newClient({.baseURL = "http://api.test", .stateless = true, .transport = transport});
    auto zero = postFile(c, "/dev/zero", "/read", {});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text(), "creating request: cannot open file: read /dev/zero: larger than 25 MiB");
    EXPECT_TRUE(transport->received.empty());
    ASSERT_TRUE(postFile(c, "/dev/null", "/read", {}));
    EXPECT_EQ(transport->received, std::vector<std::string>{""});
}

// The fault this guards against: the file hashed again after the upload
// pairs the new revision (old bytes) with the edited content's hash, and
// the next command would trust a revision that does not hold the file.
TEST(UploadStream, TheCacheRecordsTheHashOfTheBytesSentNotOfAFileEditedMeanwhile) {
    TempDir t;
    test::ScopedEnv tmp{"TMPDIR", t.path.string()};
    auto transport = std::make_shared<DrainingTransport>();
    Client c = newClient({.baseURL = "http://api.test", .apiKey = "key-1", .transport = transport});
    c.sleep = [](std::chrono::nanoseconds) -> Status { return {}; };
    std::string file = t.write("work/book.xlsx", "sent bytes");
    transport->afterRead = [&] { writeFile(file, "edited meanwhile"); };
    transport->reply = HttpResponse{
        200, "application/json", "",
        R"({"id":"file_1","filename":"book.xlsx","bytes":10,"revision_id":"rev_1","status":"processed"})"};

    auto first = EnsureUploaded(c, file);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(transport->received.size(), 1u);
    EXPECT_NE(transport->received[0].find("\r\n\r\nsent bytes\r\n--"), std::string::npos);
    EXPECT_EQ(c.cache->Get(file, c.baseURL, c.orgID)->contentHash, sha("sent bytes"));

    // The version upload of a cached file records what it sent too.
    writeFile(file, "third content");
    transport->afterRead = [&] { writeFile(file, "fourth"); };
    transport->reply.body =
        R"({"id":"file_1","filename":"book.xlsx","bytes":13,"revision_id":"rev_2","status":"processed"})";
    auto second = EnsureUploaded(c, file);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->revisionID, "rev_2");
    EXPECT_EQ(c.cache->Get(file, c.baseURL, c.orgID)->contentHash, sha("third content"));

    // So the next command sees the edit and uploads it.
    transport->afterRead = nullptr;
    transport->reply.body =
        R"({"id":"file_1","filename":"book.xlsx","bytes":6,"revision_id":"rev_3","status":"processed"})";
    auto third = EnsureUploaded(c, file);
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_EQ(third->revisionID, "rev_3");
    EXPECT_EQ(transport->received.size(), 3u);
}

}  // namespace
}  // namespace tolvo::client
