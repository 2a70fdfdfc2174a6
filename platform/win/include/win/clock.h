// The one clock of the process. Every tick count, date-time value, sleep and time-out of the
// platform layer and of the system's code goes through it, so tests can replace it and drive
// time by hand instead of sleeping.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "win/types.h"

namespace qel {

class QEL_PLATFORM_API Clock {
public:
    virtual ~Clock();
    // Monotonic time in nanoseconds since an arbitrary origin.
    virtual std::int64_t monotonicNs() = 0;
    // Local wall-clock time as days since 1899-12-30 (the Windows/VCL date-time double).
    virtual double localDateTime() = 0;
    // Blocks the calling thread for the given span of this clock's time.
    virtual void sleepNs(std::int64_t ns) = 0;
    // True when time moves only by hand (waits must poll the clock instead of trusting the OS).
    virtual bool isManual() const { return false; }

    // Waits on cv until pred() holds or this clock reaches deadlineNs (monotonic). Gives pred().
    template <class Pred>
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   std::int64_t deadlineNs, Pred pred);
};

// The current clock (the system clock unless a test installed another).
QEL_PLATFORM_API Clock& clock();
// Installs a clock for the whole process; nullptr restores the system clock. The caller keeps
// ownership and must restore before the clock dies.
QEL_PLATFORM_API void setClock(Clock* c);

// A clock that moves only when advanced. Sleepers and timed waits wake when advance() passes
// their deadline. With autoAdvance, a sleep moves the clock itself (a simulation running as
// fast as it can).
class QEL_PLATFORM_API ManualClock : public Clock {
public:
    explicit ManualClock(double startDateTime = 46000.5, bool autoAdvance = false);
    std::int64_t monotonicNs() override;
    double localDateTime() override;
    void sleepNs(std::int64_t ns) override;
    bool isManual() const override { return true; }
    void advanceNs(std::int64_t ns);
    void advanceMs(std::int64_t ms) { advanceNs(ms * 1'000'000); }
    void setAutoAdvance(bool on);
    bool autoAdvance() {
        std::lock_guard<std::mutex> lk(mutex_);
        return autoAdvance_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::int64_t nowNs_ = 0;
    double startDateTime_;
    bool autoAdvance_;
};

// Installs a clock for the lifetime of a scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { setClock(&c); }
    ~ScopedClock() { setClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

constexpr double kMsPerDay = 86'400'000.0;

template <class Pred>
bool Clock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      std::int64_t deadlineNs, Pred pred) {
    if (!isManual()) {
        while (!pred()) {
            std::int64_t left = deadlineNs - monotonicNs();
            if (left <= 0) return pred();
            cv.wait_for(lock, std::chrono::nanoseconds(left));
        }
        return true;
    }
    // Time moves by hand: poll the clock at a short real-time interval.
    while (!pred()) {
        if (monotonicNs() >= deadlineNs) return pred();
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qel

extern "C" {
// Milliseconds of the process clock (wraps after 49.7 days, as on Windows).
QEL_PLATFORM_API DWORD GetTickCount();
QEL_PLATFORM_API ULONGLONG GetTickCount64();
QEL_PLATFORM_API DWORD timeGetTime();
QEL_PLATFORM_API void Sleep(DWORD ms);
}
