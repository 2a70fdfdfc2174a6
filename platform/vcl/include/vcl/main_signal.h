// Wakes the main thread from any thread: a handler made on the main thread runs there, at the
// next turn of its message loop, after one or more Signal calls (signals that arrive before it
// ran are merged into one run).
//
// Signal only writes to an eventfd that the main thread's loop watches. It carries no data and
// allocates nothing, so it is safe on any thread, also while the main thread is busy, and what
// the signalling thread wrote before Signal is visible to the handler (ThreadSanitizer sees the
// hand-over through the descriptor, which it does not for Qt's posted events).
#pragma once
#include <functional>
#include <memory>

namespace vcl {

class TMainThreadSignal {
public:
    // Main thread.
    explicit TMainThreadSignal(std::function<void()> handler);
    ~TMainThreadSignal();
    TMainThreadSignal(const TMainThreadSignal&) = delete;
    TMainThreadSignal& operator=(const TMainThreadSignal&) = delete;

    // Any thread.
    void Signal();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vcl
