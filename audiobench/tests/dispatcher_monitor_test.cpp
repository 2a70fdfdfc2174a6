// The monitor thread on the demo machine: while the test capture reads, the selected channel's
// blocks go to the test playback; the operator navigates, applies, switches and stops meanwhile.
#include "dispatcher_fixture.h"

namespace {

using namespace dispatcher_test;
using Clock = std::chrono::steady_clock;

class Monitor : public Controller {
protected:
    // Pumps the GUI until pred holds or the time is up.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
        const auto end = Clock::now() + limit;
        while (!pred()) {
            if (Clock::now() > end) return false;
            Application->ProcessMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void StartReading() {
        form->Buttons->buttons[0]->Click();
        ASSERT_EQ(form->Buttons->state, 1);
    }
    void StopReading() {
        form->Buttons->buttons[0]->Click();
        ASSERT_EQ(form->Buttons->state, 0);
    }
};

TEST_F(Monitor, SelectedChannelIsPlayedWhileTheOperatorNavigates) {
    SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    ASSERT_TRUE(SoundDevPar::IsChanEnabled(card, 0));
    StartReading();
    SelectDevice(card);
    ClickChannel(0);
    EXPECT_EQ(MonitoredChannel.load(), SoundDevPar::GetChanNumber(card, 0));
    EXPECT_TRUE(WaitFor([&] { return ctl->blocksPlayed.load() >= 2; }))
        << "played " << ctl->blocksPlayed.load() << ", dropped " << ctl->blocksDropped.load();

    // Another node: nothing is monitored, so nothing more is played.
    Select(0);
    EXPECT_EQ(MonitoredChannel.load(), 0);
    ASSERT_TRUE(WaitFor([] { return MonitorBusy.load() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto played = ctl->blocksPlayed.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ctl->blocksPlayed.load(), played);

    // The recorder's first channel, then back to the card's second one.
    SoundDevPar* recorder = DeviceOfKind(kKindVoiceRecorder);
    SelectDevice(recorder);
    ClickChannel(0);
    EXPECT_EQ(MonitoredChannel.load(), SoundDevPar::GetChanNumber(recorder, 0));
    EXPECT_TRUE(WaitFor([&] { return ctl->blocksPlayed.load() > played; }));
    SelectDevice(card);
    ClickChannel(1);
    EXPECT_EQ(MonitoredChannel.load(), SoundDevPar::GetChanNumber(card, 1));
    StopReading();
    // The thread goes on with its rounds (each raises busy for a moment, even with the engine
    // stopped), so what stopping promises is that no block is played from then on.
    ASSERT_TRUE(WaitFor([] { return MonitorBusy.load() == 0; }));
    const auto stopped = ctl->blocksPlayed.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ctl->blocksPlayed.load(), stopped) << "nothing is played once reading stopped";
}

// Navigation, applies, switching and stopping while the thread moves blocks (run under TSan).
TEST_F(Monitor, NavigateApplySwitchAndStopWhileTheThreadRuns) {
    SoundDevPar* card = DeviceOfKind(kKindSoundCard);
    SoundDevPar* tw = DeviceOfKind(kKindTw6816);
    StartReading();
    for (int round = 0; round < 3; ++round) {
        SelectDevice(card);
        ClickChannel(round % 2);
        WaitFor([&] { return ctl->blocksPlayed.load() > 0; }, std::chrono::milliseconds(1500));
        // An edit applied on the channel page restarts the capture under the thread.
        std::vector<TControl*> controls;
        Collect(ctl->ChannelPage(kKindSoundCard)->Frame(), controls);
        for (TControl* c : controls)
            if (auto* s = dynamic_cast<MySpinEdit*>(c)) {
                s->SetValue(40 + round);
                break;
            }
        if (PairShown()) ctl->pair->apply->Click();
        Switch(tw, round % 2 == 0 ? false : true);
        SelectDevice(tw);
        if (SoundDevPar::IsEnabled(tw)) ClickChannel(0);
        // A new first number renumbers the records the engine looks channels up in.
        Select(0);
        script::PushInput(true, std::to_string(10 + round));
        ctl->firstPanel->change->Click();
        ctl->firstPanel->pair->apply->Click();
        EXPECT_EQ(ReadBaseNumber(), 10 + round);
        Select(1);
    }
    StopReading();
    EXPECT_EQ(MonitoredChannel.load(), 0);
    StartReading();
    SelectDevice(card);
    ClickChannel(0);
    WaitFor([&] { return MonitorBusy.load() == 1; }, std::chrono::milliseconds(500));
    // The form goes with the thread possibly mid-block: its end waits for the round.
}

}  // namespace
