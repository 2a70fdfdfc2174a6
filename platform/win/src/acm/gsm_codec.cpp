// GSM 6.10 in the WAVE framing: blocks of 65 bytes, each two 160-sample frames packed as 32.5
// bytes apiece, 320 samples per block; the frames themselves come from libgsm.
#include <gsm.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec.h"

namespace qel::acm {
namespace {

constexpr int kBlockBytes = 65;
constexpr int kBlockSamples = 320;

// Converts in one direction only, chosen by encode_. The libgsm state is created on the first
// convert and created again at each start, so frame history carries over between calls within one
// stretch of sound.
class GsmConverter final : public Converter {
public:
    GsmConverter(PcmSide pcm, bool encode) : pcm_(pcm), encode_(encode) {}
    ~GsmConverter() override {
        if (gsm_) gsm_destroy(gsm_);
    }

    // When encoding, samples are rounded up to whole blocks, because the last block is padded. For
    // example, 1000 bytes of 16-bit PCM are 500 samples, which need 2 blocks, or 130 bytes. When
    // decoding, only whole 65-byte blocks count, because a shorter stub yields nothing.
    DWORD destSizeFor(DWORD srcBytes) const override {
        if (encode_) {
            std::uint64_t n = srcBytes / pcm_.bytesPerSample;
            return clampDword((n + kBlockSamples - 1) / kBlockSamples * kBlockBytes);
        }
        return clampDword(std::uint64_t(srcBytes / kBlockBytes) * kBlockSamples * pcm_.bytesPerSample);
    }

    // The inverse of destSizeFor, counting whole blocks only. For example, a 200-byte destination
    // when encoding holds 3 blocks, which take 960 samples of source.
    DWORD sourceSizeFor(DWORD dstBytes) const override {
        if (encode_) return clampDword(std::uint64_t(dstBytes / kBlockBytes) * kBlockSamples * pcm_.bytesPerSample);
        return clampDword(std::uint64_t(dstBytes / (kBlockSamples * pcm_.bytesPerSample)) * kBlockBytes);
    }

    MMRESULT convert(const BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen, bool start, bool end,
                     Result& out) override {
        // Setting WAV49 switches libgsm to the 65-byte two-frame packing; without it, each frame
        // would take 33 bytes on its own.
        if (start || !gsm_) {
            if (gsm_) gsm_destroy(gsm_);
            gsm_ = gsm_create();
            if (!gsm_) return MMSYSERR_NOMEM;
            int one = 1;
            gsm_option(gsm_, GSM_OPT_WAV49, &one);
        }
        std::int16_t pcm[kBlockSamples];
        const int bps = pcm_.bytesPerSample;
        if (encode_) {
            const std::uint64_t n = srcLen / bps;
            // Away from the end, a tail shorter than a block is left unconsumed, and srcUsed
            // reports only whole blocks. At the end, that tail becomes one padded block. Either
            // way, the count is capped by how many blocks fit in dst.
            std::uint64_t blocks = end ? (n + kBlockSamples - 1) / kBlockSamples : n / kBlockSamples;
            blocks = std::min<std::uint64_t>(blocks, dstLen / kBlockBytes);
            std::uint64_t used = 0;
            for (std::uint64_t b = 0; b < blocks; ++b) {
                // A full 320 samples for every block except a padded final one, which gets
                // whatever remains.
                int take = static_cast<int>(std::min<std::uint64_t>(kBlockSamples, n - used));
                readPcm(pcm_, src + used * bps, take, pcm);
                std::fill(pcm + take, pcm + kBlockSamples, std::int16_t{0});  // silence pads the last block
                BYTE* o = dst + b * kBlockBytes;
                // The two frames share the middle byte, so the second frame begins at byte 32 when
                // encoding and byte 33 when decoding, in the order libgsm's WAV49 mode alternates
                // them.
                gsm_encode(gsm_, pcm, o);
                gsm_encode(gsm_, pcm + 160, o + 32);
                used += take;
            }
            out.srcUsed = static_cast<DWORD>(used * bps);
            out.dstUsed = static_cast<DWORD>(blocks * kBlockBytes);
            return MMSYSERR_NOERROR;
        }
        std::uint64_t blocks = std::min<std::uint64_t>(srcLen / kBlockBytes, dstLen / (kBlockSamples * bps));
        for (std::uint64_t b = 0; b < blocks; ++b) {
            // libgsm reads through a non-const pointer; it does not write the frame.
            BYTE frame[kBlockBytes];
            std::memcpy(frame, src + b * kBlockBytes, kBlockBytes);
            // If either frame fails to decode, the whole block becomes silence, so every block
            // still yields exactly 320 samples.
            if (gsm_decode(gsm_, frame, pcm) != 0 || gsm_decode(gsm_, frame + 33, pcm + 160) != 0)
                std::fill(pcm, pcm + kBlockSamples, std::int16_t{0});
            writePcm(pcm_, pcm, kBlockSamples, dst + b * kBlockSamples * bps);
        }
        out.srcUsed = static_cast<DWORD>(blocks * kBlockBytes);
        // A stub shorter than a block cannot be decoded; at the end of the sound it is dropped.
        if (end && blocks == srcLen / kBlockBytes) out.srcUsed = srcLen;
        out.dstUsed = static_cast<DWORD>(blocks * kBlockSamples * bps);
        return MMSYSERR_NOERROR;
    }

private:
    // Saturates sizes above the DWORD range instead of letting them wrap.
    static DWORD clampDword(std::uint64_t v) { return static_cast<DWORD>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); }

    PcmSide pcm_;
    bool encode_;
    gsm gsm_ = nullptr;
};

}  // namespace

// The direction comes from the source tag alone: a PCM source means encode. The other side must be
// mono at the same rate with 65-byte blocks.
MMRESULT makeGsmConverter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out) {
    const bool encode = src.wFormatTag == WAVE_FORMAT_PCM;
    const WAVEFORMATEX& pcmF = encode ? src : dst;
    const WAVEFORMATEX& gsmF = encode ? dst : src;
    PcmSide pcm;
    if (!monoPcm(pcmF, pcm)) return ACMERR_NOTPOSSIBLE;
    if (gsmF.nChannels != 1 || gsmF.nSamplesPerSec != pcm.rate || gsmF.nBlockAlign != kBlockBytes)
        return ACMERR_NOTPOSSIBLE;
    // wSamplesPerBlock is checked only when cbSize says the extension is there.
    if (gsmF.cbSize >= 2 && reinterpret_cast<const GSM610WAVEFORMAT&>(gsmF).wSamplesPerBlock != kBlockSamples)
        return ACMERR_NOTPOSSIBLE;
    out = std::make_unique<GsmConverter>(pcm, encode);
    return MMSYSERR_NOERROR;
}

}  // namespace qel::acm
