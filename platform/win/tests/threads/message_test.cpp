/*
 * Tests per-thread message queues: a thread must create its queue before posts to it succeed, and
 * posts, the quit request, filters, the post limit and thread timers each follow fixed delivery
 * rules. QueueThread creates its queue first and only then publishes its ID. Its constructor spins
 * until that ID is nonzero, so callers can post as soon as construction ends. The timer test swaps
 * in a manual clock, so ticks follow explicit advances instead of wall time.
 */
#include "win/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win/clock.h"
#include "win/thread.h"

namespace {

// A thread with a queue, started and ready to take posts.
class QueueThread {
public:
    template <class F>
    explicit QueueThread(F body) {
        // The ID is stored only after PeekMessageA has created the queue, so a nonzero id() means
        // posts to this thread are accepted.
        thread_ = std::thread([this, body] {
            MSG m;
            PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
            id_ = GetCurrentThreadId();
            body();
        });
        while (id_.load() == 0) std::this_thread::yield();
    }
    // If join() was already called the thread is no longer joinable, so this skips it. A body that
    // never returns blocks here.
    ~QueueThread() {
        if (thread_.joinable()) thread_.join();
    }
    DWORD id() const { return id_; }
    void join() { thread_.join(); }

private:
    std::atomic<DWORD> id_{0};
    std::thread thread_;
};

}  // namespace

TEST(MessageQueue, PostingNeedsAQueueAndEndsWithTheThread) {
    std::atomic<DWORD> plainId{0};
    std::atomic<bool> go{false};
    // This thread never calls a message function, so it never gets a queue.
    std::thread plain([&] {
        plainId = GetCurrentThreadId();
        while (!go) std::this_thread::yield();
    });
    while (plainId.load() == 0) std::this_thread::yield();
    EXPECT_FALSE(PostThreadMessageA(plainId, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    // The thread is released only after the post fails, so the failure comes from the missing
    // queue and not from a thread that has exited.
    go = true;
    plain.join();

    DWORD gone = 0;
    {
        // The body is empty and the destructor joins, so the ID names a thread that has already
        // ended.
        QueueThread t([] {});
        gone = t.id();
    }
    EXPECT_FALSE(PostThreadMessageA(gone, WM_USER, 0, 0));
}

TEST(MessageQueue, PostsFromAnotherThreadArriveInOrderUntilQuit) {
    std::vector<MSG> got;
    int quitCode = -1;
    QueueThread t([&] {
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) {
            got.push_back(m);
            // The quit is posted after the fifth message, so the loop reads all five and then
            // stops.
            if (m.message == WM_USER + 4) PostQuitMessage(3);
        }
        // The WM_QUIT that ends the loop carries the exit code 3 in its wParam.
        quitCode = static_cast<int>(m.wParam);
    });
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(PostThreadMessageA(t.id(), WM_USER + i, i, -i));
    // Joining first makes the reader's writes to got and quitCode visible here.
    t.join();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].message, static_cast<UINT>(WM_USER + i));
        EXPECT_EQ(got[i].lParam, -i);
    }
    EXPECT_EQ(quitCode, 3);
}

TEST(MessageQueue, FilterPeekAndQuitRules) {
    MSG m;
    // Creates this thread's own queue so it can post to itself.
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD me = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageA(me, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostThreadMessageA(me, WM_USER + 2, 2, 0));
    // A filter picks the later message first; PM_NOREMOVE leaves it.
    ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_NOREMOVE));
    EXPECT_EQ(m.wParam, 2u);
    ASSERT_TRUE(GetMessageA(&m, nullptr, WM_USER + 2, WM_USER + 2));
    EXPECT_EQ(m.wParam, 2u);
    PostQuitMessage(7);
    // A pending quit request does not jump ahead of posted messages: WM_USER + 1 is still
    // delivered first.
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);  // posted messages before the quit request
    EXPECT_EQ(m.message, WM_USER + 1);
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 7u);
    // Retrieving WM_QUIT clears the request, so it is not returned again.
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    // A null MSG pointer makes GetMessageA return -1.
    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
}

