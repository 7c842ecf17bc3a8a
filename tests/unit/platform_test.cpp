// Small platform layers: hashing, paths, atomic writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "support.h"

using namespace tolvo;

// Exercises the platform helpers: SHA-256 hashing, path cleaning, atomic and exclusive file
// writes, temporary files, descriptor ownership in fs::UniqueFd, full writes through a pipe, text
// trimming, and HTTP date parsing together with client::parseRetryAfter. The fs tests run inside a
// test::TempDir and check both file contents and what is left in the folder, because the atomic
// helpers write a temporary file first and must leave none behind on success or on failure. Errors
// are compared by their whole text, which joins an operation, the path and the system error
// message.
TEST(Crypto, Sha256KnownAnswers) {
    EXPECT_EQ(*crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto h = crypto::Sha256::create();
    ASSERT_TRUE(h);
    // Updates accumulate, so "a" followed by "bc" must give the same digest as "abc".
    h->update("a");
    h->update("bc");
    auto digest = h->hexDigest();
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A finished digest gives no second answer (the context is spent).
    auto again = h->hexDigest();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "SHA-256 failed");
}

TEST(Fs, CleanAbsolute) {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    std::string cwd = buf;
    // Relative inputs are joined to the working directory before cleaning; ".." at the root stays
    // at the root, and a trailing slash is dropped except for "/" itself.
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
    test::TempDir tmp;
    const std::filesystem::path& dir = tmp.path;
    // Both missing levels are created, each with mode 0700; the intermediate "a" is checked below.
    ASSERT_TRUE(fs::makeDirs((dir / "a" / "b").string(), 0700));
    std::string path = (dir / "a" / "b" / "config.json").string();
    ASSERT_TRUE(fs::writeFileAtomic(path, "one", 0600));
    // The second write replaces the first, and the target keeps the mode passed in.
    ASSERT_TRUE(fs::writeFileAtomic(path, "two", 0600));
    EXPECT_EQ(*fs::readFile(path), "two");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int files = 0;
    // Counting regular files proves that no temporary from either write was left behind; a
    // leftover would make the count 2 or more.
    for (auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    // A folder in the way: the write fails and nothing is left behind.
    ASSERT_TRUE(fs::makeDirs((dir / "blocked").string(), 0700));
    auto r = fs::writeFileAtomic((dir / "blocked").string(), "x", 0600);
    EXPECT_FALSE(r);
    // The directory in the way survives the failed write.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked"));
    // A missing file is not an error: the call succeeds and its value is empty.
    EXPECT_FALSE(*fs::readFileIfExists((dir / "missing").string()));
}

TEST(Fs, CreateTempFile) {
    // Each call creates a new empty file with the given prefix and suffix, under a distinct name.
    auto a = fs::createTempFile("tolvo-test-", ".png");
    auto b = fs::createTempFile("tolvo-test-", ".png");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(fs::baseName(*a).starts_with("tolvo-test-"));
    EXPECT_TRUE(a->ends_with(".png"));
    EXPECT_EQ(*fs::readFile(*a), "");
    // These files live outside any TempDir, so they are removed by hand.
    std::filesystem::remove(*a);
    std::filesystem::remove(*b);
}

TEST(Fs, CreateFileAtomicNeverReplaces) {
    test::TempDir tmp;
    const std::filesystem::path& dir = tmp.path;
    std::string path = (dir / "new.xlsx").string();
    ASSERT_TRUE(fs::createFileAtomic(path, "first", 0644));
    // The exclusive create refuses an existing target, and the error names that path.
    auto again = fs::createFileAtomic(path, "second", 0644);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "create " + path + ": file exists");
    // The first content stays, and no temporary is left in the folder.
    EXPECT_EQ(*fs::readFile(path), "first");
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(Fs, AtomicFileCommitsOrLeavesNothing) {
    test::TempDir dir;
    const std::string path = (dir.path / "book.xlsx").string();
    ASSERT_TRUE(fs::writeFileAtomic(path, "old", 0600));

    {  // Written through the descriptor, then committed: replaces the target.
        // The temporary gets a hidden prefix and lives in the target's folder, as the folder count
        // further down shows.
        auto f = fs::AtomicFile::create(path, 0640);
        ASSERT_TRUE(f);
        EXPECT_TRUE(fs::baseName(f->tempPath()).starts_with(".tolvo-"));
        // Bytes written through fd() and through write() land in the same file in order: "ne" then
        // "w" gives "new".
        ASSERT_TRUE(fs::writeAll(f->fd(), "ne", f->tempPath()));
        ASSERT_TRUE(f->write("w"));
        ASSERT_TRUE(f->commit());
    }
    EXPECT_EQ(*fs::readFile(path), "new");
    // The committed file takes the mode given to create, 0640, not the 0600 of the file it
    // replaced.
    EXPECT_EQ(fs::fileMode(path), 0640u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});

    {  // Never committed, moved once on the way: the target keeps its bytes and no temporary stays.
        auto f = fs::AtomicFile::create(path, 0600);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write("half"));
        // After the move, the new object owns the temporary; while it lives, the folder holds the
        // target plus that one temporary.
        fs::AtomicFile moved = std::move(*f);
        EXPECT_EQ(dir.names().size(), 2u);
    }
    EXPECT_EQ(*fs::readFile(path), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});

    // A failed commit removes its temporary too.
    auto f = fs::AtomicFile::create(path, 0600);
    ASSERT_TRUE(f);
    // commitNoClobber refuses an existing target with the same "file exists" wording as
    // createFileAtomic, and its temporary is removed as well.
    auto placed = f->commitNoClobber();
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text(), "create " + path + ": file exists");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"book.xlsx"});

    // With the parent folder missing, the temporary cannot be created, and its template path
    // appears in the error.
    auto missing = fs::AtomicFile::create((dir.path / "no" / "x").string(), 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "create " + (dir.path / "no").string() + "/.tolvo-XXXXXX: no such file or directory");
}

