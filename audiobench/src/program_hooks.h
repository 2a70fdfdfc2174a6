// What the main form shares with the pieces below it: the program-wide monitor state, the hooks
// it hands out and the parts of its window the other pieces place themselves on. The main form
// sets them; the pieces below read them and never include the main form.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "libcreatecomp.h"

class ButtonsReadData;

// ---- program-wide state ----

// Global number of the channel the monitor thread plays (0: none). Written by the GUI thread,
// read by the monitor thread.
extern std::atomic<std::int32_t> MonitoredChannel;
// 1 while the monitor thread moves one block to playback.
extern std::atomic<std::uint8_t> MonitorBusy;
// 1 while no playback card is selected.
extern std::atomic<std::uint8_t> NoOutputCard;

// Hooks the main form hands to the other parts of the program; a hook that is not set is skipped.
extern std::function<void()> StopReadingHook;
extern std::function<void()> SelectOutputHook;
extern std::function<void()> ResetPlaybackHook;
extern std::function<void(int reading)> ViewerStateHook;
extern std::function<void()> AttachViewerHook;
extern std::function<void()> StopCaptureHook;
extern std::function<void()> RestartCaptureHook;
// Runs device discovery while the form is built; false ends the program with the exit code it set.
extern std::function<bool(int& exitCode)> DiscoveryHook;

template <class F, class... A>
void CallHook(const F& hook, A... a) {
    if (hook) hook(a...);
}

// Takes the monitored channel away from the monitor thread and waits (10 ms steps) until the
// block under way has been handed over; gives the channel back when it ends.
class MonitorGuard {
public:
    MonitorGuard();
    ~MonitorGuard();
    MonitorGuard(const MonitorGuard&) = delete;
    MonitorGuard& operator=(const MonitorGuard&) = delete;

private:
    std::int32_t saved_;
};

// The main form's parts that the pieces below it use: null while there is no main form (and
// bar while the form has no reading button bar).
struct MainFormParts {
    TForm* form = nullptr;
    TPageControl* pages = nullptr;     // the two tabs
    TTabSheet* deviceTab = nullptr;    // "Настройка параметров"
    TImageList* treeImages = nullptr;  // the device tree's pictures
    TPopupMenu* deviceMenu = nullptr;  // the device pages' right-click menu
    TPopupMenu* channelMenu = nullptr; // the channel buttons' right-click menu
    ButtonsReadData* bar = nullptr;    // the reading button bar
};
extern MainFormParts MainParts;
