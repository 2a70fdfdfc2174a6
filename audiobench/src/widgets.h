// The small building blocks of the parameter pages: the one-decimal spin control, and the name,
// software-gain and alarm widgets that every channel page holds. (The apply/cancel pair is
// declared with the pages, in pages.h, and built in widgets.cpp.)
//
// Each widget creates its controls in order; when one cannot be created, none of those after it
// is made, and fill, store and hook skip what is missing.
#pragma once
#include <cstdint>

#include "config/sound_dev_par.h"
#include "libcreatecomp.h"
#include "pages.h"

// A read-only edit with an up-down button for a value with one decimal. Its value moves only
// through the up-down and SetValue; the change event that pages hook is the edit's OnChange.
class RealSpinEdit {
public:
    // The up-down sits right of the edit, 16 wide and at least 20 high, centred on it.
    RealSpinEdit(TWinControl* parent, int left, int top, int width, int height, float min, float max,
                 float step, float value);
    RealSpinEdit(const RealSpinEdit&) = delete;
    RealSpinEdit& operator=(const RealSpinEdit&) = delete;

    // One step up or down; a step past the range changes nothing.
    void Step(TUpDownDirection direction);
    // Shows v without stepping (the up-down's changing event is off meanwhile).
    void SetValue(float v);
    float Value() const { return value; }

    char text[12] = {};  // the value printed with "%.1f"
    float min, max, step;
    std::int32_t min100, max100, step100;  // × 100 plus 0.5, truncated
    std::int32_t position100 = 0;
    float value;
    TEdit* edit = nullptr;
    TUpDown* upDown = nullptr;

private:
    void showText();
    void hookStep();
};

// The channel's enabled box and its name.
class DrawNameChannel {
public:
    explicit DrawNameChannel(TWinControl* parent);
    void Fill(const SoundDevPar* record, int i);
    void Store(SoundDevPar* record, int i);
    void Hook(const TNotifyEvent& handler);

    TLabel* onLabel = nullptr;
    TCheckBox* enabled = nullptr;
    TLabel* nameLabel = nullptr;
    TEdit* name = nullptr;
};

// "Программное усиление": the software gain switch and factor (0.1 to 5.0).
class DrawProgrGain {
public:
    DrawProgrGain(TWinControl* parent, int left, int top);
    ~DrawProgrGain();
    DrawProgrGain(const DrawProgrGain&) = delete;
    DrawProgrGain& operator=(const DrawProgrGain&) = delete;
    void Fill(const SoundDevPar* record, int i);
    void Store(SoundDevPar* record, int i);
    void Hook(const TNotifyEvent& handler);

    RealSpinEdit* spin = nullptr;
    TGroupBox* frame = nullptr;
    TCheckBox* on = nullptr;
    TLabel* onLabel = nullptr;
    TLabel* factorLabel = nullptr;
};

// "Тревога": the alarm switch and the threshold in percent (0 to 100).
class DrawAlarm {
public:
    DrawAlarm(TWinControl* parent, int left, int top);
    void Fill(const SoundDevPar* record, int i);
    void Store(SoundDevPar* record, int i);
    void Hook(const TNotifyEvent& handler);

    MySpinEdit* spin = nullptr;
    TGroupBox* frame = nullptr;
    TCheckBox* on = nullptr;
    TLabel* onLabel = nullptr;
    TLabel* thresholdLabel = nullptr;
};
