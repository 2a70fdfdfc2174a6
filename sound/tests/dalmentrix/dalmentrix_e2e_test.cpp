// A voice recorder seen from the host: the configuration in the registry, a simulated recorder in
// the machine's hardware description, and the blocks, levels, alarms and switches of the exports.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "block/level.h"
#include "config/defaults.h"
#include "config/sound_lists.h"
#include "qelsound/audio_block.h"
#include "qelsound/qelsound.h"
#include "tapelink/tapelink.h"
#include "win/clock.h"
#include "win/test_root.h"

namespace qel::sound::test {
namespace {

constexpr int kEnabled = 1, kSwitchable = 2, kAlarm = 4, kGain = 16;

double Tone(int ch) { return 250.0 * (ch + 1); }

double Dominant(const std::int16_t* s, std::size_t n, double rate) {
    double best = 0, bestPower = -1;
    for (int ch = 0; ch < 12; ++ch) {
        const double c = 2 * std::cos(2 * std::numbers::pi * Tone(ch) / rate);
        double q1 = 0, q2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double q0 = c * q1 - q2 + s[i];
            q2 = q1;
            q1 = q0;
        }
        const double power = q1 * q1 + q2 * q2 - c * q1 * q2;
        if (power > bestPower) bestPower = power, best = Tone(ch);
    }
    return best;
}

class RecorderHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream f(root_.path() / "hardware.ini");
        f << "[voicerecorder]\ndevice = 1\nid = DR-0100\n";
        for (int ch = 0; ch < 12; ++ch) f << "source" << ch << " = tone " << Tone(ch) << " 40\n";
        f << "[voicerecorder]\ndevice = 2\nid = DR-0200\nsource0 = tone 1000 90\n";
    }
    void TearDown() override { _QelSound_Close(); }

    // A recorder record as discovery makes it, every channel enabled and numbered from first.
    static SoundDevPar* Recorder(const char* id, int devNumber, int first, int blockMs) {
        SoundDevDefaults d;
        d.kind = kKindVoiceRecorder;
        d.devNumber = devNumber;
        const std::string caption = std::string("Dalmentrix-") + id;
        d.caption = caption.c_str();
        SoundDevPar* r = MakeDefaultSoundDevPar(d);
        SoundDevPar::SetFormatTag(r, 1);
        SoundDevPar::SetBlockMs(r, blockMs);
        SoundDevPar::SetQueueDepth(r, 50);
        for (int i = 0; i < 12; ++i) {
            SoundDevPar::ChangeChanFlags(r, i, kEnabled | kSwitchable, 1);
            SoundDevPar::SetChanNumber(r, i, first + i);
            SoundDevPar::SetChanName(r, i, ("in" + std::to_string(i)).c_str());
        }
        return r;
    }
    int OpenWith(std::vector<SoundDevPar*> recs) {
        SoundDevList list(recs.begin(), recs.end());
        SoundDevOutList outs;
        EXPECT_TRUE(SaveSoundDevList(&list));
        EXPECT_TRUE(SaveSoundDevOutList(&outs));
        for (auto* r : recs) SoundDevPar::Free(r);
        int* count = _QelSound_Open();
        return count ? *count : -1;
    }
    // Waits (real time, bounded) for the next block of host channel idx.
    static bool NextBlock(int idx, std::vector<std::uint8_t>& block, int ms = 5000) {
        block.assign(72 + 64 * 1024, 0);
        double start = 0;
        unsigned seconds = 0, size = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (_QelSound_GetData(idx, &start, &seconds, block.data(), &size)) {
                block.resize(size);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Takes every block queued for host channel idx; gives how many.
    static int Drain(int idx) {
        std::vector<std::uint8_t> block(72 + 64 * 1024);
        double start = 0;
        unsigned seconds = 0, size = 0;
        int n = 0;
        while (_QelSound_GetData(idx, &start, &seconds, block.data(), &size)) ++n;
        return n;
    }
    // Waits (real time, bounded) until done() holds.
    template <class Done>
    static bool Eventually(Done done, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    qel::test::TempMachineRoot root_;
};

TEST_F(RecorderHost, TwelveTonesArriveInTheirChannelsWithGainAndLevel) {
    SoundDevPar* r = Recorder("DR-0100", 1, 1, 200);
    SoundDevPar::ChangeChanFlags(r, 6, kGain, 1);
    SoundDevPar::SetChanGain(r, 6, 2.0f);
    ASSERT_EQ(OpenWith({r}), 12);
    for (int idx = 1; idx <= 12; ++idx) {
        const int ch = idx - 1;
        std::vector<std::uint8_t> b;
        ASSERT_TRUE(NextBlock(idx, b)) << idx;
        QelSoundBlockHeader h;
        std::memcpy(&h, b.data(), sizeof h);
        EXPECT_EQ(h.header_size, 72);
        EXPECT_EQ(h.device_kind, QELSOUND_KIND_VOICE_RECORDER);
        EXPECT_EQ(h.global_channel, idx);
        EXPECT_EQ(h.channel_tag, 0);
        EXPECT_EQ(std::string(h.channel_name), "in" + std::to_string(ch));
        EXPECT_EQ(h.duration_ms, 200u);
        EXPECT_EQ(h.u.pcm.sample_rate, 8000u);
        EXPECT_EQ(h.u.pcm.bits_per_sample, 16);
        ASSERT_EQ(h.data_size, 3200u);
        const auto* s = reinterpret_cast<const std::int16_t*>(b.data() + 72);
        EXPECT_EQ(Dominant(s, 1600, 8000), Tone(ch)) << idx;
        EXPECT_EQ(h.level, Level16(s, 1600, LevelWindows::Nineteen)) << idx;
        const int peak = *std::max_element(s, s + 1600);
        EXPECT_NEAR(peak, (ch == 6 ? 0.8 : 0.4) * 32767, 300) << idx;
    }
}

TEST_F(RecorderHost, TwoRecordersAlarmAndSwitching) {
    SoundDevPar* a = Recorder("DR-0100", 1, 1, 100);
    SoundDevPar* b = Recorder("DR-0200", 2, 13, 100);
    SoundDevPar::ChangeChanFlags(b, 0, kAlarm, 1);
    SoundDevPar::SetChanThreshold(b, 0, 70);
    SoundDevPar::ChangeChanFlags(b, 1, kAlarm, 1);
    SoundDevPar::SetChanThreshold(b, 1, 10);  // silence never reaches it
    ASSERT_EQ(OpenWith({a, b}), 24);
    std::vector<std::uint8_t> blk;
    ASSERT_TRUE(NextBlock(13, blk));
    EXPECT_EQ(blk[3], QELSOUND_KIND_VOICE_RECORDER);
    // The alarm is raised just after its block is queued.
    EXPECT_TRUE(Eventually([] { return _QelSound_GetAlarm(13) == 1; }));
    // Read and cleared: raised again only by a block that came since. A block is queued before
    // its alarm is raised, so the block that raised it again may be among those drained first.
    const int drained = Drain(13);
    if (_QelSound_GetAlarm(13) != 0) {
        EXPECT_GT(drained + Drain(13), 0) << "raised again without a block";
    }
    EXPECT_EQ(_QelSound_GetAlarm(14), 0);
    ASSERT_TRUE(NextBlock(1, blk));

    // Channels 2 and 3 are filled by the same rounds of the capture thread, so blocks of 3 tell
    // how far it went: after four of them anything of 2 begun before the switch has come.
    _QelSound_ChannelOff(2);
    Drain(3);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(NextBlock(3, blk));
    Drain(2);  // what was queued before
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(NextBlock(3, blk));
    EXPECT_EQ(Drain(2), 0);
    _QelSound_ChannelOn(2);
    EXPECT_TRUE(NextBlock(2, blk));
    _QelSound_Close();
    EXPECT_EQ(_GetRecordStatus("DR-0100"), TAPELINK_STOPPED);
}

}  // namespace
}  // namespace qel::sound::test

