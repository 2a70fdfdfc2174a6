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

}  // namespace
}  // namespace qel::sound
