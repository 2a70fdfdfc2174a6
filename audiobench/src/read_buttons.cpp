/*
 * Builds the reading bar, which has three buttons and a volume track shown only while reading, and
 * switches its captions and visibility through the state setters. state (0 stopped, 1 reading) and
 * paused are what other panels read. The volume track reports its 0 to 100 position through a
 * callback when it changes and each time reading starts.
 */
#include "read_buttons.h"

#include <cstring>
#include <string>

#include "program_hooks.h"
#include "texts.h"

// ---- volume control ----

HandlePlayVolume::HandlePlayVolume(TWinControl* parent, TNotifyEvent onChange, Callback cb, int left, int top)
    : callback(std::move(cb)) {
    if (!CreateLabel(parent, zeroLabel, ab::text::kVolumeZero, left, top)) return;
    // The title label sits to the right of the zero label, and the track sits under the title.
    if (!CreateLabel(parent, titleLabel, ab::text::kVolume, left + zeroLabel->Width() + 8, top)) return;
    bar = new TTrackBar(nullptr);
    bar->SetParent(parent);
    bar->SetMin(0);
    bar->SetMax(100);
    bar->SetThumbLength(15);
    bar->TickMarks = tmBottomRight;
    bar->TickStyle = tsAuto;
    bar->SetFrequency(10);
    bar->SetBounds(left + zeroLabel->Width(), top + titleLabel->Height(), 120, 23);
    // The track starts at full volume, with the whole range marked as its selection.
    bar->SetPosition(100);
    bar->SelStart = 0;
    bar->SelEnd = 100;
    zeroLabel->SetTop(bar->Top());
    // The change event is attached last, so the set-up above does not fire it.
    bar->OnChange = std::move(onChange);
}

void HandlePlayVolume::Hide() {
    for (TControl* c : {static_cast<TControl*>(zeroLabel), static_cast<TControl*>(titleLabel),
                        static_cast<TControl*>(bar)})
        if (c) c->Hide();
}

void HandlePlayVolume::Show() {
    // With no playback card the volume controls stay hidden.
    if (NoOutputCard == 1) return;
    for (TControl* c : {static_cast<TControl*>(zeroLabel), static_cast<TControl*>(titleLabel),
                        static_cast<TControl*>(bar)})
        if (c) c->Show();
}

void HandlePlayVolume::Notify() {
    if (callback && bar) callback(std::uint16_t(bar->Position()));
}

void HandlePlayVolume::SetPosition(int v) {
    // Values outside 0 to 100 leave the track where it is, but the current position is still
    // reported.
    if (bar && v >= 0 && v <= 100) bar->SetPosition(v);
    Notify();
}

// ---- button bar ----

ButtonsReadData::ButtonsReadData(TWinControl* parent, TNotifyEvent onChange, HandlePlayVolume::Callback cb) {
    if (!CreateGroupBox(parent, group, "", 8, 0, 730, 49)) return;
    group->Hide();
    for (int i = 0; i < 3; ++i)
        if (!CreateButton(group, buttons[i], "", 16 + i * 188, 18, 180, 25)) return;
    volume = new HandlePlayVolume(group, std::move(onChange), std::move(cb), 16 + 3 * 188 + 8, 8);
    volume->Hide();
    buttons[0]->SetCaption(ab::text::kStartReading);
    buttons[0]->Show();
    // The pause button appears only once reading starts (SetReading).
    buttons[1]->Hide();
    buttons[2]->SetCaption(ab::text::kExit);
    buttons[2]->Show();
    state = 0;
    paused = 0;
}

ButtonsReadData::~ButtonsReadData() {
    delete volume;
    // The group box leaves its parent (when it has one) as it goes.
    delete group;
}

void ButtonsReadData::Place(TWinControl* sheet, int top) {
    if (!group) return;
    group->SetParent(sheet);
    group->SetTop(top);
    group->Show();
}

void ButtonsReadData::SetReading() {
    if (buttons[0]) buttons[0]->SetCaption(ab::text::kStopReading);
    if (buttons[1]) {
        buttons[1]->SetCaption(ab::text::kPauseReading);
        buttons[1]->Show();
    }
    state = 1;
    paused = 0;
    if (volume) {
        volume->Show();
        // The current level is reported at every start, so playback begins at the track's volume.
        volume->Notify();
    }
}

void ButtonsReadData::SetStopped() {
    if (buttons[0]) buttons[0]->SetCaption(ab::text::kStartReading);
    if (buttons[1]) buttons[1]->Hide();
    state = 0;
    paused = 0;
    if (volume) volume->Hide();
}

void ButtonsReadData::SetPaused() {
    if (buttons[1]) buttons[1]->SetCaption(ab::text::kContinueReading);
    paused = 1;
}

void ButtonsReadData::SetResumed() {
    if (buttons[1]) buttons[1]->SetCaption(ab::text::kPauseReading);
    paused = 0;
}

void ButtonsReadData::ShowOutputCard(const SoundDevOutList* outputs) {
    if (!group) return;
    if (!outputs || outputs->empty()) {
        group->SetCaption(ab::text::kOutputCardNone);
        return;
    }
    for (const SoundDevOutPar* o : *outputs) {
        // Bit 1 marks the selected record. If no record has it, the caption is left unchanged.
        if (o && (o->UseFlags & 1)) {
            std::string product(o->Product, strnlen(o->Product, sizeof o->Product));
            // The caption reads prefix, then DeviceId + 1, " - " and the product, so DeviceId 2
            // with product "X" shows "3 - X ".
            group->SetCaption(std::string(ab::text::kOutputCardPrefix) + std::to_string(int(o->DeviceId) + 1) +
                              " - " + product + " ");
            return;
        }
    }
}
