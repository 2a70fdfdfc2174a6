// TW6816 stamps against the simulated card's own clock: the card's input hears sample n of its
// keyed stream at n / rate seconds of the simulated clock, so a block's start time names the
// stream index its first sample must be. A reader held up for longer than its whole ring (at
// each point of its turn) loses sound; every block must still hold exactly the sound of its
// start time, and each loss must show as one gap of its length, at the buffer it lost.
#include <condition_variable>
#include <mutex>
#include <string>

#include "tw6816_fixture.h"

namespace qel::sound::test {
namespace {

constexpr double kClockStart = 46000.5;  // the manual clock's date-time at its origin

// What a run of blocks shows against the card's stream.
struct StampCheck {
    int blocks = 0;
    // Blocks whose first sample is not the sound of their start time. The simulated clock moves
    // in 1 ms steps while the library opens the card, and a step may fall between the chip's
    // start and the driver's reading of the time: the first block may lie that step off, and
    // every later one must lie exactly where the first does.
    int misplaced = 0;
    int foreign = 0;        // blocks holding sound that is neither their own nor after a gap
    int gapsOffPlace = 0;   // gaps that do not fall at a buffer boundary or are no whole buffers
    std::uint64_t gapSamples = 0;
    double lastOffsetMs = 0;  // how far the last block's stamp lies from its sound (late > 0)
    double worstOffsetMs = 0;
    std::string first;        // the first fault found

    bool Clean() const { return misplaced == 0 && foreign == 0 && gapsOffPlace == 0; }
};

std::ostream& operator<<(std::ostream& os, const StampCheck& c) {
    return os << c.blocks << " blocks: " << c.misplaced << " misplaced, " << c.foreign << " holding other sound, "
              << c.gapsOffPlace << " gaps off place, " << c.gapSamples << " samples lost; last stamp off by "
              << c.lastOffsetMs << " ms, worst " << c.worstOffsetMs << " ms" << (c.first.empty() ? "" : "; ")
              << c.first;
}

class Tw6816Stamps : public Tw6816Capture {
protected:
    Tw6816Stamps() { stepPause_ = std::chrono::microseconds(100); }
    void TearDown() override {
        Release();
        Tw6816Capture::TearDown();
        SetTwReadHookForTest({});
    }

    // Holds input 0's reader at `point` of its next turn that reaches it, while the card runs on
    // for stallMs.
    void ArmStall(TwReadPoint point, int stallMs) {
        std::lock_guard<std::mutex> lk(m_);
        point_ = point;
        stallMs_ = stallMs;
        armed_ = true;
        held_ = false;
        released_ = false;
    }
    void InstallHook() {
        SetTwReadHookForTest([this](std::uint32_t bit, TwReadPoint p) {
            if (bit != 1) return;
            std::unique_lock<std::mutex> lk(m_);
            if (!armed_ || p != point_) return;
            armed_ = false;
            held_ = true;
            cv_.wait(lk, [&] { return released_; });
        });
    }
    void Release() {
        std::lock_guard<std::mutex> lk(m_);
        armed_ = false;
        released_ = true;
        cv_.notify_all();
    }
    // Runs ms steps; when the reader is held, the card runs on for the stall before it goes on.
    void Run(int ms, int channels) {
        for (int t = 0; t < ms; ++t) {
            RunAndTake(1, channels);
            bool held = false;
            {
                std::lock_guard<std::mutex> lk(m_);
                held = held_ && !released_;
            }
            if (!held) continue;
            RunAndTake(stallMs_, channels);
            Release();
            ++stalls_;
        }
    }

