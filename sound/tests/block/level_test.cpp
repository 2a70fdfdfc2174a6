/*
 * Checks the 0–255 level taken from 16-bit and 8-bit sample buffers, measured once over the whole
 * buffer (Single) and over the Nineteen windows, where a loud stretch in one part of the buffer
 * still reads full scale. The expected values set silence at 0 and full scale at 255, clamped at
 * the extremes. A tenth of full scale reads 71. Short and empty buffers must not divide by zero,
 * and BufferLevel chooses its routine by bit width.
 */
#include "block/level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qel::sound {
namespace {

std::vector<std::int16_t> Constant16(std::size_t n, std::int16_t v) { return std::vector<std::int16_t>(n, v); }

// Alternates +a and -a, so the signed mean is zero while every sample's magnitude is a. The 255
// expected from it shows that the level follows magnitude, not the signed average.
std::vector<std::int16_t> Alternating16(std::size_t n, std::int16_t a) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = (i & 1) ? std::int16_t(-a) : a;
    return s;
}

TEST(Level, SilenceAndFullScale) {
    struct Case {
        const char* what;
        std::vector<std::int16_t> samples;
        std::uint8_t single, nineteen;
    } cases[] = {
        {"silence, 1010 ms at 16 kHz", Constant16(16160, 0), 0, 0},
        {"+-32760 everywhere", Alternating16(16160, 32760), 255, 255},
        {"-32768 everywhere stays at 255", Constant16(16160, -32768), 255, 255},
        {"mean a tenth of full scale", Constant16(10000, 3276), 71, 71},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Level16(c.samples.data(), c.samples.size(), LevelWindows::Single), c.single);
        EXPECT_EQ(Level16(c.samples.data(), c.samples.size(), LevelWindows::Nineteen), c.nineteen);
    }
}

// Eight-bit samples are unsigned around 128: 128 is silence, while 255, 1 and 0 lie 127 or 128
// from it and all read full scale.
TEST(Level, EightBitAroundMidpoint) {
    struct Case {
        std::uint8_t value;
        std::uint8_t level;
    } cases[] = {{128, 0}, {255, 255}, {1, 255}, {0, 255} /* |x| = 128 kept to 255 */};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> s(8080, c.value);
        SCOPED_TRACE(int(c.value));
        EXPECT_EQ(Level8(s.data(), s.size(), LevelWindows::Single), c.level);
        EXPECT_EQ(Level8(s.data(), s.size(), LevelWindows::Nineteen), c.level);
    }
}

TEST(Level, BurstInOneTenthIsMeasuredOverThatTenth) {
    // The tenth window alone holds a full-scale tone, the rest is silent.
    std::vector<std::int16_t> s(10000, 0);
    for (std::size_t i = 9000; i < 10000; ++i) s[i] = (i & 1) ? -32760 : 32760;
    const std::uint8_t nineteen = Level16(s.data(), s.size(), LevelWindows::Nineteen);
    const std::uint8_t single = Level16(s.data(), s.size(), LevelWindows::Single);
    EXPECT_EQ(nineteen, 255);
    EXPECT_EQ(single, 71);  // 255 × log10(1.9)

    // A burst in the middle straddling two tenths is caught by the straddling window.
    std::vector<std::int16_t> mid(10000, 0);
    for (std::size_t i = 4500; i < 5500; ++i) mid[i] = 32760;
    EXPECT_EQ(Level16(mid.data(), mid.size(), LevelWindows::Nineteen), 255);
    EXPECT_EQ(Level16(mid.data(), mid.size(), LevelWindows::Single), 71);
}

// Every length from 0 to 24, including those too short to fill the windows, must give a level:
// loud reads 255, silence reads 0, and an empty buffer reads 0.
TEST(Level, ShortBuffersNeverDivideByZero) {
    for (std::size_t n = 0; n < 25; ++n) {
        SCOPED_TRACE(n);
        auto loud = Alternating16(n, 32760);
        auto quiet = Constant16(n, 0);
        const std::uint8_t expectLoud = n ? 255 : 0;
        EXPECT_EQ(Level16(loud.data(), n, LevelWindows::Nineteen), expectLoud);
        EXPECT_EQ(Level16(loud.data(), n, LevelWindows::Single), expectLoud);
        EXPECT_EQ(Level16(quiet.data(), n, LevelWindows::Nineteen), 0);
        std::vector<std::uint8_t> loud8(n, 255);
        EXPECT_EQ(Level8(loud8.data(), n, LevelWindows::Nineteen), expectLoud);
    }
    // A null buffer reads as silence whatever count is passed.
    EXPECT_EQ(Level16(nullptr, 100, LevelWindows::Nineteen), 0);
}

TEST(Level, LongLastWindowIsKeptTo255) {
    // 19 samples: the tenth is 1 sample, window 9 holds 10 of them but is measured against one.
    auto s = Alternating16(19, 20000);
    EXPECT_EQ(Level16(s.data(), s.size(), LevelWindows::Nineteen), 255);
}

TEST(Level, BufferLevelDispatchesOnWidth) {
    std::vector<std::int16_t> s(1000, 32760);
    // The length is in bytes, so 1000 int16 samples pass 2000. A width of 24 with the same data
    // expects 0.
    EXPECT_EQ(BufferLevel(s.data(), s.size() * 2, 16, LevelWindows::Single), 255);
    EXPECT_EQ(BufferLevel(s.data(), s.size() * 2, 24, LevelWindows::Single), 0);
}

}  // namespace
}  // namespace qel::sound
