// The files kept between runs (config.json, cookies.json, cache.json) and
// the revision cache's folder: what is read, what is trusted, which modes
// are written, and that Ctrl-C ends an open, read or write that blocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "client/cache.h"
#include "client/cookie_file.h"
#include "config/config.h"
#include "platform/cancel.h"
#include "platform/fs.h"
#include "support.h"

namespace tolvo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test::readAll;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

struct ScopedUmask {
    mode_t old;
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
};

// A read that blocks ends the test binary (SIGALRM) instead of hanging it.
struct Watchdog {
    Watchdog() { ::alarm(20); }
    ~Watchdog() { ::alarm(0); }
};

mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Links made here only ever point inside the test's folder or at /dev/zero.
enum class Kind { Missing, Regular, AtLimit, OverLimit, Folder, Fifo, LinkToDevZero, LinkToRegular, DanglingLink };

void make(Kind kind, const std::string& path, const TempDir& t) {
    switch (kind) {
    case Kind::Missing: break;
    case Kind::Regular: writeFile(path, "abc"); break;
    case Kind::AtLimit: writeFile(path, std::string(8, 'x')); break;
    case Kind::OverLimit:
        writeFile(path, "");
        stdfs::resize_file(path, 9);
        break;
    case Kind::Folder: stdfs::create_directory(path); break;
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::LinkToDevZero: stdfs::create_symlink("/dev/zero", path); break;
    case Kind::LinkToRegular:
        writeFile(t / "elsewhere", "abc");
        stdfs::create_symlink(t / "elsewhere", path);
        break;
    case Kind::DanglingLink: stdfs::create_symlink(t / "nowhere", path); break;
    }
}

TEST(ReadStateFile, OnlyBoundedRegularFilesAndNeverBlocks) {
    Watchdog dog;
    const auto follow = fs::FinalLink::Follow, refuse = fs::FinalLink::Refuse;
    const std::string loop = "too many levels of symbolic links";
    struct Case {
        Kind kind;
        fs::FinalLink link;
        std::string op;    // empty: read, and want is the content ("<none>": no file)
        std::string want;  // else the error after "<op> <path>: "
    } cases[] = {
        {Kind::Missing, follow, "", "<none>"},
        {Kind::Regular, refuse, "", "abc"},
        {Kind::AtLimit, follow, "", "xxxxxxxx"},
        {Kind::OverLimit, follow, "read", "file too large"},
        {Kind::Folder, follow, "read", "is a directory"},
        {Kind::Fifo, follow, "read", "not a regular file"},
        {Kind::Fifo, refuse, "read", "not a regular file"},
        {Kind::LinkToDevZero, follow, "read", "not a regular file"},
        {Kind::LinkToDevZero, refuse, "open", loop},
        {Kind::LinkToRegular, follow, "", "abc"},
        {Kind::LinkToRegular, refuse, "open", loop},
        {Kind::DanglingLink, follow, "", "<none>"},
        {Kind::DanglingLink, refuse, "open", loop},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string path = t / "state.json";
        make(c.kind, path, t);
        auto got = fs::readStateFile(path, 8, c.link);
        std::string text = !got ? got.error().text() : *got ? **got : "<none>";
        EXPECT_EQ(text, c.op.empty() ? c.want : c.op + " " + path + ": " + c.want)
            << static_cast<int>(c.kind) << " " << static_cast<int>(c.link);
    }
}

