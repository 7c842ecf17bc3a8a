// Sign-in below the handler: the code as people read it, the token wait with
// its interval, slow-down and expiry rules on a fake clock, and the
// organisation choice.
#include "cmd/auth/login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/cancel.h"
#include "platform/http.h"
#include "support.h"

namespace tolvo::cmd {
namespace {

using client::TokenPoll;
using client::TokenPollResult;
using std::chrono::seconds;

// displayUserCode puts a hyphen after the first four bytes of codes of eight bytes or more, and
// seven-byte codes stay as they are. When byte 4 falls inside a UTF-8 character, the hyphen moves
// back to that character's start: in "AB€CDEF" the € spans bytes 2 to 4, giving "AB-€CDEF". Bytes
// that are not valid UTF-8 keep the hyphen at byte 4.
TEST(AuthLoginTest, DisplayCode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ABCDEFGH", "ABCD-EFGH"}, {"ABCDEFGHIJ", "ABCD-EFGHIJ"}, {"ABCDEFG", "ABCDEFG"}, {"", ""},
        // Byte 4 inside a character: the hyphen goes before that character.
        {"€€€", "€-€€"}, {"AB€CDEF", "AB-€CDEF"}, {"ABC€DEF", "ABC-€DEF"}, {"ABCD€EF", "ABCD-€EF"},
        {"A😀BCDE", "A-😀BCDE"},
        // Not UTF-8 there: bytes as they are.
        {"\x80\x80\x80\x80\x80\x80\x80\x80", "\x80\x80\x80\x80-\x80\x80\x80\x80"}};
    for (const auto& [code, shown] : cases) EXPECT_EQ(displayUserCode(code), shown) << code;
}

// A clock that moves only when the wait sleeps, and a scripted poll.
struct FakeWait {
    using Clock = std::chrono::steady_clock;
    // The fake clock starts well away from the clock's epoch. pollTimes are offsets from start, so
    // that base never shows in the expectations.
    Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
    const Clock::time_point start = now;
    std::vector<std::int64_t> sleeps;     // seconds, in order
    std::vector<std::int64_t> pollTimes;  // seconds since the start
    std::deque<Result<TokenPollResult>> polls;
    // Index of the sleep call that fails with InterruptedError instead of passing time; -1 means
    // no sleep fails.
    int interruptAtSleep = -1;

