/*
 * Builds the device settings pages, one per device kind except the phone line. Each is a hidden
 * group box that Fill loads from a SoundDevPar record and Store writes back. The sound card, Bt878
 * and TW6816 pages share FormatControls for bits, rate and compression. Those three and the camera
 * page end Store with storeFormats, so the record's derived formats follow the chosen values; the
 * voice recorder derives its destination format through MakeTargetFormat instead. Every Fill hooks
 * onFill, loads the values, places the button pair, shows the frame and then hooks onChange. The
 * camera page keeps the record and handlers so that a codec pick can lay out its lists again.
 */
#include "device_pages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "config/wave_formats.h"
#include "page_texts.h"
#include "widgets.h"

namespace {

// Pairs the text shown in a combo with the value stored in the record. fillItems adds items in
// table order, so item k stands for table[k] in selectValue and chosenValue.
struct Choice {
    const char* text;
    int value;
};

const Choice kBitsChoices[] = {{"8", 8}, {"16", 16}};
const Choice kCompression[] = {{ab::text::kNoCompression, WAVE_FORMAT_PCM},
                               {"GSM", WAVE_FORMAT_GSM610},
                               {"IMA ADPCM", WAVE_FORMAT_IMA_ADPCM}};
const Choice kRecorderCompression[] = {{ab::text::kNoCompression, WAVE_FORMAT_PCM},
                                       {"IMA ADPCM", WAVE_FORMAT_IMA_ADPCM}};

// Room of the camera's per-format lists.
constexpr int kCamRates = 4, kCamBits = 4, kCamBitRates = 6;

template <std::size_t N>
void fillItems(TComboBox* c, const Choice (&table)[N]) {
    if (!c) return;
    // Clearing first lets a combo be refilled without doubling its items.
    c->Items()->Clear();
    for (const Choice& ch : table) c->Items()->Add(ch.text);
}

// Selects the first item whose value is v; none when no item has it.
template <std::size_t N>
void selectValue(TComboBox* c, const Choice (&table)[N], int v) {
    if (!c) return;
    int index = -1;
    for (std::size_t k = 0; k < N; ++k)
        if (table[k].value == v) {
            index = int(k);
            break;
        }
    // An index of -1 leaves nothing selected. With kBitsChoices, for example, the value 16 gives
    // index 1.
    c->SetItemIndex(index);
}

// The value of the selected item; false when nothing is selected.
template <std::size_t N>
bool chosenValue(const TComboBox* c, const Choice (&table)[N], int& v) {
    if (!c) return false;
    const int k = c->ItemIndex();
    if (k < 0 || k >= int(N)) return false;
    v = table[k].value;
    return true;
}

// SrcFormat from Bits and Rate; DstFormat and BlockMs from them and tag.
void storeFormats(SoundDevPar* record, int bits, DWORD rate, int tag) { StoreRecordFormats(record, bits, rate, tag); }

// A label at (left, 16) over a combo at (left, 32); false when one could not be made.
bool makeCombo(TWinControl* frame, TLabel*& label, const char* caption, TComboBox*& combo, int left,
               int width) {
    // The combo is made before its label, and a failure of either returns false; a combo that
    // fails leaves its label unmade.
    if (!CreateComboBox(frame, combo, left, 32, width, 21)) return false;
    combo->SetStyle(csDropDownList);
    return CreateLabel(frame, label, caption, left, 16) != 0;
}

bool makeFrame(TWinControl* parent, TGroupBox*& frame, int width) {
    // Every device frame sits at (8, 248) and stays hidden until its page's Fill shows it.
    if (!CreateGroupBox(parent, frame, ab::text::kDeviceFrame, 8, 248, width, 97)) return false;
    frame->Hide();
    return true;
}

void placePair(DrawButtonsDoBack* pair, TGroupBox* frame) {
    if (!pair) return;
    // The button pair goes to top 64 of the frame and stays hidden.
    pair->Place(frame, 64);
    pair->Hide();
}

template <class T>
T* makeSpin(TWinControl* parent, int left) {
    try {
        // Only allocation failure gives null. Every spin made here gets the same arguments except
        // its left edge.
        return new T(parent, 0, 100, 1, 100, left, 32, 65, 21);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// ---- the shared format controls ----

void FormatControls::Fill(const SoundDevPar* record) {
    selectValue(bits, kBitsChoices, SoundDevPar::GetBits(record));
    if (rate) {
        // The rate list is rebuilt from the record at each fill, so it matches the record's own
        // rates. The first rate equal to the current one is selected: with 8000, 11025 and 22050
        // and a current rate of 11025, item 1 is selected, and a rate not in the list leaves
        // nothing selected.
        rate->Items()->Clear();
        int index = -1;
        for (int k = 0; k < SoundDevPar::GetRateCount(record); ++k) {
            const DWORD r = SoundDevPar::GetRateAt(record, k);
            rate->Items()->Add(std::to_string(r));
            if (index < 0 && r == SoundDevPar::GetRate(record)) index = k;
        }
        rate->SetItemIndex(index);
    }
    selectValue(compression, kCompression, SoundDevPar::GetFormatTag(record));
}

void FormatControls::Store(SoundDevPar* record) {
    int v = 0;
    if (chosenValue(bits, kBitsChoices, v)) SoundDevPar::SetBits(record, v);
    if (rate) {
        const int k = rate->ItemIndex();
        // The index is checked against the record's rate count, the same list Fill built the items
        // from.
        if (k >= 0 && k < SoundDevPar::GetRateCount(record))
            SoundDevPar::SetRate(record, SoundDevPar::GetRateAt(record, k));
    }
    if (chosenValue(compression, kCompression, v)) SoundDevPar::SetFormatTag(record, v);
    // This runs even when no control had a valid selection, so the derived formats are always
    // rebuilt from what the record now holds.
    storeFormats(record, SoundDevPar::GetBits(record), SoundDevPar::GetRate(record),
                 SoundDevPar::GetFormatTag(record));
}

void FormatControls::Hook(const TNotifyEvent& handler) {
    for (TComboBox* c : {bits, rate, compression})
        if (c) c->OnChange = handler;
}

namespace {
// Creates the bits and rate combos (and their labels); false when one could not be made.
bool makeBitsAndRate(TGroupBox* frame, FormatControls& f) {
    // Bits sits at x 8 and rate at x 64. Only the bits items are fixed here; the rate items come
    // from the record at each Fill.
    if (!makeCombo(frame, f.bitsLabel, ab::text::kBits, f.bits, 8, 49)) return false;
    fillItems(f.bits, kBitsChoices);
    return makeCombo(frame, f.rateLabel, ab::text::kRate, f.rate, 64, 73);
}
bool makeCompression(TGroupBox* frame, FormatControls& f, int left) {
    if (!makeCombo(frame, f.compressionLabel, ab::text::kCompression, f.compression, left, 161)) return false;
    fillItems(f.compression, kCompression);
    return true;
}
}  // namespace

// ---- sound card ----

DrawCommonParSoundBlaster::DrawCommonParSoundBlaster(TWinControl* parent) {
    if (!makeFrame(parent, frame, 737)) return;
    if (!makeBitsAndRate(frame, format)) return;
    if (!CreateLabel(frame, levelLabel, ab::text::kInputLevel, 140, 16)) return;
    if (!(level = makeSpin<MySpinEdit>(frame, 140))) return;
    if (!makeCompression(frame, format, 260)) return;
    try {
        // The radio group has no owner and takes the frame as parent. It has no label, and its
        // items are filled per record in Fill.
        inputs = new TRadioGroup(nullptr);
    } catch (const std::bad_alloc&) {
        return;
    }
    inputs->SetParent(frame);
    inputs->SetBounds(428, 8, 129, 59);
    inputs->SetColumns(1);
}

void DrawCommonParSoundBlaster::hook(const TNotifyEvent& handler) {
    format.Hook(handler);
    if (level) level->OnValueChange = handler;
    if (inputs) inputs->OnClick = handler;
}

void DrawCommonParSoundBlaster::Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange,
                                     TNotifyEvent onFill) {
    if (!record || !frame) return;
    hook(onFill);
    format.Fill(record);
    if (level) level->SetValue(SoundDevPar::GetInputLevel(record));
    // The capabilities are kept because Store must know which items the list held when it was
    // filled.
    hasMicrophone_ = SoundDevPar::TestCapFlags(record, CAP_MICROPHONE);
    hasLine_ = SoundDevPar::TestCapFlags(record, CAP_LINE);
    if (inputs) {
        inputs->Items()->Clear();
        if (hasMicrophone_) inputs->Items()->Add(ab::text::kMicrophone);
        if (hasLine_) inputs->Items()->Add(ab::text::kLineIn);
        // The microphone comes first when present, so the line item is 1 with a microphone and 0
        // without. When both use flags are set, the line selection is applied last and wins.
        const int lineItem = hasMicrophone_ ? 1 : 0;
        if (hasMicrophone_ && SoundDevPar::TestUseFlags(record, USE_MICROPHONE)) inputs->SetItemIndex(0);
        if (hasLine_ && SoundDevPar::TestUseFlags(record, USE_LINE)) inputs->SetItemIndex(lineItem);
    }
    placePair(pair, frame);
    frame->Show();
    hook(onChange);
}

void DrawCommonParSoundBlaster::Store(SoundDevPar* record) {
    if (!record || !frame) return;
    format.Store(record);
    if (level) SoundDevPar::SetInputLevel(record, level->GetValue());
    if (!inputs) return;
    // With both inputs, item 0 means microphone and any other index, including -1 for no
    // selection, means line. With only one input, that input's flag is set whatever is selected,
    // and the other flag is left untouched.
    if (hasMicrophone_ && hasLine_) {
        const bool microphone = inputs->ItemIndex() == 0;
        SoundDevPar::ChangeUseFlags(record, USE_MICROPHONE, microphone ? 1 : 0);
        SoundDevPar::ChangeUseFlags(record, USE_LINE, microphone ? 0 : 1);
    } else if (hasMicrophone_) {
        SoundDevPar::ChangeUseFlags(record, USE_MICROPHONE, 1);
    } else if (hasLine_) {
        SoundDevPar::ChangeUseFlags(record, USE_LINE, 1);
    }
}

void DrawCommonParSoundBlaster::Hide() {
    if (frame) frame->Hide();
}

// ---- voice recorder ----

DrawCommonParDalmentrix::DrawCommonParDalmentrix(TWinControl* parent) {
    if (!makeFrame(parent, frame, 281)) return;
    // This page shows only compression, from a shorter table without GSM.
    if (!makeCombo(frame, compressionLabel, ab::text::kCompression, compression, 8, 161)) return;
    fillItems(compression, kRecorderCompression);
}

void DrawCommonParDalmentrix::Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange,
                                   TNotifyEvent onFill) {
    if (!record || !frame) return;
    // Only the single combo is hooked, in the same onFill-then-onChange order as the other pages.
    if (compression) compression->OnChange = onFill;
    // The selection comes from the tag of the record's destination format, copied into a local
    // WAVEFORMATEX before it is read. Without a destination format, the combo keeps its previous
    // selection.
    if (const BYTE* dst = SoundDevPar::GetDstFormat(record)) {
        WAVEFORMATEX wfx;
        std::memcpy(&wfx, dst, sizeof wfx);
        selectValue(compression, kRecorderCompression, wfx.wFormatTag);
    }
    placePair(pair, frame);
    frame->Show();
    if (compression) compression->OnChange = onChange;
}

void DrawCommonParDalmentrix::Store(SoundDevPar* record) {
    int tag = 0;
    // Nothing is written unless a valid compression item is selected.
    if (!record || !frame || !chosenValue(compression, kRecorderCompression, tag)) return;
    SoundDevPar::SetFormatTag(record, tag);
    const BYTE* src = SoundDevPar::GetSrcFormat(record);
    if (!src) return;
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, src, sizeof wfx);
    TargetFormat target;
    // The target comes from the source format's bit depth and sample rate with the chosen tag.
    // MakeTargetFormat receives the record's block length and may change it, and both results are
    // written back.
    int blockMs = SoundDevPar::GetBlockMs(record);
    MakeTargetFormat(wfx.wBitsPerSample, wfx.nSamplesPerSec, tag, &target, &blockMs);
    std::memcpy(SoundDevPar::GetDstFormat(record), target.bytes, sizeof target.bytes);
    SoundDevPar::SetBlockMs(record, blockMs);
}