// Each reader of a state file meets a FIFO, a link to /dev/zero and a huge
// sparse file: no hang, no attempt to hold endless bytes; config.json is an
// error for its callers, the others count as empty.
TEST(StateFiles, FifosDevicesAndHugeFilesAreRefused) {
    Watchdog dog;
    for (Kind kind : {Kind::Fifo, Kind::LinkToDevZero, Kind::OverLimit}) {
        TempDir t;
        ScopedEnv cfgDir("TOLVO_CONFIG_DIR", t / "cfg");
        ScopedEnv tmp("TMPDIR", t / "tmp");
        stdfs::create_directories(t.path / "cfg");
        stdfs::create_directories(t.path / "tmp/tolvo");
        stdfs::permissions(t.path / "tmp/tolvo", stdfs::perms::owner_all);
        for (const char* name : {"cfg/config.json", "cfg/cookies.json", "tmp/tolvo/cache.json"}) {
            if (kind == Kind::OverLimit) {
                writeFile(t / name, "{}");
                stdfs::resize_file(t / name, std::uintmax_t(1) << 30);  // sparse: costs no disk
            } else {
                make(kind, t / name, t);
            }
        }
        auto cfg = config::Load();
        ASSERT_FALSE(cfg);
        const std::string why = kind == Kind::OverLimit ? "file too large" : "not a regular file";
        EXPECT_EQ(cfg.error().text(), "read " + (t / "cfg/config.json") + ": " + why);
        EXPECT_FALSE(client::readCookieJarFile(t / "cfg/cookies.json"));

        auto cache = client::NewFileCache();
        ASSERT_EQ(cache->dir(), t / "tmp/tolvo");
        // Replaced by a rename, never written through.
        cache->Put("/a.xlsx", "http://api", "", "file_1", "rev_1", "sha256:x", 1, "a.xlsx");
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(t.path / "tmp/tolvo/cache.json")));
        EXPECT_EQ(client::FileCache(t / "tmp/tolvo").Get("/a.xlsx", "http://api", "")->fileID, "file_1");
    }
}

// A config.json kept elsewhere and linked into the folder still loads.
TEST(StateFiles, LinkedConfigLoads) {
    TempDir t;
    ScopedEnv cfgDir("TOLVO_CONFIG_DIR", t / "cfg");
    stdfs::create_directories(t.path / "cfg");
    writeFile(t / "dotfiles.json", R"({"v":1,"session_token":"s"})");
    stdfs::create_symlink(t / "dotfiles.json", t / "cfg/config.json");
    auto cfg = config::Load();
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->sessionToken, "s");
}