    // Each block of the channel against the stream of (key, input): where its sound really lies
    // (found by the sample-to-sample steps, which the DC offset leaves alone), and whether its
    // samples are that sound, the DC offset taken off, up to a gap that the next block's start
    // shows, and the sound after the gap from there on.
    StampCheck Check(int channel, std::uint32_t key, int input, int rate, int bits) {
        StampCheck c;
        const auto& blocks = taken_.at(channel - 1);
        const auto& starts = starts_.at(channel - 1);
        c.blocks = static_cast<int>(blocks.size());
        const int width = bits / 8;
        const std::uint64_t perBuffer = 8192 / width;
        auto sample = [&](const std::vector<std::uint8_t>& b, std::size_t i) -> int {
            return width == 1 ? int(b[i]) - 128 : int(std::int16_t(b[2 * i] | b[2 * i + 1] << 8));
        };
        auto stream = [&](std::uint64_t n) -> int {
            return width == 1 ? Tw6816Card::sample8(key, input, n, 25) : Tw6816Card::sample16(key, input, n, 25);
        };
        const std::uint64_t horizon =
            static_cast<std::uint64_t>(clock_.monotonicNs() / 1'000'000 + 1) * static_cast<std::uint64_t>(rate) / 1000;
        auto locate = [&](const std::vector<std::uint8_t>& b) -> std::optional<std::uint64_t> {
            for (std::uint64_t p = 0; p < horizon; ++p) {
                bool all = true;
                for (std::size_t i = 0; i + 1 < 20 && all; ++i)
                    all = sample(b, i + 1) - sample(b, i) == stream(p + i + 1) - stream(p + i);
                if (all) return p;
            }
            return std::nullopt;
        };
        auto fault = [&](const std::string& what) {
            if (c.first.empty()) c.first = what;
        };
        std::vector<std::optional<std::uint64_t>> at(blocks.size());
        for (std::size_t b = 0; b < blocks.size(); ++b) at[b] = locate(blocks[b]);
        if (blocks.empty() || !at[0]) {
            fault("the first block is not the input's stream");
            ++c.foreign;
            return c;
        }
        const std::uint64_t origin = *at[0];  // the stream's first sample: buffers count from here
        std::optional<int> dc;
        const double stepSamples = rate / 1000.0;  // one step of the simulated clock
        const double first = (starts[0] - kClockStart) * 86400.0 * rate - double(origin);
        if (std::abs(first) >= stepSamples + 1.0) {
            ++c.misplaced;
            fault("the stream's first sample stamped " + std::to_string(first * 1000.0 / rate) + " ms off its sound");
        }
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const std::size_t per = blocks[b].size() / width;
            const double stamped = (starts[b] - kClockStart) * 86400.0 * rate;
            if (!at[b]) {
                ++c.foreign;
                fault("block " + std::to_string(b) + " is found nowhere in the stream");
                continue;
            }
            const double off = (stamped - double(*at[b])) * 1000.0 / rate;
            c.lastOffsetMs = off;
            if (std::abs(off) > std::abs(c.worstOffsetMs)) c.worstOffsetMs = off;
            if (std::abs(stamped - double(*at[b]) - first) >= 1.0) {
                ++c.misplaced;
                fault("block " + std::to_string(b) + " stamped " + std::to_string(off) + " ms off its sound");
            }
            // The gap the next block's start shows, by the stamps.
            std::uint64_t gap = 0;
            if (b + 1 < blocks.size()) {
                const double next = (starts[b + 1] - kClockStart) * 86400.0 * rate;
                const double g = next - stamped - double(per);
                if (g < -0.5) {
                    ++c.foreign;
                    fault("block " + std::to_string(b + 1) + " starts before block " + std::to_string(b) + " ends");
                }
                gap = g > 0.5 ? static_cast<std::uint64_t>(std::llround(g)) : 0;
            }
            std::optional<std::size_t> jump;
            for (std::size_t i = 0; i < per; ++i) {
                const int got = sample(blocks[b], i);
                const std::uint64_t n = *at[b] + i + (jump ? gap : 0);
                if (got == stream(n) - dc.value_or(0)) continue;
                if (!jump && gap > 0 && got == stream(n + gap) - dc.value_or(0)) {
                    jump = i;
                    continue;
                }
                if (!dc) {  // the DC offset, measured once, applies from here on
                    dc = stream(n) - got;
                    continue;
                }
                ++c.foreign;
                fault("block " + std::to_string(b) + " sample " + std::to_string(i) + " is not the sound of its stamp");
                break;
            }
            if (gap > 0) {
                c.gapSamples += gap;
                const std::uint64_t place = *at[b] + jump.value_or(per) - origin;
                if (gap % perBuffer != 0 || place % perBuffer != 0) {
                    ++c.gapsOffPlace;
                    fault("a gap of " + std::to_string(gap) + " samples at stream sample " + std::to_string(place));
                }
            }
        }
        return c;
    }

