#include "main_form.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dispatcher.h"
#include "engine/process_state.h"
#include "sound_viewer.h"
#include "test_engine.h"
#include "texts.h"
#include "win/clock.h"

std::atomic<std::int32_t> MonitoredChannel{0};
std::atomic<std::uint8_t> MonitorBusy{0};
std::atomic<std::uint8_t> NoOutputCard{0};

std::function<void()> StopReadingHook;
std::function<void()> SelectOutputHook;
std::function<void()> ResetPlaybackHook;
std::function<void(int)> ViewerStateHook;
std::function<void()> AttachViewerHook;
std::function<void()> StopCaptureHook;
std::function<void()> RestartCaptureHook;
std::function<bool()> DiscoveryHook;

TMainMenuForm* MainMenuForm = nullptr;

namespace {
void exitProcess(int code) { std::exit(code); }
}  // namespace
void (*ProcessExit)(int code) = exitProcess;

// ---- monitor guard ----

MonitorGuard::MonitorGuard() : saved_(MonitoredChannel.exchange(0)) {
    while (MonitorBusy.load() == 1) qel::clock().sleepNs(10'000'000);
}

MonitorGuard::~MonitorGuard() { MonitoredChannel = saved_; }

// ---- volume control ----

HandlePlayVolume::HandlePlayVolume(TWinControl* parent, TNotifyEvent onChange, Callback cb, int left, int top)
    : callback(std::move(cb)) {
    if (!CreateLabel(parent, zeroLabel, ab::text::kVolumeZero, left, top)) return;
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
    bar->SetPosition(100);
    bar->SelStart = 0;
    bar->SelEnd = 100;
    zeroLabel->SetTop(bar->Top());
    bar->OnChange = std::move(onChange);
}

void HandlePlayVolume::Hide() {
    for (TControl* c : {static_cast<TControl*>(zeroLabel), static_cast<TControl*>(titleLabel),
                        static_cast<TControl*>(bar)})
        if (c) c->Hide();
}

void HandlePlayVolume::Show() {
    if (NoOutputCard == 1) return;
    for (TControl* c : {static_cast<TControl*>(zeroLabel), static_cast<TControl*>(titleLabel),
                        static_cast<TControl*>(bar)})
        if (c) c->Show();
}

void HandlePlayVolume::Notify() {
    if (callback && bar) callback(std::uint16_t(bar->Position()));
}

void HandlePlayVolume::SetPosition(int v) {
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
        if (o && (o->UseFlags & 1)) {
            std::string product(o->Product, strnlen(o->Product, sizeof o->Product));
            group->SetCaption(std::string(ab::text::kOutputCardPrefix) + std::to_string(int(o->DeviceId) + 1) +
                              " - " + product + " ");
            return;
        }
    }
}

// ---- main form ----

namespace {
// The tree's three pictures: a green disc (first-number node, playback card, devices switched
// on), a grey disc (devices switched off) and a red cross (no playback card).
TBitmap treeImage(int kind) {
    TBitmap b(16, 16);
    TCanvas* c = b.Canvas();
    c->Brush()->Color = clWindow;
    c->FillRect({0, 0, 16, 16});
    if (kind == 2) {
        c->Pen()->Color = clRed;
        for (int d = 0; d < 2; ++d) {
            c->MoveTo(3 + d, 3);
            c->LineTo(13 + d, 13);
            c->MoveTo(12 + d, 3);
            c->LineTo(2 + d, 13);
        }
        return b;
    }
    TColor fill = kind == 0 ? RGB(0, 160, 0) : RGB(160, 160, 160);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            int dx = 2 * x - 15, dy = 2 * y - 15;
            if (dx * dx + dy * dy <= 144) c->SetPixel(x, y, fill);
        }
    return b;
}
}  // namespace

