// DC-offset removal and software gain applied to a channel's samples before metering and
// conversion. Products outside the sample range saturate instead of wrapping.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qel::sound {

// Saturating conversions (truncation toward zero; NaN gives 0).
std::int16_t SaturateTo16(double v);
std::uint8_t SaturateTo8(double v);

// The DC offset and gain of one sound-card channel. The offset is measured once: the first buffer
// after construction passes with offset 0, the second measures it, later buffers reuse it.
class SoundCardDcState {
public:
    // 16-bit samples in place: x − m, or trunc((x − m) × gain) when gain is on and not 1.0.
    void Process16(std::int16_t* x, std::size_t n, bool gainOn, float gain);
    // 8-bit samples (silence 128) in place, with the magnitude v of the offset:
    // x = u − 128 ≥ 0 gives 129 + trunc((x − v) × g), x < 0 gives 127 + trunc((x + v) × g).
    void Process8(std::uint8_t* u, std::size_t n, bool gainOn, float gain);

    bool measured() const { return measured_; }
    int offset() const { return offset_; }

private:
    bool NextBufferMeasures();
    int countdown_ = 2;
    bool measured_ = false;
    int offset_ = 0;
};

// Gain of voice-recorder channels (16-bit): trunc(x × gain), above 32767 → 32752, below −32768 → −32768.
void RecorderGain16(std::int16_t* x, std::size_t n, float gain);

}  // namespace qel::sound
