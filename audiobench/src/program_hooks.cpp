/*
 * Defines the monitor flags, hooks and main-form parts that the header declares, the guard that
 * takes the monitored channel away, and the save wrapper. The wrapper records failed saves in a
 * bit mask that only the GUI thread touches.
 */
#include "program_hooks.h"

#include <cstdio>
#include <string>

#include "texts.h"
#include "vcl/vcl.h"
#include "win/clock.h"
#include "win/registry.h"

std::atomic<std::int32_t> MonitoredChannel{0};
std::atomic<std::uint8_t> MonitorBusy{0};
std::atomic<std::uint8_t> NoOutputCard{0};

std::function<void()> StopReadingHook;
std::function<void()> SelectOutputHook;
std::function<void()> ResetPlaybackHook;
std::function<void(int)> ViewerStateHook;
std::function<void()> AttachViewerHook;
std::function<void()> StopCaptureHook;
std::function<void()> RestartCaptureHook;
std::function<bool(int& exitCode)> DiscoveryHook;

MainFormParts MainParts;

// ---- monitor guard ----

MonitorGuard::MonitorGuard() : saved_(MonitoredChannel.exchange(0)) {
    while (MonitorBusy.load() == 1) qel::clock().sleepNs(10'000'000);
}

// Restores the channel saved when the guard was made, so monitoring resumes on the same channel.
MonitorGuard::~MonitorGuard() { MonitoredChannel = saved_; }

// ---- saves ----

namespace {
// Bits are SavedLists values; a set bit means that list's last save failed.
unsigned g_unsaved = 0;  // GUI thread only
}  // namespace

bool SaveStored(unsigned what, const std::function<bool()>& save) {
    bool ok = false;
    std::string why;
    {
        // The wait limit applies only inside this block, so the failure text is read before it
        // ends.
        qel::RegistryWaitLimit limit(kGuiStoreWaitMs);
        ok = save && save();
        // Asked at once, while the failed call is this thread's last.
        if (!ok) why = qel::DescribeRegistryFailure(ERROR_CANTWRITE);
    }
    if (ok) {
        // A successful save clears only the bits it covers; other failed lists stay flagged.
        g_unsaved &= ~what;
        return true;
    }
    g_unsaved |= what;
    std::fprintf(stderr, "Audiobench: settings not saved: %s\n", why.c_str());
    std::fflush(stderr);
    MessageBox((std::string(ab::text::kNotSaved) + why).c_str(), ab::text::kError, MB_OK | MB_ICONERROR);
    return false;
}

unsigned UnsavedLists() { return g_unsaved; }
void ForgetUnsaved() { g_unsaved = 0; }
