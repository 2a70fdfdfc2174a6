// Internal: the handle table and the one lock of the process's waitable objects. A wait checks
// its objects under the lock and sleeps on a condition variable of its own, registered with each
// object it waits on; a change of an object's signalled state wakes exactly the waits registered
// with it (so one event set wakes its own waiters, not every waiting thread of the process).
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "win/types.h"

namespace qel::kernel {

class Object {
public:
    virtual ~Object() = default;
    // Whether a wait by thread tid would be satisfied now (caller holds lock()). May take a
    // cross-process lock on the way; drop() gives it back when the wait does not go through.
    virtual bool ready(DWORD tid) = 0;
    // Completes the wait (caller holds lock()): an auto-reset event resets, a mutex is owned.
    virtual void take(DWORD) {}
    virtual void drop() {}
    // True when waiting on it needs polling (state held by another process).
    virtual bool polled() const { return false; }
    // Objects that must hear of their handle's close (device files) say so; closed() then runs
    // after CloseHandle has let go of lock(). Every other object dies under lock().
    virtual bool hearsClose() const { return false; }
    virtual void closed() {}

    // The waits sleeping on the object (caller holds lock() for each).
    void addWaiter(std::condition_variable* w) { waiters_.push_back(w); }
    void removeWaiter(std::condition_variable* w) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
            if (*it == w) {
                waiters_.erase(it);
                return;
            }
    }
    // Wakes the waits on the object after its signalled state changed.
    void wakeWaiters() {
        for (std::condition_variable* w : waiters_) w->notify_one();
    }

private:
    std::vector<std::condition_variable*> waiters_;
};

std::mutex& lock();
// Woken when a thread's suspension ends or a thread ends (thread start-up waits on it).
std::condition_variable& changed();

HANDLE insert(std::shared_ptr<Object> obj);
std::shared_ptr<Object> find(HANDLE h);  // null for an unknown handle; caller may hold lock()
bool erase(HANDLE h);

// Thread identifiers: the calling thread's (given on first use), and a fresh one for a thread
// about to start, which adopts it as its first act.
DWORD currentThreadId();
DWORD newThreadId();
void adoptThreadId(DWORD id);

}  // namespace qel::kernel
