// The main form offscreen: its layout, the reading button bar, the volume control and exit.
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "config/defaults.h"
#include "dispatcher.h"
#include "engine/process_state.h"
#include "main_form.h"
#include "program_hooks.h"
#include "sound_viewer.h"
#include "test_engine.h"
#include "test_play.h"
#include "texts.h"
#include "win/registry.h"
#include "win/test_registry_lock.h"
#include "win/test_root.h"

namespace {

// Thrown by the ProcessExit replacement installed in SetUp, so an exit path unwinds back into the
// test with its status instead of ending the test process; a test that triggers exit must catch
// it.
struct ProgramEnded {
    int code;
};

// Each test starts with a freshly built, shown form, an emptied script of shown messages and the
// monitor globals at zero; tests that rebuild the form leave the newest one in `form` for TearDown
// to delete.
class MainFormTest : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root;  // the form reads and writes the stored configuration
    // Order matters: the globals are cleared before the form is built, because building it sets
    // some of them again (NoOutputCard becomes 1 when no playback card is stored).
    void SetUp() override {
        EnsureApplication();
        script::Reset();
        Application->Title = ab::text::kTitle;
        MonitoredChannel = 0;
        MonitorBusy = 0;
        NoOutputCard = 0;
        // Replaces the process exit for the whole test: every exit path now throws ProgramEnded
        // carrying the status code.
        ProcessExit = [](int code) { throw ProgramEnded{code}; };
        form = new TMainMenuForm(nullptr);
        form->Show();
    }
    void TearDown() override {
        // Deleting a null pointer is harmless, so a test that left `form` as nullptr still tears
        // down cleanly.
        delete form;
        script::Reset();
    }
    TMainMenuForm* form = nullptr;
};

// Position of a control's widget in the form's client area, as drawn.
QRect drawnRect(TMainMenuForm* f, TControl* c) {
    // The origin is mapped into the form's own widget and the size comes from the widget, not from
    // the control's properties, so the result shows where the widget really sits.
    QWidget* w = c->Widget();
    QPoint p = w->mapTo(f->Widget(), QPoint(0, 0));
    return QRect(p, w->size());
}