void DrawCommonParDalmentrix::Hide() {
    if (frame) frame->Hide();
}

// ---- Bt878 ----

DrawCommonParBt878::DrawCommonParBt878(TWinControl* parent) {
    if (!makeFrame(parent, frame, 737)) return;
    if (!makeBitsAndRate(frame, format)) return;
    if (!(level = makeSpin<MySpinEdit>(frame, 160))) return;
    if (!CreateLabel(frame, levelLabel, ab::text::kInputLevel, 160, 16)) return;
    if (!makeCompression(frame, format, 280)) return;
    if (!CreateCheckBox(frame, extraGain, "", 450, 32, 17, 17)) return;
    CreateLabel(frame, extraGainLabel, ab::text::kExtraGain, 450, 16);
}

void DrawCommonParBt878::hook(const TNotifyEvent& handler) {
    format.Hook(handler);
    if (level) level->OnValueChange = handler;
    if (extraGain) extraGain->OnClick = handler;
}

void DrawCommonParBt878::Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange,
                              TNotifyEvent onFill) {
    if (!record || !frame) return;
    hook(onFill);
    format.Fill(record);
    if (level) level->SetValue(SoundDevPar::GetInputLevel(record));
    if (extraGain) extraGain->SetChecked(SoundDevPar::TestUseFlags(record, USE_BT_EXTRA_GAIN));
    // An Express board has neither the extra gain nor a choice of bit depth.
    const bool express = SoundDevPar::TestUseFlags(record, USE_BT_EXPRESS);
    // Once hidden, the extra-gain box still holds the flag Fill loaded, so Store writes that flag
    // back unchanged for an Express board.
    if (extraGain) extraGain->SetVisible(!express);
    if (extraGainLabel) extraGainLabel->SetVisible(!express);
    if (format.bits) format.bits->SetEnabled(!express);
    placePair(pair, frame);
    frame->Show();
    hook(onChange);
}

