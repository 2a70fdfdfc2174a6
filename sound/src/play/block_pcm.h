// Turning an audio block of any device kind into PCM for a wave-out device: the checks of its
// header, the compression-manager stream for the 72-byte kinds (with the MP3 lead-in trimmed)
// and the phone-line decoder library for voice records. The base of both playback classes (the
// capture library's and the settings program's).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "convert/sound_blaster_compress.h"
#include "qelsound/audio_block.h"
#include "win/wave.h"

namespace qel::sound {

class BlockPcm : public SoundBlasterCompress {
public:
    static constexpr int kNoDecoder = 1000;

    BlockPcm();
    ~BlockPcm();
    BlockPcm(const BlockPcm&) = delete;
    BlockPcm& operator=(const BlockPcm&) = delete;

    // The block's header read by its own size (a phone-line block may end right after its 66
    // bytes); the rest of the record zero.
    static AudioBlockHeader ReadHeader(const void* block);
    // What can be checked of a block before converting it: the header form fits the kind, there
    // is data, the rate, bits and format tag can be converted, and a phone-line block's voice
    // records lie inside its data.
    static bool Playable(const AudioBlockHeader& h, const std::uint8_t* data);

    // Called once the block's PCM format is known and before its coded data are converted (the
    // playback opens or reopens its device there); for a phone-line block with the length
    // already decoded.
    using FormatSeen = std::function<void(const WAVEFORMATEX& pcm, std::uint32_t decodedLength)>;
    // The PCM of a playable block. False when the decompression stream does not open (its text
    // to the error sink) or the conversion fails or gives nothing. The PCM stays valid until the
    // next call.
    bool ToPcm(const AudioBlockHeader& h, const std::uint8_t* data, const FormatSeen& seen,
               const std::uint8_t*& pcm, std::uint32_t& length);
    // The stream is opened afresh by the next block (after the device was reopened).
    void ForgetStream() { streamTag_ = -1; }

    static WAVEFORMATEX MonoPcm(std::uint32_t rate, int bits);

protected:
    // The PCM of a phone-line block, decoded into decode_; false on a bad record layout.
    bool DecodePhoneLineBlock(const std::uint8_t* data, std::uint32_t dataSize, std::uint16_t records,
                              std::uint32_t& outLength);
    void SelectDecoder(int code);

    WAVEFORMATEX decoderFormat_{};
    void* decoder_ = nullptr;
    int decoderCode_ = kNoDecoder;

private:
    int streamTag_ = -1, streamRate_ = 0, streamBits_ = 0;
    std::vector<std::uint8_t> decode_;
    std::vector<std::uint8_t> mp3Sound_;  // the sound of the last MP3 block, lead-in removed
    Buffer converted_;
};

}  // namespace qel::sound