TEST_F(MainFormTest, ControlsSitWhereTheLayoutPutsThem) {
    // The settings controller fits the form around the device tab it laid out.
    ASSERT_NE(SettingsController, nullptr);
    // The controller's measured right edge and total height are the base every expected size below
    // is derived from.
    const int right = SettingsController->rightEdge, total = SettingsController->totalHeight;
    // The form is 17 wider than the laid-out right edge and 60 taller than the total height; the
    // Dispatcher inside it is right + 8 by total + 30.
    EXPECT_EQ(form->Width(), right + 17);
    EXPECT_EQ(form->Height(), total + 60);
    EXPECT_EQ(form->Left(), 25);
    EXPECT_EQ(form->Top(), 25);
    EXPECT_EQ(form->Caption(), ab::text::kTitle);
    EXPECT_EQ(form->Color(), RGB(212, 208, 200));
    EXPECT_EQ(form->Font()->Style, unsigned(fsBold));
    // Masking with biMaximize leaves 0 only when the form has no maximize box.
    EXPECT_EQ(form->BorderIcons() & biMaximize, 0u);

    ButtonsReadData* bar = form->Buttons;
    ASSERT_NE(bar->group, nullptr);
    HandlePlayVolume* vol = bar->volume;
    ASSERT_NE(vol, nullptr);
    // The label sizes vary with font and text, so the volume controls are placed relative to them:
    // with zw = 10 and th = 13 the bar lands at (598, 21) and the title at (606, 8).
    int zw = vol->zeroLabel->Width();
    int th = vol->titleLabel->Height();

    struct Expect {
        const char* name;
        TControl* control;
        TWinControl* parent;
        int left, top, width, height;
    };
    // Rows follow the parent chain form → Dispatcher → Device → bar group → controls; the buttons
    // are 180 wide with 8 between them (16 + 180 + 8 = 204, 204 + 188 = 392).
    const Expect table[] = {
        {"Dispatcher", form->Dispatcher, form, 0, 0, right + 8, total + 30},
        {"Device", form->Device, form->Dispatcher, 4, 24, right, total + 2},
        {"bar", bar->group, form->Device, 8, SettingsController->readButtonsTop, 730, 49},
        {"button 0", bar->buttons[0], bar->group, 16, 18, 180, 25},
        {"button 1", bar->buttons[1], bar->group, 204, 18, 180, 25},
        {"button 2", bar->buttons[2], bar->group, 392, 18, 180, 25},
        {"volume bar", vol->bar, bar->group, 588 + zw, 8 + th, 120, 23},
        {"zero label", vol->zeroLabel, bar->group, 588, 8 + th, zw, vol->zeroLabel->Height()},
        {"title label", vol->titleLabel, bar->group, 588 + zw + 8, 8, vol->titleLabel->Width(), th},
    };
    for (const Expect& e : table) {
        // SCOPED_TRACE tags every failure in this iteration with the row's name, so a mismatch
        // shows which control moved.
        SCOPED_TRACE(e.name);
        ASSERT_NE(e.control, nullptr);
        EXPECT_EQ(e.control->Parent(), e.parent);
        EXPECT_EQ(e.control->Left(), e.left);
        EXPECT_EQ(e.control->Top(), e.top);
        EXPECT_EQ(e.control->Width(), e.width);
        EXPECT_EQ(e.control->Height(), e.height);
        // And drawn there: the widget's place in the window matches the properties.
        QPoint origin(0, 0);
        // Adds Left/Top of the control and each parent up to, but not including, the form; for
        // button 0 this gives x = 16 + 8 + 4 + 0 = 28 and y = 18 + readButtonsTop + 24 + 0.
        for (TControl* c = e.control; c && c != form; c = c->Parent()) origin += QPoint(c->Left(), c->Top());
        EXPECT_EQ(drawnRect(form, e.control), QRect(origin, QSize(e.width, e.height)));
    }
    EXPECT_EQ(vol->titleLabel->Caption(), ab::text::kVolume);
    EXPECT_EQ(vol->zeroLabel->Caption(), "0");
    EXPECT_EQ(vol->bar->Min(), 0);
    EXPECT_EQ(vol->bar->Max(), 100);
    // The volume bar starts at its maximum, 100.
    EXPECT_EQ(vol->bar->Position(), 100);
    EXPECT_EQ(vol->bar->Frequency(), 10);
    EXPECT_EQ(vol->bar->ThumbLength, 15);
    EXPECT_EQ(form->Dispatcher->ActivePage(), form->Device);
    EXPECT_EQ(form->Device->Caption(), ab::text::kDeviceSheet);
    EXPECT_EQ(form->Service->Caption(), ab::text::kServiceSheet);
    EXPECT_TRUE(form->Service->TabVisible());
}

TEST_F(MainFormTest, SavedPictureShowsTheForm) {
    auto path = std::filesystem::path(::testing::TempDir()) / "audiobench_main_form.png";
    // Setting QEL_AUDIOBENCH_PNG chooses where the picture goes and also keeps it afterwards.
    if (const char* keep = std::getenv("QEL_AUDIOBENCH_PNG")) path = keep;
    // Starting reading first makes every control of the bar visible in the saved picture.
    form->Buttons->buttons[0]->Click();  // reading: every control of the bar is on screen
    ASSERT_TRUE(form->SaveToPng(path.string()));
    QImage img(QString::fromStdString(path.string()));
    // The picture covers only the client area, so its pixel coordinates match the sums of Left/Top
    // used below.
    ASSERT_EQ(img.width(), form->ClientWidth());
    ASSERT_EQ(img.height(), form->ClientHeight());
    // The captions are drawn: button 0 holds dark text pixels on its face.
    int dark = 0;
    // 24 is the Device sheet's top inside the Dispatcher, which itself sits at 0, 0 in the client
    // area.
    const int barTop = 24 + form->Buttons->group->Top();
    // Scans exactly button 0's face: rows 18 to 43 below the bar's top and columns 28 to 208
    // (Device 4, bar 8, button 16).
    for (int y = barTop + 18; y < barTop + 18 + 25; ++y)
        for (int x = 4 + 8 + 16; x < 4 + 8 + 16 + 180; ++x)
            if (qGray(img.pixel(x, y)) < 64) ++dark;
    // Gray values under 64 count as dark; more than 50 of them means the caption's text was
    // actually drawn rather than an empty face.
    EXPECT_GT(dark, 50);
    if (!std::getenv("QEL_AUDIOBENCH_PNG")) std::filesystem::remove(path);
}

