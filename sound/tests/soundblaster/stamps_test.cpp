// A card's blocks are stamped by their sample count: buffers handed over all at once, after the
// host was held up, start where the buffer before them ended and hold the sound of that time. (The
// driver keeps what it captured until a buffer is queued again, so nothing is lost here.)
#include "../block/block_checks.h"
#include "soundblaster_fixture.h"
#include "sim/soundcard.h"

#include <condition_variable>
#include <mutex>

namespace qel::sound::test {
namespace {

class CardStamps : public SoundCardTest {};

TEST_F(CardStamps, BuffersHandedOverLateFollowTheirSampleCount) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 440 50\n");
    // 500 ms buffers, four of them queued to the driver.
    auto rec = MakeCard({.blockMs = 500, .queueDepth = 40, .bufferCount = 4});
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    std::size_t want = 0;
    auto step = [&](int ms, std::size_t blocks) {
        clock.advanceMs(ms);
        want += blocks;
        ASSERT_TRUE(WaitFor([&] { return sb.queued(0) >= want; }));
    };
    for (int i = 0; i < 3; ++i) step(500, 1);
    // The host stops for 0.9 s, then 1.9 s: the buffers filled meanwhile come at one moment.
    step(900, 1);
    step(100, 1);
    step(1900, 3);
    for (int i = 0; i < 3; ++i) step(500, 1);
    std::vector<TakenBlock> blocks;
    while (AudioBlockPtr b = sb.PopBlock(0)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
    ASSERT_EQ(blocks.size(), want);
    const auto joins = JoinsMs(blocks);
    for (std::size_t k = 0; k < joins.size(); ++k) EXPECT_NEAR(joins[k], 0.0, 0.002) << "join " << k;
    // From the third buffer on, the DC offset measured on the second is taken off: a constant that
    // barely moves the fitted phase.
    for (std::size_t k = 1; k < blocks.size(); ++k)
        EXPECT_NEAR(PhaseOffStamp(blocks, k, 440), 0.0, 0.01) << "block " << k;
}

// The settings program may switch a channel off and on again while the card runs: the channel's
// stream stops and starts again, and its first block after that starts at the time of its sound,
// not where the block before the pause ended.
// 437 Hz: the tone's phase moves by half a turn every 500 ms, so a stamp off by the pause shows.
TEST_F(CardStamps, ChannelSwitchedOffAndOnStartsAtItsSound) {
    struct Case {
        DWORD rate;
        int bits;
    } cases[] = {{8000, 16}, {16000, 16}, {22050, 8}};  // whole samples in a 500 ms buffer
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bits) + " bits");
        WriteHardware("[soundcard]\nname = A\nsource0 = tone 437 50\nsource1 = tone 1000 50\n");
        auto rec = MakeCard({.channels = 2, .rate = c.rate, .bits = c.bits, .blockMs = 500, .queueDepth = 40,
                             .bufferCount = 4});
        TSoundBlaster sb(0);
        ASSERT_EQ(sb.Open(rec->rec), 1);
        // Channel 1 records throughout and is handled after channel 0: its count tells a buffer done.
        std::size_t buffers = 0;
        auto step = [&] {
            clock.advanceMs(500);
            ++buffers;
            ASSERT_TRUE(WaitFor([&] { return sb.queued(1) >= buffers; }));
        };
        for (int i = 0; i < 3; ++i) step();
        // Channel 0 is off for 1.5 s.
        SoundDevPar::SetChanEnabled(rec->rec, 0, 0);
        for (int i = 0; i < 3; ++i) step();
        SoundDevPar::SetChanEnabled(rec->rec, 0, 1);
        for (int i = 0; i < 4; ++i) step();
        std::vector<TakenBlock> blocks;
        while (AudioBlockPtr b = sb.PopBlock(0)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
        ASSERT_EQ(blocks.size(), 7u);
        std::size_t at = 0;
        EXPECT_TRUE(OneGap(JoinsMs(blocks), 1500.0, 1.0, 0.002, &at));
        EXPECT_EQ(at, 2u) << "the gap lies between the last block before the pause and the first after it";
        for (std::size_t k = 1; k < blocks.size(); ++k)
            EXPECT_NEAR(PhaseOffStamp(blocks, k, 437), 0.0, 0.01) << "block " << k;
    }
}

}  // namespace
}  // namespace qel::sound::test

namespace qel::sound::test {
namespace {

// Holds a card's capture thread before it handles a filled buffer, one buffer at a time.
struct HeldCapture {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;   // buffers the thread came to
    int released = 0;  // buffers it may handle
    bool open = true;