namespace qel::sound::test {
namespace {

// A probe for a real machine, not a test: with QEL_FIELD_SECONDS set it captures a voice recorder
// and a Bt878 board through the exports for that many seconds of real time (run it on a starved
// or stopped process) and prints every join of their blocks with how far the sound moved against
// the stamps there (a 1 Hz tone tells): a gap where sound was lost moves nothing; a jump or an
// overlap where the tone runs on moves it by the join. Skipped otherwise.
TEST_F(RecorderHost, FieldProbeOfJoinsOnThisMachine) {
    const char* env = std::getenv("QEL_FIELD_SECONDS");
    if (!env) GTEST_SKIP() << "set QEL_FIELD_SECONDS to run the probe";
    const int seconds = std::atoi(env);
    {
        std::ofstream f(root_.path() / "hardware.ini");
        f << "[voicerecorder]\ndevice = 1\nid = DR-0100\nsource0 = tone 1 40\n"
          << "[bt878]\nindex = 0\nsource = tone 1 50\n";
    }
    SoundDevPar* rec = Recorder("DR-0100", 1, 1, 1000);
    SoundDevDefaults d;
    d.kind = kKindBt878;
    d.hwIndex = 0;
    d.devNumber = 2;
    d.channels = 1;
    SoundDevPar* bt = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetUseFlags(bt, USE_ENABLED);
    SoundDevPar::SetRate(bt, 8000);
    SoundDevPar::SetBits(bt, 16);
    SoundDevPar::SetFormatTag(bt, 1);
    SoundDevPar::SetBlockMs(bt, 1000);
    SoundDevPar::SetQueueDepth(bt, 50);
    SoundDevPar::ChangeChanFlags(bt, 0, kEnabled | kSwitchable, 1);
    SoundDevPar::SetChanNumber(bt, 0, 13);
    ASSERT_EQ(OpenWith({rec, bt}), 13);
    struct Taken {
        double start;
        std::vector<std::int16_t> x;
    };
    std::vector<Taken> got[2];
    const int idx[2] = {1, 13};
    std::vector<std::uint8_t> block(72 + 64 * 1024);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int c = 0; c < 2; ++c) {
            double start = 0;
            unsigned secs = 0, size = 0;
            while (_QelSound_GetData(idx[c], &start, &secs, block.data(), &size)) {
                AudioBlockHeader h;
                std::memcpy(&h, block.data(), sizeof h);
                Taken t{h.StartTime, std::vector<std::int16_t>(h.DataSize / 2)};
                std::memcpy(t.x.data(), block.data() + 72, t.x.size() * 2);
                got[c].push_back(std::move(t));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int c = 0; c < 2; ++c) {
        const auto& b = got[c];
        int moved = 0, gaps = 0;
        double worst = 0;
        std::string list;
        for (std::size_t k = 1; k < b.size(); ++k) {
            const double join = (b[k].start - (b[k - 1].start + double(b[k - 1].x.size()) / 8000 / 86400)) * kMsPerDay;
            // Where the tone says each block starts (in ms, modulo its 1 s period) against its stamp.
            auto toneMs = [&](const Taken& t) {
                double s = 0, co = 0;
                for (std::size_t i = 0; i < t.x.size(); ++i) {
                    const double w = 2 * std::numbers::pi * double(i) / 8000;
                    s += t.x[i] * std::sin(w);
                    co += t.x[i] * std::cos(w);
                }
                return std::atan2(co, s) / (2 * std::numbers::pi) * 1000;
            };
            const double offPrev = b[k - 1].start * kMsPerDay - toneMs(b[k - 1]);
            const double offThis = b[k].start * kMsPerDay - toneMs(b[k]);
            const double shift = std::remainder(offThis - offPrev, 1000.0);
            if (std::abs(join) > 0.5) ++gaps;
            if (std::abs(shift) > 2) {
                ++moved;
                worst = std::max(worst, std::abs(shift));
            }
            if (std::abs(join) > 0.5 || std::abs(shift) > 2)
                list += " [" + std::to_string(k) + ": join " + std::to_string(int(std::lround(join))) + " ms, sound moved " +
                        std::to_string(int(std::lround(shift))) + " ms]";
        }
        std::printf("%s: %zu blocks, %d joins not 0, %d where the sound moved against the stamps (worst %.1f ms)%s\n",
                    c == 0 ? "recorder" : "bt878", b.size(), gaps, moved, worst, list.c_str());
    }
}

}  // namespace
}  // namespace qel::sound::test
