/*
 * The device tab's settings controller: it builds the tree, the playback-card panel, the
 * first-number panel, the device panel and one device or channel page per kind, and edits records
 * of the test engine's lists through a working copy. Picking a tree node sets CurrentDevice and a
 * fresh WorkCopy; pages store edits into WorkCopy, a compare shows or hides an apply/cancel pair,
 * and an apply copies WorkCopy over the live record, renumbers, saves and restarts capture.
 * Changes that capture threads read in place go through changeRecords. A background thread plays
 * blocks of the monitored channel until StopRequest is raised, and ResetConfiguration swaps in the
 * discovered configuration and a new engine.
 */
#include "dispatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/sound_lists.h"
#include "discovery.h"
#include "dispatcher_texts.h"
#include "program_hooks.h"
#include "read_buttons.h"
#include "sound_viewer.h"
#include "test_engine.h"
#include "win/clock.h"
#include "win/registry.h"
#include "win/sync.h"

// The record picked in the tree; it points into the engine's list and is not owned, so it is
// cleared whenever that list goes.
SoundDevPar* CurrentDevice = nullptr;
std::int32_t CurrentChannel = 0;
// 1 while the device page is shown, 0 for a channel page, -1 before either; OnApply refreshes the
// channel buttons only in mode 0.
std::int32_t PageMode = -1;
// The destructor clears this only when it still points at the instance being destroyed.
DispatcherDevice* SettingsController = nullptr;

namespace {

// Bytes of all channel blocks that the all-channels defaults copy, by kind (the sound card's
// stop before its source format).
constexpr DWORD kAllChannelBytes[7] = {0, 624, 544, 576, 52, 240, 208};
// The kinds in the order their pages are made: device pages first where the tab shows them.
struct PageSlot {
    // True makes a device page for the kind, false a channel page.
    bool device;
    // Index into devicePages or channelPages; DevicePage and ChannelPage accept 1 to 6.
    int kind;
};
// The phone line has only a channel slot, so no device page is made for it and DevicePage gives
// null for that kind.
constexpr PageSlot kPageOrder[11] = {
    {true, kKindSoundCard},  {false, kKindSoundCard}, {false, kKindPhoneLine}, {true, kKindVoiceRecorder},
    {true, kKindBt878},      {true, kKindTw6816},     {true, kKindIpCamera},   {false, kKindVoiceRecorder},
    {false, kKindBt878},     {false, kKindTw6816},    {false, kKindIpCamera},
};

// OnTreeChange tells these two nodes apart from device nodes by the first byte of the caption;
// every other caption starts with a device number.
constexpr unsigned char kLetterN = 0xCD;  // "Н": the first-number node
constexpr unsigned char kLetterZ = 0xC7;  // "З": the playback-card node

// Passed to the pages' Fill as their second callback, which therefore does nothing.
void DoNothing(TObject*) {}

// Allocates exactly GetRecordSize bytes and copies them; a null record or a failed allocation
// gives null, and the caller frees the copy with SoundDevPar::Free.
SoundDevPar* CopyRecord(const SoundDevPar* rec) {
    if (!rec) return nullptr;
    const DWORD size = SoundDevPar::GetRecordSize(rec);
    SoundDevPar* copy = SoundDevPar::Allocate(size);
    if (copy) std::memcpy(copy, rec, size);
    return copy;
}

// The numbering of from (FirstChannel and every ChanNumber) written into to: numbers are no
// setting, so the working copy follows the list's numbering.
void CopyNumbers(SoundDevPar* to, const SoundDevPar* from) {
    // Copying stops at the first channel index from reports as invalid.
    if (!to || !from) return;
    SoundDevPar::SetFirstChannel(to, SoundDevPar::GetFirstChannel(from));
    for (int i = 0; SoundDevPar::IsChanIndexValid(from, i); ++i)
        SoundDevPar::SetChanNumber(to, i, SoundDevPar::GetChanNumber(from, i));
}

TWinControl* DeviceTab() { return MainParts.deviceTab; }

}  // namespace

// ---- construction ----