TEST_F(MainFormTest, PopupMenusCarryTheirItems) {
    struct Item {
        TPopupMenu* menu;
        int index;
        const char* caption;
        int tag;
    };
    const Item items[] = {{form->PopupMenu1, 0, ab::text::kMenuBlank, 0},
                          {form->PopupMenu1, 1, ab::text::kMenuKeep, 1},
                          {form->PopupMenu2, 0, ab::text::kMenuAllChannelsDefault, 2},
                          {form->PopupMenu2, 1, ab::text::kMenuKeep, 3}};
    for (const Item& i : items) {
        // Guards the Items(index) call below against a menu with fewer entries than expected.
        ASSERT_GT(i.menu->Items()->Count(), i.index);
        EXPECT_EQ(i.menu->Items()->Items(i.index)->Caption(), i.caption);
        EXPECT_EQ(i.menu->Items()->Items(i.index)->Tag(), i.tag);
    }
    EXPECT_EQ(form->ImageList1->Count(), 3);
}

TEST_F(MainFormTest, ReadingStatesOfTheButtonBar) {
    // A playback card is selected: the volume control shows while reading.
    SoundDevOutList cards{MakeDefaultSoundDevOutPar(0, "A", 2, true, true)};
    ASSERT_TRUE(SaveSoundDevOutList(&cards));
    FreeParList(&cards);
    delete form;
    form = new TMainMenuForm(nullptr);
    EXPECT_EQ(NoOutputCard, 0);
    ButtonsReadData* bar = form->Buttons;
    std::vector<int> viewer;
    // Records each viewer state the bar reports; a start followed by a stop should give exactly
    // {1, 0}.
    ViewerStateHook = [&](int r) { viewer.push_back(r); };
    EXPECT_EQ(bar->buttons[0]->Caption(), ab::text::kStartReading);
    EXPECT_FALSE(bar->buttons[1]->Visible());
    EXPECT_EQ(bar->buttons[2]->Caption(), ab::text::kExit);

    // Pause is ignored while reading is stopped, even though the button is hidden.
    bar->buttons[1]->Click();  // pause while stopped: nothing
    EXPECT_EQ(bar->paused.load(), 0);

    bar->buttons[0]->Click();  // start
    EXPECT_EQ(bar->state, 1);
    EXPECT_EQ(bar->buttons[0]->Caption(), ab::text::kStopReading);
    EXPECT_TRUE(bar->buttons[1]->Visible());
    EXPECT_EQ(bar->buttons[1]->Caption(), ab::text::kPauseReading);
    EXPECT_TRUE(bar->volume->bar->Visible());
    ASSERT_TRUE(StopReadingHook);

    bar->buttons[1]->Click();
    EXPECT_EQ(bar->paused.load(), 1);
    EXPECT_EQ(bar->buttons[1]->Caption(), ab::text::kContinueReading);
    bar->buttons[1]->Click();
    EXPECT_EQ(bar->paused.load(), 0);
    EXPECT_EQ(bar->buttons[1]->Caption(), ab::text::kPauseReading);

    // A nonzero monitored channel set before the stop must survive it, showing that the stop runs
    // inside the monitor guard, which zeroes the channel and then restores it.
    MonitoredChannel = 7;
    bar->buttons[0]->Click();  // stop
    EXPECT_EQ(bar->state, 0);
    EXPECT_EQ(bar->buttons[0]->Caption(), ab::text::kStartReading);
    EXPECT_FALSE(bar->buttons[1]->Visible());
    EXPECT_FALSE(bar->volume->bar->Visible());
    EXPECT_EQ(MonitoredChannel, 7);  // restored after the stop
    EXPECT_EQ(viewer, (std::vector<int>{1, 0}));

    bar->buttons[0]->Click();  // start again: the same handler pair
    EXPECT_EQ(bar->state, 1);
    // The controller's stop hook leaves the bar in the same state as the stop button.
    StopReadingHook();  // the controller's reset stops through the hook
    EXPECT_EQ(bar->state, 0);
    // The hook captures the local `viewer`, so it is cleared before that vector goes out of scope.
    ViewerStateHook = nullptr;
}

