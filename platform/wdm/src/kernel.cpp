// The simulated kernel: its parts (kernel.h lists them, each in a file of its own) held
// together for the whole process, the machine's hook for its hardware description, and the
// counters of the kernel's own work.
#include "kernel.h"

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
    }
    if (f) f();
}

}  // namespace wdm::kernel
