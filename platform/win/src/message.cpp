/*
 * Gives each thread a lazily created message queue that holds posted messages, a pending quit
 * request and thread timers, and serves them through the Win32-style post, get, peek and timer
 * calls. The table of queues, keyed by thread id, is guarded by a shared mutex; each queue has its
 * own mutex and condition variable. Posters copy the queue's shared_ptr out of the table and then
 * lock only that queue. Readers always take posted messages first, then the quit request, then due
 * timers. Blocking getters wait on postCount changes or on the earliest timer deadline.
 */
#include "win/message.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "kernel.h"
#include "win/clock.h"

namespace {

struct Timer {
    // Id handed back by SetTimer; it travels as the WM_TIMER wParam.
    UINT_PTR id;
    std::int64_t intervalNs;
    // Carried as the WM_TIMER lParam so DispatchMessageA can call it.
    TIMERPROC proc;
    // Monotonic-clock time in nanoseconds when the timer next fires.
    std::int64_t dueNs;
};

struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> posted;
    std::uint64_t postCount = 0;  // moves on every post and quit request, to wake a waiter
    bool quit = false;
    int quitCode = 0;
    // Only the owning thread reads or changes this list, but always under m, as takeMessage
    // expects.
    std::vector<Timer> timers;
};

// Never destroyed: threads may end (and drop their queues) while the process exits.
std::shared_mutex& g_queuesLock = *new std::shared_mutex;
auto& g_queues = *new std::unordered_map<DWORD, std::shared_ptr<Queue>>;
// Starts at 1 so an id from SetTimer is never 0. The counter is shared by all threads, so ids are
// unique across the process.
std::atomic<UINT_PTR> g_nextTimerId{1};

// Removes the thread's queue from the table when the thread ends.
struct QueueHolder {
    // The table holds a second reference, so a poster that already copied this pointer keeps a
    // live queue after the thread ends.
    std::shared_ptr<Queue> queue;
    DWORD tid = 0;
    ~QueueHolder() {
        // Threads that never touched a queue have nothing to remove.
        if (!queue) return;
        std::unique_lock<std::shared_mutex> lk(g_queuesLock);
        g_queues.erase(tid);
    }
};
thread_local QueueHolder t_queue;

// Creates the queue on a thread's first queue call. Until then PostThreadMessageA to that thread
// fails with ERROR_INVALID_THREAD_ID.
Queue& myQueue() {
    if (!t_queue.queue) {
        auto q = std::make_shared<Queue>();
        DWORD tid = qel::kernel::currentThreadId();
        {
            std::unique_lock<std::shared_mutex> lk(g_queuesLock);
            // Published before t_queue is set, so other threads can post to it from this point on.
            g_queues[tid] = q;
        }
        t_queue.tid = tid;
        t_queue.queue = std::move(q);
    }
    return *t_queue.queue;
}

// A 0,0 filter takes every message; otherwise the range is inclusive, so lo = hi = WM_TIMER takes
// only timer messages.
bool inFilter(UINT msg, UINT lo, UINT hi) { return (lo == 0 && hi == 0) || (msg >= lo && msg <= hi); }

MSG makeMsg(UINT message, WPARAM w, LPARAM l) {
    MSG m{};
    m.message = message;
    m.wParam = w;
    m.lParam = l;
    m.time = GetTickCount();
    return m;
}

// One look at the queue (caller holds q.m). Gives whether a message was found.
bool takeMessage(Queue& q, MSG& out, UINT lo, UINT hi, bool remove) {
    // The first posted message that passes the filter wins, even when older ones are skipped, so
    // those stay queued in their order.
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (inFilter(it->message, lo, hi)) {
            out = *it;
            if (remove) q.posted.erase(it);
            return true;
        }
    }
    // WM_QUIT is made up on demand rather than queued, so it comes after every posted message that
    // matches.
    if (q.quit) {
        out = makeMsg(WM_QUIT, static_cast<WPARAM>(q.quitCode), 0);
        // Clearing the flag on removal makes each PostQuitMessage give one WM_QUIT.
        if (remove) q.quit = false;
        return true;
    }
    if (!q.timers.empty() && inFilter(WM_TIMER, lo, hi)) {
        const std::int64_t now = qel::clock().monotonicNs();
        for (auto& t : q.timers) {
            if (now >= t.dueNs) {
                out = makeMsg(WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc));
                // Rescheduled from now rather than from dueNs, so missed periods do not pile up.
                // With an interval of 10 ms, due at 100 ms and read at 135 ms, one message is made
                // and the next is due at 145 ms. A peek without removal leaves dueNs unchanged, so
                // the same timer keeps showing.
                if (remove) t.dueNs = now + t.intervalNs;
                return true;
            }
        }
    }
    return false;
}

