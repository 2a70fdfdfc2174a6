// Bt878 boards and IP cameras seen from the host: configuration in the registry, simulated boards
// and cameras in the machine description, and what _QelSound_GetData and _QelSound_GetAlarm give.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "config/sound_lists.h"
#include "engine/process_state.h"
#include "outside/lensgate.h"
#include "qelsound/audio_block.h"
#include "qelsound/qelsound.h"
#include "win/clock.h"
#include "win/module.h"
#include "win/test_audio.h"
#include "win/test_root.h"

namespace qel::sound {
namespace {

struct Dev {
    int kind;
    int hwIndex;
    int devNumber;
    int firstNumber;
    int channels;
    int enabledMask;
    int bits = 16;
    int codec = 0;  // cameras
    bool express = false;
    int queueDepth = 4;
    int alarmMask = 0;
    int threshold = 30;
};

SoundDevPar* Make(const Dev& d) {
    SoundDevDefaults def;
    def.kind = d.kind;
    def.hwIndex = d.hwIndex;
    def.devNumber = d.devNumber;
    def.channels = d.channels;
    def.express = d.express;
    SoundDevPar* rec = MakeDefaultSoundDevPar(def);
    SoundDevPar::SetUseFlags(rec, USE_ENABLED | (d.express ? USE_BT_EXPRESS : 0));
    SoundDevPar::SetChannelCount(rec, d.channels);
    SoundDevPar::SetRate(rec, 8000);
    SoundDevPar::SetBits(rec, d.bits);
    SoundDevPar::SetFormatTag(rec, 1);
    SoundDevPar::SetBlockMs(rec, 500);
    SoundDevPar::SetQueueDepth(rec, d.queueDepth);
    if (d.kind == kKindIpCamera) SoundDevPar::SetCamCodec(rec, d.codec);
    for (int i = 0; i < d.channels; ++i) {
        const bool on = (d.enabledMask >> i) & 1;
        SoundDevPar::SetChanIndex(rec, i, i);
        SoundDevPar::SetChanEnabled(rec, i, on);
        SoundDevPar::SetChanNumber(rec, i, on ? d.firstNumber + i : 0);
        std::string name = "d";
        name.append(std::to_string(d.devNumber)).append("c").append(std::to_string(i));
        SoundDevPar::SetChanName(rec, i, name.c_str());
        SoundDevPar::SetChanAlarmOn(rec, i, (d.alarmMask >> i) & 1);
        SoundDevPar::SetChanThreshold(rec, i, d.threshold);
    }
    return rec;
}

struct Received {
    std::vector<std::int16_t> samples;  // the blocks' samples in order, as 16-bit
    std::vector<AudioBlockHeader> headers;
};

class BoardsAndCameras : public testing::Test {
protected:
    void SetUp() override {
        for (auto& f : Bt878RouteDone) f = 0;
        std::ofstream(root.path() / "hardware.ini")
            << "[machine]\nreal-cards = no\n\n[bt878]\nindex = 0\nsource = tone 700 50\n\n"
               "[bt878]\nindex = 1\nexpress = yes\nsource = tone 1100 60\n\n"
               "[ipcamera]\nname = Gate\nchannels = 3\ncodec = 20\n"
               "source0 = tone 500 50\nsource1 = tone 900 30\nsource2 = tone 1300 40\n\n"
               "[ipcamera]\nname = Yard\nchannels = 2\ncodec = 53\nsource0 = tone 400 60\nsource1 = tone 1000 50\n";
        SoundDevList devs;
        // Channel numbers follow the list: board 1, board 2, camera 3..5, camera 6..7.
        devs.push_back(Make({.kind = kKindBt878, .hwIndex = 0, .devNumber = 1, .firstNumber = 1, .channels = 1,
                             .enabledMask = 1, .bits = 8, .queueDepth = 2}));
        devs.push_back(Make({.kind = kKindBt878, .hwIndex = 1, .devNumber = 2, .firstNumber = 2, .channels = 1,
                             .enabledMask = 1, .express = true, .alarmMask = 1}));
        devs.push_back(Make({.kind = kKindIpCamera, .hwIndex = 0, .devNumber = 3, .firstNumber = 3, .channels = 3,
                             .enabledMask = 0b111, .codec = 20}));
        devs.push_back(Make({.kind = kKindIpCamera, .hwIndex = 1, .devNumber = 4, .firstNumber = 6, .channels = 2,
                             .enabledMask = 0b11, .bits = 8, .codec = 53, .alarmMask = 0b10}));
        SaveSoundDevList(&devs);
        FreeParList(&devs);
    }
    void TearDown() override { _QelSound_Close(); }

