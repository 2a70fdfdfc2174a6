#include "program_hooks.h"

#include "win/clock.h"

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

MonitorGuard::~MonitorGuard() { MonitoredChannel = saved_; }