DispatcherDevice::DispatcherDevice() {
    WorkCopy = nullptr;
    CurrentDevice = nullptr;
    PageMode = -1;
    TWinControl* tab = DeviceTab();
    bar_ = MainParts.bar;

    // One apply/cancel pair serves every device and channel page; its OnClick handlers are rebound
    // each time a page is shown.
    pair = new DrawButtonsDoBack(nullptr, 0);

    playPanel = new DrawPlayDev(tab);
    playPanel->FillCombo(outputs(), true);
    if (playPanel->combo) playPanel->combo->OnChange = [this](TObject* s) { OnPlayCardChange(s); };
    // The tone callbacks look up TestEngine at call time, so they follow the new engine that
    // ResetConfiguration makes.
    playPanel->MakeTone = [](std::uint8_t* out) { MakeTestSound(out); };
    playPanel->PlayTone = [](const std::uint8_t* tone) {
        if (TestEngine) TestEngine->PlayTestSound(tone);
    };
    playPanel->StopTone = [] {
        if (TestEngine) TestEngine->StopTestSound();
    };

    treePanel = new DrawTreeDevPanel(tab, MainParts.treeImages);
    // The tree is built from the engine's lists before the play panel is told about it.
    rebuildTree();
    playPanel->treePanel = treePanel;

    firstPanel = new DrawFirstChan(tab);
    firstPanel->SetNumber(ReadBaseNumber());
    if (firstPanel->change) firstPanel->change->OnClick = [this](TObject* s) { OnChangeFirstNumber(s); };

    devicePanel = new DrawPanelDevice(tab);
    if (devicePanel->onOff) devicePanel->onOff->OnClick = [this](TObject* s) { OnDeviceOnOff(s); };
    for (TRadioButton* b : devicePanel->channels)
        if (b) b->OnClick = [this](TObject* s) { OnChannelClick(s); };
    if (devicePanel->channelGroup && MainParts.form) {
        devicePanel->channelGroup->SetPopupMenu(MainParts.channelMenu);
        TMenuItem* root = MainParts.channelMenu->Items();
        // Every channel-menu item goes to OnChannelMenu, which chooses by the item's Tag.
        for (int i = 0; i < root->Count(); ++i) root->Items(i)->OnClick = [this](TObject* s) { OnChannelMenu(s); };
    }
    if (devicePanel->params) devicePanel->params->OnClick = [this](TObject* s) { OnDeviceParams(s); };

    int y = 0;
    // y ends at the lowest bottom of all page frames, so the read-buttons bar sits below the
    // tallest page.
    for (const PageSlot& slot : kPageOrder) {
        TGroupBox* frame = nullptr;
        if (slot.device) {
            devicePages[slot.kind] = MakeDevicePage(slot.kind, tab);
            if (devicePages[slot.kind]) frame = devicePages[slot.kind]->Frame();
        } else {
            channelPages[slot.kind] = MakeChannelPage(slot.kind, tab);
            if (channelPages[slot.kind]) frame = channelPages[slot.kind]->Frame();
        }
        if (frame) y = std::max(y, frame->BoundsBottom());
    }

    if (bar_ && tab) {
        bar_->Place(tab, y);
        // Kept so Reposition can put the bar back at the same height; y then moves past the bar
        // plus a 4-pixel gap.
        readButtonsTop = y;
        y += (bar_->group ? bar_->group->Height() : 0) + 4;
    }
    // The device panel's right side plus 8 pixels, or 0 without a frame; FitForm sizes the tab and
    // form from it.
    rightEdge = devicePanel->frame ? devicePanel->frame->Left() + devicePanel->frame->Width() + 8 : 0;
    if (Viewer && Viewer->panel && tab) {
        Viewer->panel->SetParent(tab);
        Viewer->panel->SetLeft(8);
        Viewer->panel->SetTop(y);
        Viewer->panel->Show();
        y += Viewer->panel->Height() + 4;
    }
    // The monitor thread plays blocks only while this is true; page index 0 is taken as the device
    // tab.
    if (MainParts.pages)
        deviceTabShown_ = MainParts.pages->ActivePageIndex() == 0;

    // Cleared before the thread starts, since the thread loops only while it is 0.
    StopRequest = 0;
    monitor_ = std::thread([this] { MonitorThread(); });
    // FitForm derives the tab, page control and form heights from this.
    totalHeight = y;
    FitForm();
}

DispatcherDevice::~DispatcherDevice() {
    // The thread ends its round (a block under way reaches playback or is freed) before anything
    // it could touch goes.
    StopRequest = 1;
    // Joining waits for the thread's current round to end, so nothing below is freed under it.
    if (monitor_.joinable()) monitor_.join();
    if (playPanel) playPanel->StopTest();
    if (SettingsController == this) SettingsController = nullptr;

    // The shared pair belongs to whichever page it was placed on: take it off first.
    if (pair) {
        for (TButton* b : {pair->apply, pair->cancel}) delete b;
        delete pair;
    }
    // The frames are collected while the page objects that give them still exist, because the
    // pages are reset next.
    std::vector<TControl*> frames;
    for (auto& p : devicePages)
        if (p && p->Frame()) frames.push_back(p->Frame());
    for (auto& p : channelPages)
        if (p && p->Frame()) frames.push_back(p->Frame());
    for (auto& p : devicePages) p.reset();
    for (auto& p : channelPages) p.reset();
    // The panels' controls go with their frames: no event of theirs can reach a freed controller.
    frames.push_back(treePanel ? treePanel->frame : nullptr);
    frames.push_back(playPanel ? playPanel->panel : nullptr);
    frames.push_back(firstPanel ? firstPanel->panel : nullptr);
    frames.push_back(devicePanel ? devicePanel->frame : nullptr);
    delete treePanel;
    delete playPanel;
    delete firstPanel;
    delete devicePanel;
    for (TControl* f : frames) delete f;
    if (MainParts.form) {
        // The menus belong to the main form and outlive this controller; their handlers capture
        // this, so they are cleared.
        for (TPopupMenu* m : {MainParts.deviceMenu, MainParts.channelMenu})
            for (int i = 0; m && i < m->Items()->Count(); ++i) m->Items()->Items(i)->OnClick = nullptr;
    }
    // WorkCopy is owned and freed; CurrentDevice only points into the engine's list and is just
    // cleared.
    SoundDevPar::Free(WorkCopy);
    WorkCopy = nullptr;
    CurrentDevice = nullptr;
}

// Both give null while there is no engine, as between the delete and the new in
// ResetConfiguration; callers check.
SoundDevList* DispatcherDevice::devices() const { return TestEngine ? &TestEngine->devices() : nullptr; }
SoundDevOutList* DispatcherDevice::outputs() const { return TestEngine ? &TestEngine->outputs() : nullptr; }