void TMainMenuForm::buildFromResource() {
    SetBounds(Left(), Top(), 777, 460);
    Font()->Name = "MS Sans Serif";
    Font()->Height = -11;
    Font()->SetStyle(fsBold);
    OnClose = [this](TObject* s, TCloseAction& a) { CloseMainMenu(s, a); };

    Dispatcher = new TPageControl(this);
    Dispatcher->Name = "Dispatcher";
    Dispatcher->SetParent(this);
    Dispatcher->SetBounds(0, 0, 769, 433);
    Device = new TTabSheet(this);
    Device->Name = "Device";
    Device->SetCaption(ab::text::kDeviceSheet);
    Device->SetPageControl(Dispatcher);
    Service = new TTabSheet(this);
    Service->Name = "Service";
    Service->SetCaption(ab::text::kServiceSheet);
    Service->SetPageControl(Dispatcher);
    Service->Font()->Name = "MS Sans Serif";
    Service->Font()->SetStyle(fsBold);
    Dispatcher->SetActivePage(Device);
    Dispatcher->OnChange = [this](TObject* s) { DispatcherChangePage(s); };

    ImageList1 = new TImageList(this);
    ImageList1->Name = "ImageList1";
    for (int i = 0; i < 3; ++i) ImageList1->Add(treeImage(i));
    PopupMenu1 = new TPopupMenu(this);
    PopupMenu1->Name = "PopupMenu1";
    PopupMenu2 = new TPopupMenu(this);
    PopupMenu2->Name = "PopupMenu2";
    SetAutoSize(true);
}

TMainMenuForm::TMainMenuForm(TComponent* owner) : TForm(owner) {
    MainMenuForm = this;
    buildFromResource();
    SetColor(RGB(212, 208, 200));

    struct Item {
        TPopupMenu* menu;
        const char* caption;
        int tag;
    };
    for (const Item& it : {Item{PopupMenu1, ab::text::kMenuBlank, 0}, Item{PopupMenu1, ab::text::kMenuKeep, 1},
                           Item{PopupMenu2, ab::text::kMenuAllChannelsDefault, 2},
                           Item{PopupMenu2, ab::text::kMenuKeep, 3}}) {
        auto* m = new TMenuItem(it.menu);
        m->SetCaption(it.caption);
        m->SetTag(it.tag);
        it.menu->Items()->Add(m);
    }

    for (auto& done : qel::sound::Bt878RouteDone) done = 0;

    SetBorderIcons(BorderIcons() & ~unsigned(biMaximize));

    // Number the stored channels afresh and write the list back.
    {
        SoundDevList stored;
        LoadSoundDevList(&stored);
        NumberGlobalChannels(&stored);
        SaveSoundDevList(&stored);
        FreeParList(&stored);
    }

    SetCaption(Application ? Application->Title : AnsiString(ab::text::kTitle));
    Dispatcher->Show();

    if (DiscoveryHook && !DiscoveryHook()) ExitProgram();

    Buttons = new ButtonsReadData(nullptr, [this](TObject* s) { OnVolumeChange(s); },
                                  [this](std::uint16_t v) { OnVolumeNotify(v); });
    if (Buttons->buttons[2]) Buttons->buttons[2]->OnClick = [this](TObject*) { ExitProgram(); };
    if (Buttons->buttons[1]) Buttons->buttons[1]->OnClick = [this](TObject*) { PauseReading(); };
    if (Buttons->buttons[0]) Buttons->buttons[0]->OnClick = [this](TObject*) { StartReading(); };

    // The test engine loads both lists and selects the playback card.
    TestEngine = new (std::nothrow) ServiceSound();
    if (!TestEngine) ExitProgram();
    SelectOutputHook = [] {
        MonitorGuard guard;
        if (TestEngine) TestEngine->SelectOutput();
    };
    ResetPlaybackHook = [] {
        if (TestEngine) TestEngine->ResetSound();
    };

    MonitoredChannel = 0;
    Viewer = new SoundViewer(nullptr, Device->Width() - 16, 240, 680, 176);
    ViewerStateHook = [](int reading) {
        if (Viewer) Viewer->OnReadingState(reading);
    };

    AttachViewerHook = [this] { AttachViewer(); };
    StopCaptureHook = [this] { StopCapture(); };
    RestartCaptureHook = [this] { RestartCapture(); };

    // Until the settings controller lays out the device tab, the bar sits at its top.
    Buttons->Place(Device, 8);
    SettingsController = new DispatcherDevice();

    Dispatcher->SetActivePageIndex(0);
    Service->SetTabVisible(true);
    Dispatcher->OnChange = [this](TObject* s) { DispatcherChangePage(s); };
    Buttons->ShowOutputCard(&TestEngine->outputs());
    SetLeft(25);
    SetTop(25);
}

