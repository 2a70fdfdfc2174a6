/*
 * Checks the sample arithmetic of the DC-offset state and the recorder gain. The DC state passes
 * its first buffer through unchanged and measures the offset once, from the second buffer, as that
 * buffer's truncated mean. It then subtracts that fixed offset from every later buffer. The 16-bit
 * path saturates to the int16 range and truncates gain products toward zero. The 8-bit path works
 * on unsigned bytes about the 128 midpoint, and RecorderGain16 holds its products between -32768
 * and 32752.
 */
#include "block/sample_dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qel::sound {
namespace {

TEST(SoundCardDc, FirstBufferPassesMeasuredOnSecondReusedAfter) {
    SoundCardDcState dc;
    std::vector<std::int16_t> b(100, 1000);
    dc.Process16(b.data(), b.size(), false, 1.0f);
    EXPECT_EQ(b[0], 1000) << "the first buffer keeps its offset";
    EXPECT_FALSE(dc.measured());

    std::vector<std::int16_t> b2(100, 1000);
    b2[0] = 1099;  // sum 100099 / 100 truncates to 1000
    dc.Process16(b2.data(), b2.size(), false, 1.0f);
    EXPECT_TRUE(dc.measured());
    EXPECT_EQ(dc.offset(), 1000);
    // 1099 − 1000 = 99; every other sample of 1000 lands on exactly 0.
    EXPECT_EQ(b2[0], 99);
    EXPECT_EQ(b2[1], 0);

    std::vector<std::int16_t> b3(100, 1200);
    // A buffer at another level is not measured again, so 1200 − 1000 = 200.
    dc.Process16(b3.data(), b3.size(), false, 1.0f);
    EXPECT_EQ(dc.offset(), 1000) << "measured once";
    EXPECT_EQ(b3[5], 200);
}

TEST(SoundCardDc, NegativeOffsetTruncatesTowardZero) {
    SoundCardDcState dc;
    std::vector<std::int16_t> b(3, 0);
    // The all-zero first buffer only primes the state; the second buffer is the one measured.
    dc.Process16(b.data(), b.size(), false, 1.0f);
    std::vector<std::int16_t> b2 = {-1, -1, 0};  // -2 / 3 → 0, not -1
    dc.Process16(b2.data(), b2.size(), false, 1.0f);
    EXPECT_EQ(dc.offset(), 0);
}

// After the offset of `offset` is measured, one sample through the gain.
std::int16_t After16(std::int16_t offset, std::int16_t x, bool gainOn, float gain) {
    // Four zeros prime the state, and four copies of offset make the measured mean exactly offset.
    // The single sample x then goes through with the requested gain.
    SoundCardDcState dc;
    std::vector<std::int16_t> first(4, 0), measure(4, offset);
    dc.Process16(first.data(), first.size(), false, 1.0f);
    dc.Process16(measure.data(), measure.size(), false, 1.0f);
    dc.Process16(&x, 1, gainOn, gain);
    return x;
}

TEST(SoundCardDc, SixteenBitSaturatesInsteadOfWrapping) {
    // In the first case, 32767 − (−1000) = 33767 would wrap negative in int16; it stays at 32767.
    // A NaN gain gives 0, not a clipped extreme.
    struct Case {
        std::int16_t offset, x;
        bool gainOn;
        float gain;
        std::int16_t expect;
    } cases[] = {
        {-1000, 32767, false, 1.0f, 32767},   // x − m past the top
        {1000, -32768, false, 1.0f, -32768},  // past the bottom
        {0, 20000, true, 2.0f, 32767},
        {0, -20000, true, 2.0f, -32768},
        {0, 1001, true, 0.5f, 500},           // truncation toward zero
        {0, -1001, true, 0.5f, -500},
        {100, 300, true, 1.0f, 200},          // gain exactly 1 is the plain path
        {0, 300, true, NAN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " " << c.x << " " << c.gain);
        EXPECT_EQ(After16(c.offset, c.x, c.gainOn, c.gain), c.expect);
    }
}

TEST(SoundCardDc, EightBitMovesTowardsMidpointAndSaturates) {
    struct Case {
        std::uint8_t offsetByte;  // the measuring buffer's constant value
        std::uint8_t u;
        bool gainOn;
        float gain;
        std::uint8_t expect;
    } cases[] = {
        {128, 128, false, 1.0f, 129},  // v = 0: x ≥ 0 moves one away from the midpoint
        {128, 127, false, 1.0f, 126},
        {138, 150, false, 1.0f, 141},  // v = 10: 129 + 22 − 10
        {118, 100, false, 1.0f, 109},  // v = 10 (a magnitude): 127 − 28 + 10
        {128, 228, true, 2.0f, 255},   // 129 + 200 kept to 255
        {128, 28, true, 2.0f, 0},      // 127 − 200 kept to 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.offsetByte) << " " << int(c.u));
        SoundCardDcState dc;
        // The first buffer sits at the midpoint 128 and the second, at offsetByte, is the one
        // measured, so v in the case comments is offsetByte's distance from 128.
        std::vector<std::uint8_t> first(4, 128), measure(4, c.offsetByte);
        dc.Process8(first.data(), first.size(), false, 1.0f);
        dc.Process8(measure.data(), measure.size(), false, 1.0f);
        std::uint8_t u = c.u;
        dc.Process8(&u, 1, c.gainOn, c.gain);
        EXPECT_EQ(u, c.expect);
    }
}

TEST(RecorderGain, ClipsAtTheRecorderLimits) {
    std::vector<std::int16_t> x = {100, 20000, -20000, -3, 32767};
    // Doubling sends 20000 and 32767 past 32752, and both are held there, while −40000 stops at
    // −32768: the top limit lies below int16's maximum but the bottom does not.
    RecorderGain16(x.data(), x.size(), 2.0f);
    EXPECT_EQ(x, (std::vector<std::int16_t>{200, 32752, -32768, -6, 32752}));
    std::vector<std::int16_t> y = {101, -101};
    // Halving 101 and −101 truncates toward zero to 50 and −50.
    RecorderGain16(y.data(), y.size(), 0.5f);
    EXPECT_EQ(y, (std::vector<std::int16_t>{50, -50}));
}

}  // namespace
}  // namespace qel::sound
