// Interrupts and DPCs: level-triggered lines, one ISR per line, run under the interrupt's own
// lock (which synchronise calls take as well); DPCs run after the ISRs, on the thread that
// serves the bus.
#include <algorithm>

#include "kernel.h"

namespace wdm::kernel {

namespace {
constexpr int kStormLimit = 16;
}  // namespace

NTSTATUS Interrupts::connect(PKINTERRUPT* out, PKSERVICE_ROUTINE isr, void* ctx, ULONG vector) {
    if (!Kernel::get().bus.knowsVector(vector) || !isr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(m_);
    for (auto* i : interrupts_)
        if (i->vector == vector) return STATUS_INVALID_PARAMETER;  // lines are not shared here
    auto* i = new KINTERRUPT;
    i->vector = vector;
    i->isr = isr;
    i->context = ctx;
    interrupts_.push_back(i);
    *out = i;
    return STATUS_SUCCESS;
}

void Interrupts::disconnect(PKINTERRUPT i) {
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = std::find(interrupts_.begin(), interrupts_.end(), i);
        if (it == interrupts_.end()) {
            Kernel::get().log.fault("IoDisconnectInterrupt of an interrupt not connected");
            return;
        }
        interrupts_.erase(it);
    }
    std::lock_guard<std::mutex> il(i->lock);  // an ISR running now ends first, and none follows
    i->connected = false;
    std::lock_guard<std::mutex> lk(m_);
    retired_.push_back(i);
}

BOOLEAN Interrupts::synchronize(PKINTERRUPT i, PKSYNCHRONIZE_ROUTINE fn, void* ctx) {
    std::lock_guard<std::mutex> il(i->lock);
    return fn(ctx);
}

BOOLEAN Interrupts::queueDpc(KDPC* dpc, void* a1, void* a2) {
    std::lock_guard<std::mutex> lk(m_);
    if (dpc->Queued) return 0;
    dpc->Queued = true;
    dpc->Arg1 = a1;
    dpc->Arg2 = a2;
    dpcs_.push_back(dpc);
    return 1;
}

BOOLEAN Interrupts::removeDpc(KDPC* dpc) {
    std::unique_lock<std::mutex> lk(m_);
    const bool queued = dpc->Queued;
    if (queued) {
        dpc->Queued = false;
        dpcs_.erase(std::remove(dpcs_.begin(), dpcs_.end(), dpc), dpcs_.end());
    }
    dpcDone_.wait(lk, [&] { return runningDpc_ != dpc || dpcThread_ == std::this_thread::get_id(); });
    return queued ? 1 : 0;
}

// Serves a line seen high. The level is looked at again under the interrupt's lock, as an
// interrupt controller latches it per line: a driver that masked its interrupt (under the same
// lock) after the first look has no interrupt left to claim, and its line stays in service.
// Only a line still high that the ISR does not claim is cut off.
void Interrupts::service(const Plugged& pl) {
    auto& log = Kernel::get().log;
    KINTERRUPT* intr = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_);
        for (auto* i : interrupts_)
            if (i->vector == pl.vector && !i->disabled) intr = i;
    }
    if (!intr) return;
    for (int n = 0; n < kStormLimit; ++n) {
        bool claimed;
        {
            std::lock_guard<std::mutex> il(intr->lock);
            if (!intr->connected || intr->disabled || !pl.device->interruptAsserted()) return;
            claimed = intr->isr(intr, intr->context);
            if (!claimed && pl.device->interruptAsserted()) {
                intr->disabled = true;
                log.fault(pl.device->location() + ": interrupt not claimed by its ISR; line cut off");
            }
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            ++served_;
        }
        if (!claimed) return;
    }
    std::lock_guard<std::mutex> il(intr->lock);
    if (!intr->connected || !pl.device->interruptAsserted()) return;
    intr->disabled = true;
    log.fault(pl.device->location() + ": interrupt storm (the ISR does not clear the line); line cut off");
}

void Interrupts::runDpcs() {
    for (;;) {
        KDPC* d;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (dpcs_.empty()) return;
            d = dpcs_.front();
            dpcs_.pop_front();
            d->Queued = false;
            ++dpcsRun_;
            runningDpc_ = d;
            dpcThread_ = std::this_thread::get_id();
        }
        d->Routine(d, d->Context, d->Arg1, d->Arg2);
        std::lock_guard<std::mutex> lk(m_);
        runningDpc_ = nullptr;
        dpcDone_.notify_all();
    }
}

bool Interrupts::connectedOn(ULONG vector) {
    std::lock_guard<std::mutex> lk(m_);
    for (auto* i : interrupts_)
        if (i->vector == vector) return true;
    return false;
}

std::uint64_t Interrupts::served() {
    std::lock_guard<std::mutex> lk(m_);
    return served_;
}

std::uint64_t Interrupts::dpcsRun() {
    std::lock_guard<std::mutex> lk(m_);
    return dpcsRun_;
}

}  // namespace wdm::kernel