DeviceParPage* DispatcherDevice::DevicePage(int kind) const {
    // Kinds outside 1 to 6 give null, and so does a kind for which no page was made.
    return kind >= 1 && kind <= 6 ? devicePages[kind].get() : nullptr;
}

ChannelParPage* DispatcherDevice::ChannelPage(int kind) const {
    return kind >= 1 && kind <= 6 ? channelPages[kind].get() : nullptr;
}

// The bar's state, or 0 without a bar; state 1 is the one after which viewer updates and capture
// restarts happen.
int DispatcherDevice::readingState() const { return bar_ ? bar_->state : 0; }

void DispatcherDevice::Reposition() {
    // Marking the tab shown lets the monitor thread play again.
    deviceTabShown_ = true;
    if (bar_ && DeviceTab()) bar_->Place(DeviceTab(), readButtonsTop);
    FitForm();
}

// Sizes the tab to the content and adds fixed margins: content 600 wide and 400 high gives a
// 600×400 tab, 608×430 pages and a 617×460 form.
void DispatcherDevice::FitForm() {
    if (!MainParts.form) return;
    MainParts.deviceTab->SetHeight(totalHeight);
    MainParts.deviceTab->SetWidth(rightEdge);
    MainParts.pages->SetHeight(totalHeight + 30);
    MainParts.pages->SetWidth(rightEdge + 8);
    MainParts.form->SetWidth(rightEdge + 17);
    MainParts.form->SetHeight(totalHeight + 60);
}

void DispatcherDevice::rebuildTree() {
    if (!treePanel) return;
    treePanel->Build(devices(), outputs());
    if (treePanel->tree)
        treePanel->tree->OnChange = [this](TObject* s, TTreeNode* n) { OnTreeChange(s, n); };
}

void DispatcherDevice::monitorNothing() {
    // Channel 0 tells the monitor thread to play nothing; the viewer is told the reading state.
    MonitoredChannel = 0;
    CallHook(ViewerStateHook, readingState());
}

void DispatcherDevice::monitorChannel(const SoundDevPar* rec, int i) {
    // An invalid or disabled channel gives 0; unlike monitorNothing, no viewer hook is called
    // here.
    const bool on = SoundDevPar::IsChanIndexValid(rec, i) && SoundDevPar::IsChanEnabled(rec, i);
    MonitoredChannel = on ? SoundDevPar::GetChanNumber(rec, i) : 0;
}

void DispatcherDevice::changeRecords(const std::function<void()>& change) {
    // The capture threads and the monitor read the records in place (channel numbers, the
    // switch): they change only while the test capture is stopped, as an apply does it.
    CallHook(StopCaptureHook);
    {
        MonitorGuard guard;
        change();
    }
    // Capture is restarted only when the bar reads (state 1); otherwise it stays stopped after the
    // change.
    if (bar_ && readingState() == 1) {
        CallHook(ViewerStateHook, readingState());
        CallHook(RestartCaptureHook);
    }
}

// ---- tree and panels ----

void DispatcherDevice::HidePages() {
    for (auto& p : devicePages)
        if (p) p->Hide();
    for (auto& p : channelPages)
        if (p) p->Hide();
}

void DispatcherDevice::HideAll() {
    firstPanel->Hide();
    playPanel->Hide();
    devicePanel->Hide();
    HidePages();
}

void DispatcherDevice::freshWorkCopy() {
    // The old copy is freed first; with no CurrentDevice the copy becomes null, which makes the
    // page and defaults handlers return early.
    SoundDevPar::Free(WorkCopy);
    WorkCopy = CopyRecord(CurrentDevice);
}

void DispatcherDevice::OnTreeChange(TObject*, TTreeNode* node) {
    if (!node) return;
    treePanel->NoteSelection(node);
    const std::string& caption = node->Text();
    // An empty caption gives 0 and goes on to the number parse.
    const unsigned char first = caption.empty() ? 0 : static_cast<unsigned char>(caption[0]);
    if (first == kLetterN || first == kLetterZ) {
        monitorNothing();
        HideAll();
        if (first == kLetterN) firstPanel->Show();
        else playPanel->Show();
        return;
    }
    // The device number is the caption up to the first space: "12 card" gives 12; a caption with
    // no leading digits gives 0 from atoi.
    const int number = std::atoi(caption.substr(0, caption.find(' ')).c_str());
    // All panels are hidden before the search; when no record matches they stay hidden and
    // CurrentDevice keeps its old value.
    HideAll();
    SoundDevList* list = devices();
    if (!list) return;
    for (SoundDevPar* rec : *list) {
        if (!rec || SoundDevPar::GetDevNumber(rec) != number) continue;
        monitorNothing();
        CurrentDevice = rec;
        // Only the device panel is filled here; a page appears after a channel click or the
        // parameters button.
        devicePanel->Fill(rec, outputs());
        freshWorkCopy();
        return;
    }
}

// ---- pages ----

void DispatcherDevice::fillDevicePage(const SoundDevPar* from) {
    DeviceParPage* page = DevicePage(SoundDevPar::GetKind(from));
    if (!page) return;
    // A right click on the page's frame opens the defaults menu through OnPageMouseDown.
    if (TGroupBox* f = page->Frame())
        f->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
            OnPageMouseDown(s, b, sh, x, y);
        };
    // The shared pair is handed to the page with the change handler, which stores controls into
    // WorkCopy and compares.
    page->Fill(const_cast<SoundDevPar*>(from), pair, [this](TObject* s) { OnDevicePageChanged(s); }, DoNothing);
}