void DrawCommonParBt878::Store(SoundDevPar* record) {
    if (!record || !frame) return;
    format.Store(record);
    if (level) SoundDevPar::SetInputLevel(record, level->GetValue());
    if (extraGain) SoundDevPar::ChangeUseFlags(record, USE_BT_EXTRA_GAIN, extraGain->Checked() ? 1 : 0);
}

void DrawCommonParBt878::Hide() {
    if (frame) frame->Hide();
}

// ---- TW6816 ----

DrawCommonParTw6816::DrawCommonParTw6816(TWinControl* parent) {
    if (!makeFrame(parent, frame, 737)) return;
    if (!makeBitsAndRate(frame, format)) return;
    // With no level spin here, compression follows the rate combo at x 160.
    makeCompression(frame, format, 160);
}

void DrawCommonParTw6816::Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange,
                               TNotifyEvent onFill) {
    if (!record || !frame) return;
    // Only the three format combos exist to hook.
    format.Hook(onFill);
    format.Fill(record);
    placePair(pair, frame);
    frame->Show();
    format.Hook(onChange);
}

void DrawCommonParTw6816::Store(SoundDevPar* record) {
    if (record && frame) format.Store(record);
}

void DrawCommonParTw6816::Hide() {
    if (frame) frame->Hide();
}

