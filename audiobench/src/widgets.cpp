/*
 * Builds the settings page's widget groups: a spin edit for values with one decimal, the
 * apply/cancel pair, and the channel name, program gain and alarm groups. Each group makes its
 * controls in order and stops at the first that fails, leaving the later members null. Fill copies
 * one channel's fields from a device record into the controls, Store writes them back, and Hook
 * attaches one change handler. The group methods check each control for null first. RealSpinEdit
 * keeps its position as whole hundredths, so repeated steps add no float drift.
 */
#include "widgets.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "page_texts.h"

namespace {

// value × 100 plus 0.5, truncated toward zero.
std::int32_t hundredths(float v) { return static_cast<std::int32_t>(v * 100.0f + 0.5f); }

// A control made with new and given its parent; null when it cannot be made.
template <class T, class... A>
T* makeChild(TWinControl* parent, A... a) {
    try {
        T* c = new T(a...);
        // A parent is set only when the constructor did not already give the control one. Only
        // bad_alloc is caught.
        if (parent && !c->Parent()) c->SetParent(parent);
        return c;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// ---- RealSpinEdit ----

RealSpinEdit::RealSpinEdit(TWinControl* parent, int left, int top, int width, int height, float min_,
                           float max_, float step_, float value_)
    : min(min_), max(max_), step(step_), min100(hundredths(min_)), max100(hundredths(max_)),
      step100(hundredths(step_)), position100(hundredths(value_)), value(value_) {
    // If the edit cannot be made, no arrows are made and upDown stays null.
    if (!CreateEdit(parent, edit, left, top, width, height)) return;
    std::snprintf(text, sizeof text, "%.1f", double(value));
    edit->SetText(text);
    edit->SetReadOnly(true);
    upDown = makeChild<TUpDown>(parent, static_cast<TComponent*>(nullptr));
    if (!upDown) return;
    // The handler finds the widget by capture; Tag cannot hold a pointer on 64 bits.
    const int h = std::max(height, 20);
    // The arrows are at least 20 high and centred on the edit. Example: height 21 gives h 21 and a
    // top of top+10−10, the same top as the edit.
    upDown->SetBounds(left + width, top + height / 2 - h / 2, 16, h);
    // Limits are in hundredths and cast to 16 bits: 0.1 to 5.0 becomes 10 to 500.
    upDown->Min = static_cast<std::int16_t>(min100);
    upDown->Max = static_cast<std::int16_t>(max100);
    upDown->SetPosition(static_cast<std::int16_t>(position100));
    upDown->Increment = step100;
    hookStep();
}

void RealSpinEdit::hookStep() {
    if (!upDown) return;
    upDown->OnChangingEx = [this](TObject*, bool&, short, TUpDownDirection d) { Step(d); };
}

void RealSpinEdit::showText() {
    std::snprintf(text, sizeof text, "%.1f", double(value));
    if (edit) edit->SetText(text);
}

void RealSpinEdit::Step(TUpDownDirection direction) {
    if (direction == updUp) {
        // A step past the limit is refused and nothing changes. Example: 490+10 gives 500 and is
        // taken; 500+10 gives 510, which is above 500, so the method returns.
        const std::int32_t a = position100 + step100;
        if (a > max100) return;
        value = static_cast<float>(a * 0.01);
        position100 = a;
    } else if (direction == updDown) {
        const std::int32_t d = position100 - step100;
        if (d < min100) return;
        value = static_cast<float>(d * 0.01);
        position100 = d;
    } else {
        return;
    }
    showText();
}

void RealSpinEdit::SetValue(float v) {
    // The handler is detached while the position is set, so moving the arrows from code does not
    // run Step; hookStep attaches it again. The value is not clamped to the limits.
    if (upDown) upDown->OnChangingEx = nullptr;
    value = v;
    position100 = hundredths(v);
    if (upDown) upDown->SetPosition(static_cast<std::int16_t>(position100));
    showText();
    hookStep();
}

// ---- DrawButtonsDoBack ----

DrawButtonsDoBack::DrawButtonsDoBack(TWinControl* parent, int top) {
    if (!CreateButton(parent, apply, ab::text::kApply, 8, top, 100, 25)) return;
    // Each button is hidden as soon as it is made, so the first stays hidden even if the second
    // fails.
    apply->Hide();
    if (!CreateButton(parent, cancel, ab::text::kCancel, 120, top, 100, 25)) return;
    cancel->Hide();
}

void DrawButtonsDoBack::Show() {
    if (apply) apply->Show();
    if (cancel) cancel->Show();
}

void DrawButtonsDoBack::Hide() {
    if (apply) apply->Hide();
    if (cancel) cancel->Hide();
}

void DrawButtonsDoBack::Place(TWinControl* parent, int top) {
    for (TButton* b : {apply, cancel}) {
        if (!b) continue;
        b->SetParent(parent);
        b->SetTop(top);
    }
}

// ---- DrawNameChannel ----

DrawNameChannel::DrawNameChannel(TWinControl* parent) {
    if (!CreateLabel(parent, onLabel, ab::text::kOn, 8, 16)) return;
    // The check box has no caption; the label made just before it names it.
    if (!CreateCheckBox(parent, enabled, "", 16, 32, 17, 17)) return;
    if (!CreateLabel(parent, nameLabel, ab::text::kChannelName, 48, 16)) return;
    CreateEdit(parent, name, 48, 32, 193, 21);
}

void DrawNameChannel::Fill(const SoundDevPar* record, int i) {
    if (enabled) enabled->SetChecked(SoundDevPar::IsChanEnabled(record, i));
    if (name) {
        const char* n = SoundDevPar::GetChanName(record, i);
        name->SetText(n ? n : "");
    }
}

void DrawNameChannel::Store(SoundDevPar* record, int i) {
    if (enabled) SoundDevPar::SetChanEnabled(record, i, enabled->Checked() ? 1 : 0);
    if (name) SoundDevPar::SetChanName(record, i, name->Text().c_str());
}

void DrawNameChannel::Hook(const TNotifyEvent& handler) {
    if (enabled) enabled->OnClick = handler;
    if (name) name->OnChange = handler;
}

// ---- DrawProgrGain ----

DrawProgrGain::DrawProgrGain(TWinControl* parent, int left, int top) {
    if (!CreateGroupBox(parent, frame, ab::text::kProgGain, left, top, 153, 57)) return;
    if (!CreateLabel(frame, onLabel, ab::text::kOn, 7, 15)) return;
    if (!CreateCheckBox(frame, on, "", 8, 30, 17, 17)) return;
    if (!CreateLabel(frame, factorLabel, ab::text::kFactor, 39, 15)) return;
    // The spin edit goes from 0.1 to 5.0 in steps of 0.1, starting at 1.0. It stays null when it
    // cannot be allocated.
    try {
        spin = new RealSpinEdit(frame, 40, 30, 81, 21, 0.1f, 5.0f, 0.1f, 1.0f);
    } catch (const std::bad_alloc&) {
        spin = nullptr;
    }
}

// Only the spin edit is deleted here.
DrawProgrGain::~DrawProgrGain() { delete spin; }

void DrawProgrGain::Fill(const SoundDevPar* record, int i) {
    if (on) on->SetChecked(SoundDevPar::IsChanGainOn(record, i));
    if (spin) spin->SetValue(SoundDevPar::GetChanGain(record, i));
}

void DrawProgrGain::Store(SoundDevPar* record, int i) {
    if (on) SoundDevPar::SetChanGainOn(record, i, on->Checked() ? 1 : 0);
    // The gain is written only when the spin edit's text control exists.
    if (spin && spin->edit) SoundDevPar::SetChanGain(record, i, spin->Value());
}

void DrawProgrGain::Hook(const TNotifyEvent& handler) {
    if (on) on->OnClick = handler;
    // The handler goes on the text control, so changes to the shown value reach it.
    if (spin && spin->edit) spin->edit->OnChange = handler;
}

// ---- DrawAlarm ----

DrawAlarm::DrawAlarm(TWinControl* parent, int left, int top) {
    if (!CreateGroupBox(parent, frame, ab::text::kAlarm, left, top, 121, 57)) return;
    if (!CreateLabel(frame, onLabel, ab::text::kOn, 7, 15)) return;
    if (!CreateCheckBox(frame, on, "", 8, 30, 17, 17)) return;
    if (!CreateLabel(frame, thresholdLabel, ab::text::kThreshold, 47, 15)) return;
    // Made via makeChild on the frame; it stays null when it cannot be allocated, and the methods
    // below then skip it.
    spin = makeChild<MySpinEdit>(frame, frame, 0, 100, 1, 100, 48, 30, 57, 21);
}

void DrawAlarm::Fill(const SoundDevPar* record, int i) {
    if (on) on->SetChecked(SoundDevPar::IsChanAlarmOn(record, i));
    if (spin) spin->SetValue(SoundDevPar::GetChanThreshold(record, i));
}

void DrawAlarm::Store(SoundDevPar* record, int i) {
    if (on) SoundDevPar::SetChanAlarmOn(record, i, on->Checked() ? 1 : 0);
    if (spin) SoundDevPar::SetChanThreshold(record, i, spin->GetValue());
}

void DrawAlarm::Hook(const TNotifyEvent& handler) {
    if (on) on->OnClick = handler;
    if (spin) spin->OnValueChange = handler;
}
