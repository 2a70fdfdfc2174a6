/*
 * Checks the per-piece DC offset and sample conversion. PieceDcState gathers deliveries into
 * pieces of at least minSamples, gives 0 until the fourth piece, and then keeps that piece's
 * truncated mean as the offset. The sample functions remove the offset, apply gain and saturate to
 * their format.
 */
#include "block/piece_dsp.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::sound {
namespace {

TEST(PieceDc, TheFourthPieceMeasuresTheOffset) {
    struct Case {
        const char* what;
        std::size_t minSamples;
        std::vector<std::pair<std::int64_t, std::size_t>> deliveries;  // sum, samples
        std::vector<int> offsets;                                      // given for each delivery
    } cases[] = {
        {"every delivery a piece", 0, {{10, 1}, {10, 1}, {10, 1}, {300, 3}, {0, 5}}, {0, 0, 0, 100, 100}},
        {"small deliveries gather into pieces of 4",
         4,
         {{1, 2}, {1, 2}, {0, 4}, {0, 4}, {80, 2}, {8, 2}, {0, 4}},
         {0, 0, 0, 0, 0, 22, 22}},
        {"a negative mean truncates toward zero", 0, {{0, 1}, {0, 1}, {0, 1}, {-7, 2}}, {0, 0, 0, -3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the second case, the first two deliveries make one 4-sample piece and the next two
        // make one piece each. The fourth piece's 80+8 over 4 samples gives 22, returned from the
        // delivery that completes it.
        PieceDcState dc(c.minSamples);
        for (std::size_t i = 0; i < c.deliveries.size(); ++i)
            EXPECT_EQ(dc.Next(c.deliveries[i].first, c.deliveries[i].second), c.offsets[i]) << "delivery " << i;
        EXPECT_TRUE(dc.measured());
    }
}

TEST(PieceDc, SamplesSaturate) {
    // The offset is subtracted: 30000 minus -10000 is 40000, which clamps to 32767.
    EXPECT_EQ(PieceSample16(30000, -10000, 1.0), 32767);
    EXPECT_EQ(PieceSample16(-30000, 10000, 1.0), -32768);
    EXPECT_EQ(PieceSample8(100, 0, 2.0), 255);
    EXPECT_EQ(PieceSample8(-100, 0, 2.0), 0);
    // Eight-bit output is recentred on 128, so -3 becomes 125.
    EXPECT_EQ(PieceSample8(-3, 0, 1.0), 125);
    EXPECT_EQ(PieceSampleExpress(20000, 0, 1.0), 32767);
    EXPECT_EQ(PieceSampleExpress(1001, 0, 0.5), 1000) << "trunc before doubling";
    EXPECT_EQ(PieceGain(true, 1.0f), 1.0);
    EXPECT_EQ(PieceGain(false, 3.0f), 1.0);
    EXPECT_EQ(PieceGain(true, 3.0f), 3.0);
}

}  // namespace
}  // namespace qel::sound
