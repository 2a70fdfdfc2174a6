// Shared pieces of the playback tests: a machine with one simulated playback card and a
// hand-driven clock, blocks of both header forms, and waiting for the play thread.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "play/debug_log.h"
#include "qelsound/audio_block.h"
#include "sim/soundcard.h"
#include "win/clock.h"
#include "win/test_root.h"

namespace qel::sound::test {

using Bytes = std::vector<std::uint8_t>;

// Polls (real time, bounded) until pred holds; the play thread and the device worker run beside
// the test.
template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline Bytes Pcm16Bytes(const std::vector<std::int16_t>& s) {
    Bytes b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

// A 72-byte block around data.
inline Bytes PcmKindBlock(std::uint8_t kind, std::int16_t channel, double start, std::uint32_t durationMs,
                          std::uint32_t rate, std::uint16_t bits, std::uint8_t tag, const Bytes& data) {
    auto h = MakeAudioHeader(kind, "chan", channel, 0, rate, bits, tag);
    h.StartTime = start;
    h.DurationMs = durationMs;
    h.DataSize = static_cast<std::uint32_t>(data.size());
    Bytes b(kAudioHeaderSize + data.size());
    WriteAudioHeader(b.data(), h);
    std::memcpy(b.data() + kAudioHeaderSize, data.data(), data.size());
    return b;
}

// One voice record: its 17-byte header (in-use, start, duration, DataFormat, length) and data.
struct VoiceRecord {
    std::uint16_t format;
    Bytes data;
};

// A 66-byte phone-line block around voice records.
inline Bytes PhoneBlock(std::int16_t channel, double start, std::uint32_t durationMs,
                        const std::vector<VoiceRecord>& records) {
    Bytes payload;
    for (const auto& r : records) {
        std::uint8_t head[17] = {};
        head[0] = 1;
        const auto len = static_cast<std::uint16_t>(r.data.size());
        std::memcpy(head + 13, &r.format, 2);
        std::memcpy(head + 15, &len, 2);
        payload.insert(payload.end(), head, head + 17);
        payload.insert(payload.end(), r.data.begin(), r.data.end());
    }
    auto h = MakePhoneLineHeader("line", channel, 0, start, durationMs, static_cast<std::uint32_t>(payload.size()),
                                 static_cast<std::uint16_t>(records.size()));
    Bytes b(kPhoneLineHeaderSize + payload.size());
    WriteAudioHeader(b.data(), h);
    std::memcpy(b.data() + kPhoneLineHeaderSize, payload.data(), payload.size());
    return b;
}

// A machine whose one sound card (device 0) plays at 8000 or 16000 Hz and keeps what it played.
class PlayFixture : public testing::Test {
protected:
    PlayFixture() {
        std::ofstream(root_.path() / "hardware.ini")
            << "[machine]\nreal-cards = no\n[soundcard]\nname = Speaker\nrates = 8000, 16000\nmixer.playback = wave, cd\n";
        DebugLogResetForTest();
    }
    Bytes Played() {
        sim::WavData w;
        return sim::playedSound(0, w) ? w.data : Bytes{};
    }
    // Moves the clock in steps, so the device hands back each buffer as it ends.
    void Advance(int ms) {
        for (; ms > 0; ms -= 10) clock_.advanceMs(ms < 10 ? ms : 10);
    }

    qel::test::TempMachineRoot root_;
    ManualClock clock_{46000.25};
    ScopedClock scoped_{clock_};
};

}  // namespace qel::sound::test
