// The hosts of host_switch_patterns.h against a sound card's channel, on the hand-driven clock:
// the channel delivers the sound heard while the host had it on, however often the host repeats
// a call, as a phone line does (line_switch_e2e_test.cpp).
#include "../block/block_checks.h"
#include "../block/host_switch_patterns.h"
#include "soundblaster_fixture.h"

namespace qel::sound::test {
namespace {

class CardSwitchPatterns : public SoundCardTest, public ::testing::WithParamInterface<HostSwitchPattern> {};

TEST_P(CardSwitchPatterns, DeliversWhatWasHeardWhileTheHostHadTheChannelOn) {
    const HostSwitchPattern p = GetParam();
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 437 50\nsource1 = tone 1000 50\n");
    // Channel 1 records throughout; its blocks tell when a buffer was handled.
    auto rec = MakeCard({.channels = 2, .rate = 8000, .blockMs = 500, .queueDepth = 40, .bufferCount = 4});
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    const double t0 = clock.localDateTime();
    constexpr std::int64_t kJudgedMs = 8000, kTailMs = 1000;
    std::vector<TakenBlock> blocks;
    std::size_t buffers = 0;
    for (std::int64_t ms = 0; ms < kJudgedMs + kTailMs; ++ms) {
        for (bool on : p.CallsAt(ms)) on ? sb.ChannelOn(0) : sb.ChannelOff(0);
        clock.advanceMs(1);
        if ((ms + 1) % 500 == 0) {
            ++buffers;
            ASSERT_TRUE(WaitFor([&] { return sb.queued(1) >= buffers; }));
            while (sb.PopBlock(1)) {
            }
            buffers = 0;
            while (AudioBlockPtr b = sb.PopBlock(0)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
        }
    }
    // The samples of the judged span each block holds, by its stamp.
    double deliveredMs = 0;
    for (const TakenBlock& b : blocks) {
        const double from = (b.h.StartTime - t0) * kMsPerDay;
        for (std::size_t i = 0; i < b.x.size(); ++i) {
            const double at = from + double(i) / 8.0;
            if (at < 0 || at >= kJudgedMs) continue;
            deliveredMs += 1.0 / 8.0;
            // (A switch at a millisecond applies from the sample heard then.)
            if (!p.MeantAt(static_cast<std::int64_t>(std::floor(at + 0.01)))) {
                ADD_FAILURE() << "a sample heard at " << at << " ms, while the host had the channel off";
                return;
            }
        }
    }
    const double wantMs = p.OnMs(0, kJudgedMs);
    EXPECT_NEAR(deliveredMs, wantMs, 0.25 + 0.25 * p.Changes(0, kJudgedMs))
        << deliveredMs / 1000 << " s delivered of " << wantMs / 1000 << " s heard while on";
}

INSTANTIATE_TEST_SUITE_P(Hosts, CardSwitchPatterns, ::testing::ValuesIn(HostSwitchPatterns()),
                         [](const auto& i) { return HostSwitchPatternName(i.param); });

}  // namespace
}  // namespace qel::sound::test
