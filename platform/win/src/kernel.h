// Internal: the handle table and the one lock and condition variable of the process's waitable
// objects. Waits check their objects under the lock and sleep on the condition variable; every
// change of a signalled state notifies it.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>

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
};

std::mutex& lock();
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
