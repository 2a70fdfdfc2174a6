// The voice-recorder device's poll thread beside host threads (also run under ThreadSanitizer):
// pops, switches and alarm reads while blocks flow, then reopening and destruction under load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "devices/dalmentrix.h"
#include "sim/voicerecorder.h"
#include "win/test_root.h"

namespace qel::sound::test {
namespace {

SoundDevPar* RecorderRecord(const char* caption) {
    SoundDevDefaults d;
    d.kind = kKindVoiceRecorder;
    d.caption = caption;
    SoundDevPar* r = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetFormatTag(r, 1);
    SoundDevPar::SetBlockMs(r, 20);
    SoundDevPar::SetQueueDepth(r, 4);
    for (int i = 0; i < 12; ++i) {
        SoundDevPar::ChangeChanFlags(r, i, 1 | 2 | 4, 1);
        SoundDevPar::SetChanNumber(r, i, 1 + i);
    }
    return r;
}

TEST(DalmentrixThreads, HostCallsBesideThePollThreadAndStopUnderLoad) {
    qel::test::TempMachineRoot root;
    qel::sim::SimVoiceRecorder::Config c;
    c.id = "DR-T";
    for (int ch = 0; ch < 12; ++ch) c.sources.push_back(qel::sim::SignalSource::tone(200.0 + 150 * ch, 60));
    qel::sim::SimVoiceRecorder sim(c);
    sim.plug();
    SoundDevPar* rec = RecorderRecord("Dalmentrix-DR-T");
    for (int round = 0; round < 2; ++round) {
        auto dev = std::make_unique<TDalmentrix>();
        ASSERT_EQ(dev->Open(rec), 1);
        std::atomic<bool> run{true};
        std::atomic<int> blocks{0};
        std::vector<std::thread> hosts;
        for (int t = 0; t < 2; ++t)
            hosts.emplace_back([&, t] {
                while (run.load()) {
                    for (int ch = t; ch < 12; ch += 2) {
                        if (dev->PopBlock(ch)) ++blocks;
                        dev->TakeAlarm(ch);
                        if (ch == 5) {
                            dev->ChannelOff(ch);
                            dev->ChannelOn(ch);
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waits until 24 blocks are popped or 5 seconds pass, whichever comes first; a timeout is
        // reported by the check after the join.
        while (blocks.load() < 24 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (round == 0) {
            EXPECT_EQ(dev->Open(rec), 1);  // reopened while the hosts poll
        }
        // The hosts are stopped and joined before the reset, so no thread calls into the device
        // after it is destroyed.
        run = false;
        for (auto& h : hosts) h.join();
        EXPECT_GE(blocks.load(), 24);
        dev.reset();  // destroyed while the recorder still delivers
        // After destruction the simulated recorder must have no reads still waiting.
        EXPECT_EQ(sim.readsWaiting(), 0u);
    }
    // The same record serves every Open call in both rounds, so it is freed only after the last
    // device is gone.
    SoundDevPar::Free(rec);
}

}  // namespace
}  // namespace qel::sound::test
