#include "win/clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace qel {

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
public:
    std::int64_t monotonicNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    double localDateTime() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::tm local{};
        localtime_r(&ts.tv_sec, &local);
        // Seconds east of UTC, so the value counts local days as the Windows date-time does.
        double localSec = static_cast<double>(ts.tv_sec) + static_cast<double>(local.tm_gmtoff) +
                          static_cast<double>(ts.tv_nsec) / 1e9;
        return 25569.0 + localSec / 86400.0;  // 25569 = days from 1899-12-30 to 1970-01-01
    }
    void sleepNs(std::int64_t ns) override {
        if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
};

// The system clock lives as long as the process: a thread still running while the process
// ends (a program that exit()s with its worker threads busy) keeps a clock to ask.
SystemClock& systemClock() {
    static SystemClock* c = new SystemClock;
    return *c;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& clock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void setClock(Clock* c) { g_clock.store(c, std::memory_order_release); }

ManualClock::ManualClock(double startDateTime, bool autoAdvance)
    : startDateTime_(startDateTime), autoAdvance_(autoAdvance) {}

std::int64_t ManualClock::monotonicNs() {
    std::lock_guard<std::mutex> lk(mutex_);
    return nowNs_;
}

double ManualClock::localDateTime() {
    std::lock_guard<std::mutex> lk(mutex_);
    return startDateTime_ + static_cast<double>(nowNs_) / 1e6 / kMsPerDay;
}

void ManualClock::sleepNs(std::int64_t ns) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (ns <= 0) return;
    const std::int64_t deadline = nowNs_ + ns;
    if (autoAdvance_) {
        if (nowNs_ < deadline) nowNs_ = deadline;
        cv_.notify_all();
        return;
    }
    cv_.wait(lk, [&] { return nowNs_ >= deadline || autoAdvance_; });
    if (nowNs_ < deadline) {  // switched to auto-advance while waiting
        nowNs_ = deadline;
        cv_.notify_all();
    }
}

void ManualClock::advanceNs(std::int64_t ns) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (ns > 0) nowNs_ += ns;
    }
    cv_.notify_all();
}

void ManualClock::setAutoAdvance(bool on) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        autoAdvance_ = on;
    }
    cv_.notify_all();
}

}  // namespace qel

extern "C" {

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(qel::clock().monotonicNs() / 1'000'000); }
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
DWORD timeGetTime() { return GetTickCount(); }
void Sleep(DWORD ms) { qel::clock().sleepNs(static_cast<std::int64_t>(ms) * 1'000'000); }

}
