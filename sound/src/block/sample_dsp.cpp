/*
 * Removes the DC offset and applies gain in place to sound-card channel buffers, and applies gain
 * alone to recorder buffers. Out-of-range results clip instead of wrapping, because they pass
 * through the saturating conversions or a clamp of their own. SoundCardDcState counts buffers down
 * from 2. The first buffer leaves the countdown at 1 and passes with offset 0. The second reaches
 * 0 and measures. Later buffers reuse the stored offset.
 */
#include "block/sample_dsp.h"

#include <cmath>
#include <cstdlib>

namespace qel::sound {

std::int16_t SaturateTo16(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<std::int16_t>(v);
}

std::uint8_t SaturateTo8(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 255.0) return 255;
    if (v <= 0.0) return 0;
    return static_cast<std::uint8_t>(v);
}

// countdown_ stays at 0 once reached, so measured_ alone stops a third buffer from measuring
// again.
bool SoundCardDcState::NextBufferMeasures() {
    if (countdown_ > 0) --countdown_;
    return countdown_ == 0 && !measured_;
}

void SoundCardDcState::Process16(std::int16_t* x, std::size_t n, bool gainOn, float gain) {
    if (!x || n == 0) return;
    if (NextBufferMeasures()) {
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += x[i];
        // For example, a sum of −7 over n = 2 gives an offset of −3, not −4.
        offset_ = static_cast<int>(sum / std::int64_t(n));  // C++ division truncates toward zero
        measured_ = true;
    }
    const int m = offset_;
    if (!gainOn || gain == 1.0f) {
        for (std::size_t i = 0; i < n; ++i) x[i] = SaturateTo16(double(int(x[i]) - m));
    } else {
        const double g = gain;
        for (std::size_t i = 0; i < n; ++i) x[i] = SaturateTo16(double(int(x[i]) - m) * g);
    }
}

void SoundCardDcState::Process8(std::uint8_t* u, std::size_t n, bool gainOn, float gain) {
    if (!u || n == 0) return;
    if (NextBufferMeasures()) {
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += int(u[i]) - 128;
        offset_ = std::abs(static_cast<int>(sum / std::int64_t(n)));
        measured_ = true;
    }
    const int v = offset_;
    const double g = gainOn ? double(gain) : 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        int x = int(u[i]) - 128;
        // Each half moves toward silence by v. With v = 3 and g = 1, x = 10 gives 129 + 7 = 136,
        // and x = −10 gives 127 − 7 = 120.
        double moved = x >= 0 ? 129.0 + std::trunc(double(x - v) * g) : 127.0 + std::trunc(double(x + v) * g);
        u[i] = SaturateTo8(moved);
    }
}

void RecorderGain16(std::int16_t* x, std::size_t n, float gain) {
    if (!x) return;
    const double g = gain;
    for (std::size_t i = 0; i < n; ++i) {
        double p = std::trunc(double(x[i]) * g);
        if (std::isnan(p)) p = 0;
        if (p > 32767.0) p = 32752.0;
        if (p < -32768.0) p = -32768.0;
        x[i] = static_cast<std::int16_t>(p);
    }
}

}  // namespace qel::sound
