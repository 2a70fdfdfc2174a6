// The simulated kernel: its parts (kernel.h lists them, each in a file of its own) held
// together for the whole process, the machine's hook for its hardware description (called before
// every open of a device, and now and then before a request, so devices come and go with the
// description), and the counters of the kernel's own work.
#include "kernel.h"
#include "win/clock.h"

namespace wdm::kernel {

Kernel& Kernel::get() {
    static Kernel* k = new Kernel;  // lives for the whole process
    return *k;
}

KernelStats Kernel::stats() {
    KernelStats s;
    s.interrupts = interrupts.served();
    s.dpcs = interrupts.dpcsRun();
    s.requests = requests.sent();
    return s;
}

void Kernel::setSync(std::function<void()> f) {
    std::lock_guard<std::mutex> lk(syncM_);
    sync_ = std::move(f);
}

void Kernel::sync() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lk(syncM_);
        f = sync_;
        syncedNs_ = qel::clock().monotonicNs();
    }
    if (f) f();
}

void Kernel::syncNowAndThen() {
    constexpr std::int64_t kPeriodNs = 1'000'000'000;
    {
        std::lock_guard<std::mutex> lk(syncM_);
        const std::int64_t since = qel::clock().monotonicNs() - syncedNs_;
        if (since >= 0 && since < kPeriodNs) return;  // (a clock set back counts as due)
    }
    sync();
}

}  // namespace wdm::kernel
