// State of the capture library shared by the whole process.
#pragma once
#include <atomic>
#include <cstdint>

namespace qel::sound {

// One flag per Bt878 board index: its audio routing was set up in this process.
constexpr int kBt878Boards = 20;
extern std::atomic<std::uint8_t> Bt878RouteDone[kBt878Boards];

// TW6816 inputs read their driver in turn: the mask holds one bit per running input
// (bit input + 4 × board), the token the bit of the input whose turn it is.
extern std::atomic<std::uint32_t> TwInputMask;
extern std::atomic<std::uint32_t> TwReadToken;

}  // namespace qel::sound