// ---- IP camera ----

namespace {

bool makeGroup(TGroupBox* frame, DrawCommonParIPCam::Group& g, const char* caption, int width) {
    // Each group has a label, a combo and an edit at the same spot, all hidden; placeGroup later
    // moves and shows either the combo or the edit.
    if (!CreateLabel(frame, g.label, caption, 8, 16)) return false;
    g.label->Hide();
    if (!CreateComboBox(frame, g.combo, 8, 32, width, 21)) return false;
    g.combo->SetStyle(csDropDownList);
    g.combo->Hide();
    if (!CreateEdit(frame, g.edit, 8, 32, width, 21)) return false;
    g.edit->Hide();
    return true;
}

void hideGroup(DrawCommonParIPCam::Group& g) {
    if (g.label) g.label->Hide();
    if (g.combo) g.combo->Hide();
    if (g.edit) g.edit->Hide();
}

// Shows the group at x with the combo (several values) or the disabled edit (one value), and
// moves x past it.
void placeGroup(DrawCommonParIPCam::Group& g, bool useCombo, int& x) {
    int width = 0;
    TWinControl* shown = useCombo ? static_cast<TWinControl*>(g.combo) : static_cast<TWinControl*>(g.edit);
    TWinControl* other = useCombo ? static_cast<TWinControl*>(g.edit) : static_cast<TWinControl*>(g.combo);
    if (other) other->Hide();
    if (shown) {
        shown->SetLeft(x);
        shown->Show();
        width = shown->Width();
    }
    if (g.label) {
        g.label->SetLeft(x);
        g.label->Show();
        width = std::max(width, g.label->Width());
    }
    // The next group starts 4 pixels past the wider of the control and its label. A 100-wide combo
    // under a 60-wide label at x 8, for example, moves x to 112.
    x += width + 4;
}

std::string bitRateText(DWORD v) {
    char buf[32];
    // Values are shown in units of 1024, with one decimal only when the division is not exact:
    // 65536 gives 64 and 5300 gives 5.2.
    if (v % 1024 != 0) std::snprintf(buf, sizeof buf, "%.1f", double(v) / 1024);
    else std::snprintf(buf, sizeof buf, "%d", int(v / 1024));
    return buf;
}

// A list of n values of the entry: none shows nothing; one a disabled edit; several a combo with
// the item equal to want selected (the first when none is).
template <class V>
void showValues(DrawCommonParIPCam::Group& g, const V* values, int n, DWORD want, int& x,
                std::string (*text)(DWORD)) {
    if (n <= 0) {
        hideGroup(g);
        return;
    }
    if (n == 1) {
        if (g.edit) {
            g.edit->SetText(text(values[0]));
            g.edit->SetEnabled(false);
        }
        placeGroup(g, false, x);
        return;
    }
    if (g.combo) {
        g.combo->Items()->Clear();
        for (int k = 0; k < n; ++k) g.combo->Items()->Add(text(values[k]));
        // Item 0 is selected first, so a want that matches no value still leaves a selection.
        g.combo->SetItemIndex(0);
        for (int k = 0; k < n; ++k)
            if (DWORD(values[k]) == want) {
                g.combo->SetItemIndex(k);
                break;
            }
    }
    placeGroup(g, true, x);
}

std::string decimalText(DWORD v) { return std::to_string(v); }

// Counts below 0 become 0 and counts above room become room, which keeps indexes into the fixed
// lists in range.
int clampCount(long n, int room) { return int(std::clamp<long>(n, 0, room)); }

// The value of a camera list that a store takes: the combo's item when the list has several,
// else its first value; false when the list is empty.
template <class V>
bool chosenCamValue(const DrawCommonParIPCam::Group& g, const V* values, int n, DWORD& v) {
    if (n <= 0) return false;
    int k = 0;
    // With one value the edit is not read, since that value is the only one possible.
    if (n > 1) {
        k = g.combo ? g.combo->ItemIndex() : -1;
        if (k < 0 || k >= n) return false;
    }
    v = DWORD(values[k]);
    return true;
}

// Codecs whose sound the camera library hands out as 16-bit samples at 8000 Hz.
bool isNarrowbandCodec(int code) {
    static const int kCodes[] = {10, 11, 20, 21, 30, 40, 41, 42, 44, 46, 50, 51, 52, 53, 54};
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

}  // namespace

DrawCommonParIPCam::DrawCommonParIPCam(TWinControl* parent) {
    if (!makeFrame(parent, frame, 737)) return;
    if (!makeGroup(frame, codec, ab::text::kCodec, 100)) return;
    // Set once: the re-layout runs inside this handler and must not replace it.
    codec.combo->OnChange = [this](TObject* sender) { onCodecChange(sender); };
    if (!makeGroup(frame, bitRate, ab::text::kBitRate, 60)) return;
    if (!makeGroup(frame, rate, ab::text::kRateHz, 73)) return;
    if (!makeGroup(frame, bits, ab::text::kBits, 100)) return;
    if (!CreateLabel(frame, compressionLabel, ab::text::kCompression, 8, 16)) return;
    compressionLabel->Hide();
    if (!CreateComboBox(frame, compression, 8, 32, 161, 21)) return;
    compression->SetStyle(csDropDownList);
    compression->Hide();
    fillItems(compression, kCompression);
}

void DrawCommonParIPCam::hook(const TNotifyEvent& handler) {
    // codec.combo is left out, so its OnChange stays onCodecChange across every rehook.
    for (TComboBox* c : {bitRate.combo, rate.combo, bits.combo, compression})
        if (c) c->OnChange = handler;
}

const CamFormatEntry* DrawCommonParIPCam::shownEntry(const SoundDevPar* record) const {
    const int n = SoundDevPar::GetCamFormatCount(record);
    int u = 0;
    // With zero or one format, or no codec selection, entry 0 is shown; an index of -1 clamps to
    // 0.
    if (n > 1 && codec.combo) u = std::clamp(codec.combo->ItemIndex(), 0, n - 1);
    return SoundDevPar::GetCamFormat(record, u);
}

void DrawCommonParIPCam::Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange,
                              TNotifyEvent onFill) {
    if (!record || !frame) return;
    // The record, pair and handlers are kept because a later codec change re-runs fill without
    // them. The record must therefore stay valid while the page can fire that change.
    record_ = record;
    pair_ = pair;
    onChange_ = std::move(onChange);
    onFill_ = std::move(onFill);
    fill(false);
}

