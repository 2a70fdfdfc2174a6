// Play calls from several host threads at once, with resets, position reads, volume changes and
// capture play between them, while the card plays and hands buffers back (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "../engine/stored_config.h"
#include "engine/service_sound.h"
#include "play/tplay.h"
#include "qelsound/audio_block.h"
#include "win/clock.h"
#include "win/test_root.h"

namespace qel::sound {
namespace {

std::vector<std::uint8_t> PcmBlock(std::int16_t channel, double start) {
    // The block is filled with bytes i * 7, truncated to 8 bits, so its data is not silence.
    const std::uint32_t bytes = 320;  // 20 ms at 8000 Hz, 16 bits
    std::vector<std::uint8_t> b(kAudioHeaderSize + bytes, 0);
    auto h = MakeAudioHeader(kKindSoundCard, "t", channel, 0, 8000, 16, 1);
    h.StartTime = start;
    h.DurationMs = 20;
    h.DataSize = bytes;
    WriteAudioHeader(b.data(), h);
    for (std::uint32_t i = 0; i < bytes; ++i) b[kAudioHeaderSize + i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

// Two A-law voice records of 10 ms each.
std::vector<std::uint8_t> PhoneBlock(std::int16_t channel, double start) {
    std::vector<std::uint8_t> payload;
    for (int r = 0; r < 2; ++r) {
        // A 17-byte record header with the format at byte 13 and the length at byte 15. 80 A-law
        // bytes are 80 samples, 10 ms at 8000 Hz.
        std::uint8_t head[17] = {};
        const std::uint16_t format = 8, len = 80;
        std::memcpy(head + 13, &format, 2);
        std::memcpy(head + 15, &len, 2);
        payload.insert(payload.end(), head, head + 17);
        payload.insert(payload.end(), len, static_cast<std::uint8_t>(0xD5 + r));
    }
    // The header announces the two records and the payload size in bytes.
    auto h = MakePhoneLineHeader("p", channel, 0, start, 20, static_cast<std::uint32_t>(payload.size()), 2);
    std::vector<std::uint8_t> b(kPhoneLineHeaderSize + payload.size());
    WriteAudioHeader(b.data(), h);
    std::memcpy(b.data() + kPhoneLineHeaderSize, payload.data(), payload.size());
    return b;
}

TEST(PlayThreads, PlayCallsFromSeveralThreadsWithResetsRunClean) {
    qel::test::TempMachineRoot root;
    // A single simulated card at 8000 Hz that the engine's play output opens.
    std::ofstream(root.path() / "hardware.ini") << "[machine]\nreal-cards = no\n[soundcard]\nname = Speaker\nrates = 8000\n";
    ManualClock clock(46000.25);
    ScopedClock scoped(clock);
    test::StoreConfig({}, {test::Output(0, true, 80)});
    {
        ServiceSound e;
        ASSERT_TRUE(e.hasPlay());
        // The card consumes its buffers as the clock moves.
        std::atomic<bool> done{false};
        // The clock moves 2 ms every 200 µs, so the card keeps playing and returning buffers while
        // the host threads call in.
        std::thread ticker([&] {
            while (!done.load()) {
                clock.advanceMs(2);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::atomic<int> unexpected{0};
        std::vector<std::thread> hosts;
        for (int t = 0; t < 4; ++t) {
            // Four threads of 250 calls each. (t + i) % 7 spreads the actions, so PCM plays
            // alternate channel 1 or 2 by thread parity and keep dropping each other's queues.
            // Resets, position reads, volume changes and capture play are interleaved with them.
            hosts.emplace_back([&, t] {
                std::vector<char> pcmOut(4096);
                for (int i = 0; i < 250; ++i) {
                    const double start = 46000.25 + i * 20 / kMsPerDay;
                    int r = 0;
                    switch ((t + i) % 7) {
                    case 0:
                    case 1: r = e.PlayData(PcmBlock(std::int16_t(1 + t % 2), start).data()); break;
                    case 2: r = e.PlayDataEX(PhoneBlock(3, start).data(), pcmOut.data()); break;
                    case 3: e.ResetSound(); break;
                    case 4: e.GetPosition(); break;
                    case 5: e.SetVolume(i % 101); break;
                    default: e.CapturePlay(i % 3 == 0); break;
                    }
                    // r stays 0 for actions that are not plays. Plays may return 0 or 1 when
                    // buffers are full, and any other result is counted.
                    if (r != 0 && r != 1) unexpected.fetch_add(1);
                }
            });
        }
        for (auto& h : hosts) h.join();
        // The ticker is stopped only after every host has finished, so buffers keep returning
        // while blocks are still arriving.
        done.store(true);
        ticker.join();
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_GT(TPlay::WrittenInProcess(), 0u) << "blocks reached the card";
        // Capture play is turned off so the final block is queued and not held back.
        e.CapturePlay(0);
        EXPECT_EQ(e.PlayData(PcmBlock(9, 46001.0).data()), 0) << "the output still takes blocks";
    }
}

}  // namespace
}  // namespace qel::sound
