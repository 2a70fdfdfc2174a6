// The host's calls racing the capture thread: pops, switches and alarm reads while buffers
// complete, reopening with another format, then destruction with buffers out.
#include <atomic>

#include "qelsound/audio_block.h"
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

// Reopening switches record, conversion stream and buffers while the capture thread completes
// buffers of the old device: every block must be in the format its header names.
TEST_F(SoundCardThreads, ReopenWithAnotherFormatWhileCapturing) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 1000 50\n");
    auto pcm = MakeCard({.blockMs = 100, .bufferCount = 4});
    auto ima = MakeCard({.formatTag = 17, .blockMs = 128, .bufferCount = 4});
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(pcm->rec), 1);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            clock.advanceMs(50);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int blocks = 0, mismatched = 0;
    auto drain = [&] {
        while (AudioBlockPtr blk = sb.PopBlock(0)) {
            const AudioBlockHeader* h = HeaderOf(blk.get());
            ++blocks;
            // 100 ms of 16-bit PCM at 8000 Hz, or whole 256-byte IMA blocks.
            if (h->Pcm.FormatTag == 1 && h->DataSize != 1600) ++mismatched;
            if (h->Pcm.FormatTag == 17 && h->DataSize % 256 != 0) ++mismatched;
        }
    };
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(sb.Open((i % 2 ? pcm : ima)->rec), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        drain();
    }
    WaitFor([&] { return sb.queued(0) > 0; }, 5000);
    drain();
    done = true;
    ticker.join();
    EXPECT_GT(blocks, 0);
    EXPECT_EQ(mismatched, 0) << "blocks whose data is in another format than their header says";
}

}  // namespace
}  // namespace qel::sound::test
