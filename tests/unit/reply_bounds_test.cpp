// What comes from outside is bounded and shown safely: credentials and
// floods out of service error texts, upload replies that lack their ids,
// unknown members that no double holds, the lazily opened libraries' one
// line, the stdin limit at the far end of the clock, the browser opener
// reaped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/api_error.h"
#include "client/cache.h"
#include "client/files.h"
#include "client/workbook.h"
#include "cmd/common/exec.h"
#include "cmd/common/exit.h"
#include "platform/http.h"
#include "platform/library.h"
#include "platform/redact.h"
#include "platform/term.h"
#include "platform/text.h"

namespace tolvo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A key-like string registered as a secret, so the tests can check that each echoed copy becomes
// "[redacted]".
constexpr const char* kKey = "tk_live_0123456789abcdef0123456789abcdef";

TEST(Redact, ReplyText) {
    redact::addSecret(kKey);
    // Because this secret is too short to register, the first case's text "short and sweet" passes
    // unchanged.
    redact::addSecret("short");  // below the minimum: common words stay
    // The "4097 bytes in all" expected for cut + "b" puts kMaxReplyTextBytes at 4096.
    const std::string cut = std::string(redact::kMaxReplyTextBytes, 'a');
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Key across the cut: the key starts 5 bytes before the limit and is replaced before cutting,
    // so only "[reda" survives. The total counts the input as given: 4091 + key length + 4. Split
    // character: é takes bytes 4095 and 4096, one past the limit, so it is dropped whole and 4095
    // 'a's remain of 4098 bytes.
    const Case cases[] = {
        {"plain text passes", "Bad gateway, short and sweet", "Bad gateway, short and sweet"},
        {"every copy of the key goes",
         std::string("Authorization: Bearer ") + kKey + "\nX-Echo: " + kKey,
         "Authorization: Bearer [redacted]\nX-Echo: [redacted]"},
        {"exactly the limit is not cut", cut, cut},
        {"one byte more is cut", cut + "b", cut + " [... cut, 4097 bytes in all]"},
        {"a key across the cut is still hidden",
         std::string(redact::kMaxReplyTextBytes - 5, 'a') + kKey + "tail",
         std::string(redact::kMaxReplyTextBytes - 5, 'a') + "[reda" + " [... cut, " +
             std::to_string(redact::kMaxReplyTextBytes - 5 + std::strlen(kKey) + 4) + " bytes in all]"},
        {"no character is split",
         std::string(redact::kMaxReplyTextBytes - 1, 'a') + "\xc3\xa9" + "z",
         std::string(redact::kMaxReplyTextBytes - 1, 'a') + " [... cut, 4098 bytes in all]"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(redact::replyText(tc.in), tc.want);
    }

    // Keys hidden ahead of the cut shorten the text below it, so the end of
    // the searched part is what is kept: it must not split a character
    // either. Two alignments, so one of them ends mid-character.
    for (const char* pad : {"", "a"}) {
        // Twenty copies of the key, each replaced by the shorter "[redacted]", shrink the text
        // before the cut, so the kept part runs deep into the é run.
        std::string in;
        for (int i = 0; i < 20; ++i) in += kKey;
        in += pad;
        // 4096 two-byte characters follow the pad; "" and "a" shift the byte parity so that one
        // alignment lands the limit mid-character.
        for (int i = 0; i < 4096; ++i) in += "\xc3\xa9";
        const std::string out = redact::replyText(in);
        // Only the kept text is checked, so it is taken up to the cut notice.
        const std::string kept = out.substr(0, out.rfind(" [... cut, "));
        std::size_t at = 0;
        while (at < kept.size()) {
            const std::size_t n = text::utf8SequenceLength(kept, at);
            // A length of 0 is taken as a broken or split character at that byte.
            ASSERT_NE(n, 0u) << "pad \"" << pad << "\", byte " << at << " of " << kept.size();
            at += n;
        }
    }
}

TEST(Redact, ServiceErrorsNeverCarryTheKeyOrAFlood) {
    redact::addSecret(kKey);
    // The arguments are status, body and retry-after. A body that is not JSON is shown as it came
    // after "API error 502: ", with the key replaced.
    auto page = client::parseAPIError(502, std::string("<pre>Authorization: Bearer ") + kKey + "</pre>", "");
    EXPECT_EQ(page.text(), "API error 502: <pre>Authorization: Bearer [redacted]</pre>");

    // A JSON error body is shown as its code and message joined by an em dash, and the key is
    // replaced inside the message too.
    auto decoded = client::parseAPIError(
        400, std::string(R"({"error":{"code":"bad_key","message":"key )") + kKey + R"( is revoked"}})", "");
    EXPECT_EQ(decoded.text(), "API error 400: bad_key \u2014 key [redacted] is revoked");

    // 50 << 20 is 52428800 bytes; the kept message is the 4096-byte limit plus the notice, so the
    // flood never reaches the text whole.
    const std::string flood(50 << 20, 'z');
    auto big = client::parseAPIError(500, flood, "");
    EXPECT_EQ(big.message.size(), redact::kMaxReplyTextBytes + std::string(" [... cut, 52428800 bytes in all]").size());
    EXPECT_TRUE(big.text().ends_with("zzz [... cut, 52428800 bytes in all]"));

    // With an empty body, a 429 gives the rate-limit wording, and the retry-after value is
    // redacted as well: "1" plus the key shows "1[redacted]".
    auto limited = client::parseAPIError(429, "", std::string("1") + kKey);
    EXPECT_EQ(limited.text(), "rate limited by API; retry after 1[redacted]");
}

// ---------------------------------------------------------------- uploads

class ScriptedTransport final : public Transport {
public:
    // Replies are handed out front first, one per request; the timeout argument is ignored.
    std::deque<HttpResponse> replies;
    Result<HttpResponse> send(const HttpRequest&, std::chrono::milliseconds) override {
        // A request beyond the script fails with a TransportError of kind Other.
        if (replies.empty()) return failWith<TransportError>(TransportError::Kind::Other, "no scripted reply");
        auto r = std::move(replies.front());
        replies.pop_front();
        return r;
    }
};

TEST(Uploads, AReplyWithoutBothIdsIsRefusedAndNotRecorded) {
    // The pid in the directory name keeps concurrent runs of the test apart.
    const stdfs::path dir = stdfs::temp_directory_path() / ("tolvo-reply-bounds-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    const std::string file = (dir / "book.xlsx").string();
    std::ofstream(file) << "abc";
    const char* oldTmp = std::getenv("TMPDIR");
    // The old TMPDIR value is copied, since setenv may invalidate the pointer getenv returned.
    std::string saved = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", dir.c_str(), 1);

    struct Case {
        const char* body;
        const char* want;
    };
    // A missing id, an empty id and a missing revision_id are all refused. A null body is reported
    // as missing id, so id is checked before revision_id.
    const Case cases[] = {
        {R"({"object":"file","revision_id":"rev_1","bytes":3})", "parsing upload response: missing id"},
        {R"({"id":"","revision_id":"rev_1"})", "parsing upload response: missing id"},
        {R"({"id":"file_1","bytes":3})", "parsing upload response: missing revision_id"},
        {"null", "parsing upload response: missing id"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        auto fake = std::make_shared<ScriptedTransport>();
        fake->replies.push_back({200, "application/json", "", tc.body});
        // A fresh client per case keeps one case's cache from reaching the next.
        client::Client c = client::newClient({.baseURL = "http://api.test", .apiKey = "key-1", .transport = fake});
        auto r = client::EnsureUploaded(c, file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), tc.want);
        // The cache lookup by file, base URL and org must find nothing: a refused reply leaves no
        // record behind.
        EXPECT_FALSE(c.cache->Get(file, c.baseURL, c.orgID));
    }
    // TMPDIR is restored, or unset if it was unset before.
    if (oldTmp) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    stdfs::remove_all(dir);
}

// ---------------------------------------------------------------- records

TEST(Records, AnUnknownMemberBeyondADoubleIsSkipped) {
    // z and w hold numbers beyond double range (w inside a list); as members no rule names, they
    // are skipped and the known members still decode.
    auto lint = client::parseLintResponse(
        R"({"diagnostics":[{"severity":"Info","ruleId":"I001","message":"m","z":1e999,"w":[-1e999]}],"total":1})");
    ASSERT_TRUE(lint) << lint.error().text();
    ASSERT_TRUE(lint->diagnostics);
    EXPECT_EQ(lint->diagnostics->at(0).ruleId, "I001");

    auto calc = client::parseCalcResponse(R"({"errors":[{"address":"A1","code":"x","n":1e400}],"changed":[]})");
    ASSERT_TRUE(calc) << calc.error().text();

    // A member the record reads fails by its kind, as before.
    auto known = client::parseLintResponse(R"({"diagnostics":[{"severity":1e999}]})");
    ASSERT_FALSE(known);
    EXPECT_EQ(known.error().text(), "json: cannot unmarshal number into LintDiagnostic.severity of type string");
}

// ---------------------------------------------------------------- libraries

TEST(Library, OneLineNamingTheLibraryAndTheVersionNeeded) {
    void (*fn)() = nullptr;
    // The arguments are the name, the file to load, the minimum version and a version function,
    // then the symbols to bind. The loader's own message follows the fixed prefix, so only the
    // start is compared.
    auto missing = library::open({"libnothing", "libtolvo-does-not-exist.so.9", "1.2.3", {}},
                                 {library::symbol("f", fn)});
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<library::LibraryError>());
    EXPECT_TRUE(missing.error().text().starts_with(
        "libnothing 1.2.3 or newer is needed: libtolvo-does-not-exist.so.9: cannot open shared object file"))
        << missing.error().text();

    // The library loads but lacks the symbol, and the text says "lacks".
    auto lacking = library::open({"libc", "libc.so.6", "2.0.0", {}}, {library::symbol("tolvo_no_such_fn", fn)});
    ASSERT_FALSE(lacking);
    EXPECT_EQ(lacking.error().text(), "libc 2.0.0 or newer is needed: libc.so.6 lacks tolvo_no_such_fn");

    // A version function reporting 2.36, below the 99.0.0 asked for, gives "is 2.36".
    auto old = library::open({"libc", "libc.so.6", "99.0.0", [] { return std::string("2.36"); }},
                             {library::symbol("getpid", fn)});
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().text(), "libc 99.0.0 or newer is needed: libc.so.6 is 2.36");
    // An old library lacking a function added since is named by its version,
    // when the function that tells the version is there.
    library::Wanted oldAndLacking{"libc", "libc.so.6", "99.0.0", [] { return std::string("2.36"); }};
    // The version function's symbol is present, so the version check applies and its message wins
    // over the missing tolvo_no_such_fn.
    oldAndLacking.versionSymbol = "getpid";
    void (*newer)() = nullptr;
    auto both = library::open(oldAndLacking, {library::symbol("getpid", fn), library::symbol("tolvo_no_such_fn", newer)});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().text(), "libc 99.0.0 or newer is needed: libc.so.6 is 2.36");

    // Whatever wraps it, the entry point prints the one line.
    std::ostringstream err;
    // Neither wrap prefix reaches the output: the entry point prints only the library line and
    // returns exit code 1.
    EXPECT_EQ(cmd::reportError(old.error().wrap("building URL: %w").wrap("resolving org for API key: %w"), err), 1);
    EXPECT_EQ(err.str(), "libc 99.0.0 or newer is needed: libc.so.6 is 2.36\n");

    // A version function returning an empty string does not fail the open, and getpid is bound
    // into fn.
    auto fine = library::open({"libc", "libc.so.6", "2.0.0", [] { return std::string(); }},
                              {library::symbol("getpid", fn)});
    ASSERT_TRUE(fine);
    EXPECT_NE(fn, nullptr);
}

