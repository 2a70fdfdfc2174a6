// Block level: 255 × log10(1 + 9 × mean absolute sample / full scale), 0 for silence and 255 at
// full scale, over one window or as the largest of 19 overlapping windows.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qel::sound {

enum class LevelWindows : std::uint8_t {
    Single,    // one window over the whole buffer
    Nineteen,  // ten tenths and nine windows straddling each pair of neighbours
};

constexpr std::uint32_t kFullScale16 = 32760;
constexpr std::uint32_t kFullScale8 = 127;

// trunc(255 × log10(1 + 9 × sum / scale)) kept to 0..255; 0 when scale is 0.
std::uint8_t LevelFromSum(std::uint64_t sumAbs, std::uint64_t scale);

std::uint8_t Level16(const std::int16_t* samples, std::size_t n, LevelWindows w);
// 8-bit samples are unsigned with silence at 128.
std::uint8_t Level8(const std::uint8_t* samples, std::size_t n, LevelWindows w);
// Level of a buffer of `bytes` bytes of 8- or 16-bit mono samples (other widths give 0).
std::uint8_t BufferLevel(const void* data, std::size_t bytes, int bits, LevelWindows w);

}  // namespace qel::sound
