/*
 * Builds and refreshes the four panels of the device tab from the stored device and output
 * records. Each constructor creates its controls on the given parent and stops at the first
 * creation that fails, leaving every later pointer null, so the methods test pointers before use.
 * DrawTreeDevPanel keeps a node-to-device-number table, DrawPlayDev keeps the selection bit on a
 * single output record and plays the test tone through its three function members, and
 * DrawPanelDevice lays out up to twelve channel buttons for one record. The test tone and reading
 * keep each other out through the bar reached by MainParts.
 */
#include "panels.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "config/sound_lists.h"
#include "dispatcher_texts.h"
#include "program_hooks.h"
#include "read_buttons.h"

namespace {

// A channel counts only when both its device and the channel itself are switched on.
bool enabledChannel(const SoundDevPar* rec, int i) {
    return SoundDevPar::IsEnabled(rec) && SoundDevPar::IsChanEnabled(rec, i);
}

// Gives an empty title when there is no Application object, so the message box still gets a
// caption.
AnsiString programTitle() { return Application ? Application->Title : AnsiString(); }

}  // namespace

std::string AdapterCaption(const SoundDevPar* rec, const std::string& text) {
    if (SoundDevPar::GetKind(rec) != kKindPhoneLine) return text;
    // When there is no "-", find gives npos and substr keeps the whole text. For example,
    // "ABC-123" with HwIndex 0 gives "ABC - 1", and "ABC" gives "ABC - 1".
    std::string s = text.substr(0, text.find('-'));
    return s + " - " + std::to_string(SoundDevPar::GetHwIndex(rec) + 1);
}

// ---- device tree ----

DrawTreeDevPanel::DrawTreeDevPanel(TWinControl* parent, TImageList* il) : images(il) {
    // The tree is created only when the frame was, so Build returns at once when creation failed.
    if (!CreateGroupBox(parent, frame, ab::text::kTreeFrame, 8, 8, 377, 233)) return;
    tree = new TTreeView(nullptr);
    tree->SetParent(frame);
    tree->SetBounds(8, 16, 353, 217);
    tree->ReadOnly = true;
    tree->ShowButtons = false;
    tree->HideSelection = false;
    tree->SetImages(images);
}

void DrawTreeDevPanel::Build(const SoundDevList* devices, const SoundDevOutList* outputs) {
    if (!tree) return;
    // The change event is replaced before Clear and SetSelected, so rebuilding never runs the
    // caller's handler with half-built nodes.
    tree->OnChange = [](TObject*, TTreeNode*) {};
    tree->Items()->Clear();
    nodeDevice_.clear();

    // The largest number among enabled channels of enabled devices sets the width handed to
    // MakeDevCaption.
    const int base = ReadBaseNumber();
    int m = -1;
    if (devices)
        for (const SoundDevPar* rec : *devices) {
            if (!rec || !SoundDevPar::IsEnabled(rec)) continue;
            for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i)
                if (SoundDevPar::IsChanEnabled(rec, i) && SoundDevPar::GetChanNumber(rec, i) > m)
                    m = SoundDevPar::GetChanNumber(rec, i);
        }
    // w is the digit count of m. For m = 123, p = 10 gives w = 2, p = 100 gives w = 3, and p =
    // 1000 stops the loop. With no enabled channel, m stays -1 and w stays 1.
    int w = 1;
    for (long p = 10; m >= p; p *= 10) ++w;

    TTreeNode* first = tree->Items()->Add(nullptr, ab::text::kFirstNumberNode + std::to_string(base) + "]");
    first->SetImageIndex(0);
    TTreeNode* play = tree->Items()->Add(first, ab::text::kPlayCardNode);
    // Image 2 marks the playback node when there is no output record, and image 0 marks it when
    // there is one.
    play->SetImageIndex(outputs && !outputs->empty() ? 0 : 2);
    // The two fixed nodes map to device number 0, so nodeDevice_ stays aligned with node indices.
    nodeDevice_ = {0, 0};

    if (devices)
        for (const SoundDevPar* rec : *devices) {
            // Hidden devices get neither a node nor a table entry, so a node's index can differ
            // from the device's position in the list.
            if (!rec || SoundDevPar::TestUseFlags(rec, USE_HIDDEN)) continue;
            std::string caption = AdapterCaption(rec, SoundDevPar::MakeDevCaption(rec, w));
            // The image goes on the node just added: hidden devices take no position.
            TTreeNode* node = tree->Items()->Add(first, caption);
            node->SetImageIndex(SoundDevPar::IsEnabled(rec) ? 0 : 1);
            nodeDevice_.push_back(SoundDevPar::GetDevNumber(rec));
        }

    // -2 means nothing is remembered. A remembered index that is now past the last node is dropped
    // rather than pointing at a different node.
    if (selected != -2) {
        if (selected >= 0 && selected < tree->Items()->Count()) {
            TTreeNode* n = tree->Items()->Item(selected);
            n->MakeVisible();
            // The selected image is set equal to the normal image, so selecting a node does not
            // change its on/off picture.
            n->SelectedIndex = n->ImageIndex();
            tree->SetSelected(n);
        } else {
            selected = -2;  // the node it named is gone
        }
    }
    tree->FullExpand();
    if (Application) Application->ProcessMessages();
}