TEST_F(MainFormTest, NoPlaybackCardShowsNoVolumeControl) {
    // Nothing stored: the test engine runs without a playback card.
    EXPECT_EQ(NoOutputCard, 1);
    EXPECT_FALSE(form->Buttons->volume->bar->Visible());
    form->Buttons->buttons[0]->Click();
    EXPECT_FALSE(form->Buttons->volume->bar->Visible());
    // Starting reading shows neither the bar nor its title when there is no card.
    EXPECT_FALSE(form->Buttons->volume->titleLabel->Visible());
}

// The hooks the form hands out reach the test engine, and those that replace its objects run
// inside the monitor guard (the monitored channel comes back afterwards).
TEST_F(MainFormTest, HooksReachTheTestEngine) {
    ASSERT_NE(TestEngine, nullptr);
    ASSERT_NE(Viewer, nullptr);
    ASSERT_TRUE(SelectOutputHook && ResetPlaybackHook && AttachViewerHook && StopCaptureHook && RestartCaptureHook &&
                ViewerStateHook);
    // Set before the hooks run, so the final check shows that each guarded hook restored the
    // channel.
    MonitoredChannel = 9;
    RestartCaptureHook();
    EXPECT_TRUE(TestEngine->started());
    StopCaptureHook();
    EXPECT_FALSE(TestEngine->started());
    // Stopping capture leaves the test engine holding a new playback object, not a null one.
    EXPECT_NE(TestEngine->play(), nullptr) << "stopped with a fresh playback object";
    SelectOutputHook();
    EXPECT_NE(TestEngine->play(), nullptr);
    ResetPlaybackHook();
    AttachViewerHook();
    EXPECT_EQ(MonitoredChannel, 9);
    MonitoredChannel = 0;
}

TEST_F(MainFormTest, VolumeChangeMovesTheSelectionAndNotifies) {
    std::vector<std::uint16_t> heard;
    // Built directly with a callback; every SetPosition reports the position afterwards, including
    // calls with rejected values.
    HandlePlayVolume v(form->Device, nullptr, [&](std::uint16_t x) { heard.push_back(x); }, 0, 0);
    v.SetPosition(40);
    // 101 and -1 lie outside 0..100, so the position stays 40 and each call still reports 40,
    // giving three 40s.
    v.SetPosition(101);  // out of range: position kept, notified anyway
    v.SetPosition(-1);
    EXPECT_EQ(heard, (std::vector<std::uint16_t>{40, 40, 40}));
    TTrackBar* bar = form->Buttons->volume->bar;
    bar->SetPosition(30);
    // Moving the form's volume bar also moves its selection end to the same value.
    EXPECT_EQ(bar->SelEnd, 30);
}

TEST_F(MainFormTest, OutputCardCaption) {
    ButtonsReadData* bar = form->Buttons;
    EXPECT_EQ(bar->group->Caption(), ab::text::kOutputCardNone);  // nothing stored
    // Card 0 is not selected (last argument false) and cards 1 and 2 are; the caption names the
    // first selected card.
    SoundDevOutList cards{MakeDefaultSoundDevOutPar(0, "A", 2, true, false),
                          MakeDefaultSoundDevOutPar(1, "\xC7\xE2\xF3\xEA", 2, true, true),
                          MakeDefaultSoundDevOutPar(2, "C", 2, true, true)};
    // The card index is shown 1-based (index 1 becomes "2"), followed by the stored name and a
    // trailing space.
    const std::string second = std::string(ab::text::kOutputCardPrefix) + "2 - \xC7\xE2\xF3\xEA ";
    bar->ShowOutputCard(&cards);
    EXPECT_EQ(bar->group->Caption(), second);
    SoundDevOutList none{MakeDefaultSoundDevOutPar(0, "A", 2, true, false)};
    // A list without any selected card leaves the previous caption in place, while an empty list
    // resets it to the "none" text.
    bar->ShowOutputCard(&none);  // nothing selected: unchanged
    EXPECT_EQ(bar->group->Caption(), second);
    SoundDevOutList empty;
    bar->ShowOutputCard(&empty);
    EXPECT_EQ(bar->group->Caption(), ab::text::kOutputCardNone);

    // At start the bar names the stored playback card.
    ASSERT_TRUE(SaveSoundDevOutList(&cards));
    delete form;
    form = new TMainMenuForm(nullptr);
    EXPECT_EQ(form->Buttons->group->Caption(), second);
    FreeParList(&cards);
    FreeParList(&none);
}

