// Test support for capture from phone lines end to end: a clock that runs by itself a few times
// faster than real time, the stored configuration and a fixture around the exports, the host's
// polling, and the checks and decoding of what it receives.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/sound_lists.h"
#include "devices/vostrelline_text.h"
#include "engine/config_bridge.h"
#include "linehw/vostrelhw.h"
#include "qelsound/audio_block.h"
#include "qelsound/qelsound.h"
#include "sim/lineadapter.h"
#include "vocodec/vocodec.h"
#include "win/clock.h"
#include "vostrelline_fixture.h"
#include "win/test_audio.h"
#include "win/test_root.h"

namespace qel::sound::test {

// Moves a manual clock by 1 ms every `realUs` microseconds of real time, so the library's
// workers, the simulated adapter and the host all run on one clock, faster than real time.
class RunningClock {
public:
    explicit RunningClock(ManualClock& c, int realUs = 100) : clock_(c) {
        thread_ = std::thread([this, realUs] {
            while (!stop_.load()) {
                clock_.advanceMs(1);
                std::this_thread::sleep_for(std::chrono::microseconds(realUs));
            }
        });
    }
    ~RunningClock() {
        stop_.store(true);
        thread_.join();
    }
    RunningClock(const RunningClock&) = delete;
    RunningClock& operator=(const RunningClock&) = delete;
    double ms() const { return static_cast<double>(clock_.monotonicNs()) / 1e6; }

private:
    ManualClock& clock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Stores one phone-line adapter record as the configuration the library opens.
inline void StoreLineConfig(const LineRecord& rec) {
    SoundDevList devs;
    const DWORD size = SoundDevPar::GetRecordSize(rec.get());
    SoundDevPar* copy = SoundDevPar::Allocate(size);
    std::memcpy(SoundDevPar::Bytes(copy), SoundDevPar::Bytes(rec.get()), size);
    devs.push_back(copy);
    SoundDevOutList outs;
    ASSERT_TRUE(SaveSoundDevList(&devs));
    ASSERT_TRUE(SaveSoundDevOutList(&outs));
    FreeParList(&devs);
}

// A fresh machine root without playback cards, the clock of the test, and the library closed at
// the end before the clock stops.
class LineCapture : public ::testing::Test {
protected:
    explicit LineCapture(double clockStart = 46000.5) : clock_(clockStart) {}
    void SetUp() override { cfg::SetWaveOutCountForTest([] { return 0u; }); }
    void TearDown() override {
        _QelSound_Close();  // the library's workers stop on the running clock
        running_.reset();
        cfg::SetWaveOutCountForTest(nullptr);
    }
    RunningClock& Run() {
        running_.emplace(clock_);
        return *running_;
    }
    qel::test::TempMachineRoot root_;
    ManualClock clock_;
    ScopedClock scoped_{clock_};
    std::optional<RunningClock> running_;
};

// A test-owned adapter, so the test can switch lines, unplug and plug it: line k carries a tone
// of freqs[k] at half scale.
class LineCaptureOwned : public LineCapture {
protected:
    std::unique_ptr<sim::SimLineAdapter> PlugAdapter(const std::string& hwid, const std::vector<double>& freqs) {
        sim::SimLineAdapter::Config c;
        c.hwId = hwid;
        c.lines = static_cast<int>(freqs.size());
        c.voxMs = 250;
        c.sound.resize(freqs.size());
        for (std::size_t k = 0; k < freqs.size(); ++k) {
            c.sound[k].on = true;
            c.sound[k].source = sim::SignalSource::tone(freqs[k], 50);
        }
        auto a = std::make_unique<sim::SimLineAdapter>(c);
        a->plug();
        return a;
    }
    std::unique_ptr<sim::SimLineAdapter> PlugAdapter(const std::string& hwid, int lines, double freq) {
        return PlugAdapter(hwid, std::vector<double>(static_cast<std::size_t>(lines), freq));
    }
};

// What a channel received: its blocks' checks, its voice records in order, its alarms.
struct LineTake {
    int blocks = 0;
    int alarms = 0;
    std::vector<std::vector<std::uint8_t>> records;  // each a 17-byte header and its data
    std::vector<double> starts;                      // block start times
    std::vector<std::uint32_t> durations;            // block durations, ms
    std::vector<std::uint8_t> levels;
    std::vector<int> counts;                         // records per block
};

// Checks one block as _QelSound_GetData gave it: the 66-byte form whose records fill its data
// exactly, each well formed, the duration their sum and the start the first one's time + 2 s.
inline void CheckPhoneBlock(const std::uint8_t* b, unsigned size, double start, unsigned seconds, LineTake& take) {
    AudioBlockHeader h{};
    ASSERT_GE(size, 66u);
    std::memcpy(&h, b, 66);
    ASSERT_EQ(h.HeaderSize, 66);
    ASSERT_EQ(h.DevKind, 2);
    ASSERT_EQ(size, 66u + h.DataSize);
    EXPECT_EQ(start, h.StartTime);
    EXPECT_EQ(seconds, (h.DurationMs + 500) / 1000);
    ASSERT_GT(h.Phone.RecordCount, 0);
    std::size_t at = 66;
    std::uint64_t duration = 0;
    for (int k = 0; k < h.Phone.RecordCount; ++k) {
        ASSERT_LE(at + sizeof(VoiceBlockHeader), size);
        VoiceBlockHeader r;
        std::memcpy(&r, b + at, sizeof r);
        const std::size_t length = r.Length, format = r.DataFormat;  // packed fields, read once
        const std::uint64_t recordStart = r.StartTime;
        ASSERT_GT(length, 0u);
        ASSERT_LE(at + sizeof r + length, size);
        EXPECT_TRUE(line::IsHostVoiceFormat(static_cast<std::uint16_t>(format))) << format;
        if (k == 0) {
            EXPECT_NEAR((h.StartTime - line::FileTimeToDateTime(recordStart)) * kMsPerDay, 2000.0, 0.01);
        }
        duration += r.Duration;
        take.records.emplace_back(b + at, b + at + sizeof r + length);
        at += sizeof r + length;
    }
    EXPECT_EQ(at, size);
    EXPECT_EQ(h.DurationMs, duration / 10000);
    EXPECT_LE(duration, 10'000'000u);
    take.starts.push_back(h.StartTime);
    take.durations.push_back(h.DurationMs);
    take.levels.push_back(h.Level);
    take.counts.push_back(h.Phone.RecordCount);
    ++take.blocks;
}

// Polls every host index until the clock has moved by `ms`.
inline void PollLines(RunningClock& clock, int count, double ms, std::map<int, LineTake>& takes,
                      bool readAlarms = true) {
    std::vector<std::uint8_t> buf(66 + 32000);
    const double until = clock.ms() + ms;
    while (clock.ms() < until) {
        for (int idx = 1; idx <= count; ++idx) {
            double start = 0;
            unsigned seconds = 0, size = 0;
            while (_QelSound_GetData(idx, &start, &seconds, buf.data(), &size))
                CheckPhoneBlock(buf.data(), size, start, seconds, takes[idx]);
            if (readAlarms && _QelSound_GetAlarm(idx)) ++takes[idx].alarms;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The records' sound as 16-bit samples, decoded as the hosts do (libVocodec, format 9 copied),
// with a new filter whenever the format changes; only records of `format` are kept.
inline std::vector<std::int16_t> DecodeRecords(const std::vector<std::vector<std::uint8_t>>& records,
                                               std::uint16_t format) {
    std::vector<std::int16_t> pcm;
    void* filter = nullptr;
    std::uint16_t current = 0;
    for (const auto& r : records) {
        VoiceBlockHeader h;
        std::memcpy(&h, r.data(), sizeof h);
        if (h.DataFormat != format) continue;
        const std::uint8_t* d = r.data() + sizeof h;
        if (format == 9) {
            for (std::size_t k = 0; k + 1 < h.Length; k += 2)
                pcm.push_back(static_cast<std::int16_t>(d[k] | d[k + 1] << 8));
            continue;
        }
        if (!filter || current != format) {
            DestroyFilter(filter);
            filter = CreateFilter(format);
            current = format;
        }
        std::vector<std::uint8_t> out(vocodec::FilterMaxOutput(format, h.Length));
        std::uint16_t n = 0;
        Filter(filter, d, h.Length, out.data(), &n);
        for (std::size_t k = 0; k + 1 < n; k += 2) pcm.push_back(static_cast<std::int16_t>(out[k] | out[k + 1] << 8));
    }
    DestroyFilter(filter);
    return pcm;
}

// How much of a stretch is the tone: its component's amplitude over the amplitude a pure sine
// of the same power would have (1 for a clean tone).
inline double TonePurity(const std::int16_t* x, std::size_t n, double freq) {
    const double rms = qel::test::rms(x, n);
    return rms > 0 ? qel::test::componentAmplitude(x, n, freq, 8000) / (rms * std::sqrt(2.0)) : 0;
}

}  // namespace qel::sound::test
