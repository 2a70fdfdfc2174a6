// The voice blocks of the USB adapters: a pool of VoiceBlocks allocated once, and the assembly
// of a line's voice bytes into blocks of about 100 ms that are handed to the line's channel.
// The analog and the ISDN adapter share it; each keeps one current block index per line.
// A block is free again once it was handed over, and the lowest free block is taken: the lines
// keep reusing a few blocks, and the rest of the pool is never touched (nor made resident).
#pragma once
#include <cstddef>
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

    struct FreeMemory {
        std::size_t bytes = 0;
        void operator()(std::uint8_t* p) const;
    };

    std::int32_t blocks_;
    // Mapped from the system on its own, never from malloc: its pages are zeroed by the system
    // as they are first touched, so blocks never used cost no memory, and it goes back to the
    // system whole when the adapter ends (malloc would serve a later pool from a thread's arena,
    // clear all of it, and keep it when it is freed).
    std::unique_ptr<std::uint8_t[], FreeMemory> pool_;
};

}  // namespace qel::linehw