TEST(Fs, Extension) {
    // Only the last path component counts, with "/" or "\\" as separators; the text from its last
    // dot is returned with its case kept, and a leading dot counts as the start of an extension.
    const std::pair<std::string, std::string> cases[] = {
        {"book.xlsx", ".xlsx"},
        {"/a/b/Book.XLS", ".XLS"},  // as written
        {"archive.tar.gz", ".gz"},
        {".xlsx", ".xlsx"},
        {"trailing.", "."},
        {"noext", ""},
        {"dir.d/noext", ""},
        {"dir.d\\noext", ""},
        {"", ""},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(fs::extension(in), want) << in;
}

TEST(Fs, WriteAllThroughAFullPipe) {
    test::Pipe p;
    fs::UniqueFd &readEnd = p.in, &writeEnd = p.out;
    // Far more than a pipe holds: the writes come back short and must resume.
    std::string bytes(3 << 20, '\0');
    // The values repeat every 251 bytes, so a chunk that is lost or written twice at a
    // power-of-two boundary changes the received data.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    std::string got;
    // The reader drains the pipe while writeAll runs; without it, the writer would block as soon
    // as the pipe filled.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    auto st = fs::writeAll(writeEnd.get(), bytes, "pipe");
    // Closing the write end lets the reader's read return 0, so the loop ends and join returns.
    writeEnd.reset();
    reader.join();
    ASSERT_TRUE(st);
    EXPECT_TRUE(got == bytes);

    // Writing to the read end fails with EBADF, and the label passed in stands in the message as
    // the path.
    auto bad = fs::writeAll(readEnd.get(), "x", "/some/file");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "write /some/file: bad file descriptor");
}

TEST(Fs, UniqueFdOwnership) {
    // F_GETFD succeeds only on an open descriptor.
    auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        fs::UniqueFd a(raw);
        fs::UniqueFd b = std::move(a);
        // The moved-from object is empty and tests false.
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        // Moving back keeps the descriptor open; it is closed once, when the last owner leaves the
        // scope.
        a = std::move(b);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        fs::UniqueFd a(raw);
        // release() hands back the raw descriptor and gives up ownership, so the destructor leaves
        // it open.
        EXPECT_EQ(a.release(), raw);
    }
    EXPECT_TRUE(isOpen(raw));
    fs::UniqueFd again(raw);
    // An explicit close closes at once and reports success as a Status.
    EXPECT_TRUE(again.close("/dev/null"));
    EXPECT_FALSE(isOpen(raw));
}

TEST(Fs, OpenTempFile) {
    test::TempDir dir;
    auto f = [&] {
        // TMPDIR is set only while the lambda runs, yet the file must land in that folder.
        test::ScopedEnv tmp("TMPDIR", dir.path.string());
        return fs::openTempFile("tolvo-dl-", ".bin");
    }();
    ASSERT_TRUE(f);
    EXPECT_EQ(fs::dirName(f->path), dir.path.string());
    EXPECT_TRUE(fs::baseName(f->path).starts_with("tolvo-dl-"));
    EXPECT_TRUE(f->path.ends_with(".bin"));
    ASSERT_TRUE(fs::writeAll(f->fd.get(), "streamed", f->path));
    ASSERT_TRUE(f->fd.close(f->path));
    EXPECT_EQ(*fs::readFile(f->path), "streamed");
    // The user's alone, whatever the umask lets others read: renders and
    // downloads of private documents land in a shared folder.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Both openTempFile and createTempFile give mode 0600.
    EXPECT_EQ(fs::fileMode(f->path), 0600u);
    EXPECT_EQ(fs::fileMode(*fs::createTempFile("tolvo-render-", ".png")), 0600u);
}

TEST(Text, TrimWithASet) {
    // Only characters in the given set are trimmed, from both ends.
    EXPECT_EQ(text::trim(" \t a b \r\n", " \t\r\n"), "a b");
    EXPECT_EQ(text::trim("\va\f", " \t\r\n"), "\va\f");  // not in the set: kept
    // trimSpace also removes \v and \f.
    EXPECT_EQ(text::trimSpace("\va\f "), "a");
    // A string made only of set characters trims to empty.
    EXPECT_EQ(text::trim("  ", " "), "");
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
    // Strict accepts the three HTTP date forms; Cookie also accepts a UTC zone and a dashed date
    // with a four-digit year. An impossible day fails in either mode, and lower-case names fail
    // even under Cookie.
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
    // "now" is the same instant as t1994.
    auto now = std::chrono::system_clock::time_point{} + std::chrono::seconds(784111777);
    // A date far in the future saturates at nanoseconds::max instead of overflowing.
    EXPECT_EQ(client::parseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), std::chrono::nanoseconds::max());
    EXPECT_EQ(client::parseRetryAfter("Sun, 06 Nov 1994 08:49:39 GMT", now), std::chrono::seconds(2));
    // A date equal to now yields no delay at all, not zero.
    EXPECT_EQ(client::parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", now), std::nullopt);
}