TEST_F(MainFormTest, StartClearsTheBt878RoutingFlags) {
    // Every routing flag is set before the rebuild, so the zeros afterwards can only come from the
    // form's construction.
    for (auto& done : qel::sound::Bt878RouteDone) done = 1;
    delete form;
    form = new TMainMenuForm(nullptr);
    for (auto& done : qel::sound::Bt878RouteDone) EXPECT_EQ(done, 0);
}

TEST_F(MainFormTest, StartRenumbersTheStoredChannels) {
    // Global channel numbers start at the stored base, 10.
    ASSERT_TRUE(WriteBaseNumber(10));
    SoundDevDefaults a;
    a.caption = "a";
    // Copies a and changes only its hardware index and device number, giving a second device of
    // the same kind.
    SoundDevDefaults b = a;
    b.hwIndex = 1;
    b.devNumber = 2;
    SoundDevList list{MakeDefaultSoundDevPar(a), MakeDefaultSoundDevPar(b)};
    for (SoundDevPar* rec : list)
        for (int i = 0; i < 2; ++i) SoundDevPar::SetChanEnabled(rec, i, 1);
    // Disables device 0 channel 0; after the start it gets number 0 and the three enabled channels
    // get 10, 11 and 12 in list order.
    SoundDevPar::SetChanEnabled(list[0], 0, 0);
    ASSERT_TRUE(SaveSoundDevList(&list));
    FreeParList(&list);

    delete form;
    form = new TMainMenuForm(nullptr);
    SoundDevList stored;
    LoadSoundDevList(&stored);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(SoundDevPar::GetChanNumber(stored[0], 0), 0);
    EXPECT_EQ(SoundDevPar::GetChanNumber(stored[0], 1), 10);
    EXPECT_EQ(SoundDevPar::GetChanNumber(stored[1], 0), 11);
    EXPECT_EQ(SoundDevPar::GetChanNumber(stored[1], 1), 12);
    FreeParList(&stored);
}

// The stored device values, name by name, with the list, as they are on disk.
std::map<std::string, std::string> StoredDeviceValues() {
    std::map<std::string, std::string> out;
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    // An unreadable key gives an empty map, so two missing configurations compare equal.
    if (!reg.OpenKeyReadOnly(kSoundKey)) return out;
    // The list value is a comma-separated string of record names; it is put in the map too, so
    // changes to the list itself are caught.
    const std::string names = reg.ReadString(kListSoundDev);
    out[kListSoundDev] = names;
    for (std::size_t from = 0; from < names.size();) {
        std::size_t comma = names.find(',', from);
        if (comma == std::string::npos) comma = names.size();
        const std::string n = names.substr(from, comma - from);
        // A negative data size is clamped to 0, giving an empty value rather than a failed
        // allocation.
        std::string v(static_cast<std::size_t>(std::max(0, reg.GetDataSize(n))), '\0');
        reg.ReadBinaryData(n, v.data(), static_cast<int>(v.size()));
        out[n] = v;
        // Skips the comma; after the last name `from` reaches the end and the loop stops.
        from = comma + 1;
    }
    return out;
}

