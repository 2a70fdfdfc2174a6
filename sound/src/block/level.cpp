/*
 * Computes a buffer's level as a logarithmic map of its summed absolute sample values against full
 * scale. The level is taken either over the whole buffer or as the loudest of nineteen windows.
 * The typed entry points reject null and pick the sample width, and the shared template does the
 * windowing.
 */
#include "block/level.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qel::sound {

std::uint8_t LevelFromSum(std::uint64_t sumAbs, std::uint64_t scale) {
    if (scale == 0) return 0;
    double v = 255.0 * std::log10(1.0 + 9.0 * double(sumAbs) / double(scale));
    // A window longer than the common tenth, or 8-bit samples at 0 (|x| = 128), can pass 255.
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<std::uint8_t>(v);
}

namespace {

template <class Sample, class AbsFn>
std::uint8_t Level(const Sample* s, std::size_t n, LevelWindows w, std::uint32_t fullScale, AbsFn absOf) {
    auto sumOf = [&](std::size_t from, std::size_t len) {
        std::uint64_t sum = 0;
        std::size_t end = std::min(n, from + len);
        for (std::size_t i = from; i < end; ++i) sum += absOf(s[i]);
        return sum;
    };
    const std::size_t tenth = n / 10;
    // Fewer than ten samples leave no tenth to measure against: the buffer is one window.
    if (w == LevelWindows::Single || tenth == 0) return LevelFromSum(sumOf(0, n), std::uint64_t(n) * fullScale);

    std::size_t start[19], len[19];
    // With n = 105, tenth is 10: windows 0..8 take 10 samples each, and window 9 takes the last
    // 15, from 90.
    for (int k = 0; k < 9; ++k) start[k] = std::size_t(k) * tenth, len[k] = tenth;
    start[9] = 9 * tenth;
    len[9] = n - 9 * tenth;
    for (int k = 10; k < 19; ++k) {
        // Windows 10..18 start half a tenth into each of the first nine and span the mean length
        // of the pair they straddle. For n = 105, window 18 starts at 85 and has 12 samples.
        start[k] = start[k - 10] + tenth / 2;
        len[k] = (len[k - 10] + len[k - 9]) / 2;
    }
    // Every window is measured against one tenth's full scale, so the longer last window can read
    // above its true mean.
    const std::uint64_t scale = std::uint64_t(tenth) * fullScale;
    std::uint8_t best = 0;
    for (int k = 0; k < 19; ++k) best = std::max(best, LevelFromSum(sumOf(start[k], len[k]), scale));
    return best;
}

}  // namespace

std::uint8_t Level16(const std::int16_t* samples, std::size_t n, LevelWindows w) {
    if (!samples) return 0;
    return Level(samples, n, w, kFullScale16, [](std::int16_t x) { return std::uint32_t(std::abs(int(x))); });
}

std::uint8_t Level8(const std::uint8_t* samples, std::size_t n, LevelWindows w) {
    if (!samples) return 0;
    return Level(samples, n, w, kFullScale8, [](std::uint8_t u) { return std::uint32_t(std::abs(int(u) - 128)); });
}

std::uint8_t BufferLevel(const void* data, std::size_t bytes, int bits, LevelWindows w) {
    if (bits == 16) return Level16(static_cast<const std::int16_t*>(data), bytes / 2, w);
    if (bits == 8) return Level8(static_cast<const std::uint8_t*>(data), bytes, w);
    return 0;
}

}  // namespace qel::sound
