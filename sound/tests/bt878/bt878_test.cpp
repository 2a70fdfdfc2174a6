// The Bt878 board class against simulated boards behind the driver's device names, with a
// hand-driven clock: open rules, routing, the read step (stride, DC offset, gain, Express
// doubling), blocks and their bound, alarms, malformed driver answers, stop and reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "../block/block_checks.h"
#include "config/defaults.h"
#include "config/error_sink.h"
#include "devices/bt878.h"
#include "engine/process_state.h"
#include "sim/bt878.h"
#include "win/clock.h"
#include "win/test_audio.h"
#include "win/test_root.h"
#include "win/test_tools.h"

namespace qel::sound::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::sim::SimBt878Board;

struct BoardSetup {
    int hwIndex = 0;
    bool express = false;
    int bits = 16;
    DWORD rate = 8000;
    int blockMs = 1000;
    int queueDepth = 4;
    int inputLevel = 80;
    int chanFlags = CHAN_ENABLED | CHAN_LIVE;
    int threshold = 0;
    float gain = 1.0f;
};

struct Record {
    SoundDevPar* rec;
    explicit Record(const BoardSetup& s) {
        SoundDevDefaults d;
        d.kind = kKindBt878;
        d.hwIndex = s.hwIndex;
        d.express = s.express;
        d.caption = "board";
        rec = MakeDefaultSoundDevPar(d);
        SoundDevPar::SetUseFlags(rec, USE_ENABLED | (s.express ? USE_BT_EXPRESS : 0));
        SoundDevPar::SetBits(rec, s.bits);
        SoundDevPar::SetRate(rec, s.rate);
        SoundDevPar::SetFormatTag(rec, 1);
        SoundDevPar::SetBlockMs(rec, s.blockMs);
        SoundDevPar::SetQueueDepth(rec, s.queueDepth);
        SoundDevPar::SetInputLevel(rec, s.inputLevel);
        SoundDevPar::ChangeChanFlags(rec, 0, 0xFFFF, 0);
        SoundDevPar::ChangeChanFlags(rec, 0, s.chanFlags, 1);
        SoundDevPar::SetChanThreshold(rec, 0, s.threshold);
        SoundDevPar::SetChanGain(rec, 0, s.gain);
        SoundDevPar::SetChanNumber(rec, 0, 9);
        SoundDevPar::SetChanName(rec, 0, "bt");
    }
    ~Record() { SoundDevPar::Free(rec); }
};

std::unique_ptr<SimBt878Board> Board(int index, bool express, const char* source = "silence",
                                     std::uint32_t readSize = 0) {
    qel::sim::Bt878BoardDesc d;
    d.index = index;
    d.express = express;
    d.readSize = readSize;
    std::string error;
    d.source = qel::sim::SignalSource::parse(source, {}, error);
    return std::make_unique<SimBt878Board>(d);
}

bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// A read answer: byte count, not read, then the bytes; count may lie.
Bytes ReadAnswer(const Bytes& raw, std::optional<std::uint32_t> count = std::nullopt) {
    const std::uint32_t c = count ? *count : static_cast<std::uint32_t>(raw.size());
    Bytes b(8 + raw.size(), 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(c >> (8 * i));
    std::copy(raw.begin(), raw.end(), b.begin() + 8);
    return b;
}

// A plain 16-bit stream at 8000 Hz (stride 32 bytes): every stride-th word holds the value.
Bytes Raw16(const std::vector<int>& samples, std::uint32_t stride = 32, std::uint8_t filler = 0x55) {
    Bytes b(samples.size() * stride, filler);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        b[k * stride] = static_cast<std::uint8_t>(samples[k] & 0xFF);
        b[k * stride + 1] = static_cast<std::uint8_t>((samples[k] >> 8) & 0xFF);
    }
    return b;
}

std::vector<int> Samples16(const AudioBlockPtr& b) {
    AudioBlockHeader h;
    std::memcpy(&h, b.get(), sizeof h);
    std::vector<int> v(h.DataSize / 2);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(b[72 + 2 * i] | b[72 + 2 * i + 1] << 8);
    return v;
}

