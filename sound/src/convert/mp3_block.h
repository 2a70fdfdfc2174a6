// The sound of one MPEG Layer-3 block. Every MP3 block is a complete stream of its own, so its
// PCM decoded by the compression manager starts with the codec's lead-in (encoder and decoder
// delay) and ends with the encoder's padding; the block's sound is what lies between, DurationMs
// long. (Blocks made now begin with an information frame giving the delay and padding, so a
// gapless decoder such as ffmpeg gives exactly the block's sound; the compression manager does
// not apply it, and blocks stored before have none, so this cut serves both.)
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qelsound/audio_block.h"

namespace qel::sound {

// Samples a block of durationMs holds at rate: durationMs × rate / 1000, truncated.
std::uint64_t BlockSampleCount(std::uint32_t durationMs, std::uint32_t rate);

// Samples the compression manager's MP3 decoding puts in front of a block's first sample at this
// rate (in the system's coded format of that rate); 0 when MP3 has no such rate.
std::uint32_t Mp3LeadIn(std::uint32_t rate);

// The sound of one MP3 block from its decoded PCM (bits 8 or 16, mono, `bytes` long): the lead-in
// dropped, then cut to BlockSampleCount(durationMs, rate) samples, or padded to it with the last
// sample (silence when nothing is left) when the decoder gave less. A block never counts as more
// sound than its codedBytes can carry at the format's bit rate, so a damaged block with a
// far-fetched duration is padded only that far. out := the samples; returns their bytes.
std::size_t Mp3BlockSound(const std::uint8_t* pcm, std::size_t bytes, int bits, std::uint32_t rate,
                          std::uint32_t durationMs, std::uint32_t codedBytes, std::vector<std::uint8_t>& out);

// The same for a sound block's header (72-byte form, format tag 85): rate, bits, duration and
// coded size from the header.
std::size_t Mp3BlockSound(const AudioBlockHeader& block, const std::uint8_t* pcm, std::size_t bytes,
                          std::vector<std::uint8_t>& out);

}  // namespace qel::sound