// Damaged device records (one cut to 200 bytes, one grown to 1000) keep the whole stored
// configuration as it is at start: the start writes nothing, so every channel keeps its number
// and no two channels share one.
TEST_F(MainFormTest, StartWritesNothingWhileARecordIsDamaged) {
    ASSERT_TRUE(WriteBaseNumber(1));
    SoundDevList list;
    for (int d = 0; d < 4; ++d) {
        SoundDevDefaults def;
        def.caption = "card";
        def.hwIndex = d;
        def.devNumber = d + 1;
        list.push_back(MakeDefaultSoundDevPar(def));
        for (int i = 0; i < 2; ++i) SoundDevPar::SetChanEnabled(list.back(), i, 1);
    }
    // Numbers the channels before saving, so the stored records start out with distinct numbers
    // from base 1.
    NumberGlobalChannels(&list);
    ASSERT_TRUE(SaveSoundDevList(&list));
    std::vector<std::string> names;
    for (SoundDevPar* r : list) names.emplace_back(SoundDevPar::GetName(r));
    // All four records have the same kind, so the first record's size stands for every one of
    // them.
    const std::size_t size = SoundDevPar::GetRecordSize(list[0]);
    FreeParList(&list);
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey(kSoundKey, false));
        std::string bytes(size, '\0');
        ASSERT_EQ(reg.ReadBinaryData(names[1], bytes.data(), static_cast<int>(size)), static_cast<int>(size));
        // Writes back only the first 200 bytes of record 1, cutting it short.
        reg.WriteBinaryData(names[1], bytes.data(), 200);
        ASSERT_EQ(reg.ReadBinaryData(names[2], bytes.data(), static_cast<int>(size)), static_cast<int>(size));
        // Record 2 is padded with filler bytes to 1000, longer than a valid record.
        bytes.resize(1000, '\x5A');
        reg.WriteBinaryData(names[2], bytes.data(), 1000);
    }
    // Snapshot taken after the damage, so the comparison checks only what the start itself writes.
    const auto before = StoredDeviceValues();

    delete form;
    form = new TMainMenuForm(nullptr);
    EXPECT_TRUE(StoredDeviceValues() == before) << "the start wrote the stored configuration";
    SoundDevList stored;
    ASSERT_TRUE(LoadSoundDevList(&stored));
    std::set<int> numbers;
    for (const SoundDevPar* r : stored)
        for (int i = 0; SoundDevPar::IsEnabled(r) && SoundDevPar::IsChanIndexValid(r, i); ++i)
            if (SoundDevPar::IsChanEnabled(r, i) && SoundDevPar::GetChanNumber(r, i) > 0) {
                // set::insert returns false in `.second` when the number is already there, which
                // flags a duplicate.
                EXPECT_TRUE(numbers.insert(SoundDevPar::GetChanNumber(r, i)).second)
                    << "two channels with number " << SoundDevPar::GetChanNumber(r, i);
            }
    FreeParList(&stored);
}

