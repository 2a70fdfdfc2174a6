// What the centre makes of the blocks it polls: the room one block can need.
#pragma once
#include <cstddef>
#include <cstdint>

#include "config/sound_dev_par.h"

namespace qel::centre {

// The room GetData needs for one block of any channel of the devices: the header and the largest
// data a channel's rate and block length can give (16-bit PCM, the block length bounded below
// as the library bounds it), and never less than a fixed floor that covers the phone-line
// blocks and the common formats.
std::size_t BlockRoom(const SoundDevList& devices);

}  // namespace qel::centre