void DrawCommonParIPCam::fill(bool relayout) {
    SoundDevPar* record = record_;
    if (!record || !frame) return;
    // While filling_ is set, a codec OnChange fired by the loading goes to onFill_ instead of
    // starting another layout.
    filling_ = true;
    hook(onFill_);
    int x = 8;

    // Codec: the formats that fit in the record.
    const int formats = SoundDevPar::GetCamFormatCount(record);
    // With one format or none, the disabled edit shows the codec name of format 0.
    if (formats <= 1) {
        if (codec.combo) codec.combo->Hide();
        if (codec.edit) {
            codec.edit->SetText(SoundDevPar::GetCamCodecName(record, 0));
            codec.edit->SetEnabled(false);
        }
        placeGroup(codec, false, x);
    } else {
        // A relayout keeps the codec list and the operator's pick. Only the first fill loads the
        // list and selects the record's codec, or the first item when that codec is absent.
        if (codec.combo && !relayout) {
            codec.combo->Items()->Clear();
            for (int k = 0; k < formats; ++k) codec.combo->Items()->Add(SoundDevPar::GetCamCodecName(record, k));
            codec.combo->SetItemIndex(0);
            for (int k = 0; k < formats; ++k)
                if (SoundDevPar::GetCamFormat(record, k)->Codec == SoundDevPar::GetCamCodec(record)) {
                    codec.combo->SetItemIndex(k);
                    break;
                }
        }
        placeGroup(codec, true, x);
    }

    // Bit rate, sample rate and bit depth of the shown format, each bounded by its list's room.
    if (const CamFormatEntry* e = shownEntry(record)) {
        // The bit-rate count is capped at kCamBitRates before the clamp, and the selected bit rate
        // is the one equal to the record's GetCamExtra value.
        showValues(bitRate, e->BitRates, clampCount(long(std::min<DWORD>(e->BitRateCount, kCamBitRates)), kCamBitRates),
                   SoundDevPar::GetCamExtra(record), x, bitRateText);
        showValues(rate, e->Rates, clampCount(e->RateCount, kCamRates), SoundDevPar::GetCamRate(record), x,
                   decimalText);
        showValues(bits, e->Bits, clampCount(e->BitsCount, kCamBits), DWORD(SoundDevPar::GetCamBits(record)), x,
                   decimalText);
    } else {
        // With no entry, the three groups are hidden and compression follows the codec group
        // directly.
        hideGroup(bitRate);
        hideGroup(rate);
        hideGroup(bits);
    }

    // Compression.
    if (compression) {
        // Compression and its label go wherever the groups before them ended.
        compression->SetLeft(x);
        // A new codec leaves the operator's compression choice as it is.
        if (!relayout) selectValue(compression, kCompression, SoundDevPar::GetFormatTag(record));
        compression->Show();
    }
    if (compressionLabel) {
        compressionLabel->SetLeft(x);
        compressionLabel->Show();
    }

    placePair(pair_, frame);
    frame->Show();
    hook(onChange_);
    filling_ = false;
}

