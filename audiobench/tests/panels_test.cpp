// The device tab's four panels offscreen: the tree's captions, images and kept selection, the
// device panel's channel buttons, the playback-card combo and its test, the first-number panel.
// Each panel is also drawn into a PNG in the build directory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/defaults.h"
#include "config/sound_lists.h"
#include "dispatcher_texts.h"
#include "main_form.h"
#include "panels.h"
#include "texts.h"
#include "win/test_root.h"

namespace {

// Thrown by the replacement ProcessExit installed in SetUp, so code that would end the program
// unwinds out of the test instead; code carries the exit code it was given.
struct ProgramEnded {
    int code;
};

// Builds a device record from default settings with the given kind, device number, hardware index,
// caption and channel count (two unless stated). The caller owns the result: records pushed into
// devs are released by FreeParList in TearDown, while any others must be freed with
// SoundDevPar::Free.
SoundDevPar* Device(int kind, int number, int hw, const char* caption, int channels = 2) {
    SoundDevDefaults d;
    d.kind = kind;
    d.devNumber = number;
    d.hwIndex = hw;
    d.caption = caption;
    d.channels = channels;
    return MakeDefaultSoundDevPar(d);
}

// Each test gets a temporary machine root, a reset script state and a shown host form carrying a
// three-entry image list that every panel is built on.
class Panels : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root;
    void SetUp() override {
        // MonitoredChannel is cleared and ProcessExit made to throw, so no test inherits a channel
        // or can end the run.
        EnsureApplication();
        script::Reset();
        Application->Title = ab::text::kTitle;
        MonitoredChannel = 0;
        ProcessExit = [](int code) { throw ProgramEnded{code}; };
        // The host is shown at 777 by 300 so the panels lay out with real sizes; the geometry
        // expectations below depend on this.
        host = new TForm(nullptr);
        host->SetBounds(0, 0, 777, 300);
        host->Show();
        images = new TImageList(host);
        // Image 0 is green, image 1 gray and image 2 red; the tree test expects 0 for a working
        // entry, 1 for a switched-off board and 2 for a missing playback card.
        for (int i = 0; i < 3; ++i) {
            TBitmap b(16, 16);
            b.Canvas()->Brush()->Color = i == 0 ? RGB(0, 160, 0) : i == 1 ? clGray : clRed;
            b.Canvas()->FillRect({2, 2, 14, 14});
            images->Add(b);
        }
    }
    void TearDown() override {
        // The lists are freed before the host is deleted; both hold records made by Device or
        // MakeDefaultSoundDevOutPar.
        FreeParList(&devs);
        FreeParList(&outs);
        delete host;
        script::Reset();
    }
    // Saves the whole host form, not just one panel, and only when PANELS_PNG_DIR is defined;
    // otherwise it does nothing.
    void Png(const char* name) {
#ifdef PANELS_PNG_DIR
        EXPECT_TRUE(host->SaveToPng(std::string(PANELS_PNG_DIR) + "/" + name));
#else
        (void)name;
#endif
    }
    TForm* host = nullptr;
    TImageList* images = nullptr;
    SoundDevList devs;
    SoundDevOutList outs;
};

std::string Text(const TTreeNode* n) { return n ? n->Text() : std::string("<none>"); }

