/*
 * Builds the channel parameter pages, one per device kind, that load one channel block of a
 * SoundDevPar record into widgets inside a hidden group box and write the widgets back.
 * CommonChanPage carries the name, software gain and alarm, and lets the TW6816 and camera pages
 * add a hardware gain spin through hookOwn, fillOwn and storeOwn; the phone-line page lays out its
 * own controls. Each Fill hooks onFill, loads the values, places the button pair, shows the frame
 * and only then hooks onChange, so loading is not reported as an operator edit. MakeChannelPage
 * picks the page by kind.
 */
#include "channel_pages.h"

#include <iterator>
#include <new>

#include "page_texts.h"

namespace {

// Creates a widget with new; null when it cannot be made.
template <class T, class... A>
std::unique_ptr<T> makeWidget(A... a) {
    // Only std::bad_alloc becomes a null result; any other exception from T's constructor still
    // reaches the caller.
    try {
        return std::make_unique<T>(a...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

RealSpinEdit* makeReal(TWinControl* parent, int left, int top, int width, int height, float min, float max,
                       float step, float value) {
    try {
        auto* s = new RealSpinEdit(parent, left, top, width, height, min, max, step, value);
        // The spin is returned only when both its edit and its up-down exist; otherwise the edit
        // and the spin are deleted and null is returned, so callers see the whole spin as absent.
        if (s->edit && s->upDown) return s;
        delete s->edit;  // a spin without its up-down is left out whole
        delete s;
    } catch (const std::bad_alloc&) {
    }
    return nullptr;
}

void hookReal(RealSpinEdit* s, const TNotifyEvent& handler) {
    // Changes are reported through the edit's OnChange, so a spin without an edit reports nothing.
    if (s && s->edit) s->edit->OnChange = handler;
}

void placePair(DrawButtonsDoBack* pair, TGroupBox* frame, int top) {
    if (!pair) return;
    pair->Place(frame, top);
    pair->Hide();
}

struct FormatItem {
    const char* text;
    int code;  // the adapter's DataFormat code
};
// Combo item k stands for kLineFormats[k]: Fill looks up the record's code to pick the item, and
// Store writes back the code of the picked item, so this table's order is the list's order.
const FormatItem kLineFormats[] = {{"2Bit/Sample, 8KHz", 2},
                                   {"3Bit/Sample, 8KHz", 3},
                                   {"4Bit/Sample, 8KHz", 4},
                                   {"8Bit/Sample, 8KHz", 8},
                                   {"16Bit/Sample, 8KHz", 9}};

}  // namespace

// ---- name, gain and alarm ----

CommonChanPage::CommonChanPage(TWinControl* parent, int gainLeft, int alarmLeft) {
    // When the frame cannot be made, every widget stays null, and Fill and Store return at once
    // because they test frame first.
    if (!CreateGroupBox(parent, frame, "", 8, 248, 737, 97)) return;
    frame->Hide();
    // Widgets that fail to allocate stay null and are skipped. gainLeft and alarmLeft let each
    // kind set its own x for the gain and the alarm, both at top 8.
    name = makeWidget<DrawNameChannel>(static_cast<TWinControl*>(frame));
    gain = makeWidget<DrawProgrGain>(static_cast<TWinControl*>(frame), gainLeft, 8);
    alarm = makeWidget<DrawAlarm>(static_cast<TWinControl*>(frame), alarmLeft, 8);
}

void CommonChanPage::hookAll(const TNotifyEvent& handler) {
    if (name) name->Hook(handler);
    if (gain) gain->Hook(handler);
    if (alarm) alarm->Hook(handler);
    hookOwn(handler);
}

void CommonChanPage::Fill(SoundDevPar* record, int i, DrawButtonsDoBack* pair, TNotifyEvent onChange,
                          TNotifyEvent onFill) {
    if (!record || !frame) return;
    // Setting the values below may fire change events; while the values load, those events reach
    // onFill instead of onChange.
    hookAll(onFill);
    frame->SetCaption(SoundDevPar::MakeChanCaption(record, i));
    if (name) name->Fill(record, i);
    if (gain) gain->Fill(record, i);
    if (alarm) alarm->Fill(record, i);
    fillOwn(record, i);
    // On these 97-high frames the button pair sits at top 64.
    placePair(pair, frame, 64);
    frame->Show();
    hookAll(onChange);
}

void CommonChanPage::Store(SoundDevPar* record, int i) {
    if (!record || !frame) return;
    if (name) name->Store(record, i);
    if (gain) gain->Store(record, i);
    if (alarm) alarm->Store(record, i);
    storeOwn(record, i);
}

void CommonChanPage::Hide() {
    if (frame) frame->Hide();
}

// ---- TW6816 ----

DrawChanParTW::DrawChanParTW(TWinControl* parent) : CommonChanPage(parent, 338, 501) {
    if (!frame) return;
    // If the label fails, hwGain stays null, and hookOwn, fillOwn and storeOwn skip it.
    if (!CreateLabel(frame, hwGainLabel, ab::text::kHwGain, 248, 16)) return;
    hwGain = makeReal(frame, 248, 32, 53, 21, 0.4f, 2.5f, 0.2f, 1.0f);
}

DrawChanParTW::~DrawChanParTW() { delete hwGain; }

void DrawChanParTW::hookOwn(const TNotifyEvent& handler) { hookReal(hwGain, handler); }

void DrawChanParTW::fillOwn(SoundDevPar* record, int i) {
    if (hwGain) hwGain->SetValue(SoundDevPar::GetChanHwGain(record, i));
}

void DrawChanParTW::storeOwn(SoundDevPar* record, int i) {
    if (hwGain) SoundDevPar::SetChanHwGain(record, i, hwGain->Value());
}

// ---- IP camera ----

DrawChanParIPCam::~DrawChanParIPCam() { delete hwGain; }

void DrawChanParIPCam::hookOwn(const TNotifyEvent& handler) { hookReal(hwGain, handler); }

void DrawChanParIPCam::fillOwn(SoundDevPar* record, int i) {
    if (!SoundDevPar::TestCapFlags(record, CAP_MICROPHONE)) return;  // gain not adjustable
    // The spin is made for the first camera that has a microphone, using that camera's GainMin,
    // GainMax and GainStep. Later cameras reuse it as made, so its range stays that of the first
    // camera.
    if (!hwGain) {
        const CamSoundPar* cam = SoundDevPar::GetCamSoundPar(record);
        if (!cam) return;
        hwGain = makeReal(frame, 248, 32, 53, 21, cam->GainMin, cam->GainMax, cam->GainStep, 1.0f);
        if (!hwGain) return;
        // The label is made only once the spin exists, and its failure is ignored.
        CreateLabel(frame, hwGainLabel, ab::text::kHwGain, 248, 16);
    }
    // A camera without a microphone returns above, which leaves the spin holding the last camera's
    // value; the flag test in storeOwn keeps that value out of this record.
    hwGain->SetValue(SoundDevPar::GetChanHwGain(record, i));
}

void DrawChanParIPCam::storeOwn(SoundDevPar* record, int i) {
    // The spin of an earlier camera must not write a gain this camera cannot set.
    if (hwGain && SoundDevPar::TestCapFlags(record, CAP_MICROPHONE))
        SoundDevPar::SetChanHwGain(record, i, hwGain->Value());
}

// ---- phone line ----

DrawChanParWQ::DrawChanParWQ(TWinControl* parent) {
    // The constructor stops at the first control that cannot be made; that control and every later
    // one stay null and are skipped by every operation.
    if (!CreateGroupBox(parent, frame, "", 8, 248, 737, 113)) return;
    frame->Hide();
    name = makeWidget<DrawNameChannel>(static_cast<TWinControl*>(frame));
    if (!name || !name->name) return;
    // The gain controls live in their own group at (248, 8), so their coordinates are relative to
    // that group.
    if (!CreateGroupBox(frame, gainGroup, ab::text::kGainGroup, 248, 8, 321, 57)) return;
    if (!CreateLabel(gainGroup, agcLabel, ab::text::kAgc, 7, 16)) return;
    if (!CreateCheckBox(gainGroup, agc, "", 10, 32, 17, 17)) return;
    if (!CreateLabel(gainGroup, noAgcLabel, ab::text::kNoAgcGain, 40, 16)) return;
    if (!(gainNoAgc = makeReal(gainGroup, 40, 32, 41, 18, 0.0f, 22.5f, 1.5f, 0.0f))) return;
    if (!CreateLabel(gainGroup, progLabel, ab::text::kProgShort, 104, 16)) return;
    if (!(gainProg = makeReal(gainGroup, 104, 32, 41, 18, 0.0f, 36.0f, 6.0f, 0.0f))) return;
    if (!CreateLabel(gainGroup, hwLabel, ab::text::kHwShort, 168, 16)) return;
    if (!(gainHw = makeReal(gainGroup, 168, 32, 41, 18, 1.6f, 24.1f, 1.5f, 1.6f))) return;
    if (!CreateLabel(gainGroup, agcTimeLabel, ab::text::kAgcTime, 232, 16)) return;
    try {
        agcTime = new MySpinEdit(gainGroup, 100, 1000, 100, 1000, 232, 32, 65, 18);
    } catch (const std::bad_alloc&) {
        return;
    }
    // Without the alarm's spin, the format and phantom controls are not made.
    alarm = makeWidget<DrawAlarm>(static_cast<TWinControl*>(frame), 576, 8);
    if (!alarm || !alarm->spin) return;
    if (!CreateLabel(frame, formatLabel, ab::text::kCompression, 400, 68)) return;
    if (!CreateComboBox(frame, format, 400, 82, 169, 21)) return;
    format->SetStyle(csDropDownList);
    for (const FormatItem& f : kLineFormats) format->Items()->Add(f.text);
    if (!CreateLabel(frame, phantomLabel, ab::text::kPhantom, 576, 68)) return;
    CreateCheckBox(frame, phantom, "", 608, 84, 17, 17);
}

DrawChanParWQ::~DrawChanParWQ() {
    delete gainNoAgc;
    delete gainProg;
    delete gainHw;
}

void DrawChanParWQ::hook(const TNotifyEvent& handler) {
    if (name) name->Hook(handler);
    if (agc) agc->OnClick = handler;
    hookReal(gainNoAgc, handler);
    hookReal(gainProg, handler);
    hookReal(gainHw, handler);
    if (agcTime) agcTime->OnValueChange = handler;
    if (alarm) alarm->Hook(handler);
    if (format) format->OnChange = handler;
    if (phantom) phantom->OnClick = handler;
}

void DrawChanParWQ::Fill(SoundDevPar* record, int i, DrawButtonsDoBack* pair, TNotifyEvent onChange,
                         TNotifyEvent onFill) {
    if (!record || !frame) return;
    // Same order as the common page: load under onFill, then switch to onChange once the frame is
    // shown.
    hook(onFill);
    frame->SetCaption(SoundDevPar::MakeChanCaption(record, i));
    if (name) name->Fill(record, i);
    if (agc) agc->SetChecked(SoundDevPar::TestChanFlags(record, i, CHAN_AGC));
    if (gainNoAgc) gainNoAgc->SetValue(SoundDevPar::GetChanGainNoAgc(record, i));
    if (gainProg) gainProg->SetValue(SoundDevPar::GetChanGainProg(record, i));
    if (gainHw) gainHw->SetValue(SoundDevPar::GetChanGainHw(record, i));
    if (agcTime) agcTime->SetValue(SoundDevPar::GetChanAgcTime(record, i));
    if (alarm) alarm->Fill(record, i);
    if (format) {
        // If no code matches, index stays -1 and no item is selected, and Store then writes no
        // format. A code of 9, for example, selects item 4, the 16-bit entry.
        int index = -1;
        for (int k = 0; k < int(std::size(kLineFormats)); ++k)
            if (kLineFormats[k].code == SoundDevPar::GetChanFormat(record, i)) {
                index = k;
                break;
            }
        format->SetItemIndex(index);
    }
    if (phantom) phantom->SetChecked(SoundDevPar::TestChanFlags(record, i, CHAN_PHANTOM));
    // The taller 113-high frame puts the button pair at top 80.
    placePair(pair, frame, 80);
    frame->Show();
    hook(onChange);
}

void DrawChanParWQ::Store(SoundDevPar* record, int i) {
    if (!record || !frame) return;
    if (name) name->Store(record, i);
    if (agc) SoundDevPar::ChangeChanFlags(record, i, CHAN_AGC, agc->Checked() ? 1 : 0);
    if (gainNoAgc) SoundDevPar::SetChanGainNoAgc(record, i, gainNoAgc->Value());
    if (gainProg) SoundDevPar::SetChanGainProg(record, i, gainProg->Value());
    if (gainHw) SoundDevPar::SetChanGainHw(record, i, gainHw->Value());
    if (agcTime) SoundDevPar::SetChanAgcTime(record, i, agcTime->GetValue());
    if (alarm) alarm->Store(record, i);
    if (format) {
        // An index of -1 (no selection) or one out of range leaves the record's format as it was.
        const int k = format->ItemIndex();
        if (k >= 0 && k < int(std::size(kLineFormats))) SoundDevPar::SetChanFormat(record, i, kLineFormats[k].code);
    }
    if (phantom) SoundDevPar::ChangeChanFlags(record, i, CHAN_PHANTOM, phantom->Checked() ? 1 : 0);
}

void DrawChanParWQ::Hide() {
    if (frame) frame->Hide();
}

// ---- factory ----

std::unique_ptr<ChannelParPage> MakeChannelPage(int kind, TWinControl* parent) {
    // Any other kind gives null, so callers must test the result. The sound card, voice recorder
    // and Bt878 get the common page, differing only in where the gain and alarm go.
    switch (kind) {
    case kKindSoundCard: return std::make_unique<DrawChanParSB>(parent);
    case kKindPhoneLine: return std::make_unique<DrawChanParWQ>(parent);
    case kKindVoiceRecorder: return std::make_unique<DrawChanParDM>(parent);
    case kKindBt878: return std::make_unique<DrawChanParBT>(parent);
    case kKindTw6816: return std::make_unique<DrawChanParTW>(parent);
    case kKindIpCamera: return std::make_unique<DrawChanParIPCam>(parent);
    default: return nullptr;
    }
}