void DispatcherDevice::fillChannelPage(const SoundDevPar* from) {
    ChannelParPage* page = ChannelPage(SoundDevPar::GetKind(from));
    if (!page) return;
    if (TGroupBox* f = page->Frame())
        f->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
            OnPageMouseDown(s, b, sh, x, y);
        };
    page->Fill(const_cast<SoundDevPar*>(from), CurrentChannel, pair,
               [this](TObject* s) { OnChannelPageChanged(s); }, DoNothing);
}

void DispatcherDevice::OnDeviceParams(TObject*) {
    if (!CurrentDevice) return;
    HidePages();
    devicePanel->Uncheck();
    // Edits left on a channel page are dropped, as with any new page: only what this page shows
    // can reach the record through its apply.
    freshWorkCopy();
    pair->apply->OnClick = [this](TObject* s) { OnApply(s); };
    pair->cancel->OnClick = [this](TObject* s) { OnDeviceCancel(s); };
    ShowDevicePage();
}

void DispatcherDevice::ShowDevicePage() {
    PageMode = 1;
    if (MainParts.form) {
        TMenuItem* root = MainParts.deviceMenu->Items();
        root->Items(0)->SetCaption(ab::text::kMenuDeviceDefaults);
        for (int i = 0; i < root->Count(); ++i) root->Items(i)->OnClick = [this](TObject* s) { OnDeviceMenu(s); };
    }
    // The page is filled from the live record; WorkCopy was just copied from it, so both start
    // equal.
    fillDevicePage(CurrentDevice);
}

void DispatcherDevice::OnChannelClick(TObject*) {
    // A negative index means no channel button is checked.
    CurrentChannel = devicePanel->CheckedChannel();
    if (CurrentChannel < 0 || !CurrentDevice) return;
    if (SoundDevPar::IsChanEnabled(CurrentDevice, CurrentChannel)) {
        const int number = SoundDevPar::GetChanNumber(CurrentDevice, CurrentChannel);
        // The viewer is told only when the monitored number actually changes.
        if (number != MonitoredChannel) {
            MonitoredChannel = number;
            CallHook(ViewerStateHook, readingState());
        }
    } else {
        monitorNothing();
    }
    HidePages();
    freshWorkCopy();
    pair->apply->OnClick = [this](TObject* s) { OnApply(s); };
    pair->cancel->OnClick = [this](TObject* s) { OnChannelCancel(s); };
    // A disabled channel still gets its page; only its monitoring stops.
    ShowChannelPage();
}

void DispatcherDevice::ShowChannelPage() {
    PageMode = 0;
    if (MainParts.form) {
        TMenuItem* root = MainParts.deviceMenu->Items();
        root->Items(0)->SetCaption(ab::text::kMenuChannelDefaults);
        for (int i = 0; i < root->Count(); ++i) root->Items(i)->OnClick = [this](TObject* s) { OnChannelMenu(s); };
    }
    fillChannelPage(CurrentDevice);
}

// ---- editing, apply and cancel ----

void DispatcherDevice::compareDevice() {
    if (!CurrentDevice || !WorkCopy) return;
    // Only the head is compared, minus the 2-byte FirstChannel: bytes [0, at) and [at+2, n), where
    // n is the offset of the first channel block. Numbering is no setting, so a renumber alone
    // never shows the pair.
    const DWORD n = SoundDevPar::GetChanOffset(CurrentDevice);
    constexpr DWORD at = offsetof(SoundDevHead, FirstChannel), width = sizeof(WORD);
    const BYTE* a = SoundDevPar::Bytes(CurrentDevice);
    const BYTE* b = SoundDevPar::Bytes(WorkCopy);
    const bool same = std::memcmp(a, b, at) == 0 && std::memcmp(a + at + width, b + at + width, n - at - width) == 0;
    if (same) pair->Hide();
    else pair->Show();
}

void DispatcherDevice::compareChannel() {
    if (!CurrentDevice || !WorkCopy) return;
    // The whole record is compared, numbers included; CopyNumbers keeps the copy's numbering equal
    // to the record's, so only real edits show the pair.
    if (std::memcmp(CurrentDevice, WorkCopy, SoundDevPar::GetRecordSize(CurrentDevice)) == 0) pair->Hide();
    else pair->Show();
}

void DispatcherDevice::OnDevicePageChanged(TObject*) {
    if (!CurrentDevice || !WorkCopy) return;
    // The page writes its controls into WorkCopy, never into the live record.
    if (DeviceParPage* page = DevicePage(SoundDevPar::GetKind(CurrentDevice))) page->Store(WorkCopy);
    compareDevice();
}

void DispatcherDevice::OnChannelPageChanged(TObject*) {
    if (!CurrentDevice || !WorkCopy) return;
    if (ChannelParPage* page = ChannelPage(SoundDevPar::GetKind(CurrentDevice))) page->Store(WorkCopy, CurrentChannel);
    compareChannel();
}

void DispatcherDevice::RefreshChannelCaption() {
    if (!CurrentDevice) return;
    if (ChannelParPage* page = ChannelPage(SoundDevPar::GetKind(CurrentDevice)))
        if (TGroupBox* f = page->Frame()) f->SetCaption(SoundDevPar::MakeChanCaption(CurrentDevice, CurrentChannel));
}

