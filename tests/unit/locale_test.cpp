// The terminal, browser, polling and locale helpers: locale normalisation
// and the choice among its sources, console detection, the browser opener
// and the polling loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "cmd/common/locale.h"
#include "platform/term.h"
#include "support.h"

namespace tolvo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Each row runs one string through normalizeLocale. The rows show the rules: the code set after
// '.' and the modifier after '@' are dropped, '_' becomes '-', the language is lowercased, a
// four-letter script is title-cased ("hant" to "Hant"), a region is uppercased, and outer spaces
// are trimmed. Input that this leaves empty, like "   " or ".UTF-8", is valid with an empty tag. C
// and POSIX in any case, "*", punctuation, inner spaces, empty subtags and non-ASCII bytes are
// invalid.
TEST(NormalizeLocale, Forms) {
    struct Case {
        const char* in;
        const char* tag;
        bool valid;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "en-US", true},
        {"zh_hant_tw", "zh-Hant-TW", true},
        {"es_419", "es-419", true},
        {"de_DE@euro", "de-DE", true},
        {"de_DE.ISO-8859-15@euro", "de-DE", true},
        {"SR-LATN-RS", "sr-Latn-RS", true},
        {"  fr  ", "fr", true},
        {"en-gb-oxendict", "en-GB-oxendict", true},
        {"", "", true},
        {"   ", "", true},
        {".UTF-8", "", true},
        {"@euro", "", true},
        {"C.UTF-8", "", false},
        {"posix", "", false},
        {"c", "", false},
        {"*", "", false},
        {"en_US!", "", false},
        {"en US", "", false},
        {"en--US", "", false},
        {"-en", "", false},
        {"en_", "", false},
        {"d\xC3\xA9", "", false},
    };
    for (const auto& c : cases) {
        auto got = cmd::normalizeLocale(c.in);
        EXPECT_EQ(got.tag, c.tag) << c.in;
        EXPECT_EQ(got.valid, c.valid) << c.in;
    }
}

