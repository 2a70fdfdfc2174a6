// The settings controller's test bench: the demo machine written by the centre stand-in, the
// real discovery on it, and the main form with its engine, oscilloscope and controller.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "config/sound_lists.h"
#include "discovery.h"
#include "dispatcher.h"
#include "discovery_texts.h"
#include "dispatcher_texts.h"
#include "main_form.h"
#include "test_engine.h"
#include "texts.h"
#include "win/codepage.h"
#include "win/registry.h"
#include "win/test_root.h"


namespace dispatcher_test {

// Thrown by the ProcessExit set in SetUp, so a program exit unwinds into the test with its code
// instead of ending the test process.
struct ProgramEnded {
    int code;
};

// The raw bytes of one value under kSoundKey; an empty string when the key cannot be opened or the
// value has no data.
std::string Stored(const std::string& name) {
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKeyReadOnly(kSoundKey)) return {};
    const int size = reg.GetDataSize(name);
    if (size <= 0) return {};
    std::string v(size_t(size), '\0');
    reg.ReadBinaryData(name, v.data(), size);
    return v;
}

// The record's bytes up to GetRecordSize, in the form Stored returns, so the two compare directly.
std::string Bytes(const SoundDevPar* rec) {
    return std::string(reinterpret_cast<const char*>(rec), SoundDevPar::GetRecordSize(rec));
}

// Offsets where two records differ, numbering fields left out (they follow every renumbering).
std::vector<size_t> Differences(std::string a, std::string b) {
    // The strings come by value, so the zeroing below leaves the caller's copies alone; bytes
    // masked to zero in both compare equal.
    const size_t firstAt = offsetof(SoundDevHead, FirstChannel);
    for (size_t i = firstAt; i < firstAt + 2; ++i) a[i] = b[i] = 0;
    const auto* rec = reinterpret_cast<const SoundDevPar*>(a.data());
    // The channel layout is taken from a's kind; for a kind with no info only the head's numbering
    // field is masked.
    if (const SoundDevKindInfo* k = GetSoundDevKindInfo(SoundDevPar::GetKind(rec)))
        for (DWORD c = 0; c < k->chanBlocks; ++c)
            for (size_t i = 0; i < 2; ++i) {
                // For example, with firstChan 128 and chanSize 64, channel 2's number bytes sit at
                // 256 plus the ChanNumber offset and the byte after it.
                const size_t at = k->firstChan + c * k->chanSize + offsetof(SoundChanPar, ChanNumber) + i;
                // A record shorter than its kind's channel blocks is masked only as far as it
                // reaches.
                if (at < a.size() && at < b.size()) a[at] = b[at] = 0;
            }
    std::vector<size_t> out;
    // Only the common length is compared, so a size difference alone yields no offsets.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) out.push_back(i);
    return out;
}

// Every control inside a page frame, depth first.
void Collect(TWinControl* w, std::vector<TControl*>& out) {
    // Each control is pushed before its children, so a parent always precedes what it holds.
    for (int i = 0; i < w->ControlCount(); ++i) {
        TControl* c = w->Controls(i);
        out.push_back(c);
        if (auto* inner = dynamic_cast<TWinControl*>(c)) Collect(inner, out);
    }
}

// One operator edit of a control, when it takes one: a check box toggled, an edit typed into, a
// spin stepped, another combo item chosen, another radio item selected.
bool Edit(TControl* c, int round) {
    // Returns whether an edit was made; a hidden or disabled control takes none.
    if (!c->Visible() || !c->Enabled()) return false;
    if (auto* spin = dynamic_cast<MySpinEdit*>(c)) {
        if (spin->ReadOnly()) return false;
        // Even rounds step down unless that would pass MinValue; otherwise, and on odd rounds, the
        // spin steps up.
        if (round % 2 == 0 && spin->GetValue() - spin->Increment >= spin->MinValue) spin->DownClick(spin);
        else spin->UpClick(spin);
        return true;
    }
    if (auto* box = dynamic_cast<TCheckBox*>(c)) {
        box->Click();
        return true;
    }
    if (auto* ed = dynamic_cast<TEdit*>(c)) {
        if (ed->ReadOnly()) return false;
        // The letter follows the round, so each round types something new: round 27 appends 'b'.
        ed->SetText(ed->Text() + char('a' + round % 26));
        return true;
    }
    if (auto* ud = dynamic_cast<TUpDown*>(c)) {
        // The argument is true on odd rounds or when a step down would fall below Min, the same
        // rule as the spin.
        ud->ClickArrow(round % 2 == 1 || ud->Position() - ud->Increment < ud->Min);
        return true;
    }
    if (auto* combo = dynamic_cast<TComboBox*>(c)) {
        const int n = combo->Items()->Count();
        if (n < 2) return false;
        // The next item, wrapping to 0; an ItemIndex of -1 moves to item 0.
        combo->Choose((combo->ItemIndex() + 1) % n);
        return true;
    }
    if (auto* group = dynamic_cast<TRadioGroup*>(c)) {
        const int n = group->Items()->Count();
        if (n < 2) return false;
        group->SetItemIndex((group->ItemIndex() + 1) % n);
        return true;
    }
    return false;
}