void DrawCommonParIPCam::onCodecChange(TObject* sender) {
    // A codec change during fill is reported only through onFill_, like any other load event.
    if (filling_) {
        if (onFill_) onFill_(sender);
        return;
    }
    // When the operator picks a codec, the bit-rate, rate and bits lists of the new format are
    // laid out first, and then the change is reported.
    fill(true);
    if (onChange_) onChange_(sender);
}

void DrawCommonParIPCam::Store(SoundDevPar* record) {
    if (!record || !frame) return;
    const int formats = SoundDevPar::GetCamFormatCount(record);
    const int u = codec.combo ? codec.combo->ItemIndex() : -1;
    // Codec, rate and bits are written only when several formats exist and one is picked; with a
    // single format they stay as the record holds them.
    if (formats > 1 && u >= 0 && u < formats) {
        const CamFormatEntry* e = SoundDevPar::GetCamFormat(record, u);
        SoundDevPar::SetCamCodec(record, e->Codec);
        DWORD v = 0;
        // PCM takes both rate and bits from its lists, and ADPCM takes the rate with 16 bits. The
        // codes in isNarrowbandCodec force 8000 Hz and 16 bits, and any other codec leaves rate
        // and bits unchanged. A list with no value to choose leaves its field as it was.
        if (e->Codec == 1) {  // PCM
            if (chosenCamValue(rate, e->Rates, clampCount(e->RateCount, kCamRates), v)) SoundDevPar::SetRate(record, v);
            if (chosenCamValue(bits, e->Bits, clampCount(e->BitsCount, kCamBits), v))
                SoundDevPar::SetBits(record, int(v));
        } else if (e->Codec == 5) {  // ADPCM
            if (chosenCamValue(rate, e->Rates, clampCount(e->RateCount, kCamRates), v)) SoundDevPar::SetRate(record, v);
            SoundDevPar::SetBits(record, 16);
        } else if (isNarrowbandCodec(e->Codec)) {
            SoundDevPar::SetRate(record, 8000);
            SoundDevPar::SetBits(record, 16);
        }
    }
    int tag = 0;
    if (chosenValue(compression, kCompression, tag)) SoundDevPar::SetFormatTag(record, tag);
    // The derived formats are rebuilt from the record after codec and compression are in place.
    storeFormats(record, SoundDevPar::GetBits(record), SoundDevPar::GetRate(record),
                 SoundDevPar::GetFormatTag(record));
}

void DrawCommonParIPCam::Hide() {
    if (frame) frame->Hide();
}

// ---- factory ----

std::unique_ptr<DeviceParPage> MakeDevicePage(int kind, TWinControl* parent) {
    // Kinds without a device page, the phone line among them, get null, so callers must test the
    // result.
    switch (kind) {
    case kKindSoundCard: return std::make_unique<DrawCommonParSoundBlaster>(parent);
    case kKindVoiceRecorder: return std::make_unique<DrawCommonParDalmentrix>(parent);
    case kKindBt878: return std::make_unique<DrawCommonParBt878>(parent);
    case kKindTw6816: return std::make_unique<DrawCommonParTw6816>(parent);
    case kKindIpCamera: return std::make_unique<DrawCommonParIPCam>(parent);
    default: return nullptr;
    }
}