    std::mutex m_;
    std::condition_variable cv_;
    TwReadPoint point_ = TwReadPoint::TurnBegun;
    int stallMs_ = 0;
    bool armed_ = false;
    bool held_ = false;
    bool released_ = false;
    int stalls_ = 0;
};

struct StallCase {
    const char* name;
    int rate, bits;
    TwReadPoint point;
    int stallBuffers4;  // the stall in quarters of a buffer's time: more than the ring's three
    int times = 1;      // stalls, two buffers' time apart
};

class Tw6816HeldReader : public Tw6816Stamps, public ::testing::WithParamInterface<StallCase> {};

// The reader held up for more than its ring: whatever it copied while the card wrote over it is
// lost, each loss shows as one gap of its length at the buffer it lost, and the stamps after it
// are the sound's own (no lasting offset).
TEST_P(Tw6816HeldReader, EveryBlockHoldsTheSoundOfItsStamp) {
    const StallCase k = GetParam();
    Describe("[tw6816]\nkey = 17\n");
    InstallHook();
    ASSERT_EQ(Open({{.rate = k.rate, .bits = k.bits, .liveMask = 0x1}}), 1);
    const int bufferMs = 8192 * 1000 / (k.rate * k.bits / 8);
    Run(bufferMs * 6, 1);
    for (int n = 1; n <= k.times; ++n) {
        ArmStall(k.point, bufferMs * k.stallBuffers4 / 4);
        for (int t = 0; t < bufferMs * 100 && stalls_ < n; ++t) Run(1, 1);
        ASSERT_EQ(stalls_, n) << "the reader never reached the point";
        Run(bufferMs * 2, 1);
    }
    Run(bufferMs * 6, 1);
    const StampCheck c = Check(1, 17, 0, k.rate, k.bits);
    EXPECT_TRUE(c.Clean()) << c;
    EXPECT_GT(c.gapSamples, 0u) << c;
    EXPECT_LT(std::abs(c.lastOffsetMs), 1.0 + 1000.0 / k.rate) << c;
}

INSTANTIATE_TEST_SUITE_P(
    PointsAndRates, Tw6816HeldReader,
    ::testing::Values(StallCase{"BeforeTable48k", 48000, 16, TwReadPoint::TurnBegun, 14},
                      StallCase{"AfterTable48k", 48000, 16, TwReadPoint::TableTaken, 14},
                      StallCase{"AfterTable48kLong", 48000, 16, TwReadPoint::TableTaken, 27},
                      StallCase{"MidCopy48k", 48000, 16, TwReadPoint::MidCopy, 14},
                      StallCase{"MidCopy48kLong", 48000, 16, TwReadPoint::MidCopy, 23},
                      StallCase{"MidCopy48kThreeTimes", 48000, 16, TwReadPoint::MidCopy, 13, 3},
                      StallCase{"AfterTable48kThreeTimes", 48000, 16, TwReadPoint::TableTaken, 15, 3},
                      StallCase{"AfterCopy48k", 48000, 16, TwReadPoint::Copied, 14},
                      StallCase{"AfterTable44k", 44100, 16, TwReadPoint::TableTaken, 14},
                      StallCase{"MidCopy44k", 44100, 16, TwReadPoint::MidCopy, 18},
                      StallCase{"AfterTable16k", 16000, 16, TwReadPoint::TableTaken, 14},
                      StallCase{"MidCopy16k", 16000, 16, TwReadPoint::MidCopy, 18},
                      StallCase{"AfterCopy16k", 16000, 16, TwReadPoint::Copied, 14},
                      StallCase{"AfterTable8k8bit", 8000, 8, TwReadPoint::TableTaken, 14},
                      StallCase{"MidCopy8k8bit", 8000, 8, TwReadPoint::MidCopy, 14}),
    [](const auto& i) { return std::string(i.param.name); });

// START sent late (the request held up on its way to the driver): the first sample's stamp is
// the moment the card started, so every block holds the sound of its stamp.
TEST_F(Tw6816Stamps, StampsCountFromTheMomentTheCardStarts) {
    Describe("[tw6816]\nkey = 9\n");
    SetTwReadHookForTest([this](std::uint32_t, TwReadPoint p) {
        if (p != TwReadPoint::StartSending) return;
        const std::int64_t until = clock_.monotonicNs() + 15'000'000;
        while (clock_.monotonicNs() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    ASSERT_EQ(Open({{.rate = 48000, .liveMask = 0x3}}), 2);
    Run(85 * 8, 2);
    for (int c = 1; c <= 2; ++c) {
        const StampCheck k = Check(c, 9, c - 1, 48000, 16);
        EXPECT_TRUE(k.Clean()) << "channel " << c << ": " << k;
        EXPECT_EQ(k.gapSamples, 0u) << "channel " << c << ": " << k;
    }
}

}  // namespace
}  // namespace qel::sound::test
