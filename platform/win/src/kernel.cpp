#include "kernel.h"

#include <atomic>
#include <unordered_map>

namespace qel::kernel {

namespace {
// Never destroyed: threads whose handles were closed may still be ending while the process exits.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_changed = *new std::condition_variable;
auto& g_handles = *new std::unordered_map<std::uintptr_t, std::shared_ptr<Object>>;
std::uintptr_t g_nextHandle = 0x100;
std::atomic<DWORD> g_nextThreadId{0x1000};
thread_local DWORD t_threadId = 0;
}  // namespace

std::mutex& lock() { return g_lock; }
std::condition_variable& changed() { return g_changed; }

// Handles are multiples of 4 from a counter, never reused in a process run.
HANDLE insert(std::shared_ptr<Object> obj) {
    std::uintptr_t h = g_nextHandle;
    g_nextHandle += 4;
    g_handles.emplace(h, std::move(obj));
    return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<Object> find(HANDLE h) {
    auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(h));
    return it == g_handles.end() ? nullptr : it->second;
}

bool erase(HANDLE h) { return g_handles.erase(reinterpret_cast<std::uintptr_t>(h)) > 0; }

DWORD newThreadId() { return g_nextThreadId.fetch_add(4); }

DWORD currentThreadId() {
    if (!t_threadId) t_threadId = newThreadId();
    return t_threadId;
}

void adoptThreadId(DWORD id) { t_threadId = id; }

}  // namespace qel::kernel
