// The voice-recorder device: its channels' block completion with exact samples, the sorting of
// recorder words, and capture from a simulated recorder through libTapelink.so.
#include "devices/dalmentrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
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

    // Opens the device on a manual clock: the start of the recording waits for its thread a few
    // ms of the clock at a time, so the clock moves until the open is done.
    static int OpenOn(qel::ManualClock& clock, TDalmentrix& dev, SoundDevPar* rec) {
        std::atomic<bool> opened{false};
        std::thread ticker([&] {
            while (!opened) {
                clock.advanceMs(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const int ok = dev.Open(rec);
        opened = true;
        ticker.join();
        return ok;
    }

    // Word w of the recorder's stream: the 12 inputs in turn, input c hearing a tone of
    // 250 (c + 1) Hz, its number in the low 4 bits.
    static std::uint16_t ToneWord(std::uint64_t w) {
        const int c = static_cast<int>(w % 12);
        const double v = 0.4 * 32767 * std::sin(2 * std::numbers::pi * 250.0 * (c + 1) * double(w / 12) / 8000);
        return static_cast<std::uint16_t>((static_cast<std::uint16_t>(static_cast<std::int16_t>(v)) & 0xFFF0) | c);
    }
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
// are taken at one moment, each stamped with the time its read completed: the blocks run on.
// Words the library dropped while the ring was full (its stamp says how many) are one gap of
// their length right where they were lost. Words the recorder lost itself (its reader stalled
// past what it holds) nobody counted: the first buffer after them holds words older than the
// recorder keeps any, so words were lost right before it, and the stamps move on there by the
// time lost: one gap of that length at its place, never an overlap.
TEST_F(Dalmentrix, BlocksFollowTheirSampleCountThroughAHeldUpReaderAndLosses) {
    qel::ManualClock clock{46000.5};
    qel::ScopedClock scoped{clock};
    RecorderMachine m("DR-0006");
    Record r("Dalmentrix-DR-0006", 8000, 1, 500, 80);  // 4000-sample blocks
    // The recorder's reads fail: the test hands buffers over itself, and the poll thread finds
    // its ring empty however far the clock moves while the device opens.
    m.sim.failReads(1 << 30);
    TDalmentrix dev;
    ASSERT_EQ(OpenOn(clock, dev, r.rec), 1);
    const double t0 = clock.localDateTime();
    const std::int64_t t0Ns = clock.monotonicNs();
    constexpr std::uint64_t kWords = TDalmentrix::kRingWords;
    constexpr double kWordsPerMs = 12 * 8000 / 1000.0;
    auto word = ToneWord;
    std::vector<std::uint16_t> data(kWords);
    // Buffer `from` (its first word in the stream), read at stream time readMs with `dropped`
    // words dropped before it, handed over at stream time atMs.
    auto hand = [&](std::uint64_t from, double readMs, double atMs, std::uint64_t dropped = 0) {
        const double ahead = (t0 + atMs / qel::kMsPerDay - clock.localDateTime()) * qel::kMsPerDay;
        clock.advanceNs(static_cast<std::int64_t>(std::llround(ahead * 1e6)));
        for (std::uint64_t k = 0; k < kWords; ++k) data[k] = word(from + k);
        RecBuf buf{data.data(), static_cast<std::uint16_t>(kWords), static_cast<std::uint16_t>(kWords)};
        const RecBufStamp stamp{from, dropped, t0Ns + std::llround(readMs * 1e6)};
        dev.SortBuffer(buf, &stamp);
    };
    auto endMs = [&](std::uint64_t from) { return double(from + kWords) / kWordsPerMs; };
    std::uint64_t next = 0;
    auto paced = [&](int buffers) {
        for (int i = 0; i < buffers; ++i, next += kWords) hand(next, endMs(next), endMs(next));
    };
    paced(6);
    // Held up: three buffers wait and are taken 200 ms after the last of them filled.
    const double resumed = endMs(next + 2 * kWords) + 200;
    for (int i = 0; i < 3; ++i, next += kWords) hand(next, endMs(next), resumed);
    paced(6);
    // Held up long: four buffers in the ring, the library drops 750 ms of words, then the ring
    // takes buffers again; all taken at once, then paced again.
    const std::uint64_t lost = 72000;  // words: 750 ms
    const std::uint64_t lossAt = next + 4 * kWords;
    const double caughtUp = endMs(lossAt + lost + kWords);
    for (int i = 0; i < 4; ++i, next += kWords) hand(next, endMs(next), caughtUp);
    next += lost;
    hand(next, endMs(next), caughtUp, lost);
    next += kWords;
    paced(8);
    // The reader stalls past what the recorder keeps (2^17 words) and the recorder loses 500 ms
    // of its oldest words: what it kept comes at once, its first word as old as the recorder
    // keeps words; then paced again.
    const std::uint64_t lost2 = 48000;
    const std::uint64_t loss2At = next;
    next += lost2;
    const double stalled = double(next + TDalmentrix::kRecorderHeldWords) / kWordsPerMs;
    for (int i = 0; i < 4; ++i, next += kWords) hand(next, stalled, stalled);
    paced(12);

    std::vector<TakenBlock> blocks;
    while (AudioBlockPtr b = dev.PopBlock(0)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
    ASSERT_GE(blocks.size(), 28u);
    const auto joins = JoinsMs(blocks);
    // The block holding the last sample of input 0 before each loss (of the samples delivered:
    // the words dropped before the second are not among them), counted through the blocks as
    // they came: a block that held a loss was cut there, so they are not all 4000 samples long.
    auto blockBefore = [&](std::uint64_t at) {
        const std::uint64_t last = (at + 11) / 12 - 1;
        std::uint64_t end = 0;
        for (std::size_t k = 0; k < blocks.size(); ++k)
            if ((end += blocks[k].x.size()) > last) return k;
        return blocks.size();
    };
    const std::size_t lossBlock = blockBefore(lossAt), loss2Block = blockBefore(loss2At - lost);
    std::size_t gap2At = 0;
    for (std::size_t k = 0; k < joins.size(); ++k) {
        if (k == lossBlock) {
            EXPECT_NEAR(joins[k], 750, 0.01) << "the words dropped, right where they were";
        } else if (k > lossBlock && std::abs(joins[k]) > 0.01 && !gap2At) {
            gap2At = k;
            EXPECT_NEAR(joins[k], 500, 0.2) << "the words the recorder lost, at join " << k;
            EXPECT_EQ(k, loss2Block) << "right where they were lost";
        } else {
            EXPECT_NEAR(joins[k], 0, 0.01) << "join " << k;
        }
    }
    EXPECT_GT(gap2At, 0u);
    // Each block's sound lies where its stamp says (to within a sample: a buffer's words end with
    // any of the inputs), but for those that hold a loss.
    for (std::size_t k = 1; k < blocks.size(); ++k) {
        if (k != lossBlock && k != loss2Block) {
            EXPECT_NEAR(PhaseOffStamp(blocks, k, 250), 0.0, 0.1) << "block " << k;
        }
    }
}

// A reader held up past what the ring holds: while the ring is full the recorder's words have
// nowhere to go and are dropped. The blocks of every format run on but for one gap of the time
// dropped, right where it was dropped, and no block is stamped early. Input 0 hears 250 Hz and
// input 1 a 2 Hz tone, so the sound of each block tells where it lies, to a fraction of a sample.
TEST_F(Dalmentrix, ALossWhileTheRingIsFullIsOneGapOfItsLengthAtItsPlace) {
    struct Case {
        const char* what;
        int bits;
        int formatTag;
    } cases[] = {{"16-bit PCM", 16, 1}, {"8-bit PCM", 8, 1}, {"IMA ADPCM", 16, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecorderMachine own("DR-0010", 0);
        SimVoiceRecorder::Config cfg = RecorderMachine::Config("DR-0011", 1);
        cfg.sources[1] = SignalSource::tone(2, 40);
        SimVoiceRecorder sim(cfg);
        sim.plug();
        Record r("Dalmentrix-DR-0010", 8000, c.formatTag, 500, 200);
        SoundDevPar::SetBits(r.rec, static_cast<DWORD>(c.bits));
        own.sim.failReads(1 << 30);  // the device's poll thread finds its own ring empty
        TDalmentrix dev;
        ASSERT_EQ(dev.Open(r.rec), 1);
        // This test reads the other recorder into a ring of its own, as the poll thread does.
        ASSERT_EQ(_SetRecordParams("DR-0011", 12, 8000), 1);
        RecBufSet ring{};
        ASSERT_EQ(_PrepareRecBufs(&ring, TDalmentrix::kRingWords, TDalmentrix::kRingBuffers), 1);
        ASSERT_EQ(_StartRecording("DR-0011", &ring), 1);
        constexpr std::uint64_t kWords = TDalmentrix::kRingWords;
        // Drains until `words` words of the stream (dropped ones included) have reached the
        // ring; notes the words before the first drop.
        std::uint64_t taken = 0, beforeDrop = 0, dropped = 0;
        auto drainTo = [&](std::uint64_t words) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (taken < words && std::chrono::steady_clock::now() < end) {
                const std::uint8_t rd = ring.ReadIndex;
                if (std::atomic_ref<std::uint8_t>(ring.WriteIndex).load(std::memory_order_acquire) == rd) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                const RecBufStamp* stamp = TapelinkStamp(&ring, rd);
                EXPECT_EQ(stamp->FirstWord, taken + stamp->Dropped);
                if (stamp->Dropped && !dropped) beforeDrop = taken;
                dropped += stamp->Dropped;
                taken = stamp->FirstWord + ring.Bufs[rd].Filled;
                dev.SortBuffer(ring.Bufs[rd], stamp);
                std::atomic_ref<std::uint8_t>(ring.ReadIndex).store(static_cast<std::uint8_t>((rd + 1) % ring.Count),
                                                                    std::memory_order_release);
            }
        };
        drainTo(3 * kWords);
        // Held up: the ring fills, the library keeps what it can, then drops 3 buffers or more.
        const std::uint64_t kept = (TAPELINK_HELD_WORDS + kWords - 1) / kWords * kWords;
        ASSERT_TRUE(WaitFor([&] { return sim.wordsDelivered() >= taken + 4 * kWords + kept + 3 * kWords; }, 60000));
        drainTo(sim.wordsDelivered() + 6 * kWords);
        _StopRecording("DR-0011");
        _FreeRecBufs(&ring);
        // A capture thread starved for longer than the recorder's own buffer lasts (a machine
        // far busier than this test) loses words nobody can count: then the count is inexact
        // by design, and this case shows nothing.
        if (sim.wordsOverflowed() > 0) {
            GTEST_LOG_(WARNING) << c.what << ": the recorder's own buffer overflowed, " << sim.wordsOverflowed()
                                << " words nobody could count; the case is not judged";
            continue;
        }
        ASSERT_GT(dropped, 0u);
        ASSERT_EQ(dropped % 12, 0u);  // whole frames

        std::vector<TakenBlock> blocks, slow;
        auto take = [&](int ch, std::vector<TakenBlock>& into) {
            while (AudioBlockPtr b = dev.PopBlock(ch)) {
                TakenBlock t{*HeaderOf(b.get()), {}};
                if (c.formatTag == 1) {
                    t.x = PcmSamples(b.get());
                } else {
                    EXPECT_EQ(t.h.DataSize % 256, 0u);  // whole IMA ADPCM blocks of 505 samples
                    t.x.resize(t.h.DataSize / 256 * 505);
                }
                into.push_back(std::move(t));
            }
        };
        take(0, blocks);
        take(1, slow);
        ASSERT_GE(blocks.size(), 8u);
        // Input 0's last sample before the drop, and the block that holds it.
        const std::uint64_t lastBefore = (beforeDrop + 11) / 12 - 1;
        std::size_t lossBlock = 0;
        for (std::uint64_t n = blocks[0].x.size(); n <= lastBefore && lossBlock + 1 < blocks.size();)
            n += blocks[++lossBlock].x.size();
        const auto joins = JoinsMs(blocks);
        std::size_t gapAt = 0;
        ASSERT_LT(lossBlock + 1, blocks.size());
        // Coded blocks: the samples before the loss that fill no codec block (under 505) go
        // with it, so the gap may be longer by under one codec block.
        const double lostMs = double(dropped) / 12 / 8, leftoverMs = c.formatTag == 1 ? 0.0 : 504.0 / 8;
        ASSERT_TRUE(OneGap(joins, lostMs + leftoverMs / 2, leftoverMs / 2 + 0.001, 0.001, &gapAt))
            << "the words dropped, and nothing else";
        // (For coded blocks the block ends where its last whole codec block did, so the gap may
        // come right after the block before.)
        if (c.formatTag == 1) {
            EXPECT_EQ(gapAt, lossBlock) << "right where they were dropped";
        } else {
            EXPECT_TRUE(gapAt == lossBlock || gapAt + 1 == lossBlock) << gapAt << " for " << lossBlock;
        }
        for (double j : joins) EXPECT_GE(j, -0.001) << "a block stamped early";
        // Each block's sound lies where its stamp says, but for the one that holds the drop.
        if (c.formatTag == 1) {
            ASSERT_EQ(slow.size(), blocks.size());
            for (std::size_t k = 1; k < blocks.size(); ++k) {
                if (k == lossBlock) continue;
                EXPECT_NEAR(PhaseOffStamp(blocks, k, 250), 0.0, 0.1) << "block " << k;
                EXPECT_NEAR(PhaseOffStamp(slow, k, 2), 0.0, 0.05) << "block " << k;
            }
        }
    }
}

}  // namespace
}  // namespace qel::sound::test

namespace qel::sound::test {
namespace {

// The whole process stopped (kill -STOP, then -CONT) for 0.1 to 10 s, or its threads starved for
// seconds: the recorder keeps what it hears, up to 2^17 words of its own, and the library reads
// it all at once when it runs again, each buffer stamped when its read completed. Beyond what the
// recorder keeps, its oldest words are lost and nobody counts them. The blocks run on with no
// join but one gap of the time lost, at the first block that starts after it, and no block
// begins before the end of the one before it; every block's sound lies at its stamp.
TEST_F(Dalmentrix, AStopOfTheWholeProcessIsOneGapOfWhatTheRecorderLostAtItsPlace) {
    static_assert(TDalmentrix::kRecorderHeldWords == SimVoiceRecorder::kFifoWords);
    struct Case {
        const char* what;
        double stopMs;            // the whole process stopped this long
        std::vector<double> late;  // or: buffers read this late (ms), no stop
    } cases[] = {
        {"stopped 0.1 s", 100, {}},
        {"stopped 0.3 s", 300, {}},
        {"stopped 1.4 s", 1400, {}},
        {"stopped 3 s", 3000, {}},
        {"stopped 10 s", 10000, {}},
        {"starved: reads 100 to 900 ms late for 4 s", 0, {400, 150, 900, 700, 300, 600, 450, 200, 800, 350, 500, 250}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel::ManualClock clock{46000.5};
        qel::ScopedClock scoped{clock};
        RecorderMachine m("DR-0007");
        Record r("Dalmentrix-DR-0007", 8000, 1, 1000, 80);  // 8000-sample blocks
        m.sim.failReads(1 << 30);  // the test hands the buffers over itself
        TDalmentrix dev;
        ASSERT_EQ(OpenOn(clock, dev, r.rec), 1);
        const double t0 = clock.localDateTime();
        const std::int64_t t0Ns = clock.monotonicNs();
        constexpr std::uint64_t kWords = TDalmentrix::kRingWords;
        constexpr double kWordsPerMs = 12 * 8000 / 1000.0;
        auto word = ToneWord;
        std::vector<std::uint16_t> data(kWords);
        // Buffer `from` (its first word in the stream), its read completed at stream time readMs,
        // sorted at atMs.
        auto hand = [&](std::uint64_t from, double readMs, double atMs) {
            const double ahead = (t0 + atMs / qel::kMsPerDay - clock.localDateTime()) * qel::kMsPerDay;
            if (ahead > 0) clock.advanceNs(static_cast<std::int64_t>(std::llround(ahead * 1e6)));
            for (std::uint64_t k = 0; k < kWords; ++k) data[k] = word(from + k);
            RecBuf buf{data.data(), static_cast<std::uint16_t>(kWords), static_cast<std::uint16_t>(kWords)};
            const RecBufStamp stamp{from, 0, t0Ns + std::llround(readMs * 1e6)};
            dev.SortBuffer(buf, &stamp);
        };
        auto endMs = [&](std::uint64_t from) { return double(from + kWords) / kWordsPerMs; };
        std::uint64_t next = 0;
        auto paced = [&](int buffers) {
            for (int i = 0; i < buffers; ++i, next += kWords) hand(next, endMs(next), endMs(next) + 2);
        };
        paced(7);
        std::uint64_t lossAt = 0, lostWords = 0;  // input 0's first sample after the loss; words lost
        if (c.stopMs > 0) {
            const double resumed = endMs(next - kWords) + 2 + c.stopMs;
            const auto made = static_cast<std::uint64_t>(resumed * kWordsPerMs) / 12 * 12;
            if (made - next > TDalmentrix::kRecorderHeldWords) {
                lostWords = (made - TDalmentrix::kRecorderHeldWords - next + 11) / 12 * 12;
                lossAt = next / 12;  // of the samples delivered
                next += lostWords;
            }
            for (; next + kWords <= made; next += kWords) hand(next, resumed, resumed + 1);
        } else {
            for (double late : c.late) {
                hand(next, endMs(next) + late, endMs(next) + late + 1);
                next += kWords;
            }
        }
        paced(30);

        std::vector<TakenBlock> blocks;
        while (AudioBlockPtr b = dev.PopBlock(0)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
        ASSERT_GE(blocks.size(), 8u);
        const auto joins = JoinsMs(blocks);
        std::uint64_t first = 0;  // input 0's first sample of block k + 1
        bool gapSeen = false;
        std::size_t across = blocks.size();  // a block that runs across the loss
        for (std::size_t k = 0; k < joins.size(); ++k) {
            first += blocks[k].x.size();
            EXPECT_GE(joins[k], -0.01) << "join " << k << " begins before the end of the block before it";
            if (lostWords && !gapSeen && first >= lossAt) {
                gapSeen = true;
                if (first > lossAt) across = k;
                EXPECT_NEAR(joins[k], double(lostWords) / kWordsPerMs, 0.2) << "the time lost, at join " << k;
            } else {
                EXPECT_NEAR(joins[k], 0, 0.01) << "join " << k << " where nothing was lost";
            }
        }
        EXPECT_EQ(gapSeen, lostWords > 0);
        // Each block's sound lies at its stamp (to within a sample: the recorder loses whole
        // frames of its 12 inputs), but for one that runs across the loss.
        for (std::size_t k = 1; k < blocks.size(); ++k) {
            if (k != across) {
                EXPECT_NEAR(PhaseOffStamp(blocks, k, 250), 0.0, 0.2) << "block " << k;
            }
        }
    }
}

}  // namespace
}  // namespace qel::sound::test
