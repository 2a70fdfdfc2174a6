// A device's polling thread: one pass, a rest of a fixed pause on the process clock, the next
// pass, until it is stopped; a stop ends the rest at once. Tests follow it by its pass count and
// the clock time its rest lasts until.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "win/clock.h"
#include "win/thread.h"

namespace qel::sound {

class PacedThread {
public:
    // Starts the thread with pass() as its pass and pauseMs between passes; a thread already
    // running goes on as it is.
    template <class Pass>
    void Start(std::uint32_t pauseMs, Pass pass) {
        run_ = true;  // set before the thread starts
        thread_.start([this, pauseMs, pass = std::move(pass)](std::stop_token) { Loop(pauseMs, pass); });
    }
    // Ends the rest, waits for the pass in hand and joins the thread.
    void Stop() {
        {
            std::lock_guard lk(waitMutex_);
            run_ = false;
        }
        waitCv_.notify_all();
        thread_.requestStop();
        thread_.join();
    }

    bool running() const { return thread_.running(); }
    qel::Thread& thread() { return thread_; }
    // Passes made, and the clock time (monotonic ns) the rest lasts until; -1 while a pass runs
    // or before the first.
    std::uint64_t passes() const { return passes_.load(); }
    std::int64_t wakeAtNs() const { return wakeAtNs_.load(); }

private:
    template <class Pass>
    void Loop(std::uint32_t pauseMs, const Pass& pass) {
        while (run_) {
            pass();
            std::unique_lock lk(waitMutex_);
            const std::int64_t until = qel::clock().monotonicNs() + std::int64_t(pauseMs) * 1'000'000;
            ++passes_;
            wakeAtNs_ = until;
            qel::clock().waitUntil(lk, waitCv_, until, [&] { return !run_.load(); });
            wakeAtNs_ = -1;
        }
    }

    qel::Thread thread_;
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    std::atomic<bool> run_{false};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<std::int64_t> wakeAtNs_{-1};
};

}  // namespace qel::sound
