// Start, stop and reselection of the test engine while a monitor loop moves blocks of a channel
// to the playback, under the monitor guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine_fixture.h"

namespace engine_test {
namespace {

TEST(EngineThreads, StartStopAndReselectWhileTheMonitorPlays) {
    qel::test::TempMachineRoot root;
    std::ofstream(root.path() / "hardware.ini")
        << "[machine]\nreal-cards = no\n[soundcard]\nname = In\nchannels = 1\nsource0 = tone 440 60\n"
           "[soundcard]\nname = Out\nchannels = 1\n";
    SoundDevPar* in = MakeDevice(kKindSoundCard, 50, 4, {1, true, 30});
    StoreConfig({in}, 1);
    MonitoredChannel = 0;
    MonitorBusy = 0;
    NoOutputCard = 0;
    auto* engine = new ServiceSound();
    TestEngine = engine;
    engine->StartDevices();

    // The monitor thread's protocol: busy first, then the channel, so that a guard that saw it
    // idle is never overtaken by a block in flight.
    std::atomic<bool> quit{false};
    std::atomic<int> played{0}, offered{0};
    std::thread monitor([&] {
        while (!quit.load()) {
            MonitorBusy = 1;
            const int channel = MonitoredChannel.load();
            if (channel > 0) {
                BlockMarks marks;
                qel::sound::AudioBlockPtr block = TestEngine->NextBlock(channel, marks);
                if (block) {
                    ++offered;
                    if (TestEngine->PlayData(block, marks) == 1) ++played;
                    block.reset();  // not taken: the monitor frees it
                }
            }
            MonitorBusy = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    MonitoredChannel = 1;
    auto waitOffered = [&](int n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (offered.load() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    for (int round = 0; round < 4; ++round) {
        waitOffered(2 * round + 2);
        {
            MonitorGuard guard;  // stop with reselection, as the stop button does
            engine->StopDevices(true);
        }
        EXPECT_FALSE(engine->started());
        EXPECT_NE(engine->play(), nullptr);
        engine->StartDevices();
        waitOffered(2 * round + 3);
        {
            MonitorGuard guard;  // the playback card chosen again
            engine->SelectOutput();
        }
        EXPECT_TRUE(engine->started());
        engine->ResetSound();
    }
    EXPECT_EQ(MonitoredChannel, 1) << "the guard gives the channel back";
    quit = true;
    monitor.join();
    EXPECT_GT(offered.load(), 4);
    EXPECT_GT(played.load(), 0);
    TestEngine = nullptr;
    delete engine;
}

}  // namespace
}  // namespace engine_test
