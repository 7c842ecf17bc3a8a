// Waiting for a descriptor, a deadline or Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/cancel.h"
#include "platform/fs.h"
#include "support.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

using test::Pipe;

TEST(WaitReadable, InputEndOfFileAndDeadline) {
    {  // Input arriving during the wait.
        Pipe p;
        std::thread writer([&] {
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(::write(p.out.get(), "x", 1), 1);
        });
        auto start = clock_type::now();
        auto r = waitReadable(p.in.get(), start + 10s);
        writer.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, WaitResult::Readable);
        EXPECT_LT(clock_type::now() - start, 5s);
        EXPECT_TRUE(readableNow(p.in.get()));
    }
    {  // The writer gone: a read returns end of file at once, so it counts.
        Pipe p;
        p.out.reset();
        auto r = waitReadable(p.in.get(), clock_type::now() + 10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, WaitResult::Readable);
    }
    {  // Nothing comes: the deadline ends the wait, not before.
        Pipe p;
        auto start = clock_type::now();
        auto r = waitReadable(p.in.get(), start + 50ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, WaitResult::TimedOut);
        EXPECT_GE(clock_type::now() - start, 50ms);
        EXPECT_FALSE(readableNow(p.in.get()));
        // No descriptor at all: a plain pause.
        start = clock_type::now();
        r = waitReadable(-1, start + 30ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, WaitResult::TimedOut);
        EXPECT_GE(clock_type::now() - start, 30ms);
    }
    {  // A deadline already past wins over input waiting, so a stream that
       // never ends still times out.
        Pipe p;
        ASSERT_EQ(::write(p.out.get(), "x", 1), 1);
        auto r = waitReadable(p.in.get(), clock_type::now() - 1ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, WaitResult::TimedOut);
    }
}

// Ctrl-C is process-wide and cannot be taken back, so it is pressed in a
// child process.
TEST(WaitReadableDeathTest, CtrlCEndsTheWaitAtOnce) {
    EXPECT_EXIT(
        {
            installInterruptHandler();
            Pipe p;
            std::thread presser([] {
                std::this_thread::sleep_for(50ms);
                ::kill(::getpid(), SIGINT);
            });
            auto start = clock_type::now();
            auto r = waitReadable(p.in.get(), start + 20s);
            presser.join();
            if (r || r.error().text() != "interrupted") std::_Exit(1);
            if (clock_type::now() - start > 10s) std::_Exit(2);
            // Once pressed, it wins over input that is ready.
            if (::write(p.out.get(), "x", 1) != 1) std::_Exit(3);
            r = waitReadable(p.in.get(), clock_type::now() + 20s);
            if (r || r.error().text() != "interrupted") std::_Exit(4);
            if (interruptibleSleep(20s)) std::_Exit(5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvo
