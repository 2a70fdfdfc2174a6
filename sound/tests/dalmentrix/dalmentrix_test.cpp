// The voice-recorder device: its channels' block completion with exact samples, the sorting of
// recorder words, and capture from a simulated recorder through libTapelink.so.
#include "devices/dalmentrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "../block/block_checks.h"
#include "block/level.h"
#include "config/defaults.h"
#include "sim/voicerecorder.h"
#include "win/clock.h"
#include "win/test_root.h"

namespace qel::sound::test {
namespace {

using qel::sim::SignalSource;
using qel::sim::SimVoiceRecorder;

constexpr int kEnabled = 1, kSwitchable = 2, kAlarm = 4, kGain = 16;

struct Record {
    SoundDevPar* rec;
    Record(const char* caption, DWORD rate, int formatTag, int blockMs, int queueDepth, int flags = kEnabled | kSwitchable) {
        SoundDevDefaults d;
        d.kind = kKindVoiceRecorder;
        d.caption = caption;
        rec = MakeDefaultSoundDevPar(d);
        SoundDevPar::SetRate(rec, rate);
        SoundDevPar::SetBits(rec, 16);
        SoundDevPar::SetFormatTag(rec, formatTag);
        SoundDevPar::SetBlockMs(rec, blockMs);
        SoundDevPar::SetQueueDepth(rec, queueDepth);
        for (int i = 0; i < 12; ++i) {
            SoundDevPar::ChangeChanFlags(rec, i, static_cast<WORD>(flags), 1);
            SoundDevPar::SetChanNumber(rec, i, 20 + i);
            SoundDevPar::SetChanName(rec, i, ("rec" + std::to_string(i)).c_str());
        }
    }
    ~Record() { SoundDevPar::Free(rec); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
};

std::vector<std::int16_t> Samples(const std::uint8_t* block) {
    const auto* h = HeaderOf(block);
    std::vector<std::int16_t> s(h->DataSize / 2);
    std::memcpy(s.data(), block + h->HeaderSize, s.size() * 2);
    return s;
}

// The strongest of the candidate frequencies in the samples (Goertzel).
double Dominant(const std::vector<std::int16_t>& s, const std::vector<double>& candidates, double rate) {
    double best = 0, bestPower = -1;
    for (double f : candidates) {
        const double c = 2 * std::cos(2 * std::numbers::pi * f / rate);
        double q1 = 0, q2 = 0;
        for (std::int16_t x : s) {
            const double q0 = c * q1 - q2 + x;
            q2 = q1;
            q1 = q0;
        }
        const double power = q1 * q1 + q2 * q2 - c * q1 * q2;
        if (power > bestPower) bestPower = power, best = f;
    }
    return best;
}

bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Dalmentrix : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root_;
};

// ---- the channel's block completion, with samples handed in directly ----

TEST_F(Dalmentrix, BlockBytesGainAndClipping) {
    Record r("Dalmentrix-X", 8000, 1, 1000, 4, kEnabled | kSwitchable | kGain);
    SoundDevPar::SetChanGain(r.rec, 0, 2.0f);
    TDalmentrix dev;
    ASSERT_EQ(dev.OpenDeviceStream(r.rec), 1);
    RecChannel ch(dev, r.rec, 0, 16000);  // 8000 Hz, 16 bits, 1000 ms
    ASSERT_TRUE(ch.valid());
    ASSERT_EQ(ch.samplesPerBlock(), 8000u);
    const std::int16_t in[] = {20000, -20000, -100, 100, 16383, -16384, 0};
    for (std::size_t k = 0; k < 8000; ++k) ch.Add(in[k % 7]);
    auto b = ch.PopBlock();
    ASSERT_TRUE(b);
    const auto* h = HeaderOf(b.get());
    EXPECT_EQ(h->HeaderSize, 72);
    EXPECT_EQ(h->DevKind, 3);
    EXPECT_EQ(h->DurationMs, 1000u);
    EXPECT_EQ(h->DataSize, 16000u);
    EXPECT_EQ(h->GlobalChannel, 20);
    EXPECT_EQ(h->ChanTag, 0);
    EXPECT_STREQ(h->ChanName, "rec0");
    const auto s = Samples(b.get());
    const std::int16_t want[] = {32752, -32768, -200, 200, 32766, -32768, 0};
    for (std::size_t k = 0; k < 14; ++k) EXPECT_EQ(s[k], want[k % 7]) << k;
    EXPECT_EQ(h->Level, Level16(s.data(), s.size(), LevelWindows::Nineteen));
}

TEST_F(Dalmentrix, NineteenWindowLevelAlarmAndQueueBound) {
    qel::ManualClock manual{46000.5};
    qel::ScopedClock scoped{manual};
    Record r("Dalmentrix-X", 8000, 1, 100, 4, kEnabled | kSwitchable | kAlarm);
    SoundDevPar::SetChanThreshold(r.rec, 1, 0);
    SoundDevPar::SetChanThreshold(r.rec, 2, 40);
    TDalmentrix dev;
    ASSERT_EQ(dev.OpenDeviceStream(r.rec), 1);
    RecChannel quiet(dev, r.rec, 1, 1600);
    RecChannel burst(dev, r.rec, 2, 1600);
    // Silence latches a threshold of 0; six blocks leave the four newest.
    for (int blk = 0; blk < 6; ++blk)
        for (int k = 0; k < 800; ++k) quiet.Add(static_cast<std::int16_t>(blk));
    EXPECT_TRUE(quiet.alarm().Take());
    EXPECT_EQ(quiet.queued(), 4u);
    EXPECT_EQ(Samples(quiet.PopBlock().get())[0], 2);
    // A loud tenth: 19 windows see it at full strength.
    for (int k = 0; k < 800; ++k) burst.Add(k >= 720 ? 32752 : 0);
    auto b = burst.PopBlock();
    ASSERT_TRUE(b);
    EXPECT_GE(HeaderOf(b.get())->Level, 254);
    EXPECT_TRUE(burst.alarm().Take());
    // Recording off: nothing queued, the alarm still latches.
    burst.SetRecording(false);
    manual.advanceMs(200);  // the block's sound (100 ms) is heard after the switch
    for (int k = 0; k < 800; ++k) burst.Add(20000);
    EXPECT_EQ(burst.queued(), 0u);
    EXPECT_TRUE(burst.alarm().Take());
    for (int k = 0; k < 800; ++k) burst.Add(0);
    EXPECT_FALSE(burst.alarm().Take());
}

// ---- capture from a simulated recorder ----

struct RecorderMachine {
    SimVoiceRecorder sim;
    explicit RecorderMachine(const std::string& id, int device = 0) : sim(Config(id, device)) { sim.plug(); }
    static SimVoiceRecorder::Config Config(const std::string& id, int device) {
        SimVoiceRecorder::Config c;
        c.device = device;
        c.id = id;
        for (int ch = 0; ch < 12; ++ch) c.sources.push_back(SignalSource::tone(Tone(ch), 40));
        return c;
    }
    static double Tone(int ch) { return 250.0 * (ch + 1); }
};

TEST_F(Dalmentrix, TwelveTonesArriveInTheirChannels) {
    RecorderMachine m("DR-0001", 2);
    Record r("Dalmentrix-DR-0001", 8000, 1, 100, 20);
    SoundDevPar::ChangeChanFlags(r.rec, 4, kGain, 1);
    SoundDevPar::SetChanGain(r.rec, 4, 0.5f);
    TDalmentrix dev;
    ASSERT_EQ(dev.Open(r.rec), 1);
    EXPECT_EQ(dev.recorderId(), "DR-0001");
    EXPECT_EQ(m.sim.channels(), 12);
    EXPECT_EQ(m.sim.divisor(), 250u);
    ASSERT_TRUE(WaitFor([&] {
        for (int ch = 0; ch < 12; ++ch)
            if (dev.queued(ch) < 2) return false;
        return true;
    }));
    std::vector<double> candidates;
    for (int ch = 0; ch < 12; ++ch) candidates.push_back(RecorderMachine::Tone(ch));
    for (int ch = 0; ch < 12; ++ch) {
        auto b = dev.PopBlock(ch);
        ASSERT_TRUE(b) << ch;
        const auto* h = HeaderOf(b.get());
        EXPECT_EQ(h->DevKind, 3);
        EXPECT_EQ(h->GlobalChannel, 20 + ch);
        EXPECT_EQ(h->DurationMs, 100u);
        EXPECT_EQ(h->Pcm.SampleRate, 8000u);
        ASSERT_EQ(h->DataSize, 1600u);
        const auto s = Samples(b.get());
        EXPECT_EQ(Dominant(s, candidates, 8000), RecorderMachine::Tone(ch)) << ch;
        if (ch != 4) {
            for (std::int16_t x : s) ASSERT_EQ(x & 0xF, 0);  // the recorder's 12 bits
        }
        EXPECT_EQ(h->Level, Level16(s.data(), s.size(), LevelWindows::Nineteen));
        const int peak = *std::max_element(s.begin(), s.end());
        EXPECT_NEAR(peak, ch == 4 ? 0.2 * 32767 : 0.4 * 32767, 200) << ch;
    }
}

TEST_F(Dalmentrix, WordsAreSortedByTheirInputNumber) {
    RecorderMachine m("DR-0005");
    Record r("Dalmentrix-DR-0005", 8000, 1, 1, 100);  // 8 samples a block
    SoundDevPar::ChangeChanFlags(r.rec, 7, kSwitchable, 0);  // enabled but not switchable
    TDalmentrix dev;
    ASSERT_EQ(dev.Open(r.rec), 1);
    ASSERT_TRUE(WaitFor([&] { return dev.queued(5) >= 1; }));
    // The recorder goes quiet; the poll thread finds the ring empty from now on.
    m.sim.unplug();
    // Blocks already on their way still come: drain until three rounds in a row bring none.
    for (int quiet = 0; quiet < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool any = false;
        for (int ch = 0; ch < 12; ++ch)
            while (dev.PopBlock(ch)) any = true;
        quiet = any ? 0 : quiet + 1;
    }
    std::vector<std::uint16_t> words;
    for (int k = 0; k < 16; ++k) {
        words.push_back(0x1235);  // the sample 0x1230 for input 5
        words.push_back(static_cast<std::uint16_t>(0xFFF0 | 7));
        words.push_back(0x777C);  // inputs 12 to 15 do not exist
        words.push_back(0x888F);
    }
    RecBuf buf{words.data(), static_cast<std::uint16_t>(words.size()), static_cast<std::uint16_t>(words.size())};
    dev.SortBuffer(buf);
    AudioBlockPtr last, b;
    while ((b = dev.PopBlock(5))) last = std::move(b);
    ASSERT_TRUE(last);
    for (std::int16_t x : Samples(last.get())) EXPECT_EQ(x, 0x1230);
    EXPECT_EQ(dev.PopBlock(7), nullptr);
    for (int ch : {0, 1, 6, 11}) EXPECT_EQ(dev.PopBlock(ch), nullptr) << ch;
}

TEST_F(Dalmentrix, CodedBlocksAndSwitchingAChannel) {
    RecorderMachine m("DR-0002");
    Record r("Dalmentrix-DR-0002", 8000, 17, 100, 50);  // IMA ADPCM
    SoundDevPar::ChangeChanFlags(r.rec, 9, kSwitchable, 0);
    TDalmentrix dev;
    ASSERT_EQ(dev.Open(r.rec), 1);
    dev.ChannelOff(3);
    dev.ChannelOff(9);  // not switchable: stays as it is (and never receives samples)
    ASSERT_TRUE(WaitFor([&] { return dev.queued(0) >= 3; }));
    EXPECT_EQ(dev.queued(3), 0u);
    EXPECT_EQ(dev.queued(9), 0u);
    auto b = dev.PopBlock(0);
    ASSERT_TRUE(b);
    EXPECT_EQ(HeaderOf(b.get())->Pcm.FormatTag, 17);
    EXPECT_LT(HeaderOf(b.get())->DataSize, 1600u);
    dev.ChannelOn(3);
    ASSERT_TRUE(WaitFor([&] { return dev.queued(3) >= 1; }));
    EXPECT_EQ(dev.PopBlock(12), nullptr);
    EXPECT_EQ(dev.PopBlock(-1), nullptr);
}

TEST_F(Dalmentrix, OpenGivesZeroWhenTheRecorderDoesNotStart) {
    RecorderMachine m("DR-0003");
    struct Case {
        const char* what;
        const char* caption;
        DWORD rate;
    } cases[] = {
        {"rate other than 8000", "Dalmentrix-DR-0003", 16000},
        {"unknown recorder", "Dalmentrix-DR-9999", 8000},
        {"no identifier", "Dalmentrix", 8000},
    };
    for (const Case& c : cases) {
        Record r(c.caption, c.rate, 1, 100, 4);
        TDalmentrix dev;
        EXPECT_EQ(dev.Open(r.rec), 0) << c.what;
        EXPECT_FALSE(dev.running());
        EXPECT_EQ(dev.PopBlock(0), nullptr);
        EXPECT_EQ(dev.TakeAlarm(0), 0);
        dev.ChannelOn(0);
        EXPECT_EQ(m.sim.readsWaiting(), 0u) << c.what;
    }
    // The recorder recording for another device is not taken from it.
    Record r("Dalmentrix-DR-0003", 8000, 1, 100, 4);
    TDalmentrix first;
    ASSERT_EQ(first.Open(r.rec), 1);
    TDalmentrix second;
    EXPECT_EQ(second.Open(r.rec), 0);
    EXPECT_TRUE(WaitFor([&] { return first.queued(0) >= 1; }));
}

TEST_F(Dalmentrix, ReopenAndDestructionStopTheRecorder) {
    RecorderMachine m("DR-0004");
    Record r("Dalmentrix-DR-0004", 8000, 1, 50, 4);
    {
        TDalmentrix dev;
        ASSERT_EQ(dev.Open(r.rec), 1);
        ASSERT_TRUE(WaitFor([&] { return dev.queued(0) >= 1; }));
        ASSERT_EQ(dev.Open(r.rec), 1);  // stops, joins and frees before opening afresh
        EXPECT_EQ(dev.queued(0), 0u);
        ASSERT_TRUE(WaitFor([&] { return dev.queued(0) >= 1; }));
    }
    EXPECT_EQ(_GetRecordStatus("DR-0004"), TAPELINK_STOPPED);
    EXPECT_TRUE(WaitFor([&] { return m.sim.readsWaiting() == 0; }, 1000));
}

// Blocks are stamped by their sample count. The poll thread held up, the ring's buffers wait and
// are taken at one moment, each said to be heard by then less the buffers waiting behind it: the
// blocks run on. Held up past what the ring and the recorder's own buffer hold, the recorder loses
// its oldest words; the buffers then come late, and once that has lasted two seconds the stamps
// move on by the time lost: one gap of that length, never an overlap.
TEST_F(Dalmentrix, BlocksFollowTheirSampleCountThroughAHeldUpReaderAndALoss) {
    qel::ManualClock clock{46000.5};
    qel::ScopedClock scoped{clock};
    RecorderMachine m("DR-0006");
    Record r("Dalmentrix-DR-0006", 8000, 1, 500, 80);  // 4000-sample blocks
    TDalmentrix dev;
    {
        // The start of the recording waits for its thread a few ms of the clock at a time.
        std::atomic<bool> opened{false};
        std::thread ticker([&] {
            while (!opened) {
                clock.advanceMs(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const int ok = dev.Open(r.rec);
        opened = true;
        ticker.join();
        ASSERT_EQ(ok, 1);
    }
    m.sim.unplug();  // the recorder goes quiet before a buffer is full; the test hands buffers over itself
    const double t0 = clock.localDateTime();
    constexpr std::uint64_t kWords = TDalmentrix::kRingWords;
    constexpr double kWordsPerMs = 12 * 8000 / 1000.0;
    // The recorder's stream: the 12 inputs in turn, input c hearing a tone of 250 (c + 1) Hz.
    auto word = [](std::uint64_t w) {
        const int c = static_cast<int>(w % 12);
        const double v = 0.4 * 32767 * std::sin(2 * std::numbers::pi * 250.0 * (c + 1) * double(w / 12) / 8000);
        return static_cast<std::uint16_t>((static_cast<std::uint16_t>(static_cast<std::int16_t>(v)) & 0xFFF0) | c);
    };
    std::vector<std::uint16_t> data(kWords);
    // Buffer `from` (its first word in the stream) handed over at stream time `atMs`, with `behind`
    // words of filled buffers waiting after it.
    auto hand = [&](std::uint64_t from, double atMs, std::uint64_t behind) {
        const double ahead = (t0 + atMs / qel::kMsPerDay - clock.localDateTime()) * qel::kMsPerDay;
        clock.advanceNs(static_cast<std::int64_t>(std::llround(ahead * 1e6)));
        for (std::uint64_t k = 0; k < kWords; ++k) data[k] = word(from + k);
        RecBuf buf{data.data(), static_cast<std::uint16_t>(kWords), static_cast<std::uint16_t>(kWords)};
        dev.SortBuffer(buf, behind);
    };
    auto endMs = [&](std::uint64_t from) { return double(from + kWords) / kWordsPerMs; };
    std::uint64_t next = 0;
    auto paced = [&](int buffers) {
        for (int i = 0; i < buffers; ++i, next += kWords) hand(next, endMs(next), 0);
    };
    paced(6);
    // Held up: three buffers wait and are taken 200 ms after the last of them filled.
    const double resumed = endMs(next + 2 * kWords) + 200;
    for (int i = 0; i < 3; ++i, next += kWords) hand(next, resumed, std::uint64_t(2 - i) * kWords);
    paced(6);
    // Held up long: four buffers in the ring, then 750 ms of words lost, then two buffers the
    // recorder still held, all taken at once; then paced again.
    const std::uint64_t lost = 72000;  // words: 750 ms
    const std::uint64_t lossAt = next + 4 * kWords;
    const double caughtUp = endMs(lossAt + lost + kWords);
    for (int i = 0; i < 4; ++i, next += kWords) hand(next, caughtUp, std::uint64_t(5 - i) * kWords);
    next += lost;
    for (int i = 0; i < 2; ++i, next += kWords) hand(next, caughtUp, std::uint64_t(1 - i) * kWords);
    paced(12);

    std::vector<TakenBlock> blocks;
    while (AudioBlockPtr b = dev.PopBlock(0)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
    ASSERT_GE(blocks.size(), 20u);
    std::size_t gapAt = 0;
    ASSERT_TRUE(OneGap(JoinsMs(blocks), 750, 0.2, 0.01, &gapAt)) << "the 750 ms lost, and nothing else";
    // Before the loss, and from the gap on, each block's sound lies where its stamp says (to within
    // a sample: a buffer's words end with any of the inputs).
    const std::size_t lossBlock = lossAt / 12 / 4000;
    for (std::size_t k = 1; k < blocks.size(); ++k) {
        if (k <= lossBlock || k > gapAt) {
            EXPECT_NEAR(PhaseOffStamp(blocks, k, 250), 0.0, 0.1) << "block " << k;
        }
    }
}

}  // namespace
}  // namespace qel::sound::test
