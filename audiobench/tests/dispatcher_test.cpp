// The settings controller driven as an operator drives it, on the demo machine (offscreen): every
// page of every kind edited, applied, cancelled and reset to defaults with the registry read back
// byte for byte; renumbering, the first number, the playback card and the reset of the whole
// configuration; the device tab drawn into PNGs; the monitor thread playing the selected channel.
#include <algorithm>
#include <string>
#include <vector>

#include "config/wave_formats.h"
#include "dispatcher_fixture.h"
#include "sound_viewer.h"

namespace {

using namespace dispatcher_test;

// ---- the tab's layout ----

TEST_F(Controller, TabHoldsTreePanelsPagesBarAndOscilloscope) {
    EXPECT_EQ(ctl->treePanel->frame->Parent(), form->Device);
    EXPECT_EQ(ctl->rightEdge, 392 + 353 + 8);
    // The pages sit at (8, 248); the tallest (the phone line's) ends at 361.
    EXPECT_EQ(ctl->readButtonsTop, 361);
    EXPECT_EQ(form->Buttons->group->Parent(), form->Device);
    EXPECT_EQ(form->Buttons->group->Top(), 361);
    // The oscilloscope below the bar closes the tab.
    ASSERT_TRUE(Viewer && Viewer->panel);
    EXPECT_EQ(Viewer->panel->Parent(), form->Device);
    EXPECT_EQ(Viewer->panel->Left(), 8);
    EXPECT_EQ(Viewer->panel->Top(), 361 + 49 + 4);
    EXPECT_TRUE(Viewer->panel->Visible());
    EXPECT_EQ(ctl->totalHeight, Viewer->panel->BoundsBottom() + 4);
    // The sheet takes the page control's inner area.
    EXPECT_EQ(form->Dispatcher->Width(), ctl->rightEdge + 8);
    EXPECT_EQ(form->Dispatcher->Height(), ctl->totalHeight + 30);
    EXPECT_EQ(form->Width(), ctl->rightEdge + 17);
    EXPECT_EQ(form->Height(), ctl->totalHeight + 60);
    for (int kind = 1; kind <= 6; ++kind) {
        SCOPED_TRACE(kind);
        ASSERT_NE(ctl->ChannelPage(kind), nullptr);
        EXPECT_FALSE(ctl->ChannelPage(kind)->Frame()->Visible());
        EXPECT_EQ(ctl->DevicePage(kind) == nullptr, kind == kKindPhoneLine);
    }
    // Nothing shown yet: the first node shows the first-number panel, the second the card.
    Select(0);
    EXPECT_TRUE(ctl->firstPanel->panel->Visible());
    EXPECT_EQ(ctl->firstPanel->GetNumber(), 1);
    Select(1);
    EXPECT_FALSE(ctl->firstPanel->panel->Visible());
    EXPECT_TRUE(ctl->playPanel->panel->Visible());
    EXPECT_EQ(PageMode, -1);
}

// ---- every page of every kind ----

class EveryKind : public Controller, public ::testing::WithParamInterface<int> {};

// Each control of the device page, then of the channel page, is edited once: the pair shows when
// the working copy differs, the apply stores exactly the list's record, and the bytes that moved
// lie in the page's own part of the record.
TEST_P(EveryKind, EachFieldEditedAppliedAndStored) {
    const int kind = GetParam();
    SoundDevPar* rec = DeviceOfKind(kind);
    ASSERT_NE(rec, nullptr);
    const std::string name = SoundDevPar::GetName(rec);
    Switch(rec, true);
    SelectDevice(rec);
    const SoundDevKindInfo* k = GetSoundDevKindInfo(kind);

    struct Part {
        bool device;
        size_t from, to;  // the page's bytes: [from, to) and [tail, end)
        size_t tail;
    };
    std::vector<Part> parts;
    // The device page owns the head and the two formats after the channel blocks.
    const size_t formats = k->srcFormat ? k->srcFormat : k->recordSize;
    if (kind != kKindPhoneLine) parts.push_back({true, 0, k->firstChan, formats});
    parts.push_back({false, k->firstChan, k->firstChan + k->chanSize, k->recordSize});
    for (const Part& part : parts) {
        SCOPED_TRACE(part.device ? "device page" : "channel page");
        if (part.device) ctl->devicePanel->params->Click();
        else ClickChannel(0);
        ASSERT_EQ(PageMode, part.device ? 1 : 0);
        TGroupBox* frame = part.device ? ctl->DevicePage(kind)->Frame() : ctl->ChannelPage(kind)->Frame();
        ASSERT_TRUE(frame->Visible());
        EXPECT_EQ(ctl->pair->apply->Parent(), frame);
        EXPECT_FALSE(PairShown()) << "filling is no edit";
        std::vector<TControl*> controls;
        Collect(frame, controls);
        int stored = 0;
        for (size_t c = 0; c < controls.size(); ++c) {
            if (controls[c] == ctl->pair->apply || controls[c] == ctl->pair->cancel) continue;
            const std::string before = Bytes(rec);
            if (!Edit(controls[c], int(c))) continue;
            const bool differs = !Differences(Bytes(ctl->WorkCopy), before).empty();
            EXPECT_EQ(PairShown(), differs) << "control " << c;
            if (!differs) continue;
            ctl->pair->apply->Click();
            EXPECT_FALSE(PairShown());
            EXPECT_EQ(Stored(name), Bytes(rec)) << "control " << c;
            for (size_t at : Differences(Bytes(rec), before))
                EXPECT_TRUE((at >= part.from && at < part.to) || at >= part.tail)
                    << "control " << c << " moved byte " << at;
            ++stored;
        }
        EXPECT_GT(stored, 0);

        // An edit taken back by cancel leaves record and store as they were.
        const std::string before = Bytes(rec);
        for (size_t c = 0; c < controls.size(); ++c)
            if (Edit(controls[c], 1) && PairShown()) break;
        ASSERT_TRUE(PairShown());
        ctl->pair->cancel->Click();
        EXPECT_FALSE(PairShown());
        EXPECT_EQ(Bytes(rec), before);
        EXPECT_EQ(Bytes(ctl->WorkCopy), before);
        EXPECT_EQ(Stored(name), before);
        EXPECT_TRUE(frame->Visible());

        // Defaults from the page menu: nothing reaches the record before the apply.
        const SoundDevPar* found = Discovered(rec);
        ASSERT_NE(found, nullptr);
        TMenuItem* item0 = form->PopupMenu1->Items()->Items(0);
        EXPECT_EQ(item0->Caption(), part.device ? ab::text::kMenuDeviceDefaults : ab::text::kMenuChannelDefaults);
        item0->Click();
        EXPECT_EQ(Bytes(rec), before);
        if (PairShown()) ctl->pair->apply->Click();
        const std::string now = Bytes(rec);
        EXPECT_EQ(Stored(name), now);
        const std::string want = Bytes(found);
        for (size_t at : Differences(now, want)) {
            // The device's switch stays as the operator set it.
            const bool onOff = part.device && at == offsetof(SoundDevHead, UseFlags);
            EXPECT_TRUE(onOff || (at >= part.to && at < part.tail) || at < part.from) << "byte " << at << " not the default";
        }
    }

    // All channels to defaults through the channel group's menu, applied with the panel's pair.
    form->PopupMenu2->Items()->Items(0)->Click();
    DrawButtonsDoBack* own = ctl->devicePanel->pair;
    const std::string beforeAll = Bytes(rec);
    if (own->apply->Visible()) own->apply->Click();
    static constexpr DWORD kAll[7] = {0, 624, 544, 576, 52, 240, 208};
    const std::string now = Bytes(rec), want = Bytes(Discovered(rec));
    for (size_t at : Differences(now, want))
        EXPECT_FALSE(at >= k->firstChan && at < k->firstChan + kAll[kind]) << "byte " << at;
    EXPECT_EQ(Stored(name), now);
    (void)beforeAll;
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::Values(1, 2, 3, 4, 5, 6),
                         [](const ::testing::TestParamInfo<int>& p) { return "kind" + std::to_string(p.param); });

// The name, the software gain and the alarm threshold of a sound-card channel land in its block:
// the name at +0, the threshold at +46 (2 bytes), the gain at +48 (4-byte float).
TEST_F(Controller, ChannelNameGainThresholdStoredWhereTheRecordKeepsThem) {
    SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    const std::string name = SoundDevPar::GetName(card);
    SelectDevice(card);
    ClickChannel(1);
    TGroupBox* frame = ctl->ChannelPage(kKindSoundCard)->Frame();
    std::vector<TControl*> controls;
    Collect(frame, controls);
    TEdit* nameEdit = nullptr;
    MySpinEdit* threshold = nullptr;
    TUpDown* gain = nullptr;
    for (TControl* c : controls) {
        if (auto* s = dynamic_cast<MySpinEdit*>(c)) threshold = s;
        else if (auto* u = dynamic_cast<TUpDown*>(c)) gain = u;
        else if (auto* e = dynamic_cast<TEdit*>(c); e && !e->ReadOnly() && !nameEdit) nameEdit = e;
    }
    ASSERT_TRUE(nameEdit && threshold && gain);
    const float gainBefore = SoundDevPar::GetChanGain(card, 1);
    nameEdit->SetText("\xC2\xEE\xF0\xEE\xF2\xE0");  // Ворота
    threshold->SetValue(37);
    gain->ClickArrow(true);
    gain->ClickArrow(true);
    ASSERT_TRUE(PairShown());
    ctl->pair->apply->Click();
    const std::string v = Stored(name);
    ASSERT_EQ(v.size(), 900u);
    const size_t block = 172 + 52;
    EXPECT_EQ(v.substr(block, 7), std::string("\xC2\xEE\xF0\xEE\xF2\xE0\0", 7));
    EXPECT_EQ(std::uint8_t(v[block + 46]) | std::uint8_t(v[block + 47]) << 8, 37);
    float g = 0;
    std::memcpy(&g, v.data() + block + 48, 4);
    EXPECT_NEAR(g, SoundDevPar::GetChanGain(card, 1), 1e-6);
    EXPECT_NEAR(g, gainBefore + 0.2f, 1e-4);
    EXPECT_EQ(frame->Caption(), SoundDevPar::MakeChanCaption(card, 1));
}

// ---- numbering ----

std::vector<int> Numbers(const SoundDevList& list) {
    std::vector<int> out;
    for (const SoundDevPar* r : list)
        for (int i = 0; SoundDevPar::IsChanIndexValid(r, i); ++i) out.push_back(SoundDevPar::GetChanNumber(r, i));
    return out;
}

// The numbers the list should carry from base: enabled channels of switched-on devices, in order.
std::vector<int> Expected(const SoundDevList& list, int base) {
    std::vector<int> out;
    for (const SoundDevPar* r : list)
        for (int i = 0; SoundDevPar::IsChanIndexValid(r, i); ++i)
            out.push_back(SoundDevPar::IsEnabled(r) && SoundDevPar::IsChanEnabled(r, i) ? base++ : 0);
    return out;
}

TEST_F(Controller, ChannelsRenumberedWhenEnabledDisabledAndSwitched) {
    SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    SoundDevPar* tw = DeviceOfKind(kKindTw6816);
    EXPECT_EQ(Numbers(Devices()), Expected(Devices(), 1));
    // A channel enabled on the first card moves every later number up.
    SelectDevice(card);
    ClickChannel(1);
    std::vector<TControl*> controls;
    Collect(ctl->ChannelPage(kKindSoundCard)->Frame(), controls);
    auto enableBox = [&]() -> TCheckBox* {
        for (TControl* c : controls)
            if (auto* b = dynamic_cast<TCheckBox*>(c)) return b;  // the name widget's comes first
        return nullptr;
    };
    TCheckBox* box = enableBox();
    ASSERT_NE(box, nullptr);
    const bool wasOn = SoundDevPar::IsChanEnabled(card, 1);
    box->Click();
    ctl->pair->apply->Click();
    EXPECT_NE(SoundDevPar::IsChanEnabled(card, 1), wasOn);
    EXPECT_EQ(Numbers(Devices()), Expected(Devices(), 1));
    // The channel button shows the new state.
    EXPECT_EQ(ctl->devicePanel->channels[1]->Font()->Style & fsStrikeOut, wasOn ? unsigned(fsStrikeOut) : 0u);

    // A device switched off gives its numbers away; switched on, it takes them back.
    Switch(tw, false);
    EXPECT_EQ(Numbers(Devices()), Expected(Devices(), 1));
    SoundDevList stored;
    LoadSoundDevList(&stored);
    EXPECT_EQ(Numbers(stored), Numbers(Devices()));
    FreeParList(&stored);
    Switch(tw, true);
    EXPECT_EQ(Numbers(Devices()), Expected(Devices(), 1));
}

TEST_F(Controller, FirstNumberAskedAgainUntilValidThenRenumbers) {
    Select(0);
    const std::vector<int> before = Numbers(Devices());
    // Cancel keeps the number; the same number shows no pair.
    script::PushInput(false);
    ctl->firstPanel->change->Click();
    EXPECT_EQ(ctl->firstPanel->GetNumber(), 1);
    script::PushInput(true, "1");
    ctl->firstPanel->change->Click();
    EXPECT_FALSE(ctl->firstPanel->pair->apply->Visible());

    script::Reset();
    for (const char* bad : {"0", "abc", "-5", "12x", "70000", ""}) script::PushInput(true, bad);
    script::PushInput(true, "20");
    ctl->firstPanel->change->Click();
    EXPECT_EQ(script::Shown().size(), 7u) << "asked again after each bad answer";
    EXPECT_EQ(script::Shown()[0].caption, ab::text::kRenumberCaption);
    EXPECT_EQ(script::Shown()[0].text, ab::text::kRenumberPrompt);
    EXPECT_EQ(ctl->firstPanel->GetNumber(), 20);
    ASSERT_TRUE(ctl->firstPanel->pair->apply->Visible());
    EXPECT_EQ(Numbers(Devices()), before) << "nothing renumbered before the apply";

    ctl->firstPanel->pair->apply->Click();
    EXPECT_EQ(ReadBaseNumber(), 20);
    EXPECT_EQ(Numbers(Devices()), Expected(Devices(), 20));
    EXPECT_EQ(ctl->treePanel->tree->Items()->Item(0)->Text(), std::string(ab::text::kFirstNumberNode) + "20]");
    // A switched-off device keeps the first number of its place in the list.
    SoundDevPar* tw = DeviceOfKind(kKindTw6816);
    int capacity = 20;
    for (const SoundDevPar* r : Devices()) {
        if (r == tw) break;
        capacity += SoundDevPar::GetMaxChannels(r);
    }
    Switch(tw, false);
    Select(0);
    script::PushInput(true, "5");
    ctl->firstPanel->change->Click();
    ctl->firstPanel->pair->cancel->Click();  // cancel renumbers with the old number
    EXPECT_EQ(ReadBaseNumber(), 20);
    EXPECT_EQ(ctl->firstPanel->GetNumber(), 20);
    EXPECT_EQ(Numbers(Devices()), Expected(Devices(), 20));
    EXPECT_EQ(SoundDevPar::GetFirstChannel(tw), capacity);
}

// ---- switching a device ----

TEST_F(Controller, SwitchingOffStopsMonitoringAndLaterAppliesKeepTheState) {
    SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    const std::string name = SoundDevPar::GetName(card);
    SelectDevice(card);
    ClickChannel(0);
    ASSERT_TRUE(SoundDevPar::IsChanEnabled(card, 0));
    EXPECT_EQ(MonitoredChannel.load(), SoundDevPar::GetChanNumber(card, 0));
    ctl->devicePanel->onOff->SetItemIndex(1);
    DrawButtonsDoBack* own = ctl->devicePanel->pair;
    ASSERT_TRUE(own->apply->Visible());
    EXPECT_EQ(own->apply->Tag(), 0);
    EXPECT_EQ(own->cancel->Tag(), 1);
    own->apply->Click();
    EXPECT_FALSE(SoundDevPar::IsEnabled(card));
    EXPECT_EQ(MonitoredChannel.load(), 0);
    EXPECT_FALSE(ctl->ChannelPage(kKindSoundCard)->Frame()->Visible());
    EXPECT_FALSE(ctl->devicePanel->channelGroup->Enabled());
    EXPECT_FALSE(SoundDevPar::IsEnabled(reinterpret_cast<const SoundDevPar*>(Stored(name).data())));
    EXPECT_EQ(ctl->treePanel->tree->Items()->Item(NodeOf(card))->ImageIndex(), 1);

    // The device page edited and applied afterwards does not switch it back on.
    ctl->devicePanel->params->Click();
    std::vector<TControl*> controls;
    Collect(ctl->DevicePage(kKindSoundCard)->Frame(), controls);
    for (size_t c = 0; c < controls.size() && !PairShown(); ++c) Edit(controls[c], 0);
    ASSERT_TRUE(PairShown());
    ctl->pair->apply->Click();
    EXPECT_FALSE(SoundDevPar::IsEnabled(card));
    // Nor do the device defaults.
    form->PopupMenu1->Items()->Items(0)->Click();
    if (PairShown()) ctl->pair->apply->Click();
    EXPECT_FALSE(SoundDevPar::IsEnabled(card));

    // Switching back and choosing the present state again hides the pair.
    ctl->devicePanel->onOff->SetItemIndex(0);
    EXPECT_TRUE(own->apply->Visible());
    ctl->devicePanel->onOff->SetItemIndex(1);
    EXPECT_FALSE(own->apply->Visible());
}

TEST_F(Controller, ReselectingDropsUnappliedEditsAndRestoringHidesThePair) {
    SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    const std::string before = Bytes(card);
    SelectDevice(card);
    ctl->devicePanel->params->Click();
    std::vector<TControl*> controls;
    Collect(ctl->DevicePage(kKindSoundCard)->Frame(), controls);
    TComboBox* combo = nullptr;
    for (TControl* c : controls)
        if (auto* cb = dynamic_cast<TComboBox*>(c); cb && cb->Items()->Count() >= 2) combo = cb;
    ASSERT_NE(combo, nullptr);
    const int was = combo->ItemIndex();
    combo->Choose((was + 1) % combo->Items()->Count());
    EXPECT_TRUE(PairShown());
    combo->Choose(was);
    EXPECT_FALSE(PairShown()) << "changed and changed back";
    combo->Choose((was + 1) % combo->Items()->Count());
    Select(0);
    SelectDevice(card);
    EXPECT_EQ(Bytes(ctl->WorkCopy), Bytes(card)) << "a fresh working copy";
    EXPECT_EQ(Bytes(card), before);
}

// ---- playback card ----

class TwoPlayCards : public Controller {
    void Extra() override {
        SoundDevOutList outs;
        LoadSoundDevOutList(&outs);
        outs.push_back(MakeDefaultSoundDevOutPar(1, "Simulated Sound Card 1", 1, true, true));
        SaveSoundDevOutList(&outs);
        FreeParList(&outs);
    }
};

TEST_F(TwoPlayCards, ComboAndEngineNameTheSameCardAndTheChangeIsStored) {
    SoundDevOutList& outs = TestEngine->outputs();
    ASSERT_GE(outs.size(), 2u);
    // Both stored records claimed the card; the first is the one played on, and only it keeps it.
    EXPECT_EQ(ctl->playPanel->combo->ItemIndex(), 0);
    EXPECT_EQ(outs[0]->UseFlags & 1, 1u);
    EXPECT_EQ(outs[1]->UseFlags & 1, 0u);
    Select(1);
    ctl->playPanel->combo->Choose(1);
    DrawButtonsDoBack* own = ctl->playPanel->pair;
    ASSERT_TRUE(own->apply->Visible());
    ctl->playPanel->combo->Choose(0);
    EXPECT_FALSE(own->apply->Visible()) << "chosen back";
    ctl->playPanel->combo->Choose(1);
    own->apply->Click();
    EXPECT_FALSE(own->apply->Visible());
    EXPECT_EQ(outs[0]->UseFlags & 1, 0u);
    EXPECT_EQ(outs[1]->UseFlags & 1, 1u);
    SoundDevOutList stored;
    LoadSoundDevOutList(&stored);
    ASSERT_EQ(stored.size(), outs.size());
    EXPECT_EQ(stored[0]->UseFlags & 1, 0u);
    EXPECT_EQ(stored[1]->UseFlags & 1, 1u);
    FreeParList(&stored);
    EXPECT_NE(form->Buttons->group->Caption().find("2 - Simulated Sound Card 1"), std::string::npos);
}

// ---- damaged stored records ----

// A stored sound-card record that does not fit its kind, on the machine that still has the card:
// the program's start (numbering the stored channels, discovery) leaves its stored bytes as they
// are and reports it in the change dialog, red and struck through in the old column, as a record
// of an unknown kind is reported; keeping the settings then stores the card's defaults, and the
// saved copy holds the damaged bytes as they were.
struct Damage {
    const char* name;
    void (*apply)(std::string& bytes);
    const char* said;
};
const Damage kDamages[] = {
    {"CutTo200Bytes", [](std::string& b) { b.resize(200); }, "damaged (200 bytes stored, 900 expected)"},
    {"TwoHundredChannels", [](std::string& b) { b[offsetof(SoundDevHead, ChannelCount)] = char(200); },
     "damaged (200 channels in use, at most 2)"},
};

class DamagedRecord : public Controller, public ::testing::WithParamInterface<Damage> {
protected:
    void Extra() override {
        damaged = Stored("SoundBlaster0");
        ASSERT_EQ(damaged.size(), 900u);
        caption = damaged.substr(34, damaged.find('\0', 34) - 34);
        GetParam().apply(damaged);
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey(kSoundKey, false));
        reg.WriteBinaryData("SoundBlaster0", damaged.data(), static_cast<int>(damaged.size()));
        testing::internal::CaptureStderr();
    }
    void ChangeDialogShown(TForm* f) override {
        // The main form numbered the stored channels before discovery: the record was left alone.
        storedAtDialog = Stored("SoundBlaster0");
        std::vector<TControl*> all;
        Collect(f, all);
        // The card's lines in red: the record found (new) and the stored one (gone, struck through).
        for (TControl* c : all)
            if (auto* label = dynamic_cast<TLabel*>(c);
                label && label->Font()->Color == clRed && label->Caption().find(caption) != std::string::npos) {
                const bool struck = (label->Font()->Style & fsStrikeOut) != 0;
                (struck ? struckLines : newLines).push_back(label->Caption());
            }
        EXPECT_TRUE(f->SaveToPng(std::string(DISPATCHER_PNG_DIR) + "/change_dialog_damaged_" + GetParam().name + ".png"));
    }
    std::string damaged, caption, storedAtDialog;
    std::vector<std::string> struckLines, newLines;
};

