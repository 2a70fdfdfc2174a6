/*
 * Emulates the Win32 thread calls over std::thread and offers qel::Thread over std::jthread.
 * CreateThread wraps each thread in a ThreadObj kept in the kernel's handle table. Later calls
 * find that object by handle under the kernel lock. When the start routine returns, the worker
 * stores the exit code and wakes waiters on the handle. Suspension is a count the worker waits on
 * before running any code, and priorities are only recorded, never applied to the OS thread.
 */
#include "win/thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel.h"

namespace {

// GetThreadId, SetThreadPriority and GetThreadPriority treat this handle value as the calling
// thread. They answer from t_priority or the kernel's current id instead of looking up a handle.
const HANDLE kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
thread_local int t_priority = THREAD_PRIORITY_NORMAL;

class ThreadObj final : public qel::kernel::Object {
public:
    ~ThreadObj() override {
        if (!thread.joinable()) return;
        // The worker lambda holds a shared_ptr to this object, so the last reference can be
        // dropped on the worker itself. Joining there would wait on itself, and a thread still
        // running is let go rather than waited for.
        if (thread.get_id() == std::this_thread::get_id() || !done) thread.detach();
        else thread.join();
    }
    bool ready(DWORD) override { return done; }

    std::thread thread;
    DWORD id = 0;
    DWORD suspendCount = 0;
    bool done = false;
    DWORD exitCode = STILL_ACTIVE;
    // Copied into the worker's t_priority when it leaves the suspended wait. Later changes only
    // alter what GetThreadPriority reports.
    int priority = THREAD_PRIORITY_NORMAL;
};

bool validPriority(int p) {
    return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
           (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

// Caller holds the kernel lock.
std::shared_ptr<ThreadObj> findThread(HANDLE h) {
    // A handle to a kernel object of another kind gives null here, so callers report it as an
    // invalid handle.
    return std::dynamic_pointer_cast<ThreadObj>(qel::kernel::find(h));
}

}  // namespace

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, std::size_t, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<ThreadObj>();
    obj->id = qel::kernel::newThreadId();
    obj->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
    // The lock is held until the handle is inserted, and the worker must take it before calling
    // the routine. So the routine never starts before the handle exists.
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    try {
        obj->thread = std::thread([obj, lpStartAddress, lpParameter] {
            qel::kernel::adoptThreadId(obj->id);
            {
                std::unique_lock<std::mutex> l(qel::kernel::lock());
                // With CREATE_SUSPENDED the count starts at 1, and the worker sleeps here until
                // ResumeThread brings it to 0 and notifies.
                qel::kernel::changed().wait(l, [&] { return obj->suspendCount == 0; });
                t_priority = obj->priority;
            }
            DWORD code = lpStartAddress(lpParameter);
            std::lock_guard<std::mutex> l(qel::kernel::lock());
            obj->exitCode = code;
            obj->done = true;
            obj->wakeWaiters();
        });
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId) *lpThreadId = obj->id;
    return qel::kernel::insert(std::move(obj));
}

DWORD ResumeThread(HANDLE hThread) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    auto t = findThread(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    DWORD prev = t->suspendCount;
    // Returns the count before the call. Resuming a thread created suspended returns 1 and
    // releases it; a count already at 0 stays 0.
    if (prev > 0 && --t->suspendCount == 0) qel::kernel::changed().notify_all();
    return prev;
}

HANDLE GetCurrentThread() { return kCurrentThreadPseudo; }

DWORD GetCurrentThreadId() { return qel::kernel::currentThreadId(); }

DWORD GetThreadId(HANDLE hThread) {
    if (hThread == kCurrentThreadPseudo) return GetCurrentThreadId();
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    auto t = findThread(hThread);
    return t ? t->id : 0;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    if (!validPriority(nPriority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hThread == kCurrentThreadPseudo) {
        t_priority = nPriority;
        return TRUE;
    }
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    auto t = findThread(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    t->priority = nPriority;
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    if (hThread == kCurrentThreadPseudo) return t_priority;
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    auto t = findThread(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return t->priority;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    auto t = findThread(hThread);
    if (!t || !lpExitCode) {
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = t->exitCode;
    return TRUE;
}

}  // extern "C"

namespace qel {

Thread::~Thread() {
    requestStop();
    join();
}

bool Thread::start(Body body) {
    // A body that has not been joined yet blocks a new start. Each successful start takes a fresh
    // thread id.
    if (thread_.joinable()) return false;
    id_ = kernel::newThreadId();
    const DWORD id = id_;
    // Priority is read once here, so setPriority after start only applies to the next start.
    const int prio = priority_;
    thread_ = std::jthread([id, prio, body = std::move(body)](std::stop_token st) {
        kernel::adoptThreadId(id);
        t_priority = prio;
        body(st);
    });
    return true;
}

void Thread::requestStop() { thread_.request_stop(); }

bool Thread::stopRequested() const { return thread_.get_stop_token().stop_requested(); }

void Thread::join() {
    if (!thread_.joinable()) return;
    // A body that ends its own Thread object cannot wait for itself: it lets the thread run out.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

bool Thread::setPriority(int priority) {
    if (!validPriority(priority)) return false;
    priority_ = priority;
    return true;
}

}  // namespace qel