    static HeldCapture*& current() {
        static HeldCapture* h = nullptr;
        return h;
    }
    static void Hook(int) {
        HeldCapture& g = *current();
        std::unique_lock<std::mutex> lk(g.m);
        const int me = ++g.entered;
        g.cv.notify_all();
        g.cv.wait(lk, [&] { return g.open || g.released >= me; });
    }
    void Hold() {
        std::lock_guard<std::mutex> lk(m);
        open = false;
        released = entered;
    }
    void ReleaseOne() {
        std::lock_guard<std::mutex> lk(m);
        ++released;
        cv.notify_all();
    }
    void Open() {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
    bool WaitEntered(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered >= n; });
    }
};

class CardLateThread : public SoundCardTest {
protected:
    void SetUp() override {
        SoundCardTest::SetUp();
        HeldCapture::current() = &held;
        SetCaptureHookForTest(&HeldCapture::Hook);
    }
    void TearDown() override {
        held.Open();
        SetCaptureHookForTest(nullptr);
        SoundCardTest::TearDown();
    }
    // Moves the clock to `ms` after the card was opened.
    void At(std::int64_t ms) {
        clock.advanceMs(ms - now);
        now = ms;
    }
    HeldCapture held;
    std::int64_t now = 0;
};

// The samples a block decodes to: PCM as it is, IMA ADPCM counted in whole codec blocks of the
// block's rate (no phase is checked on them).
TakenBlock Take(const std::uint8_t* block) {
    TakenBlock t{*HeaderOf(block), {}};
    if (t.h.Pcm.FormatTag == 1) {
        t.x = PcmSamples(block);
    } else {
        const std::uint32_t spb = SoundBlasterCompress::CodecBlockSamples(16, t.h.Pcm.SampleRate, t.h.Pcm.FormatTag);
        t.x.assign(t.h.DataSize / ((spb - 1) / 2 + 4) * spb, 0);
    }
    return t;
}

// A capture thread held up moves no stamp off the card's own sample count: buffers handled
// 300 ms late for 3 s, then on time again, start where the one before them ended. Held for 3 s
// with 2 s of buffers queued, the card has no buffer for 1.5 s: that sound is lost (but for the
// little the card keeps), and the block after it starts one gap of that length later, its sound
// agreeing with its stamp.
TEST_F(CardLateThread, StampsFollowTheCardsSampleCountAndAnOverrunShowsItsLength) {
    struct Case {
        DWORD rate;
        int bits;
        int formatTag;
    } cases[] = {{8000, 16, 1}, {22050, 8, 1}, {16000, 16, 17}, {22050, 16, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bits) + " bits, format " +
                     std::to_string(c.formatTag));
        WriteHardware("[soundcard]\nname = A\nsource0 = tone 437 50\n");
        auto rec = MakeCard({.rate = c.rate, .bits = c.bits, .formatTag = c.formatTag, .blockMs = 500,
                             .queueDepth = 100, .bufferCount = 4});
        now = 0;
        {
            std::lock_guard<std::mutex> lk(held.m);
            held.entered = held.released = 0;
            held.open = true;
        }
        TSoundBlaster sb(0);
        ASSERT_EQ(sb.Open(rec->rec), 1);
        // Buffer k (from 0) is full 500 (k + 1) ms after the opening; each gives one block.
        auto onTime = [&](int k) {
            At(500 * (k + 1));
            ASSERT_TRUE(WaitFor([&] { return sb.queued(0) >= std::size_t(k + 1); }));
        };
        for (int k = 0; k < 3; ++k) onTime(k);
        held.Hold();
        for (int k = 3; k < 9; ++k) {  // each buffer handled 300 ms after it was full
            At(500 * (k + 1));
            ASSERT_TRUE(held.WaitEntered(k + 1));
            At(500 * (k + 1) + 300);
            held.ReleaseOne();
            ASSERT_TRUE(WaitFor([&] { return sb.queued(0) >= std::size_t(k + 1); }));
        }
        held.Open();
        for (int k = 9; k < 12; ++k) onTime(k);
        // Buffer 12 is held from 6.5 s to 9.5 s; buffers 13 to 15 are full at 8 s.
        held.Hold();
        At(6500);
        ASSERT_TRUE(held.WaitEntered(13));
        for (std::int64_t t = 7000; t <= 9500; t += 500) At(t);
        held.Open();
        ASSERT_TRUE(WaitFor([&] { return sb.queued(0) >= 16u; }));
        for (int k = 16; k < 19; ++k) {
            At(9500 + 500 * (k - 15));
            ASSERT_TRUE(WaitFor([&] { return sb.queued(0) >= std::size_t(k + 1); }));
        }

        std::vector<TakenBlock> blocks;
        while (AudioBlockPtr b = sb.PopBlock(0)) blocks.push_back(Take(b.get()));
        const auto joins = JoinsMs(blocks);
        std::string all;
        for (double j : joins) {
            all += ' ';
            all += std::to_string(j);
        }
        ASSERT_EQ(blocks.size(), 19u) << "joins (ms):" << all;
        // With a codec, the samples that waited for a whole codec block before the loss go too.
        const double codecMs = c.formatTag == 1 ? 0
                                                : SoundBlasterCompress::CodecBlockSamples(16, c.rate, c.formatTag) *
                                                      1000.0 / c.rate;
        std::size_t at = 0;
        const double lostMs = 1500.0 - sim::kCaptureHoldMs;  // the card keeps what it heard last
        EXPECT_TRUE(OneGap(joins, lostMs + codecMs / 2, codecMs / 2 + 1.0, 2.0, &at)) << "joins (ms):" << all;
        EXPECT_EQ(at, 15u) << "joins (ms):" << all;
        if (c.formatTag == 1) {
            for (std::size_t k = 1; k < blocks.size(); ++k)
                EXPECT_NEAR(PhaseOffStamp(blocks, k, 437), 0.0, 0.02) << "block " << k;
        }
    }
}

}  // namespace
}  // namespace qel::sound::test