class Bt878 : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& f : Bt878RouteDone) f = 0;
    }
    // Opens with the clock running by itself (the open sleeps), then holds the clock.
    int Open(TBt878& bt, const Record& r) {
        clock.setAutoAdvance(true);
        const int ok = bt.Open(r.rec);
        clock.setAutoAdvance(false);
        return ok;
    }
    // Waits until the read thread has made its pass and waits for the clock.
    static void Idle(TBt878& bt) { WaitFor([&] { return bt.wakeAtNs() >= 0; }); }
    // Moves the clock to the read thread's next pass and waits until the pass is done.
    void Pass(TBt878& bt) {
        Idle(bt);
        const std::uint64_t n = bt.passes();
        clock.advanceNs(bt.wakeAtNs() - clock.monotonicNs());
        WaitFor([&] { return bt.passes() > n && bt.wakeAtNs() >= 0; });
    }
    void WaitFirstRead(TBt878& bt) { Idle(bt); }
    // The read thread is held up for ms (its next pass comes that late), then makes that pass.
    void HeldUp(TBt878& bt, int ms) {
        Idle(bt);
        const std::uint64_t n = bt.passes();
        clock.advanceMs(ms);
        WaitFor([&] { return bt.passes() > n && bt.wakeAtNs() >= 0; });
    }
    static std::vector<TakenBlock> TakeAll(TBt878& bt) {
        std::vector<TakenBlock> blocks;
        while (AudioBlockPtr b = bt.PopBlock(0)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
        return blocks;
    }

    qel::test::TempMachineRoot root;
    ManualClock clock{46000.5};
    ScopedClock scoped{clock};
};

TEST_F(Bt878, OpenRules) {
    struct Case {
        const char* what;
        bool boardPresent, boardExpress;
        BoardSetup setup;
        int number;
        bool failConfig;
        std::optional<Bytes> configAnswer;
        int want;
    } cases[] = {
        {"plain board", true, false, {}, 1, false, {}, 1},
        {"Express board", true, true, {.express = true}, 1, false, {}, 1},
        {"8-bit at 16000 Hz", true, false, {.bits = 8, .rate = 16000}, 1, false, {}, 1},
        {"absent board", false, false, {}, 1, false, {}, 0},
        {"Express record on a plain board: no video device", true, false, {.express = true}, 1, false, {}, 0},
        {"refused configuration", true, false, {}, 1, true, {}, 0},
        {"configuration answer without its read size", true, false, {}, 1, false, Bytes{0, 0, 0, 0}, 0},
        {"board number 10 has no read thread", true, false, {}, 10, false, {}, 0},
        {"board number 25", true, false, {}, 25, false, {}, 0},
        {"rate 11025", true, false, {.rate = 11025}, 1, false, {}, 0},
        {"rate 0", true, false, {.rate = 0}, 1, false, {}, 0},
        {"BlockMs 0", true, false, {.blockMs = 0}, 1, false, {}, 0},
        {"12 bits", true, false, {.bits = 12}, 1, false, {}, 0},
        {"Express with 8 bits", true, true, {.express = true, .bits = 8}, 1, false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto board = c.boardPresent ? Board(0, c.boardExpress) : nullptr;
        if (board && c.failConfig) board->failRequests(kBtConfigure);
        if (board && c.configAnswer) board->injectAnswer(kBtConfigure, *c.configAnswer);
        Record r(c.setup);
        {
            TBt878 bt(c.number);
            EXPECT_EQ(Open(bt, r), c.want);
            EXPECT_EQ(bt.running(), c.want == 1);
        }
        if (c.number >= 10) {
            for (auto& f : Bt878RouteDone) EXPECT_EQ(f.load(), 0) << "no flag written for a refused number";
            if (board) {
                EXPECT_TRUE(board->requests().empty());
            }
        }
        if (board && c.want == 1) {
            EXPECT_EQ(board->requestCount(kBtStop), 1) << "the driver is told to stop at destruction";
            EXPECT_FALSE(board->streaming());
        }
    }
}

TEST_F(Bt878, ConfigurationAndRoutingRequests) {
    auto board = Board(2, true);
    Record r({.hwIndex = 2, .express = true, .inputLevel = 80});
    SoundDevPar::ChangeUseFlags(r.rec, USE_BT_EXTRA_GAIN, 1);
    {
        TBt878 bt(1);
        ASSERT_EQ(Open(bt, r), 1);
        const auto req = board->requests();
        // 30 route words on the video device, then the configuration and the input route.
        ASSERT_GE(req.size(), 32u);
        const auto words = Bt878RouteWords(80);
        EXPECT_EQ(words[0], (280u << 8) | 0x34000087u) << "values 0 and 1 are 256 + 80 * 31 / 100";
        EXPECT_EQ(words[4], (2u << 8) | (4u << 17) | 0x34000087u);
        EXPECT_EQ(words[9], (1u << 8) | (9u << 17) | 0x34000087u);
        for (int i = 0; i < 30; ++i) {
            const std::uint32_t w = words[i / 3];
            EXPECT_TRUE(req[i].video);
            EXPECT_EQ(req[i].code, kBtRouteWord);
            EXPECT_EQ(req[i].input, (Bytes{2, 4, std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8),
                                           std::uint8_t(w)}));
            EXPECT_EQ(req[i].answerRoom, 80u);
            if (i) {
                EXPECT_EQ(req[i].atNs - req[i - 1].atNs, 10'000'000) << "10 ms apart";
            }
        }
        EXPECT_EQ(req[30].code, kBtConfigure);
        EXPECT_EQ(req[30].input, (Bytes{1, 0, 0, 0, 16, 0, 0, 0, 0x40, 0x1F, 0, 0, 80, 0, 0, 0, 14, 0, 0, 0, 1, 0, 0, 0}));
        EXPECT_EQ(req[31].code, kBtRouteInput);
        EXPECT_EQ(req[31].input, (Bytes{1, 0, 0, 0}));
        WaitFirstRead(bt);
        EXPECT_EQ(board->requests()[32].answerRoom, bt.readSize() + 32);
    }
    EXPECT_EQ(Bt878RouteDone[1].load(), 1);
    board->clearRequests();
    {
        TBt878 again(1);
        ASSERT_EQ(Open(again, r), 1);
        for (const auto& q : board->requests()) EXPECT_FALSE(q.video) << "the routing is sent once per process";
    }
    // A channel that is not switchable is not routed.
    board->clearRequests();
    Record plain({.hwIndex = 2, .express = true, .chanFlags = CHAN_ENABLED});
    TBt878 third(1);
    ASSERT_EQ(Open(third, plain), 1);
    EXPECT_EQ(board->requestCount(kBtRouteInput), 0);
}

TEST_F(Bt878, BlocksCarryTheToneOfEveryMode) {
    struct Case {
        bool express;
        int bits;
        DWORD rate;
    } cases[] = {{false, 16, 8000}, {false, 16, 16000}, {false, 8, 8000}, {false, 8, 16000}, {true, 16, 8000},
                 {true, 16, 16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE("express " + std::to_string(c.express) + " bits " + std::to_string(c.bits) + " rate " +
                     std::to_string(c.rate));
        SetUp();
        auto board = Board(0, c.express, "tone 1000 50");
        Record r({.express = c.express, .bits = c.bits, .rate = c.rate, .blockMs = 500});
        TBt878 bt(1);
        ASSERT_EQ(Open(bt, r), 1);
        for (int i = 0; i < 40 && bt.queued(0) < 2; ++i) Pass(bt);
        ASSERT_GE(bt.queued(0), 2u);
        bt.PopBlock(0);  // the first block holds the 100 ms before the first read too
        AudioBlockPtr b = bt.PopBlock(0);
        AudioBlockHeader h;
        std::memcpy(&h, b.get(), sizeof h);
        EXPECT_EQ(h.HeaderSize, 72);
        EXPECT_EQ(h.DevKind, 4);
        EXPECT_STREQ(h.ChanName, "bt");
        EXPECT_EQ(h.GlobalChannel, 9);
        EXPECT_EQ(h.ChanTag, 0);
        EXPECT_EQ(h.DurationMs, 500u);
        EXPECT_EQ(h.DataSize, 500u * c.rate * c.bits / 8000);
        EXPECT_EQ(h.Pcm.SampleRate, c.rate);
        EXPECT_EQ(h.Pcm.BitsPerSample, c.bits);
        std::vector<std::int16_t> x(h.DataSize * 8 / c.bits);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = c.bits == 16 ? static_cast<std::int16_t>(b[72 + 2 * i] | b[72 + 2 * i + 1] << 8)
                                : static_cast<std::int16_t>((b[72 + i] - 128) * 256);
        // The tone at half scale comes back at its frequency (Express doubles the driver's half).
        EXPECT_NEAR(qel::test::componentAmplitude(x.data(), x.size(), 1000, c.rate) / 32767, 0.5, 0.02);
        EXPECT_LT(qel::test::componentAmplitude(x.data(), x.size(), 1500, c.rate) / 32767, 0.01);
        double mean = 0;
        for (DWORD i = 0; i < c.rate; ++i) mean += std::abs(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / c.rate));
        EXPECT_NEAR(h.Level, 255.0 * std::log10(1 + 9 * mean / c.rate), 2) << "single window";
    }
}

TEST_F(Bt878, ReadStepTakesEveryStrideAndKeepsTheFourthOffset) {
    // 128-sample blocks (16 ms at 8000 Hz, 16 bits) and a read size of 4096 bytes: every answer
    // fills one block, the first (at open) with silence.
    auto board = Board(0, false, "silence", 4096);
    board->injectAnswer(kBtRead, ReadAnswer(Bytes(4096, 0)));  // the first read: nothing else waits
    Record r({.blockMs = 16});
    TBt878 bt(1);
    ASSERT_EQ(Open(bt, r), 1);
    ASSERT_TRUE(WaitFor([&] { return bt.queued(0) == 1; }));
    ASSERT_EQ(Samples16(bt.PopBlock(0)), std::vector<int>(128, 0));
    std::vector<int> ramp(128);
    for (int k = 0; k < 128; ++k) ramp[k] = 100 + k;  // mean 163
    for (int i = 0; i < 5; ++i) board->injectAnswer(kBtRead, ReadAnswer(Raw16(ramp)));
    for (int i = 0; i < 5; ++i) Pass(bt);
    ASSERT_TRUE(WaitFor([&] { return bt.queued(0) == 5; }));
    for (int i = 0; i < 5; ++i) {
        const auto v = Samples16(bt.PopBlock(0));
        ASSERT_EQ(v.size(), 128u) << "of a 4096-byte answer, one sample every 16th word";
        // Answers 1 to 3 (the silent one included) pass with offset 0; the fourth measures it.
        const int offset = i < 2 ? 0 : 163;
        for (int k = 0; k < 128; ++k) ASSERT_EQ(v[k], 100 + k - offset) << "block " << i << " sample " << k;
    }
    EXPECT_TRUE(bt.dc().measured());
    EXPECT_EQ(bt.dc().offset(), 163);
}

TEST_F(Bt878, ExpressDoublesAndGainSaturates) {
    struct Case {
        bool express;
        bool gainOn;
        float gain;
        int in;
        int want;
    } cases[] = {
        {true, false, 1.0f, 1000, 2000},    {true, false, 1.0f, 20000, 32767}, {true, false, 1.0f, -20000, -32768},
        {false, true, 2.5f, 1000, 2500},    {false, true, 3.0f, 20000, 32767}, {false, true, 3.0f, -20000, -32768},
        {false, false, 3.0f, 1000, 1000},   {true, true, 0.5f, 1001, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " gain " + std::to_string(c.gain));
        SetUp();
        auto board = Board(0, c.express, "silence", 128 * (c.express ? 24 : 32));
        board->injectAnswer(kBtRead, ReadAnswer(Bytes(128 * (c.express ? 24 : 32), 0)));  // the first read
        BoardSetup s{.express = c.express, .blockMs = 16, .chanFlags = CHAN_ENABLED | CHAN_LIVE | (c.gainOn ? CHAN_GAIN : 0),
                    .gain = c.gain};
        Record r(s);
        TBt878 bt(1);
        ASSERT_EQ(Open(bt, r), 1);
        WaitFirstRead(bt);
        // Express at 8000 Hz: stride 24; 128 samples fill one block; the first is silence.
        ASSERT_TRUE(WaitFor([&] { return bt.queued(0) == 1; }));
        bt.PopBlock(0);
        board->injectAnswer(kBtRead, ReadAnswer(Raw16(std::vector<int>(128, c.in), c.express ? 24 : 32)));
        Pass(bt);
        ASSERT_TRUE(WaitFor([&] { return bt.queued(0) == 1; }));
        const auto v = Samples16(bt.PopBlock(0));
        ASSERT_EQ(v.size(), 128u);
        EXPECT_EQ(v[0], c.want);
        EXPECT_EQ(v[127], c.want);
    }
}

