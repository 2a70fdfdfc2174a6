/*
 * Process-wide Bt878 routing flags and the TW6816 read-turn state.
 */
#include "engine/process_state.h"

namespace qel::sound {

std::atomic<std::uint8_t> Bt878RouteDone[kBt878Boards];
std::atomic<std::uint32_t> TwInputMask{0};
std::atomic<std::uint32_t> TwReadToken{0};

}  // namespace qel::sound
