// Turns the blocks a channel hands out back into PCM, as the centre application would to listen
// to them: 72-byte blocks through the compression manager, the voice records of 66-byte
// (phone-line) blocks through libVocodec (16-bit linear records copied), 16-bit at 8000 Hz.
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

    // Decodes the data of a block (size: the whole block as GetData gave it) into PCM of
    // pcmBits() bits, mono, at rate(). False with a reason when it cannot.
    bool decode(const std::uint8_t* block, std::uint32_t size, std::vector<std::uint8_t>& pcm,
                std::string& error);
    int pcmBits() const { return bits_; }
    std::uint32_t rate() const { return rate_; }

private:
    bool decodeVoice(const std::uint8_t* block, std::uint32_t size, std::vector<std::uint8_t>& pcm, std::string& error);
    void close();
    void closeVoice();
    void* voiceFilter_ = nullptr;  // libVocodec filter of voiceFormat_
    int voiceFormat_ = -1;
    HACMSTREAM stream_ = nullptr;
    int tag_ = 0;
    int bits_ = 0;
    std::uint32_t rate_ = 0;
};

}  // namespace qel::centre