TEST(Transport, TooLargeNamesTheLimit) {
    // maxBytes is shown in MiB: kDefaultMaxReplyBytes as 128 and 1 << 20 as 1, followed by the
    // host in parentheses.
    TransportError e(TransportError::Kind::TooLarge, "api.test:443", true);
    e.maxBytes = kDefaultMaxReplyBytes;
    EXPECT_EQ(e.text(), "response body larger than 128 MiB (api.test:443)");
    e.maxBytes = 1 << 20;
    EXPECT_EQ(e.text(), "response body larger than 1 MiB (api.test:443)");
}

// ---------------------------------------------------------------- small faults

TEST(StdinTimeout, ALimitBeyondTheClockSaturates) {
    // Each limit is too large for the clock's arithmetic. The read must still wait out the
    // writer's delay and return all 9 bytes, with no failure from a deadline gone wrong.
    for (long long limit : {LLONG_MAX, LLONG_MAX / 1000, 9'300'000'000'000LL}) {
        SCOPED_TRACE(limit);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The 20 ms sleep makes the read really wait, and closing the write end gives it end of
        // input.
        std::thread writer([&] {
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(::write(fds[1], "return 1;", 9), 9);
            ::close(fds[1]);
        });
        auto r = cmd::readExecStdinWithTimeout(fds[0], limit);
        writer.join();
        ::close(fds[0]);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, "return 1;");
    }
}