// A save the store did not take (another process holds its write lock) is said with the store's
// reason and the holder, waits no longer than a GUI thread may, and the program then ends with a
// status that says settings were lost; once a later save took them, it ends with 0 again.
TEST_F(MainFormTest, ASaveTheStoreDidNotTakeIsSaidAndTheProgramEndsSaying) {
    // The old form is removed before the device is stored, so the next form loads a list with one
    // card into the test engine.
    delete form;
    form = nullptr;
    {
        SoundDevDefaults def;
        def.caption = "card";
        SoundDevList list{MakeDefaultSoundDevPar(def)};
        ASSERT_TRUE(SaveSoundDevList(&list));
        FreeParList(&list);
    }
    form = new TMainMenuForm(nullptr);
    ASSERT_NE(TestEngine, nullptr);
    ASSERT_FALSE(TestEngine->devices().empty());
    // Clears messages shown during construction, so Shown() holds only what the failed save says.
    script::Reset();
    int code = -1;
    {
        // The lock is held only inside this block; its end releases it before the retry further
        // down.
        qel::test::RegistryWriteLock lock;
        ASSERT_TRUE(lock.held());
        SoundDevPar::SetChanEnabled(TestEngine->devices()[0], 1, 1);  // an operator's change
        const auto start = std::chrono::steady_clock::now();
        const bool saved = SaveStored(kSavedDevices, [] { return SaveSoundDevList(&TestEngine->devices()); });
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(saved);
        EXPECT_LT(waited, std::chrono::seconds(10)) << "the GUI thread waited for the other process's lock";
        ASSERT_EQ(script::Shown().size(), 1u);
        const std::string said = script::Shown()[0].text;
        // rfind with position 0 equals 0 only when the text starts with the not-saved message.
        EXPECT_EQ(said.rfind(ab::text::kNotSaved, 0), 0u) << said;
        EXPECT_NE(said.find("process " + std::to_string(lock.pid())), std::string::npos) << said;
        // Exactly the devices flag is marked unsaved after the failed save.
        EXPECT_EQ(UnsavedLists(), unsigned{kSavedDevices});
        try {
            // Clicked while the lock is still held; if the exit returned without throwing, `code`
            // would stay -1 and the check below would fail.
            form->Buttons->buttons[2]->Click();  // the exit's save meets the same lock
        } catch (const ProgramEnded& e) {
            code = e.code;
        }
    }
    EXPECT_EQ(code, kUnsaved);
    EXPECT_EQ(UnsavedLists() & kSavedDevices, unsigned{kSavedDevices});
    // The lock is gone: the next start's exit stores the change and ends with 0.
    delete form;
    form = new TMainMenuForm(nullptr);
    SoundDevPar::SetChanEnabled(TestEngine->devices()[0], 1, 1);
    // With the lock gone the save succeeds, and the exit that follows is expected to end with 0.
    EXPECT_TRUE(SaveStored(kSavedDevices, [] { return SaveSoundDevList(&TestEngine->devices()); }));
    try {
        form->Buttons->buttons[2]->Click();
        FAIL() << "exit returned";
    } catch (const ProgramEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
}

TEST_F(MainFormTest, ServiceTabNeverStaysOnScreen) {
    // Asking for the service tab (index 1) is refused: the Device sheet stays active and keeps the
    // button bar.
    form->Dispatcher->ChooseTab(1);
    EXPECT_EQ(form->Dispatcher->ActivePageIndex(), 0);
    EXPECT_TRUE(form->Device->Visible());
    EXPECT_FALSE(form->Service->Visible());
    EXPECT_EQ(form->Buttons->group->Parent(), form->Device);
}

TEST_F(MainFormTest, ExitButtonAndCloseBoxEndTheProcessAlikeWithZero) {
    // Exit is expected to leave the monitored channel at 0 rather than restore the 3.
    MonitoredChannel = 3;
    try {
        form->Buttons->buttons[2]->Click();
        FAIL() << "exit returned";
    } catch (const ProgramEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(MonitoredChannel, 0);
    delete form;
    form = new TMainMenuForm(nullptr);
    try {
        // Closing the form goes through the same exit path and ends with status 0 as well.
        form->Close();
        FAIL() << "close returned";
    } catch (const ProgramEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
}

TEST(MonitorGuardTest, WaitsForTheBlockUnderWayAndRestoresTheChannel) {
    MonitoredChannel = 5;
    MonitorBusy = 1;
    std::atomic<bool> sawZero{false};
    // Stands in for a monitor that is part way through a block: it waits until the guard zeroes
    // the channel, then finishes 30 ms later by clearing MonitorBusy.
    std::thread monitor([&] {
        while (MonitoredChannel != 0) std::this_thread::yield();
        sawZero = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        MonitorBusy = 0;
    });
    {
        // The guard's constructor returns only after MonitorBusy drops to 0, so inside the block
        // the monitor has already seen the zero and finished.
        MonitorGuard guard;
        EXPECT_TRUE(sawZero);
        EXPECT_EQ(MonitorBusy, 0);
        EXPECT_EQ(MonitoredChannel, 0);
    }
    // Leaving the guard's scope restores the channel it found, 5.
    EXPECT_EQ(MonitoredChannel, 5);
    monitor.join();
    // The test runs without the fixture, so it resets the global itself for the tests that follow.
    MonitoredChannel = 0;
}

}  // namespace