void DispatcherDevice::applyWorkCopy(DrawButtonsDoBack* shownPair, bool refreshButtons) {
    SoundDevList* list = devices();
    if (!CurrentDevice || !WorkCopy || !list) return;
    // Capture stops before the live record is overwritten, because capture threads read it in
    // place.
    CallHook(StopCaptureHook);
    std::memcpy(CurrentDevice, WorkCopy, SoundDevPar::GetRecordSize(CurrentDevice));
    ForgetStoredDamage(CurrentDevice);  // the operator's record now: saved from here on
    // The apply may change which channels are on, so the whole list is numbered again.
    NumberGlobalChannels(list);
    // Taking the new numbers back into WorkCopy makes the copy equal to the record, so
    // compareChannel hides the pair.
    CopyNumbers(WorkCopy, CurrentDevice);
    RefreshChannelCaption();
    rebuildTree();
    // Fonts and enabled channel buttons depend on the channels' settings, so they are refreshed
    // only after channel edits.
    if (refreshButtons) {
        devicePanel->RefreshFonts(CurrentDevice);
        devicePanel->RefreshEnabled(CurrentDevice);
    }
    if (shownPair) shownPair->Hide();
    // The whole device list is saved, not just this record.
    SaveStored(kSavedDevices, [&] { return SaveSoundDevList(list); });
    if (bar_) {
        // The monitored number is taken again, since the apply may have renumbered or switched off
        // the channel.
        monitorChannel(CurrentDevice, CurrentChannel);
        if (readingState() == 1) {
            CallHook(ViewerStateHook, readingState());
            CallHook(RestartCaptureHook);
        }
    }
}

// The shared pair is hidden after the apply; mode 0 is the channel page.
void DispatcherDevice::OnApply(TObject*) { applyWorkCopy(pair, PageMode == 0); }

void DispatcherDevice::OnDeviceCancel(TObject*) {
    if (!CurrentDevice) return;
    // Edits are dropped by taking a new copy of the live record and filling the page from it
    // again.
    freshWorkCopy();
    ShowDevicePage();
    pair->Hide();
}

void DispatcherDevice::OnChannelCancel(TObject*) {
    if (!CurrentDevice) return;
    freshWorkCopy();
    ShowChannelPage();
    pair->Hide();
}

// ---- switching a device ----

void DispatcherDevice::OnDeviceOnOff(TObject*) {
    if (!CurrentDevice || !devicePanel->pair || !devicePanel->onOff) return;
    DrawButtonsDoBack* own = devicePanel->pair;
    // Radio item 0 means on. The buttons carry states in their tags: for a device that is on and
    // turned off, apply gets 0 and cancel 1.
    const int wanted = devicePanel->onOff->ItemIndex() == 0 ? 1 : 0;
    own->apply->SetTag(wanted);
    const int present = SoundDevPar::IsEnabled(CurrentDevice) ? 1 : 0;
    // Going back to the present state leaves nothing to apply.
    if (wanted == present) {
        own->Hide();
        return;
    }
    own->cancel->SetTag(present);
    own->apply->OnClick = [this](TObject* s) { OnDeviceOnOffButton(s); };
    // Both buttons share one handler that applies its own tag, so cancel sets the present state
    // again.
    own->cancel->OnClick = [this](TObject* s) { OnDeviceOnOffButton(s); };
    own->Show();
}

void DispatcherDevice::OnDeviceOnOffButton(TObject* sender) {
    auto* c = dynamic_cast<TComponent*>(sender);
    SoundDevList* list = devices();
    if (!c || !CurrentDevice || !list) return;
    const int a = c->Tag();
    changeRecords([&] {
        SoundDevPar::SetEnabled(CurrentDevice, a != 0 ? 1 : 0);
        ForgetStoredDamage(CurrentDevice);
        NumberGlobalChannels(list);
    });
    // The working copy follows, so a later apply of a page or of defaults keeps this state.
    SoundDevPar::SetEnabled(WorkCopy, a != 0 ? 1 : 0);
    CopyNumbers(WorkCopy, CurrentDevice);
    devicePanel->onOff->SetItemIndex(a ? 0 : 1);
    if (devicePanel->channelGroup) devicePanel->channelGroup->SetEnabled(a != 0);
    if (devicePanel->params) devicePanel->params->SetEnabled(a != 0);
    devicePanel->Uncheck();
    devicePanel->RefreshEnabled(CurrentDevice);
    // Switching off also ends monitoring, clears the channel choice and hides every page.
    if (a == 0) {
        monitorNothing();
        if (devicePanel->channelGroup) devicePanel->channelGroup->SetItemIndex(-1);
        HidePages();
    }
    // The list is saved with the new state at once, without the page apply.
    SaveStored(kSavedDevices, [&] { return SaveSoundDevList(list); });
    devicePanel->pair->Hide();
    rebuildTree();
}

// ---- defaults ----

void DispatcherDevice::OnPageMouseDown(TObject*, TMouseButton button, TShiftState, int, int) {
    if (button != mbRight || !MainParts.form) return;
    // The menu opens at a fixed offset from the form's corner, and only for the right button.
    MainParts.deviceMenu->Popup(MainParts.form->Left() + TForm::kFrameX / 2 + 200,
                                MainParts.form->Top() + TForm::kFrameY - TForm::kFrameX / 2 + 230);
}