TEST_P(DamagedRecord, IsReportedAndLeftAsItIsUntilReplaced) {
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(dialogsShown, 1) << "the damaged record was not reported";
    EXPECT_EQ(storedAtDialog, damaged) << "written back at the program's start";
    EXPECT_EQ(struckLines.size(), 1u) << "the old column's line of the card";
    EXPECT_EQ(newLines.size(), 1u) << "the new column's line of the card";
    EXPECT_NE(said.find("\"SoundBlaster0\""), std::string::npos) << said;
    EXPECT_NE(said.find(GetParam().said), std::string::npos) << said;
    // The saved copy holds the record as it was stored.
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kSoundSaveKey));
    std::string saved(static_cast<size_t>(std::max(0, reg.GetDataSize("SoundBlaster0"))), '\0');
    if (!saved.empty()) reg.ReadBinaryData("SoundBlaster0", saved.data(), static_cast<int>(saved.size()));
    EXPECT_EQ(saved, damaged);
    // Keeping the settings stored what discovery found for the card, not the damaged record
    // brought to shape.
    SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    ASSERT_NE(card, nullptr);
    const SoundDevPar* found = Discovered(card);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(Differences(Stored("SoundBlaster0"), Bytes(found)).empty());
    SelectDevice(card);
    int buttons = 0;
    for (TRadioButton* b : ctl->devicePanel->channels) buttons += b && b->Visible();
    EXPECT_EQ(buttons, SoundDevPar::GetChannelCount(found));
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedRecord, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- reset ----

