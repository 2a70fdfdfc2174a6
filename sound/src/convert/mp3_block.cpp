/*
 * Cuts a decoded MP3 block's PCM down to the block's own sound. The codec lead-in is looked up by
 * handing acmMp3LeadIn the coded format built for the rate. That many samples are skipped, and the
 * rest is cut or padded to the block's sample count. The header overload only forwards the
 * header's fields.
 */
#include "convert/mp3_block.h"

#include <algorithm>
#include <cstring>

#include "convert/conv_config.h"
#include "win/acm_mp3.h"

namespace qel::sound {

namespace {

// The system's coded format of a rate, as the capture side encodes it.
void CodedFormat(std::uint32_t rate, std::uint8_t (&coded)[84]) {
    alignas(4) std::uint8_t pcm[20];
    convcfg::MakeConvFormats(16, rate, WAVE_FORMAT_MPEGLAYER3, reinterpret_cast<WAVEFORMATEX*>(pcm),
                             reinterpret_cast<WAVEFORMATEX*>(coded));
}

}  // namespace

std::uint64_t BlockSampleCount(std::uint32_t durationMs, std::uint32_t rate) {
    // The product is widened to 64 bits before multiplying, so 100000 ms at 48000 Hz (4.8e9) does
    // not overflow.
    return std::uint64_t{durationMs} * rate / 1000;
}

std::uint32_t Mp3LeadIn(std::uint32_t rate) {
    alignas(4) std::uint8_t coded[84];
    CodedFormat(rate, coded);
    const int leadIn = acmMp3LeadIn(reinterpret_cast<const WAVEFORMATEX*>(coded));
    // A non-positive answer becomes 0, so nothing is skipped.
    return leadIn > 0 ? static_cast<std::uint32_t>(leadIn) : 0;
}

std::size_t Mp3BlockSound(const std::uint8_t* pcm, std::size_t bytes, int bits, std::uint32_t rate,
                          std::uint32_t durationMs, std::uint32_t codedBytes, std::vector<std::uint8_t>& out) {
    out.clear();
    if ((bits != 8 && bits != 16) || rate == 0) return 0;
    const std::size_t bps = static_cast<std::size_t>(bits / 8);
    // A null buffer counts as empty, so the block comes out as n samples of silence.
    if (!pcm) bytes = 0;
    const std::size_t decoded = bytes / bps;
    alignas(4) std::uint8_t coded[84];
    CodedFormat(rate, coded);
    const WAVEFORMATEX* f = reinterpret_cast<const WAVEFORMATEX*>(coded);
    std::uint64_t want = BlockSampleCount(durationMs, rate);
    if (f->nAvgBytesPerSec > 0)
        want = std::min<std::uint64_t>(want, std::uint64_t{codedBytes} * rate / f->nAvgBytesPerSec);
    const std::size_t n = static_cast<std::size_t>(want);
    // The lead-in is clamped to decoded so that decoded − from cannot underflow when the decoder
    // gave fewer samples than the lead-in.
    const std::size_t from = std::min<std::size_t>(Mp3LeadIn(rate), decoded);
    const std::size_t kept = std::min(decoded - from, n);
    out.resize(n * bps);
    if (kept) std::memcpy(out.data(), pcm + from * bps, kept * bps);
    if (kept < n) {
        // The last sample decoded, or silence.
        std::uint8_t last[2] = {static_cast<std::uint8_t>(bits == 8 ? 128 : 0), 0};
        // For 8-bit samples only last[0] is copied and used. 128 is 8-bit silence, and 0 is 16-bit
        // silence.
        if (kept) std::memcpy(last, out.data() + (kept - 1) * bps, bps);
        for (std::size_t i = kept; i < n; ++i) std::memcpy(out.data() + i * bps, last, bps);
    }
    return out.size();
}

std::size_t Mp3BlockSound(const AudioBlockHeader& block, const std::uint8_t* pcm, std::size_t bytes,
                          std::vector<std::uint8_t>& out) {
    return Mp3BlockSound(pcm, bytes, block.Pcm.BitsPerSample, block.Pcm.SampleRate, block.DurationMs,
                         block.DataSize, out);
}

}  // namespace qel::sound
