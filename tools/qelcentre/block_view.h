// What the centre makes of the blocks it polls: the room one block can need, the figures of a
// block that the channel table shows, and the table itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "centre_run.h"
#include "config/sound_dev_par.h"

namespace qel::centre {

// The room GetData needs for one block of any channel of the devices: the header and the largest
// data a channel's rate and block length can give (16-bit PCM, the block length bounded below
// as the library bounds it), and never less than a fixed floor that covers the phone-line
// blocks and the common formats.
std::size_t BlockRoom(const SoundDevList& devices);

// Counts a block polled from a channel into its report: level, and the format and rate of a
// 72-byte block or the voice-record count of a 66-byte (phone-line) block. True when the block
// carries sound that the decoder can turn into PCM.
bool NoteBlock(ChannelReport& r, const std::uint8_t* block);

// One table of the channels (also used for the final summary).
std::string renderTable(const std::vector<ChannelReport>& channels, double elapsed);

}  // namespace qel::centre
