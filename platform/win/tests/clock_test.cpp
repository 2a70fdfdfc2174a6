/*
 * Checks the clock that Sleep and GetTickCount read: a ManualClock installed through ScopedClock
 * moves only through advanceMs or, when built with auto-advance, through the sleeps themselves.
 * Its date is a day count that milliseconds move by fractions, and waitUntil times out in clock
 * time. The system clock is checked against real time and against a worker still asking it while
 * the process exits.
 */
#include "win/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvancedPastTheirDeadline) {
    qel::ManualClock clk;
    qel::ScopedClock use(clk);
    std::atomic<bool> woke{false};
    std::atomic<DWORD> slept{0};
    std::thread t([&] {
        DWORD start = GetTickCount();
        Sleep(100);
        slept = GetTickCount() - start;
        woke = true;
    });
    // Real time alone never wakes the sleeper.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    // Advancing 1 ms every 200 µs carries the clock past the 100 ms deadline without jumping far
    // beyond it.
    while (!woke) {
        clk.advanceMs(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    t.join();
    EXPECT_GE(slept.load(), 100u);
}

TEST(ManualClock, DateTimeMovesByMillisecondsAsDaysFraction) {
    qel::ManualClock clk(45000.0);
    // Half a day is 43,200,000 ms, which adds 0.5 to the day count.
    clk.advanceMs(86'400'000 / 2);
    EXPECT_DOUBLE_EQ(clk.localDateTime(), 45000.5);
}

TEST(ManualClock, AutoAdvanceLetsASimulationRunWithoutWaiting) {
    qel::ManualClock clk(45000.0, true);
    qel::ScopedClock use(clk);
    // With auto-advance each Sleep(10) moves the clock instead of waiting: 1000 × 10 = 10,000 ms
    // from a tick count of zero.
    for (int i = 0; i < 1000; ++i) Sleep(10);
    EXPECT_EQ(GetTickCount64(), 10'000u);
}

TEST(ManualClock, TimedWaitExpiresInClockTime) {
    qel::ManualClock clk;
    std::mutex m;
    std::condition_variable cv;
    std::thread adv([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        clk.advanceMs(5);
    });
    std::unique_lock<std::mutex> lk(m);
    // The deadline is in clock nanoseconds and the predicate never holds, so only the 5 ms
    // advance, 5,000,000 ns, ends the wait, returning false.
    bool r = clk.waitUntil(lk, cv, 5'000'000, [] { return false; });
    adv.join();
    EXPECT_FALSE(r);
    EXPECT_GE(clk.monotonicNs(), 5'000'000);
}

TEST(SystemClock, DateTimeIsAfter2020AndTicksMove) {
    double now = qel::clock().localDateTime();
    EXPECT_GT(now, 43831.0);  // 2020-01-01
    auto a = GetTickCount64();
    Sleep(5);
    // Accepts 4 ms rather than the full 5 as the least movement.
    EXPECT_GE(GetTickCount64(), a + 4);
}

// A program that ends with exit() while a worker thread still asks the time (a GUI program whose
// toolkit exits on a lost display): the clock is still there for it until the process is gone.
TEST(SystemClock, AThreadStillAskingWhileTheProcessExitsFindsTheClock) {
    // The block runs in a death-test child, which must exit with code 0; the empty pattern accepts
    // any output.
    EXPECT_EXIT(
        {
            std::atomic<bool> asked{false};
            std::thread([&] {
                for (;;) {
                    qel::clock().monotonicNs();
                    qel::clock().localDateTime();
                    asked = true;
                }
            }).detach();
            while (!asked) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