namespace qel::sound::test {
namespace {

// The host's switch takes effect at the moment it is made: the sound heard before a channel is
// switched off is delivered (up to under one codec block at the switch), the sound heard while it
// is off is not, and the first block after it is switched on starts at that moment, so the stamps
// show the pause. Channel 1 records throughout; its blocks tell when a buffer was handled.
TEST_F(CardStamps, HostSwitchCutsTheSoundAtTheMomentOfTheSwitch) {
    struct Case {
        DWORD rate;
        int bits;
        int formatTag;
        int offMs, onMs;
    } cases[] = {
        {8000, 16, 1, 1300, 2700},   // inside buffers, over two whole ones
        {8000, 16, 1, 1250, 1401},   // 151 ms inside one buffer
        {22050, 8, 1, 1000, 2000},   // at buffer ends
        {22050, 16, 1, 1400, 1551},  // 151 ms over a buffer's end
        {16000, 16, 17, 2301, 3707},
        {8000, 16, 17, 1499, 1650},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bits) + " bits, format " +
                     std::to_string(c.formatTag) + ", off " + std::to_string(c.offMs) + " ms, on " +
                     std::to_string(c.onMs) + " ms");
        WriteHardware("[soundcard]\nname = A\nsource0 = tone 437 50\nsource1 = tone 1000 50\n");
        auto rec = MakeCard({.channels = 2, .rate = c.rate, .bits = c.bits, .formatTag = c.formatTag,
                             .blockMs = 500, .queueDepth = 40, .bufferCount = 4});
        TSoundBlaster sb(0);
        ASSERT_EQ(sb.Open(rec->rec), 1);
        std::int64_t now = 0;
        std::size_t buffers = 0;
        auto at = [&](std::int64_t ms) {
            while (500 * std::int64_t(buffers + 1) <= ms) {
                clock.advanceMs(500 * std::int64_t(buffers + 1) - now);
                now = 500 * std::int64_t(++buffers);
                ASSERT_TRUE(WaitFor([&] { return sb.queued(1) >= buffers; }));
            }
            clock.advanceMs(ms - now);
            now = ms;
        };
        at(c.offMs);
        sb.ChannelOff(0);
        at(c.onMs);
        sb.ChannelOn(0);
        at(5000);
        std::vector<TakenBlock> blocks;
        while (AudioBlockPtr b = sb.PopBlock(0)) blocks.push_back(Take(b.get()));
        ASSERT_GE(blocks.size(), 2u);
        const double sampleMs = 1000.0 / c.rate;
        const double codecMs =
            c.formatTag == 1 ? 0 : SoundBlasterCompress::CodecBlockSamples(16, c.rate, c.formatTag) * sampleMs;
        const auto joins = JoinsMs(blocks);
        std::string all;
        for (double j : joins) {
            all += ' ';
            all += std::to_string(j);
        }
        std::size_t samples = 0;
        for (const auto& b : blocks) samples += b.x.size();
        const double heardOn = (c.offMs + (5000 - c.onMs)) * c.rate / 1000.0;
        EXPECT_LE(samples, heardOn + 1) << "joins (ms):" << all;
        EXPECT_GE(samples, heardOn - 1 - 2 * codecMs / sampleMs) << "joins (ms):" << all;
        std::size_t gap = 0;
        // The pause, and with a codec the part of a codec block that waited at the switch.
        const auto oneGap = OneGap(joins, c.onMs - c.offMs + codecMs / 2, codecMs / 2 + sampleMs, 0.002, &gap);
        EXPECT_TRUE(oneGap) << "joins (ms):" << all;
        if (!oneGap) continue;
        const double onAt = (blocks[gap + 1].h.StartTime - blocks[0].h.StartTime) * kMsPerDay;
        EXPECT_NEAR(onAt, c.onMs, sampleMs) << "the first block after the pause starts when the channel was switched on";
        if (c.formatTag == 1) {
            for (std::size_t k = 1; k < blocks.size(); ++k)
                EXPECT_NEAR(PhaseOffStamp(blocks, k, 437), 0.0, 0.02) << "block " << k;
        }
    }
}

}  // namespace
}  // namespace qel::sound::test