TEST_F(Panels, TreeShowsNumberNodePlayNodeAndEveryShownDevice) {
    WriteBaseNumber(100);
    devs.push_back(Device(kKindSoundCard, 1, 0, "Card A"));
    devs.push_back(Device(kKindPhoneLine, 2, 0, "Line-0042ABCD", 8));
    devs.push_back(Device(kKindBt878, 3, 0, "Hidden board"));
    devs.push_back(Device(kKindTw6816, 4, 0, "TW board", 4));
    // The third device is hidden, the fourth switched off, and only card A's channels 0 and 1 and
    // the line's channel 3 are enabled.
    SoundDevPar::ChangeUseFlags(devs[2], USE_HIDDEN, 1);
    SoundDevPar::SetEnabled(devs[3], 0);
    SoundDevPar::SetChanEnabled(devs[0], 0, 1);
    SoundDevPar::SetChanEnabled(devs[0], 1, 1);
    SoundDevPar::SetChanEnabled(devs[1], 3, 1);
    // Numbering starts at the base 100: card A's two enabled channels take 100 and 101, and the
    // line's channel 3 takes 102, which gives the ranges in the captions below.
    NumberGlobalChannels(&devs);

    DrawTreeDevPanel tree(host, images);
    ASSERT_NE(tree.tree, nullptr);
    EXPECT_EQ(tree.frame->Caption(), ab::text::kTreeFrame);
    EXPECT_EQ(tree.frame->Left(), 8);
    EXPECT_EQ(tree.frame->Width(), 377);
    EXPECT_EQ(tree.tree->Left(), 8);
    EXPECT_EQ(tree.tree->Top(), 16);
    EXPECT_EQ(tree.tree->Height(), 217);

    tree.Build(&devs, &outs);
    TTreeNodes* n = tree.tree->Items();
    ASSERT_EQ(n->Count(), 5);  // the hidden board takes no node
    // The first-number node ends with the base number and a closing bracket.
    EXPECT_EQ(Text(n->Item(0)), std::string(ab::text::kFirstNumberNode) + "100]");
    EXPECT_EQ(n->Item(0)->ImageIndex(), 0);
    EXPECT_EQ(Text(n->Item(1)), ab::text::kPlayCardNode);
    EXPECT_EQ(n->Item(1)->ImageIndex(), 2) << "no playback card";
    // Numbers up to 102: one digit wider than 9, three-character fields.
    EXPECT_EQ(Text(n->Item(2)), "1 (100..101) : Card A");
    EXPECT_EQ(Text(n->Item(3)), "2 (102) : Line - 1") << "the adapter shows its index, not its identifier";
    EXPECT_EQ(Text(n->Item(4)), "4 : TW board");
    EXPECT_EQ(n->Item(2)->ImageIndex(), 0);
    EXPECT_EQ(n->Item(3)->ImageIndex(), 0);
    // The switched-off board's image is on its own node, although a hidden device came first.
    EXPECT_EQ(n->Item(4)->ImageIndex(), 1);
    // Node 4 maps to the TW board's device number 4; the playback node at index 1 maps to 0.
    EXPECT_EQ(tree.DevNumberOfNode(4), 4);
    EXPECT_EQ(tree.DevNumberOfNode(1), 0);

    // One output record with its last argument true is enough to give the playback node the
    // working image 0.
    outs.push_back(MakeDefaultSoundDevOutPar(0, "Card A", 2, true, true));
    tree.Build(&devs, &outs);
    EXPECT_EQ(tree.tree->Items()->Item(1)->ImageIndex(), 0);
    Png("panel_tree.png");
}

TEST_F(Panels, TreeKeepsTheSelectionAcrossRebuildsAndRaisesNothing) {
    // Three cards give five nodes: the first-number node, the playback node and indices 2 to 4 for
    // the cards.
    for (int i = 0; i < 3; ++i) devs.push_back(Device(kKindSoundCard, i + 1, i, "Card"));
    DrawTreeDevPanel tree(host, images);
    tree.Build(&devs, &outs);
    int changes = 0;
    // The handler counts change events and stores the node's index through NoteSelection.
    tree.tree->OnChange = [&](TObject*, TTreeNode* node) {
        ++changes;
        tree.NoteSelection(node);
    };
    tree.tree->SetSelected(tree.tree->Items()->Item(3));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(tree.selected, 3);

    tree.Build(&devs, &outs);  // the build silences the change event
    EXPECT_EQ(changes, 1);
    ASSERT_NE(tree.tree->Selected(), nullptr);
    EXPECT_EQ(tree.tree->Selected()->Index(), 3);
    // The restored node's SelectedIndex is 0.
    EXPECT_EQ(tree.tree->Selected()->SelectedIndex, 0);

    // The list shrinks under the remembered node: nothing is selected and the memory goes.
    SoundDevPar::Free(devs.back());
    devs.pop_back();
    SoundDevPar::Free(devs.back());
    devs.pop_back();
    tree.Build(&devs, &outs);
    EXPECT_EQ(tree.selected, -2);
    EXPECT_EQ(tree.tree->Selected(), nullptr);
}

