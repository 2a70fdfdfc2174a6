// Turns the blocks a channel hands out back into PCM, through the compression manager, as the
// centre application would to listen to them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qelsound/qelsound.h"
#include "win/msacm.h"

namespace qel::centre {

class BlockDecoder {
public:
    BlockDecoder() = default;
    ~BlockDecoder();
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    // Decodes the data of a 72-byte block (size: the whole block as GetData gave it) into
    // PCM of pcmBits() bits, mono, at the block's rate. False with a reason when it cannot.
    bool decode(const std::uint8_t* block, std::uint32_t size, std::vector<std::uint8_t>& pcm,
                std::string& error);
    int pcmBits() const { return bits_; }
    std::uint32_t rate() const { return rate_; }

private:
    void close();
    HACMSTREAM stream_ = nullptr;
    int tag_ = 0;
    int bits_ = 0;
    std::uint32_t rate_ = 0;
};

}  // namespace qel::centre