    Result<std::string> run(std::int64_t interval, std::int64_t expiresIn) {
        PollClock clock{[this] { return now; },
                        [this](std::chrono::nanoseconds d) -> Status {
                            // Checked before the sleep is recorded, so an interrupted sleep adds
                            // nothing. With 0, the very first sleep fails and sleeps stays empty.
                            if (static_cast<int>(sleeps.size()) == interruptAtSleep)
                                return failWith<InterruptedError>();
                            sleeps.push_back(std::chrono::duration_cast<seconds>(d).count());
                            // Saturating add: when d exceeds the room left before time_point::max,
                            // the clock stops at max instead of overflowing.
                            now = Clock::time_point::max() - now < d ? Clock::time_point::max() : now + d;
                            return {};
                        }};
        return waitForSessionToken(
            interval, expiresIn,
            [this]() -> Result<TokenPollResult> {
                pollTimes.push_back(std::chrono::duration_cast<seconds>(now - start).count());
                if (polls.empty()) {
                    // Polling beyond the script fails the test and returns an error, which the
                    // wait passes back unchanged.
                    ADD_FAILURE() << "poll beyond the script";
                    return fail("no more polls");
                }
                auto r = polls.front();
                polls.pop_front();
                return r;
            },
            clock);
    }
};

// The cases fix the wait's rules. Intervals under 5 seconds, negative ones included, become 5, and
// each SlowDown adds 5 to every later wait. A wait ending exactly at the deadline still polls, but
// one that would pass it sleeps only what is left and reports expiry without polling (5, 10, then
// 7 for a 22-second expiry). An expiry of zero or less expires at once. A cancelled poll or
// interrupted sleep becomes "interrupted"; other poll failures pass through.
TEST(AuthLoginTest, TokenWait) {
    const TokenPollResult pending{TokenPoll::Pending, ""}, slow{TokenPoll::SlowDown, ""}, done{TokenPoll::Done, "s"};
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    // The most whole seconds std::chrono::nanoseconds can hold. In the "huge values saturate" case
    // both waits are clamped to it, the second even after SlowDown adds 5.
    const std::int64_t cap = std::chrono::nanoseconds::max().count() / 1'000'000'000;
    const std::string expired = "code expired, please run 'tolvo auth login' again";
    // Builds a poll failure the way the transport reports a cancelled request, wrapped in the
    // poll's context. The wait must still recognise it under that wrapping and answer
    // "interrupted".
    auto cancelled = [] {
        Error e = Error::of<TransportError>(TransportError::Kind::Cancelled, "");
        return fail(std::move(e).wrap("failed to poll for token: %w"));
    };
    struct Case {
        const char* name;
        std::int64_t interval, expiresIn;
        std::vector<Result<TokenPollResult>> polls;
        std::vector<std::int64_t> sleeps;
        std::string error;  // empty: the token "s"
        int interruptAtSleep = -1;
    };
    const std::vector<Case> cases = {
        {"interval 0 is raised to 5", 0, 600, {pending, done}, {5, 5}, ""},
        {"interval 3 is raised to 5", 3, 600, {pending, done}, {5, 5}, ""},
        {"interval 7 is kept", 7, 600, {pending, done}, {7, 7}, ""},
        {"negative interval", -4, 600, {done}, {5}, ""},
        {"slow_down adds 5 for every later wait", 5, 600, {slow, pending, slow, done}, {5, 10, 10, 15}, ""},
        {"expires_in 0: expired at once, nothing polled", 5, 0, {}, {}, expired},
        {"a wait ending at the deadline still polls", 5, 10, {pending, done}, {5, 5}, ""},
        {"no wait past the deadline", 5, 10, {pending, pending}, {5, 5}, expired},
        {"a huge interval ends at the deadline", 1'000'000'000'000, 1, {}, {1}, expired},
        {"slow_down on every poll ends at the deadline", 5, 22, {slow, slow}, {5, 10, 7}, expired},
        {"Ctrl-C in the wait for the deadline", 1'000'000'000'000, 600, {}, {}, "interrupted", 0},
        {"poll failure unchanged", 5, 600, {pending, fail("login denied by user")}, {5, 5}, "login denied by user"},
        {"Ctrl-C during a poll", 5, 600, {cancelled()}, {5}, "interrupted"},
        {"Ctrl-C during a wait", 5, 600, {pending}, {5}, "interrupted", 1},
        {"huge values saturate", top, top, {slow, done}, {cap, cap}, ""},
        {"huge negative expiry", 5, std::numeric_limits<std::int64_t>::min(), {}, {}, expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWait w;
        w.polls.assign(c.polls.begin(), c.polls.end());
        w.interruptAtSleep = c.interruptAtSleep;
        auto r = w.run(c.interval, c.expiresIn);
        EXPECT_EQ(w.sleeps, c.sleeps);
        // Every scripted poll must be used, so a wait that stopped early would leave some behind
        // and fail here.
        EXPECT_TRUE(w.polls.empty()) << "polls left unused";
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, "s");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

// Interval 3 is raised to 5, so the first poll comes at 5 seconds. Its SlowDown makes every later
// wait 10, giving polls at 15 and 25.
TEST(AuthLoginTest, PollsAtTheIntervalAfterTheStart) {
    FakeWait w;
    w.polls = {TokenPollResult{TokenPoll::SlowDown, ""}, TokenPollResult{TokenPoll::Pending, ""},
               TokenPollResult{TokenPoll::Done, "s"}};
    ASSERT_TRUE(w.run(3, 600));
    EXPECT_EQ(w.pollTimes, (std::vector<std::int64_t>{5, 15, 25}));
}

// Sign-in streams for one test, reading from a pipe.
struct Streams {
    test::Pipe input;
    std::ostringstream out, err;
    // Hands the code under test the pipe's read end as input and the two string streams as stdout
    // and stderr. json selects the JSON output seen in SelectOrg.
    LoginIO io(bool json) { return {json, input.in.get(), &out, &err}; }
};

const std::vector<client::OrgEntry> kTwo = {{"org_a", "Alpha"}, {"org_b", "Beta"}};

// promptOrg writes the menu and each "Choice: " to stderr and nothing to stdout. A line is
// accepted only when, trimmed of spaces, it is a number from 1 to the count. Zero, too large or
// overflowing numbers, names, trailing words and empty lines get the retry line. End of input
// fails with the closed message, after judging a last line that lacks its newline, as "abc" shows.
TEST(AuthLoginTest, PromptOrg) {
    const std::string menu = "? Select an organization:\n  [1] Alpha\n  [2] Beta\n";
    const std::string again = "Invalid choice, enter a number between 1 and 2.\n";
    const std::string closed = "no organization selected (stdin closed); re-run with --org <id> or TOLVO_ORG";
    struct Case {
        std::string input;
        std::string org;    // empty: fails with closed
        std::string err;    // after the menu
    };
    const std::vector<Case> cases = {
        {"2\n", "org_b", "Choice: "},
        {" 1 \n", "org_a", "Choice: "},
        {"0\n3\nBeta\n1\n", "org_a",
         "Choice: " + again + "Choice: " + again + "Choice: " + again + "Choice: "},
        {"2 extra words\n1\n", "org_a", "Choice: " + again + "Choice: "},
        {"", "", "Choice: "},
        {"\nabc", "", "Choice: " + again + "Choice: " + again + "Choice: "},
        {"99999999999999999999999\n", "", "Choice: " + again + "Choice: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Streams s;
        s.input.put(c.input);
        s.input.closeWriter();
        auto r = promptOrg(kTwo, s.io(false));
        EXPECT_EQ(s.err.str(), menu + c.err);
        EXPECT_EQ(s.out.str(), "");
        if (c.org.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), closed);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.org);
        }
    }
}

// The prompt must consume input only up to the line it accepts. "x\n2\n" is read and "next\n"
// stays in the pipe for the next reader, which rules out reading ahead into a buffer.
TEST(AuthLoginTest, PromptLeavesTheRestOfTheInput) {
    Streams s;
    s.input.put("x\n2\nnext\n");
    ASSERT_EQ(*promptOrg(kTwo, s.io(false)), "org_b");
    char buf[8] = {};
    EXPECT_EQ(::read(s.input.in.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "next\n");
}

// selectOrg returns a wanted organisation only when the list has it, and otherwise fails with the
// id quoted and escaped. A single organisation is taken without prompting, and several are
// prompted for when interactive. Non-interactive with several, it exits with code 3 after listing
// them, as JSON on stdout or text on stderr. It also saves the session token and management URL
// without an organisation; among these cases, only those two write config.json.
TEST(AuthLoginTest, SelectOrg) {
    struct Case {
        const char* name;
        std::vector<client::OrgEntry> orgs;
        std::string wanted;
        bool nonInteractive, json;
        std::string input;
        std::string org;     // on success
        std::string error;   // text; "exit 3" for the exit status
        std::string out, err;
        std::string saved;   // config.json afterwards, "<missing>" when none
    };
    // The session and where it was issued, no organisation yet.
    const std::string tokenOnly =
        "{\n  \"v\": 1,\n  \"session_token\": \"sess-1\",\n  \"session_management_url\": \"https://management.test\"\n}\n";
    const std::vector<Case> cases = {
        {"wanted and present", kTwo, "org_b", true, false, "", "org_b", "", "", "", "<missing>"},
        {"wanted but absent: nothing saved", kTwo, "org_\"x", true, true, "", "",
         "organization \"org_\\\"x\" not found among your organizations", "", "", "<missing>"},
        {"none", {}, "", true, false, "", "", "no organizations found — contact your administrator", "", "",
         "<missing>"},
        {"exactly one", {{"org_1", "One"}}, "", false, false, "", "org_1", "", "", "", "<missing>"},
        {"several, interactive", kTwo, "", false, false, "2\n", "org_b", "", "",
         "? Select an organization:\n  [1] Alpha\n  [2] Beta\nChoice: ", "<missing>"},
        {"several, agent with --json", kTwo, "", true, true, "", "", "exit 3",
         R"({"organizations":[{"id":"org_a","name":"Alpha"},{"id":"org_b","name":"Beta"}],)"
         R"("type":"org_selection_required"})"
         "\n",
         "", tokenOnly},
        {"several, agent", kTwo, "", true, false, "", "", "exit 3", "",
         "Multiple organizations available. Re-run with --org <id> (or set TOLVO_ORG):\n"
         "  org_a  Alpha\n  org_b  Beta\n",
         tokenOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Each case gets its own empty config folder, so a config.json found afterwards was
        // written by this selectOrg call.
        test::ScopedEnv env("TOLVO_CONFIG_DIR", dir / "cfg");
        Streams s;
        s.input.put(c.input);
        s.input.closeWriter();
        auto r = selectOrg(c.orgs, c.wanted, "sess-1", "https://management.test", c.nonInteractive, s.io(c.json));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.org);
        } else if (c.error == "exit 3") {
            ASSERT_FALSE(r);
            ASSERT_TRUE(r.error().is<ExitError>()) << r.error().text();
            EXPECT_EQ(r.error().as<ExitError>()->code, 3);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
        EXPECT_EQ(s.out.str(), c.out);
        EXPECT_EQ(s.err.str(), c.err);
        EXPECT_EQ(test::readAll(dir / "cfg/config.json"), c.saved);
    }
}

}  // namespace
}  // namespace tolvo::cmd
