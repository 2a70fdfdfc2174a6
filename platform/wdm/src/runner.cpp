// The run modes. Stepped: nothing happens by itself; runPending() moves every bus device to the
// clock's now on the calling thread, serving each interrupt as it rises, then the DPCs. Free
// running (the default): a kernel thread, started with the first device, does the same whenever
// a device's next event falls due or a register write changed what is due.
#include <algorithm>
#include <cstdlib>

#include "kernel.h"
#include "win/clock.h"

namespace wdm::kernel {

std::int64_t Runner::runPending() {
    auto& k = Kernel::get();
    std::lock_guard<std::mutex> run(run_);
    const std::int64_t now = qel::clock().monotonicNs();
    for (auto& pl : k.bus.list()) {
        std::int64_t at;
        if (!k.bus.reached(*pl, at)) continue;
        while (at < now) {
            const std::int64_t t = pl->device->advance(now);
            at = std::max(at, std::min(t, now));
            if (pl->device->interruptAsserted()) k.interrupts.service(*pl);
            k.interrupts.runDpcs();
            if (t >= now) break;
        }
        k.bus.setReached(*pl, now);
    }
    k.interrupts.runDpcs();
    return now;
}

// Free running is the default, but the kernel thread starts only with the first device, so a
// process that never plugs one has no such thread.
void Runner::setRunMode(RunMode mode) {
    std::unique_lock<std::mutex> lk(modeM_);
    mode_ = mode;
    if (mode == RunMode::FreeRunning) {
        if (!Kernel::get().bus.list().empty()) startRunnerLocked();
    } else {
        stop_ = true;
        kick();
        std::thread t = std::move(runner_);
        lk.unlock();
        if (t.joinable()) t.join();
    }
}

RunMode Runner::runMode() {
    std::lock_guard<std::mutex> lk(modeM_);
    return mode_;
}

void Runner::deviceArrived() {
    std::lock_guard<std::mutex> lk(modeM_);
    if (mode_ == RunMode::FreeRunning) startRunnerLocked();
}

void Runner::startRunnerLocked() {
    if (runner_.joinable()) {
        kick();
        return;
    }
    // The thread ends before the process's statics (the clock among them) go.
    static const bool once = (std::atexit([] { Kernel::get().runner.setRunMode(RunMode::Stepped); }), true);
    (void)once;
    stop_ = false;
    runner_ = std::thread([this] {
        while (!stop_.load()) {
            {
                std::lock_guard<std::mutex> lk(wakeM_);
                kicked_ = false;
            }
            const std::int64_t next = nextEvent(runPending());
            // A write since kicked_ was cleared may have changed what is due: look again.
            std::unique_lock<std::mutex> lk(wakeM_);
            if (!kicked_) qel::clock().waitUntil(lk, wakeCv_, next, [&] { return kicked_ || stop_.load(); });
        }
    });
}

// The earliest next event of any plugged device, at most a second away. Everything due by
// `served` has just been served, so a device still due by then has a line nobody serves (cut
// off, or no driver): it is looked at again a millisecond later. (The clock may have moved on
// since `served`: an event due in between is due now.)
std::int64_t Runner::nextEvent(std::int64_t served) {
    std::int64_t next = served + 1'000'000'000;
    for (auto& pl : Kernel::get().bus.list()) {
        const std::int64_t due = pl->device->nextEventNs(served);
        next = std::min(next, due <= served ? served + 1'000'000 : due);
    }
    return next;
}

// Wakes the kernel thread to look at what is due again.
void Runner::kick() {
    std::lock_guard<std::mutex> lk(wakeM_);
    kicked_ = true;
    wakeCv_.notify_all();
}

void Runner::written(BusDevice& dev) {
    if (dev.scheduleChanged()) kick();
}

}  // namespace wdm::kernel
