// TW6816 blocks longer than the driver's buffers (the demo's one-second blocks), with sound lost
// in the middle of a block while nobody read the input: no block runs across the loss. Every
// block holds one unbroken stretch of the input's keyed stream, starting with the sound of its
// start time, so a host placing sample i at start + i / rate places each where it was heard; the
// loss shows as a gap between two blocks, at the buffer it began and of its length.
#include <string>

#include "tw6816_fixture.h"

namespace qel::sound::test {
namespace {

struct LongBlockCase {
    const char* name;
    int rate, bits, blockMs;  // blocks of at most 64 KiB: the fixture's host takes no longer ones
};
void PrintTo(const LongBlockCase& k, std::ostream* os) { *os << k.name; }

class Tw6816LongBlocks : public Tw6816Capture, public ::testing::WithParamInterface<LongBlockCase> {
protected:
    // One board, input 0 captured, blocks of blockMs.
    int OpenOne(const LongBlockCase& k) {
        return Open({{.rate = k.rate, .bits = k.bits, .liveMask = 0x1, .blockMs = k.blockMs}});
    }
};

TEST_P(Tw6816LongBlocks, ALossInsideABlockIsAGapBetweenBlocks) {
    const LongBlockCase k = GetParam();
    constexpr std::uint32_t kKey = 23;
    Describe("[tw6816]\nkey = 23\n");
    ASSERT_EQ(OpenOne(k), 1);
    const int width = k.bits / 8;
    const std::uint64_t perBuffer = kaudcap::kBufferSize / static_cast<std::uint32_t>(width);
    const int bufferMs = static_cast<int>(perBuffer * 1000 / static_cast<std::uint64_t>(k.rate));
    RunAndTake(k.blockMs * 2 + bufferMs / 3, 1);
    // Nobody reads for longer than the ring lasts: whole buffers are written over.
    const std::uint32_t token = TwReadToken.exchange(0);
    RunAndTake(bufferMs * 6 + bufferMs / 2, 1);
    HandTwToken(token);
    RunAndTake(k.blockMs * 4, 1);

    const auto& blocks = taken_.at(0);
    const auto& starts = starts_.at(0);
    ASSERT_GE(blocks.size(), 4u);
    auto sample = [&](const std::vector<std::uint8_t>& b, std::size_t i) -> int {
        return width == 1 ? int(b[i]) - 128 : int(std::int16_t(b[2 * i] | b[2 * i + 1] << 8));
    };
    auto stream = [&](std::uint64_t n) -> int {
        return width == 1 ? Tw6816Card::sample8(kKey, 0, n, 25) : Tw6816Card::sample16(kKey, 0, n, 25);
    };
    // The first block in the stream (its first samples, before any DC offset is taken off).
    std::optional<std::uint64_t> p0;
    const std::uint64_t horizon = std::uint64_t(clock_.monotonicNs() / 1'000'000 + 1) * std::uint64_t(k.rate) / 1000;
    for (std::uint64_t p = 0; p < horizon && !p0; ++p) {
        bool all = true;
        for (std::size_t i = 0; i < 24 && all; ++i) all = sample(blocks[0], i) == stream(p + i);
        if (all) p0 = p;
    }
    ASSERT_TRUE(p0) << "the first block is not the input's stream";
    // Every later block where its start time puts it.
    auto placed = [&](std::size_t b) {
        return *p0 + static_cast<std::uint64_t>(std::llround((starts[b] - starts[0]) * 86400.0 * k.rate));
    };
    std::optional<int> dc;
    std::uint64_t gaps = 0;
    int gapCount = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::uint64_t at = placed(b), per = blocks[b].size() / static_cast<std::size_t>(width);
        for (std::size_t i = 0; i < per; ++i) {
            const int got = sample(blocks[b], i), want = stream(at + i);
            if (got == want - dc.value_or(0)) continue;
            if (!dc && at + i - *p0 < 4 * perBuffer) {  // the DC offset, measured on the fourth buffer
                dc = want - got;
                continue;
            }
            FAIL() << "block " << b << " (" << per << " samples from stream sample " << at << ") sample " << i
                   << " is not the sound of its start time";
        }
        if (b + 1 == blocks.size()) break;
        const std::uint64_t next = placed(b + 1);
        ASSERT_GE(next, at + per) << "block " << b + 1 << " starts before block " << b << " ends";
        if (next == at + per) continue;
        // A gap: whole buffers, and the sound after it begins at a buffer of the stream.
        ++gapCount;
        gaps += next - at - per;
        EXPECT_EQ((next - at - per) % perBuffer, 0u) << "a gap of " << next - at - per << " samples after block " << b;
        EXPECT_EQ((next - *p0) % perBuffer, 0u) << "block " << b + 1 << " begins inside a buffer";
    }
    EXPECT_GE(gapCount, 1) << "nothing was lost";
    EXPECT_GE(gaps, 2 * perBuffer);
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, Tw6816LongBlocks,
                         ::testing::Values(LongBlockCase{"Demo16kOneSecond", 16000, 16, 1000},
                                           LongBlockCase{"At48k680ms", 48000, 16, 680},
                                           LongBlockCase{"At8k8bit700ms", 8000, 8, 700},
                                           LongBlockCase{"At44k1ms730", 44100, 16, 730}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qel::sound::test
