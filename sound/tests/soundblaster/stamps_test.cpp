// A card's blocks are stamped by their sample count: buffers handed over all at once, after the
// host was held up, start where the buffer before them ended and hold the sound of that time. (The
// driver keeps what it captured until a buffer is queued again, so nothing is lost here.)
#include "../block/block_checks.h"
#include "soundblaster_fixture.h"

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
