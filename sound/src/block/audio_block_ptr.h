// Ownership of one audio block: header and data in one heap block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "qelsound/audio_block.h"

namespace qel::sound {

using AudioBlockPtr = std::unique_ptr<std::uint8_t[]>;

// A zero-filled block of headerRoom + dataSize bytes; null when memory is short.
inline AudioBlockPtr AllocAudioBlock(std::size_t headerRoom, std::size_t dataSize) {
    return AudioBlockPtr(new (std::nothrow) std::uint8_t[headerRoom + dataSize]());
}

inline const AudioBlockHeader* HeaderOf(const std::uint8_t* block) {
    return reinterpret_cast<const AudioBlockHeader*>(block);
}

}  // namespace qel::sound
