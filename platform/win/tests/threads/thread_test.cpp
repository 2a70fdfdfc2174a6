/*
 * Tests the Windows-style thread calls and qel::Thread: a suspended thread that runs only after
 * resume, priorities, exit codes and handle signalling, closing a running thread's handle, and
 * stop requests. The tests share body and its two counters, so each resets g_ran before starting a
 * thread.
 */
#include "win/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {
std::atomic<int> g_ran{0};
std::atomic<DWORD> g_seenId{0};

// Records the id it runs under and gives its argument back as the exit code.
DWORD body(LPVOID arg) {
    g_seenId = GetCurrentThreadId();
    ++g_ran;
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(arg));
}
}  // namespace

TEST(Thread, SuspendedThreadRunsOnlyAfterResumeAndItsHandleSignalsItsEnd) {
    g_ran = 0;
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, body, reinterpret_cast<LPVOID>(42), CREATE_SUSPENDED, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_TIME_CRITICAL);
    // A priority outside the accepted levels is refused.
    EXPECT_FALSE(SetThreadPriority(h, 7));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(g_ran.load(), 0);
    // ResumeThread gives the previous suspend count, 1, and lets the thread run.
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(g_ran.load(), 1);
    EXPECT_EQ(g_seenId.load(), id);
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    // The exit code is body's return, the 42 passed as argument.
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_NE(GetCurrentThreadId(), id);
}

TEST(Thread, ClosingTheHandleOfARunningThreadLetsItFinish) {
    g_ran = 0;
    HANDLE h = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    // The handle is closed at once; the loop shows the thread still ran.
    ASSERT_TRUE(CloseHandle(h));
    while (g_ran.load() == 0) std::this_thread::yield();
}

TEST(Thread, QelThreadStopsOnRequestAndKnowsItsId) {
    std::atomic<DWORD> inside{0};
    std::atomic<int> loops{0};
    qel::Thread t;
    // A priority set before start must apply inside the thread.
    ASSERT_TRUE(t.setPriority(THREAD_PRIORITY_TIME_CRITICAL));
    std::atomic<int> prio{0};
    ASSERT_TRUE(t.start([&](std::stop_token st) {
        inside = GetCurrentThreadId();
        prio = GetThreadPriority(GetCurrentThread());
        while (!st.stop_requested()) {
            ++loops;
            std::this_thread::yield();
        }
    }));
    // A second start fails while the first thread runs.
    EXPECT_FALSE(t.start([](std::stop_token) {}));
    while (loops.load() == 0) std::this_thread::yield();
    // Stop is requested only after the loop has run at least once.
    t.requestStop();
    t.join();
    EXPECT_EQ(inside.load(), t.id());
    EXPECT_EQ(prio.load(), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_FALSE(t.running());
}
