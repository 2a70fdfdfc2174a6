// The channel calls every capture device shares, on a small device of three channels: one that
// captures and may be switched, one that captures but is not the host's to switch, one that does
// not capture. Each call runs under the device's lock and does nothing for a channel it lacks.
#include "devices/channel_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "win/clock.h"

namespace qel::sound {
namespace {

class TestChannel : public ChannelState {
public:
    TestChannel(bool valid, bool switchable, std::int32_t startCount) : ChannelState(startCount) {
        valid_ = valid;
        switchable_ = switchable;
        ChannelSetup s;
        s.header = MakeAudioHeader(kKindBt878, "In", 1, 0, 8000, 16, 1);
        s.queueBound = 8;
        s.alarmOn = true;
        s.threshold = 10;
        pipe_.Setup(s);
    }
    // One block of loud sound: queued while recording, and the alarm latched.
    void Feed() {
        const std::vector<std::int16_t> loud(80, 30000);
        pipe_.Complete(reinterpret_cast<const std::uint8_t*>(loud.data()), std::uint32_t(loud.size() * 2),
                       CopyWithHeaderRoom);
    }
};

class TestDevice : public ChannelDevice<TestDevice> {
public:
    explicit TestDevice(std::int32_t startCount)
        : ch_{TestChannel(true, true, startCount), TestChannel(true, false, startCount),
              TestChannel(false, true, startCount)} {}

    TestChannel& at(int i) { return ch_[i]; }
    bool alarmLive[3] = {true, true, true};
    int locks = 0;

private:
    friend class ChannelDevice<TestDevice>;
    struct CountedLock {};
    TestChannel* Channel(int chan) { return chan >= 0 && chan < 3 ? &ch_[chan] : nullptr; }
    CountedLock LockChannels() {
        ++locks;
        return {};
    }
    bool AlarmLive(int chan, TestChannel&) const { return alarmLive[chan]; }

    TestChannel ch_[3];
};

class ChannelDeviceTest : public testing::Test {
protected:
    ManualClock clock_{46000.5};
    ScopedClock scoped_{clock_};
};

TEST_F(ChannelDeviceTest, ChannelsItLacksAreLeftAloneUnderTheLock) {
    TestDevice d(0);
    for (int chan : {-1, 3, 1000}) {
        SCOPED_TRACE(chan);
        d.locks = 0;
        QueuedBlock out;
        d.ChannelOn(chan);
        d.ChannelOff(chan);
        d.ClearAlarm(chan);
        EXPECT_EQ(d.PopBlock(chan), nullptr);
        EXPECT_FALSE(d.PopMarked(chan, out));
        EXPECT_EQ(d.GetAlarm(chan), 0);
        EXPECT_EQ(d.TakeAlarm(chan), 0);
        EXPECT_EQ(d.queued(chan), 0u);
        EXPECT_EQ(d.locks, 8);
    }
}

TEST_F(ChannelDeviceTest, TheHostSwitchesOnlyAChannelThatCapturesAndIsItsToSwitch) {
    struct Case {
        int chan;
        bool recordsAfterOff;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
        SCOPED_TRACE(c.chan);
        TestDevice d(0);
        d.ChannelOff(c.chan);
        EXPECT_EQ(d.at(c.chan).pipe().Recording(), c.recordsAfterOff);
        clock_.advanceMs(20);  // the block's sound (10 ms) is heard after the switch
        d.at(c.chan).Feed();
        EXPECT_EQ(d.queued(c.chan), c.recordsAfterOff ? 1u : 0u);
        d.ChannelOn(c.chan);
        EXPECT_TRUE(d.at(c.chan).pipe().Recording());
    }
}

TEST_F(ChannelDeviceTest, PopsGiveNothingFromAChannelThatDoesNotCapture) {
    TestDevice d(0);
    d.at(2).Feed();
    ASSERT_EQ(d.queued(2), 1u);
    QueuedBlock out;
    EXPECT_EQ(d.PopBlock(2), nullptr);
    EXPECT_FALSE(d.PopMarked(2, out));
    EXPECT_EQ(d.queued(2), 1u);
}

TEST_F(ChannelDeviceTest, MarkedPopsWaitForMoreBlocksThanTheStartCountThenFlow) {
    TestDevice d(2);
    QueuedBlock out;
    d.at(0).Feed();
    d.at(0).Feed();
    EXPECT_FALSE(d.PopMarked(0, out));  // two queued, start count 2: held back
    d.at(0).Feed();
    ASSERT_TRUE(d.PopMarked(0, out));
    EXPECT_NE(out.block, nullptr);
    EXPECT_TRUE(d.PopMarked(0, out));  // the start count is spent: the rest flows
    EXPECT_TRUE(d.PopMarked(0, out));
    EXPECT_FALSE(d.PopMarked(0, out));

    // Not recording: nothing is handed to the settings program, though blocks stay queued.
    TestDevice idle(0);
    idle.at(1).Feed();
    idle.at(1).pipe().SetRecording(false);
    EXPECT_FALSE(idle.PopMarked(1, out));
    EXPECT_NE(idle.PopBlock(1), nullptr);
}

TEST_F(ChannelDeviceTest, AnAlarmCountsOnlyWhereTheDeviceSaysAndTakingClearsIt) {
    TestDevice d(0);
    d.at(0).Feed();
    d.alarmLive[0] = false;
    EXPECT_EQ(d.GetAlarm(0), 0);
    EXPECT_EQ(d.TakeAlarm(0), 0);
    EXPECT_TRUE(d.at(0).pipe().alarm().IsSet());  // a latch that does not count is kept

    d.alarmLive[0] = true;
    EXPECT_EQ(d.GetAlarm(0), 1);
    EXPECT_EQ(d.TakeAlarm(0), 1);
    EXPECT_EQ(d.GetAlarm(0), 0);

    d.at(0).Feed();
    d.alarmLive[0] = false;
    d.ClearAlarm(0);  // clearing needs no condition
    d.alarmLive[0] = true;
    EXPECT_EQ(d.GetAlarm(0), 0);
}

}  // namespace
}  // namespace qel::sound
