// Host calls from several threads at once on one engine (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/service_sound.h"
#include "qelsound/audio_block.h"
#include "stored_config.h"
#include "win/test_root.h"

namespace qel::sound {
namespace {

TEST(EngineThreads, PlaybackObjectIsCreatedOnceUnderConcurrentPlayCalls) {
    qel::test::TempMachineRoot root;
    test::StoreConfig({}, {});
    {
        // No wave-out device: play calls use the no-card window until capture play creates the
        // playback object, which several hosts may ask for at once.
        ServiceSound e;
        ASSERT_FALSE(e.hasPlay());
        std::vector<std::uint8_t> block(72 + 8, 0);
        auto h = MakeAudioHeader(kKindSoundCard, "t", 1, 0, 8000, 16, 1);
        h.DurationMs = 1000;
        h.DataSize = 8;
        WriteAudioHeader(block.data(), h);

        std::atomic<bool> go{false};
        std::vector<std::thread> hosts;
        for (int t = 0; t < 4; ++t) {
            hosts.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    switch ((t + i) % 5) {
                    case 0: e.CapturePlay(i & 1); break;
                    case 1: e.PlayData(block.data()); break;
                    case 2: e.ResetSound(); break;
                    case 3: e.SetVolume(i % 100); break;
                    default: e.GetPosition(); break;
                    }
                }
            });
        }
        go.store(true);
        for (auto& th : hosts) th.join();
        EXPECT_TRUE(e.hasPlay());
    }
}

// A second open rebuilds the channel table while host threads read it: every read sees a whole
// table, so a valid index is never taken for one out of range.
TEST(EngineThreads, ReopeningLeavesTheChannelTableWholeForReadingHosts) {
    qel::test::TempMachineRoot root;
    // Cards the machine does not have: their channels are listed, and calls find no device.
    test::StoreConfig({test::Device(kKindSoundCard, 0, 1, true, {{true, 1, "Gate"}, {true, 2, "Hall"}}),
                       test::Device(kKindSoundCard, 1, 2, true, {{false, 0}, {true, 3, "Yard"}})},
                      {});
    ServiceSound e;
    e.StartDevices();
    e.BuildChannelTable();
    ASSERT_EQ(e.table().count, 3);

    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                const int idx = 1 + (t + i) % 3;
                const int global = e.GlobalOfIndex(idx);
                if (global != idx) ++misses;
                switch (i % 4) {
                case 0: e.GetData(global); break;
                case 1: e.TakeAlarm(global); break;
                case 2: e.ChannelOn(global); break;
                default: e.ChannelOff(global); break;
                }
            }
        });
    }
    for (int open = 0; open < 300; ++open) {
        e.StartDevices();
        e.BuildChannelTable();
    }
    stop.store(true);
    for (auto& th : hosts) th.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(e.table().count, 3);
}

}  // namespace
}  // namespace qel::sound