// Read together, the rows give the order of sources: a given flag wins, even when empty, then
// TOLVO_LOCALE, LC_ALL, LC_MESSAGES and LANG. A blank TOLVO_LOCALE is passed over. An invalid one
// is an error when strict; otherwise it ends the search with no locale. "C" in LC_ALL and a code
// set alone in LC_MESSAGES also end the search with an empty result, while "POSIX" in LC_MESSAGES
// is passed over. Example: TOLVO_LOCALE "fr_FR.UTF-8" with LANG "de_DE" gives "fr-FR".
TEST(ResolveLocale, SourcesInOrder) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        // Separates a flag given with an empty value, which yields no locale and hides
        // TOLVO_LOCALE, from a flag not given, whose text ("xx" in one row) is never looked at.
        bool flagGiven;
        const char* flag;
        // With validateFlag false the flag text comes back untouched ("en US" stays "en US"). An
        // invalid flag fails whatever strict is, as "flag C" shows.
        bool validateFlag, strict;
        Env env;
        const char* want;  // locale, or the error text when err
        bool err;
    };
    const Env german{{"LANG", "de_DE.UTF-8"}};
    const Case cases[] = {
        {"flag normalised", true, "de_DE.UTF-8", true, true, {{"TOLVO_LOCALE", "fr"}}, "de-DE", false},
        {"flag given empty means none", true, "", true, true, {{"TOLVO_LOCALE", "fr"}}, "", false},
        {"flag with inner space", true, "en US", true, true, {}, "invalid --locale \"en US\"", true},
        {"flag C", true, "C", true, false, {}, "invalid --locale \"C\"", true},
        {"flag unvalidated", true, "en US", false, true, {}, "en US", false},
        {"flag not given", false, "xx", true, true, german, "de-DE", false},
        {"TOLVO_LOCALE", false, "", true, true, {{"TOLVO_LOCALE", "fr_FR.UTF-8"}, {"LANG", "de_DE"}}, "fr-FR", false},
        {"TOLVO_LOCALE C strict", false, "", true, true, {{"TOLVO_LOCALE", "C"}}, "invalid TOLVO_LOCALE \"C\"", true},
        {"TOLVO_LOCALE C lenient ends search", false, "", true, false, {{"TOLVO_LOCALE", "C"}, {"LANG", "de_DE"}}, "",
         false},
        {"TOLVO_LOCALE blank skipped", false, "", true, true, {{"TOLVO_LOCALE", "  "}, {"LANG", "de_DE"}}, "de-DE",
         false},
        {"LC_ALL C decides", false, "", true, true, {{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, "", false},
        {"LC_ALL", false, "", true, true, {{"LC_ALL", "pt_BR"}, {"LC_MESSAGES", "it_IT"}}, "pt-BR", false},
        {"LC_MESSAGES POSIX skipped", false, "", true, true, {{"LC_MESSAGES", "POSIX"}, {"LANG", "de_DE.UTF-8"}},
         "de-DE", false},
        {"LC_MESSAGES before LANG", false, "", true, true, {{"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, "it-IT",
         false},
        {"LANG code set alone", false, "", true, true, {{"LANG", ".UTF-8"}}, "", false},
        {"LC_MESSAGES code set alone ends search", false, "", true, true, {{"LC_MESSAGES", ".UTF-8"}, {"LANG", "de"}},
         "", false},
        {"nothing", false, "", true, true, {}, "", false},
    };
    for (const auto& c : cases) {
        // The lookup handed to resolveLocale reads only this row's map, so the process environment
        // cannot leak into a case; a name the map lacks reads as an empty string.
        auto env = [&](const char* name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        auto got = cmd::resolveLocale(c.flagGiven, "locale", c.flag, c.validateFlag, c.strict, env);
        if (c.err) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text(), c.want) << c.name;
        } else {
            // gtest builds the streamed message only when the assertion fails, so got.error() is
            // called only on a failed result.
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

// isCharDevice answers with a plain bool: true for /dev/null and false for a pipe. It is also
// false for a descriptor that cannot be queried, such as -1, instead of reporting an error.
TEST(Term, CharacterDevices) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    EXPECT_TRUE(term::isCharDevice(devnull));
    ::close(devnull);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(term::isCharDevice(p[0]));
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_FALSE(term::isCharDevice(p[0]));  // closed: cannot be queried
    EXPECT_FALSE(term::isCharDevice(-1));
}

// A PATH holding only a fake opener that records its arguments in "args";
// no $BROWSER.
struct FakeOpener {
    test::TempDir tmp;
    stdfs::path dir = tmp.path;
    test::ScopedEnv env;
    // PATH is set to the fake bin directory alone, so xdg-open is found only when install is true.
    // BROWSER is removed so that the desktop opener is the one tried.
    FakeOpener(bool install) {
        stdfs::create_directories(dir / "bin");
        if (install) recorder(dir / "bin" / "xdg-open", "args");
        env.set("PATH", (dir / "bin").string());
        env.set("BROWSER", std::nullopt);
    }
    // A script at path that writes its argument count and first argument
    // to the file named record, whole or not at all.
    void recorder(const stdfs::path& path, const std::string& record) {
        // The script writes to this ".tmp" name and then renames it with mv, so the record file
        // appears already complete. recorded() waits only for the file to exist and could
        // otherwise read a half-written record.
        const std::string part = (dir / (record + ".tmp")).string();
        // printf prints each argument on its own line: one URL argument gives "1\n" + URL + "\n".
        // Paths are single-quoted so a directory name with spaces stays one word to the shell.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << part << "' && /bin/mv '" << part
                            << "' '" << (dir / record).string() << "'\n";
        stdfs::permissions(path, stdfs::perms::owner_all);
    }
    // What the recorder of record wrote, once it has (empty after 5 s).
    std::string recorded(const std::string& record) {
        auto file = dir / record;
        // Checks every 10 ms for up to 5 s, since the script may finish after openBrowser has
        // returned. A missing record yields an empty string, so the caller's comparison fails with
        // a readable diff.
        for (auto until = clock_type::now() + 5s; !stdfs::exists(file) && clock_type::now() < until;)
            std::this_thread::sleep_for(10ms);
        return stdfs::exists(file) ? test::readAll(file) : "";
    }
};

TEST(Term, OpenBrowserPassesTheURLAsOneArgumentWithoutAShell) {
    FakeOpener opener(true);
    // The URL holds a space, an ampersand, a command substitution, both quote kinds and backticks.
    // A shell given this text would split it or run the embedded commands, and the "1\n" expected
    // below proves it arrived as exactly one argument.
    const std::string url = "https://example.test/device?code=A B&x=$(touch pwned);'\"`id`";
    ASSERT_TRUE(term::openBrowser(url));
    auto args = opener.dir / "args";
    for (auto until = clock_type::now() + 5s; !stdfs::exists(args) && clock_type::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::readAll(args), "1\n" + url + "\n");
    EXPECT_FALSE(stdfs::exists("pwned"));
}

TEST(Term, OpenBrowserRunsTheBrowserVariableFirstThenTheDesktopOpener) {
    const std::string url = "https://example.test/device?code=A B&x=$(id)";
    {
        // A path, given the URL alone: the desktop opener is not used.
        FakeOpener opener(true);
        opener.recorder(opener.dir / "my browser", "browser-args");
        opener.env.set("BROWSER", (opener.dir / "my browser").string());
        ASSERT_TRUE(term::openBrowser(url));
        EXPECT_EQ(opener.recorded("browser-args"), "1\n" + url + "\n");
        EXPECT_FALSE(stdfs::exists(opener.dir / "args"));
    }
    {
        // A name found on PATH.
        FakeOpener opener(true);
        opener.recorder(opener.dir / "bin" / "fakebrowser", "browser-args");
        opener.env.set("BROWSER", "fakebrowser");
        ASSERT_TRUE(term::openBrowser(url));
        EXPECT_EQ(opener.recorded("browser-args"), "1\n" + url + "\n");
    }
    {
        // A command line is not run through a shell: no such program, so
        // the desktop opener takes over.
        FakeOpener opener(true);
        opener.recorder(opener.dir / "bin" / "fakebrowser", "browser-args");
        // The whole value is taken as one program name, which PATH lacks, so openBrowser falls
        // back to xdg-open; the fake program named at the start of the value is never run.
        opener.env.set("BROWSER", "fakebrowser --new-window %s");
        ASSERT_TRUE(term::openBrowser(url));
        EXPECT_EQ(opener.recorded("args"), "1\n" + url + "\n");
        EXPECT_FALSE(stdfs::exists(opener.dir / "browser-args"));
    }
}

TEST(Term, OpenBrowserWithoutAnOpenerFails) {
    FakeOpener opener(false);
    auto st = term::openBrowser("https://example.test/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "start xdg-open: no such file or directory");
}

using test::Pipe;

// Arguments: the read end of a pipe watched for cancellation, the interval between checks, the
// overall timeout, a function that builds the timeout message, and the check itself. A check that
// returns true on its first call ends the loop, yet at least 80 ms have passed, so the first check
// waits one full interval.
TEST(PollUntil, FirstCheckAfterOneInterval) {
    Pipe cancel;
    int calls = 0;
    auto start = clock_type::now();
    auto st = term::pollUntil(term::Cancellation{cancel.in.get()}, 80ms, 5s, [] { return std::string("late"); },
                              [&]() -> Result<bool> {
                                  ++calls;
                                  return true;
                              });
    EXPECT_TRUE(st);
    EXPECT_EQ(calls, 1);
    EXPECT_GE(clock_type::now() - start, 80ms);
}

// The interval is 10 s, but a byte written to the pipe after 50 ms ends the wait with
// "interrupted" well within 3 s and before any check. The wait therefore watches the pipe instead
// of sleeping through the interval.
TEST(PollUntil, CancellationEndsTheWaitAtOnce) {
    Pipe cancel;
    std::atomic<int> calls{0};
    std::thread presser([&] {
        std::this_thread::sleep_for(50ms);
        cancel.put("x");
    });
    auto start = clock_type::now();
    auto st = term::pollUntil(term::Cancellation{cancel.in.get()}, 10s, 60s, [] { return std::string("late"); },
                              [&]() -> Result<bool> {
                                  ++calls;
                                  return false;
                              });
    presser.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "interrupted");
    EXPECT_EQ(calls, 0);
    EXPECT_LT(clock_type::now() - start, 3s);
}

// With a 20 ms interval and a 70 ms timeout, checks that never succeed run a few times. The loop
// then fails with the text the message function returned, unchanged.
TEST(PollUntil, TimeoutAndCheckErrors) {
    Pipe cancel;
    int calls = 0;
    auto st = term::pollUntil(term::Cancellation{cancel.in.get()}, 20ms, 70ms,
                              [] { return std::string("Timed out waiting for authorization: try again"); },
                              [&]() -> Result<bool> {
                                  ++calls;
                                  return false;
                              });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Timed out waiting for authorization: try again");
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, 4);  // about every 20 ms within 70 ms, never more

    st = term::pollUntil(term::Cancellation{cancel.in.get()}, 1ms, 5s, [] { return std::string("late"); },
                         []() -> Result<bool> { return fail("checking status: denied"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "checking status: denied");
}

}  // namespace
}  // namespace tolvo