// Ctrl-C is process-wide and cannot be taken back, so it is pressed in a
// child process, aimed at the thread that is blocked.
TEST(StateFilesDeathTest, CtrlCEndsABlockedOpenReadOrWrite) {
    TempDir t;
    const std::string fifo = t / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    enum class Op { Open, Read, Write };
    for (Op op : {Op::Open, Op::Read, Op::Write}) {
        EXPECT_EXIT(
            {
                ::alarm(10);  // not ended by Ctrl-C: the child dies of SIGALRM
                installInterruptHandler();
                // Held open for writing, the open returns and the read blocks.
                fs::UniqueFd keep;
                if (op == Op::Read) keep.reset(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
                int p[2];
                if (::pipe(p) != 0) std::_Exit(2);
                const pthread_t self = ::pthread_self();
                std::thread presser([self] {
                    std::this_thread::sleep_for(100ms);
                    ::pthread_kill(self, SIGINT);
                });
                Status r = [&]() -> Status {
                    // More than a pipe holds, and nobody reads.
                    if (op == Op::Write) return fs::writeAll(p[1], std::string(1 << 20, 'x'), "pipe");
                    TRY_ASSIGN(fs::InputFile f, fs::InputFile::open(fifo));
                    return f.readAll([](std::string_view) {});
                }();
                presser.join();
                std::_Exit(!r && r.error().text() == "interrupted" ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << static_cast<int>(op);
    }
}

const std::string kSeed =
    R"({"v":3,"entries":{"/seed.xlsx@http://api@":{"file_id":"planted","revision_id":"r","content_hash":"h","bytes":1,"filename":"seed.xlsx"}}})";

// The shared temporary folder's "tolvo" is used only when it is a real
// folder of this user's that no one else can write; otherwise the cache
// goes on to the user's own cache folder, leaving the other one as it was.
TEST(CacheFolder, OnlyAPrivateFolderOfTheUsersOwn) {
    enum class Setup { Absent, Private, Default, GroupWritable, OtherWritable, Sticky, LinkToPrivate, Foreign };
    struct Case {
        Setup setup;
        bool used;
    } cases[] = {
        {Setup::Absent, true},         {Setup::Private, true},        {Setup::Default, true},
        {Setup::GroupWritable, false}, {Setup::OtherWritable, false}, {Setup::Sticky, false},
        {Setup::LinkToPrivate, false}, {Setup::Foreign, false},
    };
    for (const auto& c : cases) {
        // Another user's folder can only be made by root, which is how CI runs.
        if (c.setup == Setup::Foreign && ::geteuid() != 0) continue;
        TempDir t;
        stdfs::create_directories(t.path / "tmp");
        stdfs::create_directories(t.path / "work");
        writeFile(t / "target", "precious");
        const std::string dir = t / "tmp/tolvo";
        std::string seeded = dir;  // where the planted files go
        if (c.setup == Setup::LinkToPrivate) {
            seeded = t / "private";
            ::mkdir(seeded.c_str(), 0700);
            stdfs::create_symlink(seeded, dir);
        } else if (c.setup != Setup::Absent) {
            const mode_t modes[] = {0, 0700, 0755, 0770, 0757, 01777, 0, 0755};
            ::mkdir(dir.c_str(), 0700);
            ::chmod(dir.c_str(), modes[static_cast<int>(c.setup)]);
        }
        if (c.setup != Setup::Absent) {
            writeFile(seeded + "/cache.json", kSeed);
            stdfs::create_symlink(t / "target", seeded + "/.probe");
        }
        if (c.setup == Setup::Foreign) {
            ASSERT_EQ(::lchown((seeded + "/cache.json").c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }

        ScopedEnv env("TMPDIR", t / "tmp");
        env.set("XDG_CACHE_HOME", t / "cache");
        ScopedCwd cwd(t.path / "work");
        auto cache = client::NewFileCache();
        const int label = static_cast<int>(c.setup);
        EXPECT_EQ(cache->dir(), c.used ? dir : t / "cache/tolvo") << label;
        // A planted link is never written through.
        EXPECT_EQ(readAll(t / "target"), "precious") << label;
        if (c.setup == Setup::Absent) {
            EXPECT_EQ(modeOf(dir), 0700u);
        }
        if (c.used) continue;
        // Another's entries are never trusted, nor is their folder touched.
        EXPECT_FALSE(cache->Get("/seed.xlsx", "http://api", "")) << label;
        cache->Put("/b.xlsx", "http://api", "", "file_1", "rev_1", "sha256:x", 1, "b.xlsx");
        EXPECT_EQ(readAll(seeded + "/cache.json"), kSeed) << label;
        EXPECT_TRUE(stdfs::is_symlink(seeded + "/.probe")) << label;
        EXPECT_EQ(std::distance(stdfs::directory_iterator(seeded), stdfs::directory_iterator()), 2) << label;
    }
}

// A leftover probe, even a link (a run that ended early, or an older
// program's fixed name), is neither followed nor in the way: each probe
// is a new file of its own name.
TEST(CacheFolder, LeftoverProbeLinkIsNeitherFollowedNorInTheWay) {
    TempDir t;
    writeFile(t / "target", "precious");
    ::mkdir((t / "tolvo").c_str(), 0700);
    stdfs::create_symlink(t / "target", t / "tolvo/.probe");
    ScopedEnv tmp("TMPDIR", t.path.string());
    auto cache = client::NewFileCache();
    EXPECT_EQ(cache->dir(), t / "tolvo");
    EXPECT_EQ(readAll(t / "target"), "precious");
}

// cache.json is not secret and follows the umask; config.json and
// cookies.json hold credentials and are exactly 0600 whatever the umask.
TEST(StateFiles, ModesAndTheUmask) {
    struct Case {
        mode_t umask, cache;
    } cases[] = {{022, 0644}, {077, 0600}, {027, 0640}, {0, 0644}};
    for (const auto& c : cases) {
        TempDir t;
        ScopedEnv cfgDir("TOLVO_CONFIG_DIR", t / "cfg");
        ScopedEnv tmp("TMPDIR", t.path.string());
        ScopedUmask mask(c.umask);
        auto cache = client::NewFileCache();
        cache->Put("/a.xlsx", "http://api", "", "file_1", "rev_1", "sha256:x", 1, "a.xlsx");
        config::Config cfg;
        cfg.sessionToken = "s";
        ASSERT_TRUE(config::Save(cfg));
        ASSERT_TRUE(client::writeCookieJarFile(t / "cfg/cookies.json", {}));
        EXPECT_EQ(modeOf(t / "tolvo/cache.json"), c.cache) << std::oct << c.umask;
        EXPECT_EQ(modeOf(t / "tolvo"), 0700u) << std::oct << c.umask;
        EXPECT_EQ(modeOf(t / "cfg/config.json"), 0600u) << std::oct << c.umask;
        EXPECT_EQ(modeOf(t / "cfg/cookies.json"), 0600u) << std::oct << c.umask;
        EXPECT_EQ(modeOf(t / "cfg"), 0700u) << std::oct << c.umask;
    }
}

}  // namespace
}  // namespace tolvo
