// The voice blocks of the USB adapters: a pool of VoiceBlocks allocated once, and the assembly
// of a line's voice bytes into blocks of about 100 ms that are handed to the line's channel.
// The analog and the ISDN adapter share it; each keeps one current block index per line.
#pragma once
#include <cstdint>
#include <memory>

#include "linehw/vostrelhw.h"

namespace qel::linehw {

class TVoicePool {
public:
    // Hands a full block over (the adapter raises evVoiceBlock to the line's channel).
    using HandOver = void (*)(void* context, std::int32_t line, std::uint8_t* block);
    enum class Result { Ok, NoFirstBlock, NoNextBlock };

    explicit TVoicePool(std::int32_t blocks);
    std::int32_t Size() const { return blocks_; }
    std::uint8_t* Block(std::int32_t index) {
        return pool_.get() + static_cast<std::size_t>(index) * kVoiceBlockSize;
    }

    // Appends count voice bytes of a line in a DataFormat, arrived at a FILETIME, to the line's
    // current block (index, -1 for none), handing blocks over as they reach 100 ms. The bytes
    // that find no free block are dropped: the result says where that happened.
    Result Append(std::int32_t line, std::int32_t& current, std::uint16_t dataFormat, std::int32_t count,
                  const std::uint8_t* bytes, std::uint64_t arrival, HandOver handOver, void* context);

private:
    bool Next(std::int32_t line, std::int32_t& current, std::uint16_t dataFormat, std::uint64_t arrival,
              HandOver handOver, void* context);
    bool Alloc(std::int32_t& index);

    std::int32_t blocks_;
    std::unique_ptr<std::uint8_t[]> pool_;
    std::uint32_t nextFree_ = 0;  // where the search for a free block starts
};

}  // namespace qel::linehw