TEST_F(Controller, ResetWritesWhatDiscoveryFoundAsOneUnit) {
    SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    SelectDevice(card);
    ClickChannel(0);
    WriteBaseNumber(7);
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey(kSoundKey, true));
        reg.WriteString("Stray", "left by hand");
    }
    script::PushAnswer(IDCANCEL);
    ctl->ResetConfiguration();
    ASSERT_EQ(script::Shown().size(), 1u);
    EXPECT_EQ(script::Shown()[0].text, ab::text::kResetQuestion);
    EXPECT_EQ(script::Shown()[0].flags, unsigned(MB_OKCANCEL));
    EXPECT_EQ(script::Shown()[0].left, form->Left() + form->Width() / 2 - 120);
    EXPECT_EQ(script::Shown()[0].top, form->Top() + form->Height() / 2 - 50);
    EXPECT_EQ(CurrentDevice, card) << "cancelled";

    script::PushAnswer(IDOK);
    ServiceSound* old = TestEngine;
    ctl->ResetConfiguration();
    EXPECT_NE(TestEngine, nullptr);
    (void)old;
    EXPECT_EQ(CurrentDevice, nullptr);
    EXPECT_EQ(ctl->WorkCopy, nullptr);
    EXPECT_EQ(MonitoredChannel.load(), 0);
    EXPECT_EQ(ReadBaseNumber(), 7) << "basenumber is not touched";
    {
        StoredSoundConfig cfg;
        ASSERT_TRUE(LoadStoredSoundConfig(&cfg));
        EXPECT_EQ(cfg.totalNumber, 0) << "no channel is enabled any more";
        FreeParList(&cfg.devices);
        FreeParList(&cfg.outputs);
    }
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kSoundKey));
    EXPECT_EQ(reg.ReadString(kListSoundDev), NewDevNames);
    EXPECT_EQ(reg.ReadString(kListSoundDevOut), NewOutNames);
    EXPECT_FALSE(reg.ValueExists("Stray"));
    for (const SoundDevPar* d : NewDevList) EXPECT_EQ(Stored(SoundDevPar::GetName(d)), Bytes(d));
    for (const SoundDevOutPar* o : NewOutList)
        EXPECT_EQ(Stored(o->Name), std::string(reinterpret_cast<const char*>(o), sizeof *o));
    // The tree shows what discovery found: every device on, no channel enabled.
    ASSERT_EQ(TestEngine->devices().size(), NewDevList.size());
    for (const SoundDevPar* r : TestEngine->devices()) {
        EXPECT_TRUE(SoundDevPar::IsEnabled(r));
        EXPECT_EQ(SoundDevPar::CountEnabledChannels(r), 0);
    }
    EXPECT_EQ(ctl->treePanel->tree->Items()->Count(), int(NewDevList.size()) + 2);
    EXPECT_EQ(ctl->treePanel->selected, -2);
    EXPECT_FALSE(ctl->devicePanel->frame->Visible());
    // The tab works on the new lists.
    SelectDevice(TestEngine->devices()[0]);
    ClickChannel(0);
    EXPECT_EQ(MonitoredChannel.load(), 0);
}