TEST_F(Panels, DeviceButtonsFollowTheChannelCount) {
    struct Case {
        int kind, count;
        int tops[12];
    };
    // Buttons go four to a row, and the tops depend on the row count: one row sits at 34, two rows
    // at 20 and 44, three rows at 16, 35 and 54.
    const Case cases[] = {
        {kKindSoundCard, 2, {34, 34}},
        {kKindTw6816, 4, {34, 34, 34, 34}},
        {kKindPhoneLine, 5, {20, 20, 20, 20, 44}},
        {kKindPhoneLine, 8, {20, 20, 20, 20, 44, 44, 44, 44}},
        {kKindVoiceRecorder, 12, {16, 16, 16, 16, 35, 35, 35, 35, 54, 54, 54, 54}},
    };
    DrawPanelDevice panel(host);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        SoundDevPar* rec = Device(c.kind, 7, 0, "Dev", c.count);
        // The count is also set through SetChannelCount after the record is made.
        SoundDevPar::SetChannelCount(rec, c.count);
        panel.Fill(rec, &outs);
        EXPECT_EQ(panel.buttonsInUse, c.count);
        for (int i = 0; i < DrawPanelDevice::kButtons; ++i) {
            TRadioButton* b = panel.channels[i];
            ASSERT_NE(b, nullptr);
            // Buttons past the count are hidden, and no button is left checked after Fill.
            EXPECT_EQ(b->Visible(), i < c.count) << i;
            EXPECT_FALSE(b->Checked());
            if (i >= c.count) continue;
            // For i = 5 the left edge is (5 % 4) * 80 + 8 = 88 and the top is the second row's
            // value.
            EXPECT_EQ(b->Left(), (i % 4) * 80 + 8) << i;
            EXPECT_EQ(b->Top(), c.tops[i]) << i;
            EXPECT_EQ(b->Width(), 71);
            EXPECT_EQ(b->Tag(), i);
        }
        // This record was never added to devs, so it is freed here.
        SoundDevPar::Free(rec);
    }
}

TEST_F(Panels, DevicePanelLabelsFontsAndSwitches) {
    WriteBaseNumber(1);
    devs.push_back(Device(kKindPhoneLine, 5, 0, "Line-00A1", 8));
    SoundDevPar* line = devs[0];
    // The device-page capability is cleared so the parameters control stays hidden; channels 0 and
    // 3 are enabled, which with base 1 gives them global numbers 1 and 2.
    SoundDevPar::ChangeCapFlags(line, CAP_DEVICE_PAGE, 0);
    for (int i : {0, 3}) SoundDevPar::SetChanEnabled(line, i, 1);
    NumberGlobalChannels(&devs);

    DrawPanelDevice panel(host);
    ASSERT_NE(panel.frame, nullptr);
    panel.Fill(line, &outs);
    EXPECT_TRUE(panel.frame->Visible());
    // The frame caption ends with device number 5.
    EXPECT_EQ(panel.frame->Caption(), std::string(ab::text::kDeviceFrame) + "5");
    // As in the tree, the line shows its index rather than its identifier.
    EXPECT_EQ(panel.labels[0]->Caption(), "Line - 1");
    EXPECT_EQ(panel.labels[1]->Caption(), std::string(ab::text::kFirstNumberPrefix) + "1");
    EXPECT_EQ(panel.labels[2]->Caption(), std::string(ab::text::kChannelCountPrefix) + "8");
    // The fourth label stays empty; it holds the half-duplex note seen in the next test.
    EXPECT_EQ(panel.labels[3]->Caption(), "");
    // ItemIndex 0 means switched on and 1 means switched off.
    EXPECT_EQ(panel.onOff->ItemIndex(), 0);
    EXPECT_FALSE(panel.params->Visible()) << "the adapter has no device page";
    EXPECT_TRUE(panel.channelGroup->Enabled());
    // Channel 3 is the second enabled one: global number 2.
    EXPECT_EQ(panel.channels[3]->Caption(), "2 [3]");
    EXPECT_EQ(panel.channels[3]->Font()->Style, unsigned(fsBold));
    EXPECT_EQ(panel.channels[3]->Font()->Color, clWindowText);
    // A disabled channel's caption has no global number and is drawn bold, struck out and red, yet
    // the button stays enabled while the device is on.
    EXPECT_EQ(panel.channels[2]->Caption(), " [2]");
    EXPECT_EQ(panel.channels[2]->Font()->Style, unsigned(fsBold | fsStrikeOut));
    EXPECT_EQ(panel.channels[2]->Font()->Color, clRed);
    EXPECT_TRUE(panel.channels[2]->Enabled());
    Png("panel_device.png");

    // After switching off and renumbering, the channel group and its buttons are disabled and
    // channel 0 loses its number, but onOff stays enabled so the device can be switched back on.
    SoundDevPar::SetEnabled(line, 0);
    NumberGlobalChannels(&devs);
    panel.Fill(line, &outs);
    EXPECT_EQ(panel.onOff->ItemIndex(), 1);
    EXPECT_EQ(panel.labels[1]->Caption(), std::string(ab::text::kFirstNumberPrefix) + "1")
        << "a switched-off device keeps its first number";
    EXPECT_FALSE(panel.channelGroup->Enabled());
    EXPECT_FALSE(panel.channels[0]->Enabled());
    EXPECT_EQ(panel.channels[0]->Caption(), " [0]");
    EXPECT_TRUE(panel.onOff->Enabled());

    // The button is enabled by hand so Click can check it; CheckedChannel returns the checked
    // index, or -1 once Uncheck has cleared it.
    panel.channels[1]->SetEnabled(true);
    panel.channels[1]->Click();
    EXPECT_EQ(panel.CheckedChannel(), 1);
    panel.Uncheck();
    EXPECT_EQ(panel.CheckedChannel(), -1);
}

