// The host's calls racing the capture thread: pops, switches and alarm reads while buffers
// complete, then destruction with buffers out.
#include <atomic>

#include "soundblaster_fixture.h"

namespace qel::sound::test {
namespace {

class SoundCardThreads : public SoundCardTest {};

TEST_F(SoundCardThreads, HostCallsWhileTheCardCaptures) {
    WriteHardware("[soundcard]\nname = A\nchannels = 2\nsource0 = script 50 tone 900 90; 50 silence\n"
                  "source1 = tone 300 40\n");
    auto rec = MakeCard({.channels = 2, .blockMs = 100, .queueDepth = 2, .bufferCount = 3});
    SoundDevPar::SetChanAlarmOn(rec->rec, 0, 1);
    SoundDevPar::SetChanThreshold(rec->rec, 0, 30);
    auto sb = std::make_unique<TSoundBlaster>(3);
    ASSERT_EQ(sb->Open(rec->rec), 1);
    std::atomic<bool> done{false};
    std::atomic<int> popped{0}, alarms{0};
    std::thread host([&] {
        for (int i = 0; !done; ++i) {
            if (sb->PopBlock(i % 2)) ++popped;
            alarms += sb->TakeAlarm(0);
            if (i % 7 == 0) sb->ChannelOff(1);
            if (i % 11 == 0) sb->ChannelOn(1);
            std::this_thread::yield();
        }
    });
    for (int step = 0; step < 60; ++step) {
        clock.advanceMs(50);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    WaitFor([&] { return popped > 0 && alarms > 0; }, 5000);
    done = true;
    host.join();
    EXPECT_GT(popped.load(), 0);
    EXPECT_GT(alarms.load(), 0);
    clock.advanceMs(30);
    sb.reset();  // buffers are out with the driver
}

}  // namespace
}  // namespace qel::sound::test