TMainMenuForm::~TMainMenuForm() {
    delete SettingsController;
    MonitoredChannel = 0;
    FreeParList(&Outputs);
    for (auto* hook : {&StopReadingHook, &AttachViewerHook, &StopCaptureHook, &RestartCaptureHook, &SelectOutputHook,
                       &ResetPlaybackHook})
        *hook = nullptr;
    ViewerStateHook = nullptr;
    delete TestEngine;
    TestEngine = nullptr;
    delete Buttons;
    Buttons = nullptr;
    delete Viewer;
    Viewer = nullptr;
    if (MainMenuForm == this) MainMenuForm = nullptr;
}

void TMainMenuForm::StartReading() {
    RestartCapture();
    Buttons->SetReading();
    if (Buttons->buttons[0]) Buttons->buttons[0]->OnClick = [this](TObject*) { StopReading(); };
    StopReadingHook = [this] { StopReading(); };
    CallHook(ViewerStateHook, 1);
}

void TMainMenuForm::StopReading() {
    MonitorGuard guard;
    // The test engine stops its devices and gets a fresh playback object.
    if (TestEngine) TestEngine->StopDevices(true);
    Buttons->SetStopped();
    if (Buttons->buttons[0]) Buttons->buttons[0]->OnClick = [this](TObject*) { StartReading(); };
    CallHook(ViewerStateHook, 0);
}

void TMainMenuForm::PauseReading() {
    if (Buttons->state != 1) return;
    if (!Buttons->paused) {
        Buttons->SetPaused();
        if (TestEngine) TestEngine->Pause();
        if (Viewer) Viewer->Pause();
    } else {
        Buttons->SetResumed();
        if (TestEngine) TestEngine->Continue();
        if (Viewer) Viewer->Continue();
    }
}

void TMainMenuForm::DispatcherChangePage(TObject*) {
    if (Dispatcher->ActivePageIndex() == 0) {
        Buttons->Place(Device, Buttons->group ? Buttons->group->Top() : 8);
        if (SettingsController) SettingsController->Reposition();
    } else if (Dispatcher->ActivePage() == Service) {
        Dispatcher->SetActivePageIndex(0);
        if (SettingsController) SettingsController->ResetConfiguration();
    }
}

void TMainMenuForm::CloseMainMenu(TObject*, TCloseAction&) { ExitProgram(); }

void TMainMenuForm::ExitProgram() {
    delete SettingsController;
    MonitoredChannel = 0;
    if (TestEngine) {
        SaveSoundDevList(&TestEngine->devices());
        SaveSoundDevOutList(&TestEngine->outputs());
    }
    // The settings controller goes first (it stops its monitor thread); then the engine, the
    // bar, the oscilloscope; discovery belongs to the controller.
    for (auto* hook : {&SelectOutputHook, &ResetPlaybackHook}) *hook = nullptr;
    ViewerStateHook = nullptr;
    while (MonitorBusy.load() == 1) qel::clock().sleepNs(10'000'000);  // a block under way
    delete TestEngine;
    TestEngine = nullptr;
    delete Buttons;
    Buttons = nullptr;
    delete Viewer;
    Viewer = nullptr;
    ProcessExit(0);
    std::_Exit(0);
}

void TMainMenuForm::OnVolumeChange(TObject*) {
    if (!Buttons->volume || !Buttons->volume->bar) return;
    TTrackBar* bar = Buttons->volume->bar;
    bar->SelEnd = bar->Position();
    if (TestEngine) TestEngine->SetVolume(bar->Position());
}

void TMainMenuForm::OnVolumeNotify(std::uint16_t value) {
    if (TestEngine) TestEngine->SetVolume(value);
}

void TMainMenuForm::AttachViewer() {
    if (TestEngine) TestEngine->SetViewerBuffers(Viewer, Viewer ? Viewer->SampleAreas() : nullptr);
}

void TMainMenuForm::StopCapture() {
    MonitorGuard guard;
    if (TestEngine) TestEngine->StopDevices(true);
}

void TMainMenuForm::RestartCapture() {
    // Starting replaces the running devices too: the monitor thread keeps out meanwhile.
    MonitorGuard guard;
    AttachViewer();
    if (TestEngine) TestEngine->StartDevices();
}