void DrawTreeDevPanel::NoteSelection(TTreeNode* node) {
    if (!node) return;
    selected = node->Index();
    node->SelectedIndex = node->ImageIndex();
}

int DrawTreeDevPanel::DevNumberOfNode(int i) const {
    // Negative or past-the-end indices give 0, the same value as the two fixed nodes.
    return i >= 0 && i < int(nodeDevice_.size()) ? nodeDevice_[size_t(i)] : 0;
}

// ---- playback card ----

DrawPlayDev::DrawPlayDev(TWinControl* parent) {
    if (!CreatePanel(parent, panel, 392, 14, 353, 135)) return;
    panel->Hide();
    if (!CreateLabel(panel, labels[0], ab::text::kPlayCardNode, 4, 8)) return;
    // The second label and the combo are placed below the first label by its actual height.
    const int h = labels[0]->Height();
    if (!CreateLabel(panel, labels[1], ab::text::kPlayCardLine2, 4, h + 8)) return;
    if (!CreateComboBox(panel, combo, 8, h + 24, 289, 21)) return;
    combo->SetStyle(csDropDownList);
    if (!CreateButton(panel, test, ab::text::kTest, 8, combo->BoundsBottom() + 8, 100, 25)) return;
    // The pair is created only after every control above was created, so a failed creation leaves
    // pair null.
    test->OnClick = [this](TObject* s) { OnTest(s); };
    pair = new DrawButtonsDoBack(panel, test->BoundsBottom() + 8);
}

DrawPlayDev::~DrawPlayDev() {
    // A tone still playing is stopped before the panel's pair is freed.
    StopTest();
    delete pair;
}

void DrawPlayDev::Show() {
    if (panel) panel->Show();
}

void DrawPlayDev::Hide() {
    if (panel) panel->Hide();
}

