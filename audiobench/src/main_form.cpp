#include "main_form.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "engine/process_state.h"
#include "sound_viewer.h"
#include "test_engine.h"
#include "program_hooks.h"
#include "texts.h"
#include "win/clock.h"

TMainMenuForm* MainMenuForm = nullptr;

namespace {
void exitProcess(int code) { std::exit(code); }
}  // namespace
void (*ProcessExit)(int code) = exitProcess;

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
    ForgetUnsaved();  // a new run of the program
    buildFromResource();
    MainParts = MainFormParts{this, Dispatcher, Device, ImageList1, PopupMenu1, PopupMenu2, nullptr};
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

    // Number the stored channels afresh and write the list back where that changed a number. A
    // list that could not be read is not written over; nor is one with a damaged record: its
    // stored bytes stay as they are, and so the numbers of every channel stay until the operator
    // changes the configuration.
    {
        SoundDevList stored;
        const bool read = LoadSoundDevList(&stored);
        if (read && std::none_of(stored.begin(), stored.end(), [](const SoundDevPar* r) { return IsStoredDamaged(r); })) {
            std::vector<std::string> before;
            for (const SoundDevPar* r : stored)
                before.emplace_back(reinterpret_cast<const char*>(r), r ? SoundDevPar::GetRecordSize(r) : 0);
            NumberGlobalChannels(&stored);
            bool changed = false;
            for (std::size_t i = 0; i < stored.size(); ++i) {
                const SoundDevPar* r = stored[i];
                changed = changed || (r &&
                                      before[i] != std::string(reinterpret_cast<const char*>(r), SoundDevPar::GetRecordSize(r)));
            }
            if (changed) SaveStored(kSavedDevices, [&] { return SaveSoundDevList(&stored); });
        }
        FreeParList(&stored);
    }

    SetCaption(Application ? Application->Title : AnsiString(ab::text::kTitle));
    Dispatcher->Show();

    if (int exitCode = 0; DiscoveryHook && !DiscoveryHook(exitCode)) ExitProgram(exitCode);

    Buttons = new ButtonsReadData(nullptr, [this](TObject* s) { OnVolumeChange(s); },
                                  [this](std::uint16_t v) { OnVolumeNotify(v); });
    if (Buttons->buttons[2]) Buttons->buttons[2]->OnClick = [this](TObject*) { ExitProgram(); };
    if (Buttons->buttons[1]) Buttons->buttons[1]->OnClick = [this](TObject*) { PauseReading(); };
    if (Buttons->buttons[0]) Buttons->buttons[0]->OnClick = [this](TObject*) { StartReading(); };
    MainParts.bar = Buttons;

    // The test engine loads both lists and selects the playback card.
    TestEngine = new (std::nothrow) ServiceSound();
    if (!TestEngine) ExitProgram(1);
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
    if (MainParts.bar == Buttons) MainParts.bar = nullptr;
    delete Buttons;
    Buttons = nullptr;
    delete Viewer;
    Viewer = nullptr;
    if (MainMenuForm == this) {
        MainMenuForm = nullptr;
        MainParts = MainFormParts{};
    }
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

void TMainMenuForm::ExitProgram(int exitCode) {
    delete SettingsController;
    MonitoredChannel = 0;
    // Lists the store holds as they are need no write (and cannot fail to be written).
    if (const unsigned differ = TestEngine ? TestEngine->ListsUnstored() : 0)
        SaveStored(differ, [] { return TestEngine->SaveLists(); });
    // Settings the store did not take end the program with a status that says so.
    if (exitCode == 0 && UnsavedLists() != 0) exitCode = kUnsaved;
    // The settings controller goes first (it stops its monitor thread); then the engine, the
    // bar, the oscilloscope; discovery belongs to the controller.
    for (auto* hook : {&SelectOutputHook, &ResetPlaybackHook}) *hook = nullptr;
    ViewerStateHook = nullptr;
    while (MonitorBusy.load() == 1) qel::clock().sleepNs(10'000'000);  // a block under way
    delete TestEngine;
    TestEngine = nullptr;
    if (MainParts.bar == Buttons) MainParts.bar = nullptr;
    delete Buttons;
    Buttons = nullptr;
    delete Viewer;
    Viewer = nullptr;
    ProcessExit(exitCode);
    std::_Exit(exitCode);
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