// Children of this process, running or exited and never waited for.
std::vector<int> children() {
    std::vector<int> out;
    // If /proc cannot be opened, the list is empty.
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    if (!tasks) return out;
    while (dirent* t = ::readdir(tasks.get())) {
        // This skips "." and "..".
        if (t->d_name[0] == '.') continue;
        // Each thread has its own children file, so every task is read.
        std::ifstream list(std::string("/proc/self/task/") + t->d_name + "/children");
        for (int pid; list >> pid;) out.push_back(pid);
    }
    return out;
}

TEST(Term, TheBrowserOpenerIsReaped) {
    const stdfs::path dir = stdfs::temp_directory_path() / ("tolvo-opener-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "bin");
    const stdfs::path opener = dir / "bin" / "xdg-open";
    const stdfs::path done = dir / "done";
    std::ofstream(opener) << "#!/bin/sh\n: > '" << done.string() << "'\nexit 0\n";
    stdfs::permissions(opener, stdfs::perms::owner_all);
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir / "bin").c_str(), 1);

    // Up to 5 s is allowed for the opener to run and leave its file.
    ASSERT_TRUE(term::openBrowser("https://example.test/"));
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !stdfs::exists(done) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    // The opener has finished: it must not stay behind as a zombie.
    std::vector<int> left = children();
    // An exited child that was never waited for stays listed, so the test polls for up to 2 s for
    // it to be reaped.
    for (auto until = std::chrono::steady_clock::now() + 2s;
         !left.empty() && std::chrono::steady_clock::now() < until; left = children())
        std::this_thread::sleep_for(50ms);
    ::setenv("PATH", savedPath.c_str(), 1);
    // PATH and the directory are restored before the expectation, so a failure leaves nothing
    // behind.
    stdfs::remove_all(dir);
    // gtest builds the message only on failure, so front() is read only when left is non-empty.
    EXPECT_TRUE(left.empty()) << "child " << left.front() << " never reaped";
}

}  // namespace
}  // namespace tolvo