// ---- the tab as drawn ----

// Captions of buttons, group boxes, radio buttons and check boxes fit their controls.
void ExpectCaptionsFit(TWinControl* w, const std::string& where) {
    std::vector<TControl*> controls;
    Collect(w, controls);
    for (TControl* c : controls) {
        if (!c->Visible() || c->Caption().empty()) continue;
        int room = c->Width();
        if (dynamic_cast<TButtonControl*>(c)) room -= 18;  // the box or circle before the text
        else if (dynamic_cast<TButton*>(c)) room -= 6;
        else if (dynamic_cast<TGroupBox*>(c)) room -= 16;
        else continue;
        EXPECT_LE(TextWidth(*c->Font(), c->Caption()), room)
            << where << ": \"" << qel::cp1251ToUtf8(c->Caption()) << "\" in " << c->Width();
    }
}

TEST_F(Controller, DeviceTabDrawnWithEachKindsPages) {
    for (int kind = 1; kind <= 6; ++kind) {
        SCOPED_TRACE(kind);
        SoundDevPar* rec = DeviceOfKind(kind);
        Switch(rec, true);
        SelectDevice(rec);
        EXPECT_TRUE(ctl->devicePanel->frame->Visible());
        EXPECT_EQ(ctl->devicePanel->frame->Left(), 392);
        if (kind != kKindPhoneLine) {
            ctl->devicePanel->params->Click();
            TGroupBox* f = ctl->DevicePage(kind)->Frame();
            EXPECT_TRUE(f->Visible());
            EXPECT_EQ(f->Left(), 8);
            EXPECT_EQ(f->Top(), 248);
            ExpectCaptionsFit(form->Device, "device page " + std::to_string(kind));
#ifdef DISPATCHER_PNG_DIR
            EXPECT_TRUE(form->SaveToPng(std::string(DISPATCHER_PNG_DIR) + "/tab_kind" + std::to_string(kind) +
                                        "_device.png"));
#endif
        }
        ClickChannel(std::min(1, SoundDevPar::GetChannelCount(rec) - 1));
        TGroupBox* f = ctl->ChannelPage(kind)->Frame();
        EXPECT_TRUE(f->Visible());
        EXPECT_EQ(f->Top(), 248);
        for (int other = 1; other <= 6; ++other)
            if (other != kind) {
                EXPECT_FALSE(ctl->ChannelPage(other)->Frame()->Visible()) << other;
            }
        ExpectCaptionsFit(form->Device, "channel page " + std::to_string(kind));
#ifdef DISPATCHER_PNG_DIR
        EXPECT_TRUE(form->SaveToPng(std::string(DISPATCHER_PNG_DIR) + "/tab_kind" + std::to_string(kind) +
                                    "_channel.png"));
#endif
    }
}

