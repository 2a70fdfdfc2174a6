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

// ---- saves of the stored configuration ----

// What a save writes: the device list (with its counters), the output list, or both.
// (kSavedDiscovery: the configuration discovery stored at start-up, as the operator answered.)
enum SavedLists : unsigned { kSavedDevices = 1, kSavedOutputs = 2, kSavedBase = 4, kSavedDiscovery = 8 };
// The program's exit status when settings it was given were not stored.
inline constexpr int kUnsaved = 2;
// How long a save made on the GUI thread waits for another process's write lock.
inline constexpr int kGuiStoreWaitMs = 2000;
// Runs save (true when it stored what it writes), waiting at most kGuiStoreWaitMs for another
// process's write lock. A save that did not happen is said to the operator and on stderr with the
// store's reason (its file, the process that holds it, the system's reason), and `what` stays
// unsaved until a later save of it succeeds. Gives what save gave.
bool SaveStored(unsigned what, const std::function<bool()>& save);
// The lists whose last save did not happen (0: everything is stored).
unsigned UnsavedLists();
// Starts a run with everything stored (the main form, as it is made).
void ForgetUnsaved();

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