std::int64_t nextTimerDue(const Queue& q) {
    // INT64_MAX means there is no deadline. GetMessageA uses it to choose an untimed wait.
    std::int64_t due = INT64_MAX;
    for (const auto& t : q.timers) due = std::min(due, t.dueNs);
    return due;
}

}  // namespace

extern "C" {

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Queue> q;
    {
        // The table lock is only held while copying the pointer, so it is never held together with
        // the queue's own lock here.
        std::shared_lock<std::shared_mutex> lk(g_queuesLock);
        auto it = g_queues.find(idThread);
        if (it != g_queues.end()) q = it->second;
    }
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    MSG m = makeMsg(Msg, wParam, lParam);
    {
        std::lock_guard<std::mutex> lk(q->m);
        // A full queue rejects the post instead of growing past kMaxPostedMessages.
        if (q->posted.size() >= kMaxPostedMessages) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        q->posted.push_back(m);
        ++q->postCount;
    }
    // Notified after the lock is released, so the woken reader does not block on m at once.
    q->cv.notify_one();
    return TRUE;
}

BOOL GetMessageA(LPMSG lpMsg, HWND, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // -1 through a BOOL is the third outcome, besides nonzero for a message and FALSE for
        // WM_QUIT.
        return -1;
    }
    Queue& q = myQueue();
    std::unique_lock<std::mutex> lk(q.m);
    for (;;) {
        if (takeMessage(q, *lpMsg, wMsgFilterMin, wMsgFilterMax, true))
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        // The wait predicate compares against this snapshot, so a post or quit that comes between
        // the check and the wait still ends the wait.
        const std::uint64_t seen = q.postCount;
        auto changed = [&] { return q.postCount != seen; };
        // When the filter excludes WM_TIMER, timers give no deadline, so the wait lasts until a
        // post.
        std::int64_t due = inFilter(WM_TIMER, wMsgFilterMin, wMsgFilterMax) ? nextTimerDue(q) : INT64_MAX;
        // An untimed wait on cv is used only with no deadline and a clock that is not manual;
        // every other case waits through the clock object.
        if (due == INT64_MAX && !qel::clock().isManual()) q.cv.wait(lk, changed);
        else qel::clock().waitUntil(lk, q.cv, due, changed);
    }
}

BOOL PeekMessageA(LPMSG lpMsg, HWND, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Queue& q = myQueue();
    std::lock_guard<std::mutex> lk(q.m);
    // Returns at once in every case; only the PM_REMOVE bit decides whether the message is
    // consumed.
    return takeMessage(q, *lpMsg, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE
                                                                                                : FALSE;
}

void PostQuitMessage(int nExitCode) {
    Queue& q = myQueue();
    {
        std::lock_guard<std::mutex> lk(q.m);
        q.quit = true;
        // A second call before the quit is read overwrites the code, and still gives only one
        // WM_QUIT.
        q.quitCode = nExitCode;
        ++q.postCount;
    }
    q.cv.notify_one();
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    // Only thread timers are kept; any window handle is refused.
    if (hWnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    uElapse = std::clamp(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    // Milliseconds to nanoseconds, so a uElapse of 250 gives 250,000,000 ns.
    const std::int64_t interval = static_cast<std::int64_t>(uElapse) * 1'000'000;
    Queue& q = myQueue();
    std::lock_guard<std::mutex> lk(q.m);
    const std::int64_t now = qel::clock().monotonicNs();
    for (auto& t : q.timers) {
        // An id of 0 never matches an existing timer, so it always creates a new one. A nonzero id
        // that matches no timer of this thread is ignored, and a fresh id is given out.
        if (nIDEvent != 0 && t.id == nIDEvent) {
            t.intervalNs = interval;
            t.proc = lpTimerFunc;
            t.dueNs = now + interval;
            return t.id;
        }
    }
    UINT_PTR id = g_nextTimerId.fetch_add(1);
    q.timers.push_back({id, interval, lpTimerFunc, now + interval});
    ++q.postCount;  // a waiting GetMessageA of this thread cannot exist, but keep the rule simple
    return id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    if (hWnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Queue& q = myQueue();
    std::lock_guard<std::mutex> lk(q.m);
    // Only timers of the calling thread's queue can be found.
    auto it = std::find_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.id == uIDEvent; });
    if (it == q.timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    q.timers.erase(it);
    return TRUE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* lpMsg) {
    // Only timer messages that carry a callback are dispatched; every other message is dropped and
    // gives 0.
    if (lpMsg && lpMsg->message == WM_TIMER && lpMsg->lParam)
        reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
    return 0;
}

}  // extern "C"