// ---- the demo machine ----

// The demo's records are the ones discovery makes for its devices, in its order: the program
// starts without the change dialog, every device keeps the channels the demo set up, and the sound
// cards' pages have their rates and inputs to show.
TEST_F(Controller, TheDemoMachineIsWhatDiscoveryFinds) {
    EXPECT_EQ(dialogsShown, 0);
    ASSERT_EQ(Devices().size(), 7u);
    std::vector<std::string> names;
    for (const SoundDevPar* r : Devices())
        for (int i = 0; i < SoundDevPar::GetChannelCount(r); ++i)
            if (SoundDevPar::IsChanEnabled(r, i)) names.push_back(SoundDevPar::GetChanName(r, i));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Desk", "Dock", "Door", "Garage", "Gate", "Gatehouse", "Hall", "Lift",
                                               "Lobby", "Office", "Parking", "Porch", "Roof", "Stairs", "Yard"}));
    EXPECT_EQ(TestEngine->outputs().size(), 2u);
    const SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(SoundDevPar::GetRateCount(card), 2);
    EXPECT_TRUE(SoundDevPar::TestCapFlags(card, 32));
    EXPECT_TRUE(SoundDevPar::TestCapFlags(card, 64));

    // What discovery learns from a device is what the demo stored, so that a reset in the program
    // changes only the operator's settings: the capabilities, the channel count, a camera's own
    // sound parameters and the values taken from them, the names of channels the demo leaves
    // alone, and a block length that follows the record's format as the device page derives it.
    for (const SoundDevPar* rec : Devices()) {
        SCOPED_TRACE(SoundDevPar::GetCaption(rec));
        const SoundDevPar* found = Discovered(rec);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(SoundDevPar::GetKind(rec), SoundDevPar::GetKind(found));
        EXPECT_STREQ(SoundDevPar::GetCaption(rec), SoundDevPar::GetCaption(found));
        EXPECT_EQ(SoundDevPar::GetCapFlags(rec), SoundDevPar::GetCapFlags(found));
        EXPECT_EQ(SoundDevPar::GetChannelCount(rec), SoundDevPar::GetChannelCount(found));
        for (int i = 0; i < SoundDevPar::GetChannelCount(found); ++i)
            if (!SoundDevPar::IsChanEnabled(rec, i)) {
                EXPECT_STREQ(SoundDevPar::GetChanName(rec, i), SoundDevPar::GetChanName(found, i)) << i;
            }
        int blockMs = SoundDevPar::GetBlockMs(found);
        if (SoundDevPar::GetRate(rec) != SoundDevPar::GetRate(found) ||
            SoundDevPar::GetBits(rec) != SoundDevPar::GetBits(found) ||
            SoundDevPar::GetFormatTag(rec) != SoundDevPar::GetFormatTag(found)) {
            TargetFormat target;
            MakeTargetFormat(SoundDevPar::GetBits(rec), SoundDevPar::GetRate(rec), SoundDevPar::GetFormatTag(rec),
                             &target, &blockMs);
        }
        EXPECT_EQ(SoundDevPar::GetBlockMs(rec), blockMs);
        if (SoundDevPar::GetKind(rec) != kKindIpCamera) continue;
        EXPECT_EQ(std::memcmp(SoundDevPar::GetCamSoundPar(rec), SoundDevPar::GetCamSoundPar(found), sizeof(CamSoundPar)),
                  0);
        EXPECT_STREQ(SoundDevPar::GetCamSoundPar(rec)->Text, SoundDevPar::GetCamSoundPar(found)->Text);
        EXPECT_EQ(SoundDevPar::GetCamCodec(rec), SoundDevPar::GetCamCodec(found));
        EXPECT_EQ(SoundDevPar::GetCamRate(rec), SoundDevPar::GetCamRate(found));
        EXPECT_EQ(SoundDevPar::GetCamBits(rec), SoundDevPar::GetCamBits(found));
        EXPECT_EQ(SoundDevPar::GetCamExtra(rec), SoundDevPar::GetCamExtra(found));
    }
}

// ---- the centre sees what the operator changed ----

TEST_F(Controller, CentreStandInShowsTheChangedChannel) {
    SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    SelectDevice(card);
    ClickChannel(0);
    std::vector<TControl*> controls;
    Collect(ctl->ChannelPage(kKindSoundCard)->Frame(), controls);
    for (TControl* c : controls)
        if (auto* e = dynamic_cast<TEdit*>(c); e && !e->ReadOnly()) {
            e->SetText("Front door");
            break;
        }
    ctl->pair->apply->Click();
    const std::string run = std::string(QELCENTRE_EXE) + " --demo --keep --seconds 0 --root '" +
                            root.path().string() + "' 2>&1";
    std::string out;
    if (FILE* p = popen(run.c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0);
    }
    EXPECT_NE(out.find("Configuration: kept as stored"), std::string::npos) << out;
    EXPECT_NE(out.find("Front door"), std::string::npos) << out;
    EXPECT_EQ(out.find("  Gate\n"), std::string::npos) << "the old name is gone";
}

}  // namespace
