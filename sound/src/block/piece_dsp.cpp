/*
 * Measures a DC offset once per stream from the mean of whole pieces of samples. It also converts
 * samples by subtracting that offset and applying gain, saturating to 16 or 8 bits.
 */
#include "block/piece_dsp.h"

#include <cmath>

#include "block/sample_dsp.h"

namespace qel::sound {

int PieceDcState::Next(std::int64_t sum, std::size_t n) {
    if (measured_ || n == 0) return offset_;
    gatheredSum_ += sum;
    gathered_ += n;
    // Sums gather until a piece reaches minSamples_. While countdown_ stays positive, each whole
    // piece is discarded. The mean of the next piece becomes the fixed offset returned from then
    // on.
    if (gathered_ < minSamples_) return 0;  // the piece is not complete yet
    const std::int64_t pieceSum = gatheredSum_;
    const std::size_t pieceLen = gathered_;
    gatheredSum_ = 0;
    gathered_ = 0;
    if (--countdown_ > 0) return 0;
    offset_ = static_cast<int>(pieceSum / static_cast<std::int64_t>(pieceLen));
    measured_ = true;
    return offset_;
}

double PieceGain(bool gainOn, float gain) { return gainOn && gain != 1.0f ? double(gain) : 1.0; }

std::int16_t PieceSample16(int x, int offset, double g) { return SaturateTo16(double(x - offset) * g); }

std::uint8_t PieceSample8(int x, int offset, double g) {
    const double v = double(x - offset) * g;
    // NaN maps to silence, 128, for unsigned 8-bit output.
    return SaturateTo8(std::isnan(v) ? 128.0 : std::trunc(v) + 128.0);
}

std::int16_t PieceSampleExpress(int x, int offset, double g) {
    const double v = double(x - offset) * g;
    return SaturateTo16(std::isnan(v) ? 0.0 : std::trunc(v) * 2.0);
}

}  // namespace qel::sound
