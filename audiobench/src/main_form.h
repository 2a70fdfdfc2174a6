// The settings program's main window, its reading button bar, its volume control, the hooks it
// hands to the rest of the program and the program-wide state.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/sound_lists.h"
#include "libcreatecomp.h"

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
// Runs device discovery while the form is built; false ends the program.
extern std::function<bool()> DiscoveryHook;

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

class HandlePlayVolume {
public:
    using Callback = std::function<void(std::uint16_t volume)>;
    HandlePlayVolume(TWinControl* parent, TNotifyEvent onChange, Callback callback, int left, int top);
    void Hide();
    void Show();
    void Notify();
    void SetPosition(int v);

    TLabel* zeroLabel = nullptr;
    std::int32_t volume = 100;
    Callback callback;
    TTrackBar* bar = nullptr;
    TLabel* titleLabel = nullptr;
};

class ButtonsReadData {
public:
    ButtonsReadData(TWinControl* parent, TNotifyEvent onChange, HandlePlayVolume::Callback volumeCallback);
    ~ButtonsReadData();
    ButtonsReadData(const ButtonsReadData&) = delete;
    ButtonsReadData& operator=(const ButtonsReadData&) = delete;
    void Place(TWinControl* sheet, int top);
    void SetReading();
    void SetStopped();
    void SetPaused();
    void SetResumed();
    void ShowOutputCard(const SoundDevOutList* outputs);

    std::uint8_t state = 0;   // 0 stopped, 1 reading
    std::atomic<std::uint8_t> paused{0};  // 1 while reading is paused (the monitor thread reads it)
    TGroupBox* group = nullptr;
    TButton* buttons[3] = {};
    HandlePlayVolume* volume = nullptr;
};

class TMainMenuForm : public TForm {
public:
    explicit TMainMenuForm(TComponent* owner);
    ~TMainMenuForm() override;

    void StartReading();
    void PauseReading();
    void StopReading();
    [[noreturn]] void ExitProgram();
    void DispatcherChangePage(TObject* sender);
    void CloseMainMenu(TObject* sender, TCloseAction& action);
    void OnVolumeChange(TObject* sender);
    void OnVolumeNotify(std::uint16_t value);
    void AttachViewer();
    void StopCapture();
    void RestartCapture();

    TPageControl* Dispatcher = nullptr;
    TTabSheet* Device = nullptr;
    TTabSheet* Service = nullptr;
    TImageList* ImageList1 = nullptr;
    TPopupMenu* PopupMenu1 = nullptr;
    TPopupMenu* PopupMenu2 = nullptr;
    ButtonsReadData* Buttons = nullptr;
    // The stored playback cards, which the bar names until the test engine holds the list.
    SoundDevOutList Outputs;

private:
    void buildFromResource();
};

extern TMainMenuForm* MainMenuForm;

// Ends the process with exit code 0 (tests replace it; it must not return to its caller).
extern void (*ProcessExit)(int code);