void DispatcherDevice::OnDeviceMenu(TObject* sender) {
    auto* item = dynamic_cast<TComponent*>(sender);
    // Only the item with Tag 0 has an action in device mode.
    if (item && item->Tag() == 0) DeviceDefaults();
}

void DispatcherDevice::OnChannelMenu(TObject* sender) {
    auto* item = dynamic_cast<TComponent*>(sender);
    if (!item) return;
    // Tag 0 resets the current channel, Tag 2 every channel; other tags do nothing.
    if (item->Tag() == 0) ChannelDefaults();
    else if (item->Tag() == 2) AllChannelsDefaults();
}

const SoundDevPar* DispatcherDevice::discoveryRecord() const {
    if (!WorkCopy) return nullptr;
    // The matching discovered record has the same device number and kind as the working copy; null
    // when none has both.
    for (const SoundDevPar* rec : NewDevList)
        if (rec && SoundDevPar::GetDevNumber(rec) == SoundDevPar::GetDevNumber(WorkCopy) &&
            SoundDevPar::GetKind(rec) == SoundDevPar::GetKind(WorkCopy))
            return rec;
    return nullptr;
}

void DispatcherDevice::DeviceDefaults() {
    if (!WorkCopy) return;
    const int kind = SoundDevPar::GetKind(WorkCopy);
    // The phone line gets no device defaults; nothing is copied when discovery has no matching
    // record.
    if (const SoundDevPar* d = discoveryRecord(); d && kind != kKindPhoneLine) {
        // The device's on/off state and its numbering are no parameters: they stay.
        const bool on = SoundDevPar::IsEnabled(WorkCopy);
        const int first = SoundDevPar::GetFirstChannel(WorkCopy);
        // The head up to the first channel block comes from discovery, replacing every head
        // setting at once.
        std::memcpy(WorkCopy, d, SoundDevPar::GetChanOffset(WorkCopy));
        // The source and target formats after the channel blocks describe the head's rate, bits
        // and format tag: they go back with them, or the record would contradict itself.
        const SoundDevKindInfo* k = GetSoundDevKindInfo(kind);
        if (k && k->srcFormat)
            std::memcpy(SoundDevPar::Bytes(WorkCopy) + k->srcFormat, SoundDevPar::Bytes(d) + k->srcFormat,
                        k->recordSize - k->srcFormat);
        SoundDevPar::SetEnabled(WorkCopy, on ? 1 : 0);
        SoundDevPar::SetFirstChannel(WorkCopy, first);
        fillDevicePage(WorkCopy);
    }
    // The compare runs even when nothing was copied, so the pair reflects the copy as it is.
    compareDevice();
}

void DispatcherDevice::ChannelDefaults() {
    if (!WorkCopy) return;
    const SoundDevKindInfo* k = GetSoundDevKindInfo(SoundDevPar::GetKind(WorkCopy));
    const SoundDevPar* d = discoveryRecord();
    if (d && k && SoundDevPar::IsChanIndexValid(WorkCopy, CurrentChannel)) {
        const int number = SoundDevPar::GetChanNumber(WorkCopy, CurrentChannel);
        // The channel's block starts firstChan bytes in, one chanSize per channel: with firstChan
        // 100 and chanSize 52, channel 2 starts at 204.
        const DWORD at = k->firstChan + DWORD(CurrentChannel) * k->chanSize;
        std::memcpy(SoundDevPar::Bytes(WorkCopy) + at, SoundDevPar::Bytes(d) + at, k->chanSize);
        // The channel keeps its global number; only its settings return to discovery's.
        SoundDevPar::SetChanNumber(WorkCopy, CurrentChannel, number);
        fillChannelPage(WorkCopy);
    }
    compareChannel();
}

void DispatcherDevice::AllChannelsDefaults() {
    if (!WorkCopy || !CurrentDevice) return;
    const int kind = SoundDevPar::GetKind(WorkCopy);
    const SoundDevKindInfo* k = GetSoundDevKindInfo(kind);
    const SoundDevPar* d = discoveryRecord();
    DrawButtonsDoBack* own = devicePanel->pair;
    if (!d || !k || !own) return;
    // n bytes from firstChan cover every channel block of the kind, as taken from
    // kAllChannelBytes.
    const DWORD at = k->firstChan, n = kAllChannelBytes[kind];
    // A copy keeps the numbering, which the block copy would overwrite with discovery's.
    SoundDevPar* keep = CopyRecord(WorkCopy);
    std::memcpy(SoundDevPar::Bytes(WorkCopy) + at, SoundDevPar::Bytes(d) + at, n);
    CopyNumbers(WorkCopy, keep);
    SoundDevPar::Free(keep);
    ChannelParPage* page = ChannelPage(kind);
    // The channel page is refilled only when it is shown, so the operator sees the reset values.
    if (page && page->Frame() && page->Frame()->Visible()) fillChannelPage(WorkCopy);
    // The test is against the live record, not the copy: the device panel's own pair shows when
    // applying would change the record.
    if (std::memcmp(SoundDevPar::Bytes(d) + at, SoundDevPar::Bytes(CurrentDevice) + at, n) != 0) {
        own->apply->OnClick = [this](TObject* s) { OnAllChannelsApply(s); };
        own->cancel->OnClick = [this](TObject* s) { OnAllChannelsCancel(s); };
        own->Show();
    } else {
        own->Hide();
    }
}