TEST(MessageQueue, AFullQueueRefusesPosts) {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD me = GetCurrentThreadId();
    for (unsigned i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(PostThreadMessageA(me, WM_USER, i, 0));
    // The post one past the limit fails, and the earlier posts stay queued.
    EXPECT_FALSE(PostThreadMessageA(me, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    unsigned n = 0;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) ++n;
    EXPECT_EQ(n, kMaxPostedMessages);
}

TEST(MessageQueue, ManyPostersOneReaderLoseNothingAndKeepEachPostersOrder) {
    constexpr int kPosters = 4, kEach = 2000;
    std::vector<int> last(kPosters, -1);
    bool ordered = true;
    int total = 0;
    QueueThread reader([&] {
        MSG m;
        // The count is checked first, so the reader stops after the last expected message instead
        // of blocking for another.
        while (total < kPosters * kEach && GetMessageA(&m, nullptr, 0, 0) > 0) {
            auto who = static_cast<int>(m.wParam);
            auto seq = static_cast<int>(m.lParam);
            // last starts at -1, so each poster's sequence must run 0, 1, 2 and so on with no
            // gaps.
            if (seq != last[who] + 1) ordered = false;
            last[who] = seq;
            ++total;
        }
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            // A refused post is retried until it succeeds, for example while the queue is full, so
            // no message is dropped.
            for (int i = 0; i < kEach; ++i)
                while (!PostThreadMessageA(reader.id(), WM_USER, p, i)) std::this_thread::yield();
        });
    for (auto& t : posters) t.join();
    reader.join();
    EXPECT_EQ(total, kPosters * kEach);
    EXPECT_TRUE(ordered);
}

namespace {
// Atomic because it is only reset and read around a dispatch on the test thread.
std::atomic<int> g_procCalls{0};
void onTimer(HWND, UINT msg, UINT_PTR, DWORD) {
    if (msg == WM_TIMER) ++g_procCalls;
}
}  // namespace

TEST(MessageQueue, ThreadTimersFollowTheClockAndCoalesce) {
    qel::ManualClock clk;
    qel::ScopedClock use(clk);
    MSG m;
    UINT_PTR id = SetTimer(nullptr, 0, 100, onTimer);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    clk.advanceMs(99);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    // 99 + 251 = 350 ms is 3.5 intervals, but the missed ticks merge into a single WM_TIMER.
    clk.advanceMs(251);  // 3.5 intervals: still one WM_TIMER
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.wParam, id);
    g_procCalls = 0;
    // Dispatching a timer message calls the TIMERPROC given to SetTimer.
    DispatchMessageA(&m);
    EXPECT_EQ(g_procCalls.load(), 1);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));

    // A blocked GetMessageA wakes when the clock reaches the next tick.
    std::atomic<bool> done{false};
    // Moves the clock forward 5 ms at a time until the blocked GetMessageA below returns.
    std::thread adv([&] {
        while (!done) {
            clk.advanceMs(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
    done = true;
    adv.join();
    EXPECT_EQ(m.message, WM_TIMER);

    // Intervals under the minimum are raised to it; a killed timer posts nothing more.
    UINT_PTR fast = SetTimer(nullptr, 0, 1, nullptr);
    // Killing id first keeps its ticks out of the checks below. A second kill of the same ID
    // fails.
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_FALSE(KillTimer(nullptr, id));
    // The 1 ms interval was raised to USER_TIMER_MINIMUM, so nothing fires one millisecond short
    // of it.
    clk.advanceMs(USER_TIMER_MINIMUM - 1);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    clk.advanceMs(1);
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, fast);
    EXPECT_TRUE(KillTimer(nullptr, fast));
    // Handle value 1 is not a window, so SetTimer returns 0.
    EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(1), 1, 10, nullptr), 0u);
}