int DrawPlayDev::FillCombo(SoundDevOutList* outputs, bool withPlaceholder) {
    // Without a combo, the output records' selection bits are left untouched.
    if (!combo) return -1;
    combo->Items()->Clear();
    if (!outputs || outputs->empty()) {
        // With no outputs and no placeholder, the combo is left empty and its enabled state is
        // unchanged.
        if (withPlaceholder) {
            combo->Items()->Add(ab::text::kNoPlayCard);
            combo->SetEnabled(false);
            combo->SetItemIndex(0);
        }
        return -1;
    }
    combo->SetEnabled(true);
    for (const SoundDevOutPar* o : *outputs) {
        // Product is read only up to its array size, so a name filling the whole array without a
        // terminator is still bounded.
        std::string product(o->Product, strnlen(o->Product, sizeof o->Product));
        // Items read "DeviceId + 1 - product", so DeviceId 0 with product "X" shows as "1 - X".
        combo->Items()->Add(std::to_string(int(o->DeviceId) + 1) + " - " + product);
    }
    // The first record with the selection bit is the one the test engine plays on; it keeps the
    // bit alone, so that the combo and the engine never name different cards.
    int chosen = 0;
    // chosen defaults to 0 when no record carries the bit. If records 1 and 3 carry it, chosen is
    // 1 and the next loop clears record 3.
    for (int i = 0; i < int(outputs->size()); ++i)
        if ((*outputs)[size_t(i)]->UseFlags & USE_SELECTED_OUTPUT) {
            chosen = i;
            break;
        }
    for (int i = 0; i < int(outputs->size()); ++i) {
        SoundDevOutPar* o = (*outputs)[size_t(i)];
        if (i == chosen) o->UseFlags |= USE_SELECTED_OUTPUT;
        else o->UseFlags &= ~USE_SELECTED_OUTPUT;
    }
    combo->SetItemIndex(chosen);
    return chosen;
}

void DrawPlayDev::OnTest(TObject*) {
    ButtonsReadData* bar = MainParts.bar;
    // State 1 of the bar means reading runs; the tone is refused then, and the box is placed near
    // the form's centre (offsets -190 and -60).
    if (bar && bar->state == 1) {
        TForm* f = MainParts.form;
        MessageBox(ab::text::kStopReadingFirst, programTitle(), MB_OK, f->Left() + f->Width() / 2 - 190,
                   f->Top() + f->Height() / 2 - 60);
        return;
    }
    // A second click on the button ends the running test.
    if (testing) {
        StopTest();
        return;
    }
    if (test) test->SetCaption(ab::text::kTestStop);
    testing = 1;
    // The start-reading button, the tree and the combo are locked while the tone plays, so neither
    // reading nor a new selection can begin until StopTest.
    if (bar && bar->buttons[0]) bar->buttons[0]->SetEnabled(false);
    if (treePanel && treePanel->tree) treePanel->tree->SetEnabled(false);
    if (combo) combo->SetEnabled(false);
    // The buffer is allocated once, but MakeTone refills it on every test.
    if (tone.empty()) tone.resize(16000);
    if (MakeTone) MakeTone(tone.data());
    if (PlayTone) PlayTone(tone.data());
}

void DrawPlayDev::StopTest() {
    // Only a running test is stopped, so repeated calls, including the one from the destructor, do
    // nothing.
    if (testing != 1) return;
    if (StopTone) StopTone();
    if (test) test->SetCaption(ab::text::kTest);
    testing = 0;
    ButtonsReadData* bar = MainParts.bar;
    if (bar && bar->buttons[0]) bar->buttons[0]->SetEnabled(true);
    if (treePanel && treePanel->tree) treePanel->tree->SetEnabled(true);
    if (combo) combo->SetEnabled(true);
}

// ---- first channel number ----

DrawFirstChan::DrawFirstChan(TWinControl* parent) {
    if (!CreatePanel(parent, panel, 392, 14, 353, 81)) return;
    panel->Hide();
    if (!CreateLabel(panel, label, ab::text::kFirstNumberLabel, 7, 8)) return;
    if (!CreateEdit(panel, edit, 152, 6, 49, 21)) return;
    // The number is shown read-only; only SetNumber changes the text.
    edit->SetReadOnly(true);
    if (!CreateButton(panel, change, ab::text::kChange, 216, 6, 81, 21)) return;
    pair = new DrawButtonsDoBack(panel, 48);
}

DrawFirstChan::~DrawFirstChan() { delete pair; }

void DrawFirstChan::SetNumber(int n) {
    // number and the edit text are set together, so GetNumber always matches what is shown.
    number = n;
    if (edit) edit->SetText(std::to_string(n));
}

void DrawFirstChan::Show() {
    if (panel) panel->Show();
}

void DrawFirstChan::Hide() {
    if (panel) panel->Hide();
}

