// The reading button bar of the device tab and its volume control.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "config/sound_lists.h"
#include "libcreatecomp.h"

class HandlePlayVolume {
public:
    using Callback = std::function<void(std::uint16_t volume)>;
    HandlePlayVolume(TWinControl* parent, TNotifyEvent onChange, Callback callback, int left, int top);
    void Hide();
    void Show();
    void Notify();
    void SetPosition(int v);

    TLabel* zeroLabel = nullptr;
    // Starts at 100 and is held as a 32-bit int, while the callback receives a 16-bit value.
    std::int32_t volume = 100;
    Callback callback;
    TTrackBar* bar = nullptr;
    TLabel* titleLabel = nullptr;
};

class ButtonsReadData {
public:
    // The volumeCallback has the volume control's callback type, taking the volume as a 16-bit
    // value.
    ButtonsReadData(TWinControl* parent, TNotifyEvent onChange, HandlePlayVolume::Callback volumeCallback);
    ~ButtonsReadData();
    // Copying is deleted, so the raw control pointers below are never held by two instances at
    // once.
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
    // The startup test mode QEL_AUDIOBENCH_TEST=exit clicks buttons[2] to leave, so the exit
    // button must stay at index 2. That code checks the entry for null before clicking.
    TButton* buttons[3] = {};
    HandlePlayVolume* volume = nullptr;
};