// Channel buttons are refreshed because enabled states may have changed with the channel blocks.
void DispatcherDevice::OnAllChannelsApply(TObject*) { applyWorkCopy(devicePanel->pair, true); }

void DispatcherDevice::OnAllChannelsCancel(TObject*) {
    if (!CurrentDevice) return;
    freshWorkCopy();
    // The device page replaces whatever page was shown (one page at a time).
    HidePages();
    devicePanel->Uncheck();
    pair->apply->OnClick = [this](TObject* s) { OnApply(s); };
    pair->cancel->OnClick = [this](TObject* s) { OnDeviceCancel(s); };
    ShowDevicePage();
    // Both pairs end hidden: the device panel's here, the shared one by ShowDevicePage's compare
    // state.
    devicePanel->pair->Hide();
}

// ---- playback card ----

void DispatcherDevice::OnPlayCardChange(TObject*) {
    SoundDevOutList* list = outputs();
    if (!list || !playPanel->combo || !playPanel->pair) return;
    const int a = playPanel->combo->ItemIndex();
    // b starts at a, so with no output marked selected there is nothing to apply.
    int b = a;
    for (int i = 0; i < int(list->size()); ++i)
        if ((*list)[size_t(i)]->UseFlags & USE_SELECTED_OUTPUT) {
            b = i;
            break;
        }
    DrawButtonsDoBack* own = playPanel->pair;
    if (a == b) {
        own->Hide();  // chosen back: nothing to apply
        return;
    }
    // The apply tag is the chosen card, the cancel tag the present one; both go to the same
    // handler.
    own->apply->SetTag(a);
    own->cancel->SetTag(b);
    own->apply->OnClick = [this](TObject* s) { OnPlayCardButton(s); };
    own->cancel->OnClick = [this](TObject* s) { OnPlayCardButton(s); };
    own->Show();
}

void DispatcherDevice::OnPlayCardButton(TObject* sender) {
    SoundDevOutList* list = outputs();
    auto* c = dynamic_cast<TComponent*>(sender);
    if (!list || !c || !playPanel->combo) return;
    const int t = c->Tag();
    // A tag outside the list is ignored.
    if (t < 0 || t >= int(list->size())) return;
    for (int i = 0; i < int(list->size()); ++i) {
        // Exactly the tagged output ends up marked selected; every other one loses the mark.
        if (i == t) (*list)[size_t(i)]->UseFlags |= USE_SELECTED_OUTPUT;
        else (*list)[size_t(i)]->UseFlags &= ~USE_SELECTED_OUTPUT;
    }
    playPanel->combo->SetItemIndex(t);
    rebuildTree();
    if (bar_) bar_->ShowOutputCard(list);
    // The output list is saved at once with the new mark.
    SaveStored(kSavedOutputs, [&] { return SaveSoundDevOutList(list); });
    CallHook(SelectOutputHook);  // the hook reselects under the monitor guard
    CallHook(AttachViewerHook);
    playPanel->pair->Hide();
}

// ---- first channel number ----

void DispatcherDevice::OnChangeFirstNumber(TObject*) {
    const int old = firstPanel->GetNumber();
    int accepted = 0;
    // The prompt repeats until a valid number is entered; cancelling returns with the panel
    // unchanged.
    for (;;) {
        AnsiString text = std::to_string(old);
        if (!InputQuery(ab::text::kRenumberCaption, ab::text::kRenumberPrompt, text)) return;
        errno = 0;
        char* end = nullptr;
        // The whole text must be digits, fit in a long and lie in 1 to 65535: "0", "12a" and
        // "70000" all ask again.
        const long v = std::strtol(text.c_str(), &end, 10);
        // Global numbers are 16-bit: 1 to 65535.
        if (end != text.c_str() && *end == '\0' && errno == 0 && v > 0 && v <= 65535) {
            accepted = int(v);
            break;
        }
    }
    firstPanel->SetNumber(accepted);
    // The same number as before leaves nothing to apply.
    if (accepted == old || !firstPanel->pair) return;
    firstPanel->pair->apply->SetTag(accepted);
    firstPanel->pair->cancel->SetTag(old);
    firstPanel->pair->apply->OnClick = [this](TObject* s) { OnFirstNumberButton(s); };
    firstPanel->pair->cancel->OnClick = [this](TObject* s) { OnFirstNumberButton(s); };
    firstPanel->pair->Show();
}

void DispatcherDevice::OnFirstNumberButton(TObject* sender) {
    auto* c = dynamic_cast<TComponent*>(sender);
    if (!c) return;
    // The tag is the new number on apply or the old one on cancel, so cancel renumbers back to the
    // old base.
    const int n = c->Tag();
    Renumber(n);
    if (firstPanel->pair) firstPanel->pair->Hide();
    firstPanel->SetNumber(n);
    rebuildTree();
}