TEST_F(Panels, HalfDuplexCardThatPlaysCannotBeSwitched) {
    // The half-duplex card has hardware index 1, matching the second output record.
    devs.push_back(Device(kKindSoundCard, 1, 1, "Half card"));
    SoundDevPar::SetFullDuplex(devs[0], 0);
    SoundDevPar::ChangeCapFlags(devs[0], CAP_DEVICE_PAGE, 1);
    outs.push_back(MakeDefaultSoundDevOutPar(0, "Other", 2, true, false));
    outs.push_back(MakeDefaultSoundDevOutPar(1, "Half card", 2, true, false));

    DrawPanelDevice panel(host);
    panel.Fill(devs[0], &outs);
    EXPECT_EQ(panel.labels[3]->Caption(), ab::text::kHalfDuplex);
    EXPECT_TRUE(panel.onOff->Enabled()) << "it does not play";
    EXPECT_TRUE(panel.params->Visible());
    EXPECT_TRUE(panel.params->Enabled());

    // Once the output record with index 1 is marked as the selected output, the card plays, so
    // onOff, the channel group and the parameters control are all disabled.
    outs[1]->UseFlags |= USE_SELECTED_OUTPUT;
    panel.Fill(devs[0], &outs);
    EXPECT_FALSE(panel.onOff->Enabled());
    EXPECT_FALSE(panel.channelGroup->Enabled());
    EXPECT_FALSE(panel.params->Enabled());

    // With full duplex restored the note is cleared and the switch is usable again even though the
    // card still plays.
    SoundDevPar::SetFullDuplex(devs[0], 1);
    panel.Fill(devs[0], &outs);
    EXPECT_EQ(panel.labels[3]->Caption(), "");
    EXPECT_TRUE(panel.onOff->Enabled());
}

TEST_F(Panels, PlayCardComboNamesTheCardTheEngineUses) {
    DrawPlayDev play(host);
    ASSERT_NE(play.combo, nullptr);
    EXPECT_FALSE(play.panel->Visible());
    // The test button sits 8 below the combo, and the apply button 8 below the test button.
    EXPECT_EQ(play.panel->Left(), 392);
    EXPECT_EQ(play.combo->Width(), 289);
    EXPECT_EQ(play.test->Top(), play.combo->BoundsBottom() + 8);
    EXPECT_EQ(play.pair->apply->Top(), play.test->BoundsBottom() + 8);

    // With no output records both calls return -1: with true the combo holds one placeholder item
    // and is disabled, with false it is left empty.
    EXPECT_EQ(play.FillCombo(&outs, true), -1);
    ASSERT_EQ(play.combo->Items()->Count(), 1);
    EXPECT_EQ(play.combo->Items()->Strings(0), ab::text::kNoPlayCard);
    EXPECT_FALSE(play.combo->Enabled());
    EXPECT_EQ(play.FillCombo(&outs, false), -1);
    EXPECT_EQ(play.combo->Items()->Count(), 0);

    outs.push_back(MakeDefaultSoundDevOutPar(0, "First", 2, true, false));
    outs.push_back(MakeDefaultSoundDevOutPar(1, "Second", 2, true, true));
    outs.push_back(MakeDefaultSoundDevOutPar(2, "Third", 2, true, true));
    // Two records claim the card: the first of them plays, and only it keeps the mark.
    EXPECT_EQ(play.FillCombo(&outs, true), 1);
    EXPECT_TRUE(play.combo->Enabled());
    EXPECT_EQ(play.combo->ItemIndex(), 1);
    // An item's text is its index plus one, a dash and the card name.
    EXPECT_EQ(play.combo->Items()->Strings(2), "3 - Third");
    // Bit 1 of UseFlags is the playing mark; FillCombo clears it on the third record.
    EXPECT_EQ(outs[0]->UseFlags & 1, 0u);
    EXPECT_EQ(outs[1]->UseFlags & 1, 1u);
    EXPECT_EQ(outs[2]->UseFlags & 1, 0u);

    for (SoundDevOutPar* o : outs) o->UseFlags &= ~1u;
    EXPECT_EQ(play.FillCombo(&outs, true), 0) << "none marked: the first is chosen and marked";
    EXPECT_EQ(outs[0]->UseFlags & 1, 1u);
    play.Show();
    Png("panel_play.png");
}