TEST_F(Bt878, MalformedAnswersTakeOnlyWhatWasReturned) {
    // Each case is one answer to a read, followed by well-formed answers of 7s; the block after
    // the first (silent) one shows how many samples the malformed answer gave.
    struct Case {
        const char* what;
        Bytes answer;
        std::size_t samplesTaken;
    } cases[] = {
        {"well formed, 64 samples", ReadAnswer(Raw16(std::vector<int>(64, 1))), 64},
        {"count larger than returned", ReadAnswer(Raw16(std::vector<int>(10, 1)), 0xFFFFFFF0u), 10},
        {"count larger than the read size", ReadAnswer(Raw16(std::vector<int>(200, 1)), 200 * 32), 128},
        {"answer shorter than its header", Bytes{0xFF, 0xFF, 0, 0, 0}, 0},
        {"empty answer", Bytes{}, 0},
        {"count zero with bytes", ReadAnswer(Raw16(std::vector<int>(10, 1)), 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto board = Board(0, false, "silence", 4096);  // at most 128 samples an answer
        board->injectAnswer(kBtRead, ReadAnswer(Bytes(4096, 0)));  // the first read: one silent block
        Record r({.blockMs = 16, .queueDepth = 60});    // 128-sample blocks
        TBt878 bt(1);
        ASSERT_EQ(Open(bt, r), 1);
        ASSERT_TRUE(WaitFor([&] { return bt.queued(0) == 1; }));
        bt.PopBlock(0);
        board->injectAnswer(kBtRead, c.answer);
        board->injectAnswer(kBtRead, ReadAnswer(Raw16(std::vector<int>(128, 7))));
        Pass(bt);
        Pass(bt);
        ASSERT_TRUE(WaitFor([&] { return bt.queued(0) >= 1; }));
        // The block's samples, in as many blocks as the answers' times cut them into (the test's
        // answers come later than their samples' time: each counts as sound lost before it).
        std::vector<int> v;
        while (v.size() < 128u) {
            AudioBlockPtr b = bt.PopBlock(0);
            ASSERT_TRUE(b);
            const auto part = Samples16(b);
            v.insert(v.end(), part.begin(), part.end());
        }
        ASSERT_EQ(v.size(), 128u);
        std::size_t ones = 0;
        while (ones < v.size() && v[ones] == 1) ++ones;
        EXPECT_EQ(ones, c.samplesTaken);
        for (std::size_t k = ones; k < v.size(); ++k) ASSERT_EQ(v[k], 7) << k;
    }
}

TEST_F(Bt878, AnswersCutMidStrideContinueTheSampleGrid) {
    // The driver answers raw byte counts that need not end on a stride. One continuous raw
    // stream, cut into answers of uneven sizes, must give exactly the samples at every stride of
    // the whole stream: nothing dropped at a cut, no grid restarted.
    struct Case {
        const char* what;
        bool express;
        int bits;
        std::uint32_t stride;
        std::vector<std::uint32_t> cuts;  // answer sizes in bytes, cycled
    } cases[] = {
        {"8-bit, 8000 Hz", false, 8, 16, {1000, 7, 2000, 15, 16, 1}},
        {"16-bit, 8000 Hz", false, 16, 32, {1001, 34, 2, 3000, 31, 33}},
        {"Express, 8000 Hz", true, 16, 24, {998, 26, 1, 2404, 23, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Every answer holds at most one block's worth: 128 samples.
        auto board = Board(0, c.express, "silence", 128 * c.stride);
        board->injectAnswer(kBtRead, ReadAnswer(Bytes(128 * c.stride, 0)));  // the first read: one silent block
        Record r({.express = c.express, .bits = c.bits, .blockMs = 16, .queueDepth = 60});
        TBt878 bt(1);
        ASSERT_EQ(Open(bt, r), 1);
        ASSERT_TRUE(WaitFor([&] { return bt.queued(0) == 1; }));
        // Three more silent answers of one block each: the offset is measured as 0 on the fourth.
        for (int i = 0; i < 3; ++i) board->injectAnswer(kBtRead, ReadAnswer(Bytes(128 * c.stride, 0)));
        for (int i = 0; i < 3; ++i) Pass(bt);
        ASSERT_TRUE(WaitFor([&] { return bt.queued(0) == 4; }));
        while (bt.PopBlock(0)) {
        }
        ASSERT_TRUE(bt.dc().measured());
        ASSERT_EQ(bt.dc().offset(), 0);
        // A stream whose sample k (at byte k * stride) is k + 1; the bytes between are noise.
        const std::uint32_t want = 3 * 128;
        Bytes stream(std::size_t(want) * c.stride + c.stride - 1);
        for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(0x5A ^ (i * 37));
        for (std::uint32_t k = 0; k < want; ++k) {
            const int v = static_cast<int>(k + 1);
            std::uint8_t* q = stream.data() + std::size_t(k) * c.stride;
            if (c.bits == 8) {
                q[0] = static_cast<std::uint8_t>(v % 100);
            } else {
                q[0] = static_cast<std::uint8_t>(v & 0xFF);
                q[1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
        std::size_t at = 0;
        int answers = 0;
        for (std::size_t i = 0; at < stream.size(); ++i) {
            const std::size_t n = std::min<std::size_t>(c.cuts[i % c.cuts.size()], stream.size() - at);
            board->injectAnswer(kBtRead, ReadAnswer(Bytes(stream.begin() + at, stream.begin() + at + n)));
            at += n;
            ++answers;
        }
        // Three blocks' samples, in as many blocks as the answers' times cut them into (the test's
        // answers come later than their samples' time: each counts as sound lost before it), taken
        // as they come.
        std::vector<int> got;
        auto take = [&] {
            while (AudioBlockPtr blk = bt.PopBlock(0)) {
                AudioBlockHeader h;
                std::memcpy(&h, blk.get(), sizeof h);
                for (std::uint32_t i = 0; i < h.DataSize; i += c.bits / 8)
                    got.push_back(c.bits == 8 ? blk[72 + i] - 128
                                              : static_cast<std::int16_t>(blk[72 + i] | blk[72 + i + 1] << 8));
            }
        };
        for (int i = 0; i < answers; ++i) {
            Pass(bt);
            take();
        }
        WaitFor([&] {
            take();
            return got.size() >= want;
        });
        ASSERT_EQ(got.size(), want);
        for (std::uint32_t k = 0; k < want; ++k) {
            const int v = static_cast<int>(k + 1);
            ASSERT_EQ(got[k], c.bits == 8 ? v % 100 : c.express ? 2 * v : v) << "sample " << k;
        }
        EXPECT_EQ(bt.queued(0), 0u);
    }
}

TEST_F(Bt878, QueueKeepsTheNewestDepthPlusOneAndAlarmsLatch) {
    auto board = Board(0, false, "tone 1000 80");
    Record r({.blockMs = 100, .queueDepth = 4, .chanFlags = CHAN_ENABLED | CHAN_LIVE | CHAN_ALARM, .threshold = 40});
    TBt878 bt(1);
    ASSERT_EQ(Open(bt, r), 1);
    for (int i = 0; i < 40; ++i) Pass(bt);
    ASSERT_TRUE(WaitFor([&] { return bt.queued(0) == 5; }));
    // 3.3 s of sound were read: the five newest 100 ms blocks are held.
    AudioBlockHeader first, last;
    std::memcpy(&first, bt.PopBlock(0).get(), sizeof first);
    EXPECT_NEAR((clock.localDateTime() - first.StartTime) * kMsPerDay, 540, 41);
    EXPECT_EQ(bt.TakeAlarm(0), 1);
    EXPECT_EQ(bt.TakeAlarm(0), 0) << "read and cleared";
    EXPECT_EQ(bt.TakeAlarm(1), 0) << "only channel 0 exists";

    // Recording off: nothing is queued, the alarm still latches.
    bt.ChannelOff(0);
    while (bt.PopBlock(0)) {
    }
    for (int i = 0; i < 5; ++i) Pass(bt);
    EXPECT_EQ(bt.queued(0), 0u);
    EXPECT_TRUE(WaitFor([&] { return bt.GetAlarm(0) == 1; }));
    bt.ChannelOn(0);
    for (int i = 0; i < 5 && bt.queued(0) == 0; ++i) Pass(bt);
    EXPECT_TRUE(WaitFor([&] { return bt.queued(0) >= 1; }));
    std::memcpy(&last, bt.PopBlock(0).get(), sizeof last);
    EXPECT_GE(last.Level, 102);
}

TEST_F(Bt878, ReopenStopsTheReadThreadFirst) {
    auto board = Board(0, false, "tone 500 30");
    Record r({.blockMs = 100});
    Record r16({.rate = 16000, .blockMs = 100});
    TBt878 bt(1);
    ASSERT_EQ(Open(bt, r), 1);
    for (int i = 0; i < 3; ++i) Pass(bt);
    ASSERT_EQ(Open(bt, r16), 1);
    for (int i = 0; i < 4 && bt.queued(0) == 0; ++i) Pass(bt);
    ASSERT_TRUE(WaitFor([&] { return bt.queued(0) >= 1; }));
    AudioBlockHeader h;
    std::memcpy(&h, bt.PopBlock(0).get(), sizeof h);
    EXPECT_EQ(h.Pcm.SampleRate, 16000u);
    EXPECT_EQ(h.DataSize, 3200u);
    EXPECT_EQ(board->requestCount(kBtConfigure), 2);
}

// Blocks are stamped by their sample count, each read telling when its samples were heard (the
// moment of the answer less what the driver says still waits): a reader held up 0.9 s takes the
// backlog at once and the blocks run on; one held up past the driver's one-second ring shows the
// sound lost as a gap of exactly its length, and the sound after it lies where its stamp says.
TEST_F(Bt878, StampsFollowTheSampleCountAndALossShowsItsLength) {
    auto board = Board(0, false, "tone 1000 50");
    Record r({.blockMs = 500, .queueDepth = 60});
    TBt878 bt(1);
    ASSERT_EQ(Open(bt, r), 1);
    for (int i = 0; i < 12; ++i) Pass(bt);
    HeldUp(bt, 900);
    for (int i = 0; i < 12; ++i) Pass(bt);
    HeldUp(bt, 2500);  // the ring keeps the last second: 1500 ms lost
    for (int i = 0; i < 25; ++i) Pass(bt);
    const auto blocks = TakeAll(bt);
    // 7.4 s read, 1.5 s of it lost inside a block: the block is cut there.
    ASSERT_EQ(blocks.size(), 12u) << "7.4 s read, 1.5 s of it lost";
    std::size_t gapAt = 0;
    ASSERT_TRUE(OneGap(JoinsMs(blocks), 1500, 0.25, 0.01, &gapAt)) << "the 1500 ms lost, and nothing else";
    // The block before the gap holds its splice; every other block's sound is where its stamp says.
    for (std::size_t k = 1; k < blocks.size(); ++k) {
        if (k != gapAt) {
            EXPECT_NEAR(PhaseOffStamp(blocks, k, 1000), 0.0, 0.05) << "block " << k;
        }
    }
}

// The driver answers at most its read size a request; a pass reads on while the driver says a
// stride or more still waits, so small read sizes and sizes of no whole stride drain the stream
// as it comes. One below a stride never holds a sample: the board is reported and not opened.
TEST_F(Bt878, EveryReadSizeDrainsTheStreamAndOneBelowAStrideIsReported) {
    struct Case {
        const char* what;
        int bits;
        DWORD rate;
        std::uint32_t readSize;
        bool opens;
    } cases[] = {
        {"8192 bytes on an 8-bit board", 8, 8000, 8192, true},
        {"16384 bytes on a 16-bit board", 16, 8000, 16384, true},
        {"1001 bytes, 16 bits at 16000 Hz", 16, 16000, 1001, true},
        {"333 bytes, 8 bits at 16000 Hz", 8, 16000, 333, true},
        {"77 bytes, 16 bits at 8000 Hz", 16, 8000, 77, true},
        {"31 bytes, below the 32-byte stride", 16, 8000, 31, false},
    };
    static std::vector<std::string> errors;
    SetErrorTextHandler([](const char* t) { errors.push_back(t); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        errors.clear();
        auto board = Board(0, false, "tone 1000 50", c.readSize);
        Record r({.bits = c.bits, .rate = c.rate, .blockMs = 500, .queueDepth = 60});
        TBt878 bt(1);
        ASSERT_EQ(Open(bt, r), c.opens ? 1 : 0);
        if (!c.opens) {
            EXPECT_EQ(errors, std::vector<std::string>{qel::test::Cp1251(
                                  "TBt878: размер чтения устройства \\\\.\\Bt878AudioDevice0, 31 байт меньше шага "
                                  "отсчёта: 32 байт")});
            continue;
        }
        EXPECT_TRUE(errors.empty());
        for (int i = 0; i < 50; ++i) Pass(bt);  // 4 s, after the 100 ms the open waits
        const auto blocks = TakeAll(bt);
        EXPECT_EQ(blocks.size(), 8u) << "every 500 ms of the 4.1 s read";
        const auto joins = JoinsMs(blocks);
        for (std::size_t k = 0; k < joins.size(); ++k) EXPECT_NEAR(joins[k], 0.0, 0.01) << "join " << k;
        for (std::size_t k = 1; k < blocks.size(); ++k)
            EXPECT_NEAR(PhaseOffStamp(blocks, k, 1000), 0.0, 0.05) << "block " << k << ": nothing lost or spliced";
    }
    SetErrorTextHandler(nullptr);
}

}  // namespace
}  // namespace qel::sound::test

namespace qel::sound::test {
namespace {

// A clock whose next read answer comes late: the read thread is held up while it asks the driver,
// either before the driver answers (it answers late) or after (it answered at once, and the thread
// takes the answer late), as on a starved machine. The read thread takes two clock readings
// around a read; the clock moves on right after the first (kAnswerLate) or right before the
// second (kTakenLate).
class SlowAnswerClock : public ManualClock {
public:
    enum Slow { kNone, kAnswerLate, kTakenLate };
    using ManualClock::ManualClock;
    void Arm(Slow how, std::int64_t ns) {
        std::lock_guard<std::mutex> lk(m_);
        how_ = how;
        calls_ = 0;
        slowNs_ = ns;
    }
    double localDateTime() override {
        Slow how;
        int call;
        {
            std::lock_guard<std::mutex> lk(m_);
            how = how_;
            call = ++calls_;
            if (call >= 2) how_ = kNone;
        }
        if (how == kTakenLate && call == 2) advanceNs(slowNs_);
        const double t = ManualClock::localDateTime();
        if (how == kAnswerLate && call == 1) advanceNs(slowNs_);
        return t;
    }

private:
    std::mutex m_;
    Slow how_ = kNone;
    int calls_ = 0;
    std::int64_t slowNs_ = 0;
};

class Bt878Starved : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& f : Bt878RouteDone) f = 0;
    }
    void Idle(TBt878& bt) { WaitFor([&] { return bt.wakeAtNs() >= 0; }); }
    void Pass(TBt878& bt) {
        Idle(bt);
        const std::uint64_t n = bt.passes();
        clock.advanceNs(bt.wakeAtNs() - clock.monotonicNs());
        WaitFor([&] { return bt.passes() > n && bt.wakeAtNs() >= 0; });
    }

    qel::test::TempMachineRoot root;
    SlowAnswerClock clock{46000.5};
    ScopedClock scoped{clock};
};

// The read thread held up 2.5 s: the driver's one-second ring runs over and loses its oldest
// samples. The read that finds it so takes long from ask to answer, the driver answering at its
// start or at its end (within a read's worth, so that the ring does not run over once more); the
// reads after it answer at once. The loss is one gap of its length right
// where it was, and every block's sound lies where its stamp says.
TEST_F(Bt878Starved, ARingThatRanOverIsOneGapOfItsLengthThoughItsReadAnsweredSlowly) {
    struct Case {
        const char* what;
        SlowAnswerClock::Slow slow;
        int slowMs;
    } cases[] = {{"answered at once", SlowAnswerClock::kNone, 0},
                 {"the driver answers 300 ms late", SlowAnswerClock::kAnswerLate, 300},
                 {"the thread takes the answer 80 ms late", SlowAnswerClock::kTakenLate, 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto board = Board(0, false, "tone 1000 50");
        Record r({.blockMs = 500, .queueDepth = 60});
        TBt878 bt(1);
        clock.setAutoAdvance(true);
        ASSERT_EQ(bt.Open(r.rec), 1);
        clock.setAutoAdvance(false);
        for (int i = 0; i < 12; ++i) Pass(bt);
        Idle(bt);
        const std::uint64_t n = bt.passes();
        clock.Arm(c.slow, std::int64_t(c.slowMs) * 1'000'000);
        clock.advanceMs(2500);
        WaitFor([&] { return bt.passes() > n && bt.wakeAtNs() >= 0; });
        for (int i = 0; i < 25; ++i) Pass(bt);
        std::vector<TakenBlock> blocks;
        while (AudioBlockPtr b = bt.PopBlock(0)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
        const double lostMs = 1500 + (c.slow == SlowAnswerClock::kAnswerLate ? c.slowMs : 0);
        std::size_t gapAt = 0;
        ASSERT_TRUE(OneGap(JoinsMs(blocks), lostMs, 0.25, 0.01, &gapAt)) << "the " << lostMs << " ms lost, and nothing else";
        for (std::size_t k = 1; k < blocks.size(); ++k) {
            if (k != gapAt) {
                EXPECT_NEAR(PhaseOffStamp(blocks, k, 1000), 0.0, 0.05) << "block " << k;
            }
        }
    }
}

}  // namespace
}  // namespace qel::sound::test
