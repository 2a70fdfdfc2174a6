// DC-offset removal and software gain of the capture boards' and cameras' channels (Bt878,
// TW6816, IP camera), which take their samples piece by piece as reads or polls deliver them.
// The offset is measured once, on the fourth piece, as the truncated mean of that piece; the three
// pieces before it pass with offset 0. Results saturate at the sample range instead of wrapping.
// A source that delivers in very small pieces (a camera polled every millisecond gives a few
// samples a poll) counts a piece only once it has gathered a least number of samples, so that the
// mean is taken over many periods of the sound and not over part of one.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qel::sound {

class PieceDcState {
public:
    // minSamples: the least samples a piece gathers before it counts (0: every delivery counts).
    explicit PieceDcState(std::size_t minSamples = 0) : minSamples_(minSamples) {}
    // The offset for a delivery of n samples whose sum is `sum` (n > 0).
    int Next(std::int64_t sum, std::size_t n);
    bool measured() const { return measured_; }
    int offset() const { return offset_; }

private:
    std::size_t minSamples_;
    std::int64_t gatheredSum_ = 0;
    std::size_t gathered_ = 0;
    int countdown_ = 4;
    bool measured_ = false;
    int offset_ = 0;
};

// The factor a piece is multiplied by: the gain when software gain is on and not 1.0, else 1.
double PieceGain(bool gainOn, float gain);

// trunc((x − offset) × g), 16 bits.
std::int16_t PieceSample16(int x, int offset, double g);
// trunc((x − offset) × g) + 128, unsigned 8 bits.
std::uint8_t PieceSample8(int x, int offset, double g);
// trunc((x − offset) × g) × 2, 16 bits: the samples of a Bt878 Express board.
std::int16_t PieceSampleExpress(int x, int offset, double g);

}  // namespace qel::sound