void DispatcherDevice::Renumber(int n) {
    SoundDevList* list = devices();
    if (!list) return;
    changeRecords([&] {
        // Every channel slot of every record gets a consecutive number in list order, enabled or
        // not: from 1, records of 4 and 8 slots get 1–4 (first 1) and 5–12 (first 5).
        int k = n;
        for (SoundDevPar* rec : *list) {
            if (!rec) continue;
            SoundDevPar::SetFirstChannel(rec, k);
            for (int i = 0; i < SoundDevPar::GetMaxChannels(rec); ++i) SoundDevPar::SetChanNumber(rec, i, k++);
        }
        NumberGlobalChannelsFrom(list, n);
    });
    // The base number is stored apart from the lists.
    SaveStored(kSavedBase, [&] { return WriteBaseNumber(n); });
    // The working copy follows, so compares after the renumber see no change.
    CopyNumbers(WorkCopy, CurrentDevice);
}

// ---- reset of the stored configuration ----

namespace {

// The discovered configuration replaces the stored one in one registry transaction: a reader
// sees the old configuration or the new one, never an empty or half-written key.
bool WriteDiscoveredConfiguration() {
    // A kernel transaction: nothing written under it is seen until CommitTransaction.
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    if (!tx || tx == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    try {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        reg.Transaction = tx;
        // The key is opened or created, and all its values and subkeys are deleted inside the
        // transaction before the new lists go in.
        if (reg.OpenKey(kSoundKey, true) && RegDeleteTreeA(reg.CurrentKey(), nullptr) == ERROR_SUCCESS) {
            reg.WriteString(kListSoundDev, NewDevNames);
            reg.WriteString(kListSoundDevOut, NewOutNames);
            for (const SoundDevPar* rec : NewDevList)
                if (rec && SoundDevPar::GetRecordSize(rec))
                    reg.WriteBinaryData(std::string(SoundDevPar::GetName(rec), strnlen(SoundDevPar::GetName(rec), 31)),
                                        rec, int(SoundDevPar::GetRecordSize(rec)));
            for (const SoundDevOutPar* o : NewOutList)
                if (o) reg.WriteBinaryData(std::string(o->Name, strnlen(o->Name, 31)), o, int(sizeof(SoundDevOutPar)));
            // The count of numbered channels goes with the lists, where the centre reads it.
            if (reg.OpenKey(kSoundChannelsKey, true)) {
                WriteNumberValue(reg, kTotalNumber, CountNumberedChannels(&NewDevList));
                ok = true;
            }
        }
    } catch (const ERegistryException&) {
        ok = false;
    }
    // Without a commit, closing the handle drops everything written under the transaction.
    ok = ok && CommitTransaction(tx) != 0;
    CloseHandle(tx);
    return ok;
}

}  // namespace

void DispatcherDevice::ResetConfiguration() {
    TForm* f = MainParts.form;
    // The question box is placed about the form's centre; -1 for both when there is no form.
    const int left = f ? f->Left() + f->Width() / 2 - 120 : -1;
    const int top = f ? f->Top() + f->Height() / 2 - 50 : -1;
    const AnsiString title = Application ? Application->Title : AnsiString();
    if (MessageBox(ab::text::kResetQuestion, title, MB_OKCANCEL, left, top) != IDOK) return;

    // Reading and the test tone stop first, and monitoring is cleared, before the engine goes.
    if (bar_ && StopReadingHook) StopReadingHook();
    playPanel->StopTest();
    MonitoredChannel = 0;
    {
        // No block is under way while the engine and its lists go.
        MonitorGuard guard;
        delete TestEngine;
        TestEngine = nullptr;
    }
    // Nothing may point into the freed lists.
    CurrentDevice = nullptr;
    SoundDevPar::Free(WorkCopy);
    WorkCopy = nullptr;
    treePanel->ForgetSelection();

    // The discovered lists are written and saved under both flags.
    SaveStored(kSavedDevices | kSavedOutputs, WriteDiscoveredConfiguration);

    // The main form's SelectOutputHook and ResetPlaybackHook reach the engine through TestEngine,
    // so they point at the new one as soon as it is made.
    TestEngine = new ServiceSound();

    rebuildTree();
    firstPanel->SetNumber(ReadBaseNumber());
    playPanel->FillCombo(outputs(), false);
    if (bar_) bar_->ShowOutputCard(outputs());
    // Nothing is selected after the reset, so every panel and page is hidden.
    HideAll();
}

// ---- monitor thread ----

void DispatcherDevice::MonitorThread() {
    // Busy starts at 0 so a waiting caller sees no round under way before the loop starts.
    MonitorBusy = 0;
    qel::sound::AudioBlockPtr block;
    BlockMarks marks;
    while (StopRequest.load() == 0) {
        // Busy is raised before the channel is read: whoever cleared the channel and then sees
        // busy at 0 knows that no round of this thread can still use the engine.
        MonitorBusy = 1;
        const int channel = MonitoredChannel.load();
        // Only a positive channel is played, and only while the device tab is shown.
        if (channel > 0 && deviceTabShown_.load()) {
            const bool paused = bar_ && bar_->paused.load() != 0;
            if (!paused && TestEngine) {
                block = TestEngine->NextBlock(channel, marks);
                if (block) {
                    // A result of 1 counts as a played block.
                    if (TestEngine->PlayData(block, marks) == 1) ++blocksPlayed;
                    // A block still held after PlayData is released here and counted as dropped.
                    if (block) {
                        block.reset();
                        ++blocksDropped;
                    }
                }
            }
        }
        MonitorBusy = 0;
        // The thread polls every 3 ms, with busy at 0 while it sleeps.
        qel::clock().sleepNs(3'000'000);
    }
    block.reset();
    // StopRequest is left at 0 when the thread ends.
    StopRequest = 0;
}
