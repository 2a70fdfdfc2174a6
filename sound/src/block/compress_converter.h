// A channel's conversion step over its device's compression stream.
#pragma once
#include "block/capture_channel.h"
#include "convert/sound_blaster_compress.h"

namespace qel::sound {

// Converts through the stream into a new block with header room; the stream must outlive the
// converter and be used by one capture thread at a time.
inline BlockConverter ConverterOf(SoundBlasterCompress& stream) {
    return [&stream](const std::uint8_t* pcm, std::uint32_t bytes, std::uint16_t headerRoom,
                     std::uint32_t& dataSize) { return stream.ConvertWithHeaderRoom(pcm, bytes, headerRoom, dataSize); };
}

}  // namespace qel::sound