TEST_F(Panels, PlayCardTestLoopsTheToneAndLocksTheTab) {
    // The main form supplies the button state and the button row that the test locks.
    TMainMenuForm form(nullptr);
    DrawTreeDevPanel tree(host, images);
    DrawPlayDev play(host);
    play.treePanel = &tree;
    int played = 0, stopped = 0;
    // The tone generator fills 16000 bytes, and the player checks the last of them to confirm the
    // whole buffer was filled.
    play.MakeTone = [](std::uint8_t* out) { std::memset(out, 0x7F, 16000); };
    play.PlayTone = [&](const std::uint8_t* t) {
        ++played;
        EXPECT_EQ(t[15999], 0x7F);
    };
    play.StopTone = [&] { ++stopped; };

    form.Buttons->state = 1;  // reading: the test only explains
    play.test->Click();
    // While reading, one OK message is shown, centred on the form: a form at left 0 that is 600
    // wide gives a box left of 300 - 190 = 110.
    ASSERT_EQ(script::Shown().size(), 1u);
    EXPECT_EQ(script::Shown()[0].text, ab::text::kStopReadingFirst);
    EXPECT_EQ(script::Shown()[0].flags, unsigned(MB_OK));
    EXPECT_EQ(script::Shown()[0].left, form.Left() + form.Width() / 2 - 190);
    EXPECT_EQ(script::Shown()[0].top, form.Top() + form.Height() / 2 - 60);
    EXPECT_EQ(played, 0);
    EXPECT_EQ(play.testing, 0);

    form.Buttons->state = 0;
    // The second click starts the loop: one play, testing set to 1, the caption switched to stop,
    // a 16000-byte tone kept, and the tree, combo and first form button disabled.
    play.test->Click();
    EXPECT_EQ(played, 1);
    EXPECT_EQ(play.testing, 1);
    EXPECT_EQ(play.test->Caption(), ab::text::kTestStop);
    EXPECT_EQ(play.tone.size(), 16000u);
    EXPECT_FALSE(tree.tree->Enabled());
    EXPECT_FALSE(play.combo->Enabled());
    EXPECT_FALSE(form.Buttons->buttons[0]->Enabled());

    // Clicking again stops the tone once and restores every control that the start disabled.
    play.test->Click();
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(play.testing, 0);
    EXPECT_EQ(play.test->Caption(), ab::text::kTest);
    EXPECT_TRUE(tree.tree->Enabled());
    EXPECT_TRUE(play.combo->Enabled());
    EXPECT_TRUE(form.Buttons->buttons[0]->Enabled());
    // StopTest when nothing is playing does not call the stop callback.
    play.StopTest();
    EXPECT_EQ(stopped, 1) << "no second stop";
}

TEST_F(Panels, FirstNumberPanel) {
    DrawFirstChan first(host);
    ASSERT_NE(first.change, nullptr);
    EXPECT_FALSE(first.panel->Visible());
    // The edit is read-only, so the number changes only through the change button or SetNumber.
    EXPECT_TRUE(first.edit->ReadOnly());
    EXPECT_EQ(first.edit->Left(), 152);
    EXPECT_EQ(first.change->Left(), 216);
    EXPECT_EQ(first.change->Caption(), ab::text::kChange);
    EXPECT_EQ(first.pair->apply->Top(), 48);
    EXPECT_FALSE(first.pair->apply->Visible());
    // SetNumber writes the edit text, and GetNumber reads the same value back.
    first.SetNumber(17);
    EXPECT_EQ(first.GetNumber(), 17);
    EXPECT_EQ(first.edit->Text(), "17");
    first.Show();
    Png("panel_first.png");
}

}  // namespace