// ---- selected device ----

DrawPanelDevice::DrawPanelDevice(TWinControl* parent) {
    if (!CreateGroupBox(parent, frame, "", 392, 8, 353, 233)) return;
    frame->Hide();
    // The four labels hold, from top to bottom, the caption, the first number, the channel count
    // and the half-duplex note (see Fill).
    const int labelTops[4] = {16, 33, 48, 67};
    for (int i = 0; i < 4; ++i)
        if (!CreateLabel(frame, labels[i], "", 8, labelTops[i])) return;
    onOff = new TRadioGroup(nullptr);
    onOff->SetParent(frame);
    onOff->SetBounds(216, 32, 113, 49);
    onOff->SetColumns(1);
    // Item 0 is "on" and item 1 is "off", the order Fill relies on.
    onOff->Items()->Add(ab::text::kSwitchedOn);
    onOff->Items()->Add(ab::text::kSwitchedOff);
    if (!CreateButton(frame, params, ab::text::kDeviceParams, 8, 88, 321, 25)) return;
    channelGroup = new TRadioGroup(nullptr);
    channelGroup->SetParent(frame);
    channelGroup->SetBounds(8, 119, 321, 74);
    channelGroup->SetCaption(ab::text::kChannelGroup);
    channelGroup->SetColumns(5);
    // The pair is created before the channel buttons, so it exists even when a button's creation
    // fails.
    pair = new DrawButtonsDoBack(frame, 200);
    for (int i = 0; i < kButtons; ++i) {
        if (!CreateRadioButton(channelGroup, channels[i], "", 8, 16, 71, 17)) return;
        channels[i]->Hide();
        // Tag carries the channel index for the click handler. Buttons start hidden until Fill
        // places them.
        channels[i]->SetTag(i);
    }
}

DrawPanelDevice::~DrawPanelDevice() { delete pair; }

std::string DrawPanelDevice::ChannelCaption(const SoundDevPar* rec, int i) const {
    std::string s;
    // An enabled channel reads "17 [2]" (global number, then index); a disabled one reads " [2]".
    if (enabledChannel(rec, i)) s = std::to_string(SoundDevPar::GetChanNumber(rec, i));
    return s + " [" + std::to_string(i) + "]";
}

void DrawPanelDevice::RefreshEnabled(const SoundDevPar* rec) {
    const bool on = SoundDevPar::IsEnabled(rec);
    // Channels past the twelfth have no button and are skipped.
    for (int i = 0; i < SoundDevPar::GetChannelCount(rec) && i < kButtons; ++i) {
        if (!channels[i]) continue;
        channels[i]->SetCaption(ChannelCaption(rec, i));
        channels[i]->SetEnabled(on);
    }
}

void DrawPanelDevice::RefreshFonts(const SoundDevPar* rec) {
    for (int i = 0; i < SoundDevPar::GetChannelCount(rec) && i < kButtons; ++i) {
        if (!channels[i]) continue;
        channels[i]->SetCaption(ChannelCaption(rec, i));
        TFont* f = channels[i]->Font();
        if (SoundDevPar::IsChanEnabled(rec, i)) {
            f->Color = clWindowText;
            f->SetStyle(fsBold);
        } else {
            // Disabled channels are drawn red, bold and struck out; enabled ones are drawn bold in
            // the window text colour.
            f->Color = clRed;
            f->SetStyle(fsBold | fsStrikeOut);
        }
    }
}

void DrawPanelDevice::Uncheck() {
    for (TRadioButton* b : channels)
        if (b) b->SetChecked(false);
}

void DrawPanelDevice::Hide() {
    if (frame) frame->Hide();
}

int DrawPanelDevice::CheckedChannel() const {
    // Only visible buttons among those in use count, so a button left checked from an earlier
    // device is ignored.
    for (int i = 0; i < buttonsInUse && i < kButtons; ++i)
        if (channels[i] && channels[i]->Visible() && channels[i]->Checked()) return i;
    return -1;
}