    int* Open() {
        clock.setAutoAdvance(true);  // the boards' open sleeps
        int* count = _QelSound_Open();
        clock.setAutoAdvance(false);
        return count;
    }
    // Moves time by ms in 20 ms steps, letting the capture threads follow, and drains every
    // channel after each step when drain is set.
    void Run(int ms, bool drain) {
        for (int t = 0; t < ms; t += 20) {
            clock.advanceMs(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (drain)
                for (int idx = 1; idx <= 7; ++idx) Drain(idx);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The capture threads follow the clock at the machine's pace: on a busy machine they may lag
    // behind it. Moves time on (draining) until done() holds, for at most maxMs of clock time.
    template <class Done>
    bool RunUntil(Done done, int maxMs = 60000) {
        for (int t = 0; t < maxMs; t += 500) {
            if (done()) return true;
            Run(500, true);
        }
        return done();
    }
    int Drain(int idx) {
        int n = 0;
        std::vector<std::uint8_t> buf(72 + 64000);
        double start = 0;
        unsigned seconds = 0, size = 0;
        while (_QelSound_GetData(idx, &start, &seconds, buf.data(), &size)) {
            AudioBlockHeader h;
            std::memcpy(&h, buf.data(), sizeof h);
            EXPECT_EQ(size, 72u + h.DataSize);
            EXPECT_EQ(start, h.StartTime);
            EXPECT_EQ(seconds, (h.DurationMs + 500) / 1000) << "rounded to the second, 500 ms up";
            auto& r = got[idx];
            r.headers.push_back(h);
            for (std::uint32_t i = 0; i < h.DataSize; i += h.Pcm.BitsPerSample / 8)
                r.samples.push_back(h.Pcm.BitsPerSample == 16
                                        ? static_cast<std::int16_t>(buf[72 + i] | buf[72 + i + 1] << 8)
                                        : static_cast<std::int16_t>((buf[72 + i] - 128) * 256));
            ++n;
        }
        return n;
    }

    qel::test::TempMachineRoot root;
    ManualClock clock{46000.5};
    ScopedClock scoped{clock};
    std::map<int, Received> got;
};

TEST_F(BoardsAndCameras, EveryChannelDeliversItsToneThroughTheExports) {
    int* count = Open();
    ASSERT_TRUE(count);
    ASSERT_EQ(*count, 7);
    Run(4000, true);
    ASSERT_TRUE(RunUntil([&] {
        for (int idx = 1; idx <= 7; ++idx)
            if (got[idx].headers.size() < 6) return false;
        return true;
    })) << "about eight 500 ms blocks in 4 s";
    struct Case {
        int idx, kind, bits;
        const char* name;
        double freq, amp, tolerance;
    } cases[] = {
        {1, 4, 8, "d1c0", 700, 0.5, 0.03},  {2, 4, 16, "d2c0", 1100, 0.6, 0.02}, {3, 6, 16, "d3c0", 500, 0.5, 0.02},
        {4, 6, 16, "d3c1", 900, 0.3, 0.02}, {5, 6, 16, "d3c2", 1300, 0.4, 0.02}, {6, 6, 8, "d4c0", 400, 0.6, 0.05},
        {7, 6, 8, "d4c1", 1000, 0.5, 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Received& r = got[c.idx];
        ASSERT_GE(r.headers.size(), 6u) << "about eight 500 ms blocks in 4 s";
        for (const auto& h : r.headers) {
            EXPECT_EQ(h.DevKind, c.kind);
            EXPECT_STREQ(h.ChanName, c.name);
            EXPECT_EQ(h.GlobalChannel, c.idx);
            EXPECT_EQ(h.Pcm.BitsPerSample, c.bits);
            EXPECT_EQ(h.DataSize, 4000u * c.bits / 8);
        }
        // Leave the first block (start-up of decoders and offsets) out.
        const std::size_t from = 4000;
        const double amp =
            qel::test::componentAmplitude(r.samples.data() + from, r.samples.size() - from, c.freq, 8000) / 32767;
        EXPECT_NEAR(amp, c.amp, c.tolerance);
        double mean = 0;
        for (int i = 0; i < 8000; ++i) mean += std::abs(c.amp * std::sin(2 * M_PI * c.freq * i / 8000));
        EXPECT_NEAR(r.headers.back().Level, 255.0 * std::log10(1 + 9 * mean / 8000), 4);
    }
    // Alarms: the Express board and the second camera's second channel have detection on.
    EXPECT_EQ(_QelSound_GetAlarm(2), 1);
    // Read and cleared: a capture thread still behind the clock sets it again only with a block.
    Drain(2);
    if (_QelSound_GetAlarm(2) != 0) {
        EXPECT_GT(Drain(2), 0) << "read and cleared";
    }
    EXPECT_EQ(_QelSound_GetAlarm(7), 1);
    EXPECT_EQ(_QelSound_GetAlarm(1), 0);
    EXPECT_EQ(_QelSound_GetAlarm(6), 0);
    EXPECT_EQ(_QelSound_GetAlarm(3), 0);
}

TEST_F(BoardsAndCameras, QueuesKeepTheirBoundWhenTheHostStopsPolling) {
    ASSERT_EQ(*Open(), 7);
    // Board 1: QueueDepth 2, so 3 blocks; every other channel QueueDepth 4, so 5. A queue never
    // holds more than its bound; 5 s unpolled fill every queue to it once the capture threads have
    // caught up with the clock, so rounds go on until each channel has shown its full queue.
    const int want[8] = {0, 3, 5, 5, 5, 5, 5, 5};
    bool full[8] = {};
    for (int round = 0; round < 20; ++round) {
        Run(5000, false);
        bool all = true;
        for (int idx = 1; idx <= 7; ++idx) {
            const int n = Drain(idx);
            EXPECT_LE(n, want[idx]) << "channel " << idx;
            full[idx] = full[idx] || n == want[idx];
            all = all && full[idx];
        }
        if (all || HasFailure()) break;
    }
    for (int idx = 1; idx <= 7; ++idx) EXPECT_TRUE(full[idx]) << "channel " << idx << " never filled its queue";
    // Switched off, a channel queues no sound heard after the switch; the others go on.
    const double off = clock.localDateTime();
    _QelSound_ChannelOff(3);
    _QelSound_ChannelOff(1);
    Drain(3);  // what was queued before the switch
    Drain(1);
    got.clear();
    ASSERT_TRUE(RunUntil([&] { return got[4].headers.size() >= 2; }));
    Run(1500, true);
    for (int idx : {1, 3})
        for (const auto& h : got[idx].headers)
            EXPECT_LE(h.StartTime + (double(h.DurationMs) - 1) / kMsPerDay, off) << "channel " << idx;
    const double on = clock.localDateTime();
    _QelSound_ChannelOn(3);
    EXPECT_TRUE(RunUntil([&] {
        int after = 0;
        for (const auto& h : got[3].headers) after += h.StartTime >= on - 1 / kMsPerDay;
        return after >= 2;
    }));
}

TEST_F(BoardsAndCameras, ACameraThatDropsOffAndReturns) {
    HMODULE lensgate = LoadLibraryA("Lensgate");
    auto setOnline = reinterpret_cast<IPCamSimSetOnlineFn>(GetProcAddress(lensgate, "IPCamSimSetOnline"));
    ASSERT_TRUE(setOnline);
    ASSERT_EQ(*Open(), 7);
    Run(1500, true);
    setOnline(0, 0);
    // A block the capture thread had begun before the camera went away may still come, however
    // late; none may start while it is away.
    const double away = clock.localDateTime();
    Run(600, true);
    got.clear();
    ASSERT_TRUE(RunUntil([&] { return got[6].headers.size() >= 2 && got[1].headers.size() >= 2; }))
        << "the other camera and the board go on";
    Run(2000, true);
    for (const auto& h : got[3].headers) EXPECT_LT(h.StartTime, away) << "a camera away delivers nothing";
    setOnline(0, 1);
    got.clear();
    ASSERT_TRUE(RunUntil([&] { return got[3].headers.size() >= 4; }));
    const auto& s = got[3].samples;
    EXPECT_NEAR(qel::test::componentAmplitude(s.data() + 4000, s.size() - 4000, 500, 8000) / 32767, 0.5, 0.03);
    _QelSound_Close();
    FreeLibrary(lensgate);
}

}  // namespace
}  // namespace qel::sound