class Controller : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root;

    void SetUp() override {
        EnsureApplication();
        script::Reset();
        Application->Title = ab::text::kTitle;
        MonitoredChannel = 0;
        MonitorBusy = 0;
        NoOutputCard = 0;
        ProcessExit = [](int code) { throw ProgramEnded{code}; };
        const std::string write = std::string(QELCENTRE_EXE) + " --demo --seconds 0 --root '" +
                                  root.path().string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(write.c_str()), 0);
        Extra();
        SearchSoundDev::PhoneProbeMs = 300;
        dialogsShown = 0;
        // Counts the dialog and lets a test inspect it before the keep-settings button is clicked.
        SearchSoundDev::DialogShownHook = [this](TForm* f) {
            ++dialogsShown;
            ChangeDialogShown(f);
            // The stored configuration stays where the machine changed: keep the settings.
            for (int i = 0; i < f->ControlCount(); ++i)
                if (f->Controls(i)->Caption() == ab::text::kKeepSettings) f->Controls(i)->Click();
        };
        // The fixture owns this SearchSoundDev and deletes it in TearDown; the hook reports
        // whether Search returned non-zero.
        DiscoveryHook = [this](int&) {
            discovery = new SearchSoundDev();
            return discovery->Search() != 0;
        };
        form = new TMainMenuForm(nullptr);
        form->Show();
        ctl = SettingsController;
        ASSERT_NE(ctl, nullptr);
        ASSERT_NE(TestEngine, nullptr);
    }
    // The hooks capture this, so they are cleared here, keeping a later test from calling into a
    // destroyed fixture.
    void TearDown() override {
        delete form;
        form = nullptr;
        delete discovery;
        discovery = nullptr;
        DiscoveryHook = nullptr;
        SearchSoundDev::DialogShownHook = nullptr;
        script::Reset();
    }
    // What a test adds to the machine before the program starts.
    virtual void Extra() {}
    // What a test looks at in the change dialog, before the settings are kept.
    virtual void ChangeDialogShown(TForm*) {}
    int dialogsShown = 0;  // change dialogs discovery showed at the program's start

    SoundDevList& Devices() { return TestEngine->devices(); }
    SoundDevPar* DeviceOfKind(int kind) {
        for (SoundDevPar* r : Devices())
            if (SoundDevPar::GetKind(r) == kind) return r;
        return nullptr;
    }
    // Node 0 and node 1 are never matched; -1 when no node carries the record's device number.
    int NodeOf(const SoundDevPar* rec) {
        TTreeNodes* n = ctl->treePanel->tree->Items();
        for (int i = 2; i < n->Count(); ++i)
            if (ctl->treePanel->DevNumberOfNode(i) == SoundDevPar::GetDevNumber(rec)) return i;
        return -1;
    }
    void Select(int node) { ctl->treePanel->tree->SetSelected(ctl->treePanel->tree->Items()->Item(node)); }
    // Fails the test unless the selection made rec the current device.
    void SelectDevice(const SoundDevPar* rec) {
        const int n = NodeOf(rec);
        ASSERT_GE(n, 2);
        Select(n);
        ASSERT_EQ(CurrentDevice, rec);
    }
    void ClickChannel(int i) {
        // Any checked channel is unchecked first, so the click lands on a channel that starts
        // unchecked.
        ctl->devicePanel->Uncheck();
        ctl->devicePanel->channels[i]->Click();
    }
    // Matched by device number; null when discovery found no such device.
    const SoundDevPar* Discovered(const SoundDevPar* rec) {
        for (const SoundDevPar* d : NewDevList)
            if (SoundDevPar::GetDevNumber(d) == SoundDevPar::GetDevNumber(rec)) return d;
        return nullptr;
    }
    bool PairShown() { return ctl->pair->apply->Visible() && ctl->pair->cancel->Visible(); }
    // Nothing is clicked when the device is already in the wanted state; item 0 switches on, item
    // 1 off, and the apply button must show before it is clicked.
    void Switch(SoundDevPar* rec, bool on) {
        SelectDevice(rec);
        if (SoundDevPar::IsEnabled(rec) == on) return;
        ctl->devicePanel->onOff->SetItemIndex(on ? 0 : 1);
        ASSERT_TRUE(ctl->devicePanel->pair->apply->Visible());
        ctl->devicePanel->pair->apply->Click();
    }

    TMainMenuForm* form = nullptr;
    DispatcherDevice* ctl = nullptr;
    SearchSoundDev* discovery = nullptr;
};

}  // namespace dispatcher_test