void DrawPanelDevice::Fill(const SoundDevPar* rec, const SoundDevOutList* outputs) {
    if (!rec || !frame) return;
    frame->SetCaption(ab::text::kDeviceFrame + std::to_string(SoundDevPar::GetDevNumber(rec)));
    // The caption is read to at most 63 characters; the raw text is kept for the playback-card
    // match below.
    const std::string caption(SoundDevPar::GetCaption(rec), strnlen(SoundDevPar::GetCaption(rec), 63));
    captionText = AdapterCaption(rec, caption);
    const int first = SoundDevPar::GetFirstChannel(rec);
    const std::string texts[4] = {
        captionText,
        first != 0 ? ab::text::kFirstNumberPrefix + std::to_string(first) : std::string(ab::text::kFirstNumberPrefix),
        ab::text::kChannelCountPrefix + std::to_string(SoundDevPar::GetChannelCount(rec)),
        ""};
    for (int i = 0; i < 4; ++i)
        if (labels[i]) labels[i]->SetCaption(texts[i]);

    const bool on = SoundDevPar::IsEnabled(rec);
    if (onOff) onOff->SetItemIndex(on ? 0 : 1);
    if (params) params->SetVisible(SoundDevPar::TestCapFlags(rec, CAP_DEVICE_PAGE));

    // Every button is hidden and unchecked before the new record's buttons are shown, so none from
    // a device with more channels stays visible.
    for (TRadioButton* b : channels)
        if (b) {
            b->Hide();
            b->SetChecked(false);
        }
    const int n = std::min(SoundDevPar::GetChannelCount(rec), kButtons);
    static constexpr int kLefts[4] = {8, 88, 168, 248};
    for (int i = 0; i < n; ++i) {
        if (!channels[i]) continue;
        int top = 34;
        // Up to 4 channels use one row at top 34, 5 to 8 use rows 20 and 44, and 9 to 12 use rows
        // 16, 35 and 54. For n = 6, buttons 0 to 3 sit at top 20 and buttons 4 and 5 at top 44,
        // with lefts 8 and 88.
        if (n >= 9) top = (i < 4) ? 16 : (i < 8) ? 35 : 54;
        else if (n >= 5) top = (i < 4) ? 20 : 44;
        channels[i]->SetBounds(kLefts[i % 4], top, channels[i]->Width(), channels[i]->Height());
        channels[i]->Show();
    }
    RefreshFonts(rec);
    // buttonsInUse takes the full channel count, which can exceed kButtons; CheckedChannel caps
    // it.
    buttonsInUse = SoundDevPar::GetChannelCount(rec);

    // A freshly shown record has no edits yet, so the apply/cancel pair starts hidden.
    if (pair) pair->Hide();
    frame->Show();
    if (channelGroup) channelGroup->SetEnabled(on);
    if (params) params->SetEnabled(on);
    RefreshEnabled(rec);
    // The on/off switch stays usable even for a switched-off device, so the device can be switched
    // back on.
    if (onOff) onOff->SetEnabled(true);

    // A half-duplex card that is also the playback card can be neither switched nor configured.
    if (SoundDevPar::GetKind(rec) == kKindSoundCard && !SoundDevPar::IsFullDuplex(rec)) {
        if (labels[3]) labels[3]->SetCaption(ab::text::kHalfDuplex);
        if (outputs)
            for (const SoundDevOutPar* o : *outputs) {
                if (!o || !(o->UseFlags & USE_SELECTED_OUTPUT)) continue;
                const std::string product(o->Product, strnlen(o->Product, sizeof o->Product));
                // A match needs the same hardware index and a product name equal to the device's
                // raw caption.
                if (int(o->DeviceId) == SoundDevPar::GetHwIndex(rec) && product == caption) {
                    if (onOff) onOff->SetEnabled(false);
                    if (channelGroup) channelGroup->SetEnabled(false);
                    if (params) params->SetEnabled(false);
                }
                // Only the first output record with the selection bit is compared.
                break;
            }
    }
}
