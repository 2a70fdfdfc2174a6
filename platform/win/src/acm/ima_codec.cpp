// IMA (DVI) ADPCM in the WAVE block layout, mono: each block starts with a 4-byte header (the
// first sample as signed 16-bit, the step index, a zero byte) followed by 4-bit codes, two per
// byte, low nibble first; a block of n bytes holds (n - 4) * 2 + 1 samples.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec.h"

namespace qel::acm {
namespace {

constexpr int kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// The new step index depends only on the magnitude bits of the code; the sign bit does not change
// it, so the second half of the table repeats the first.
constexpr int kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

struct ImaState {
    int predictor = 0;
    int index = 0;
};

// The difference is reconstructed as (code + 1/2) * step / 4 in full precision, as the common
// decoders (ffmpeg among them) do, rather than by the older shift-and-add approximation.
inline int expand(ImaState& st, int code) {
    const int step = kStepTable[st.index];
    // For example, with index 0 (step 7) and code 5: (2·5+1)·7 = 77, and 77 >> 3 = 9, so the
    // predictor moves by 9.
    const int diff = ((2 * (code & 7) + 1) * step) >> 3;
    st.predictor = std::clamp(code & 8 ? st.predictor - diff : st.predictor + diff, -32768, 32767);
    st.index = std::clamp(st.index + kIndexTable[code], 0, 88);
    return st.predictor;
}

// The magnitude is found greedily against step, step/2 and step/4. For example, with predictor 0,
// step 7 and sample 10: 10 ≥ 7 gives bit 4 with 3 left; 3 ≥ 3 gives bit 2 with 0 left; 0 < 1
// leaves bit 1 clear. The code is 6, which decodes to 11.
inline int quantize(ImaState& st, int sample) {
    int diff = sample - st.predictor;
    int code = 0;
    if (diff < 0) code = 8, diff = -diff;
    int step = kStepTable[st.index];
    if (diff >= step) code |= 4, diff -= step;
    step >>= 1;
    if (diff >= step) code |= 2, diff -= step;
    step >>= 1;
    if (diff >= step) code |= 1;
    expand(st, code);  // the encoder follows the decoder's reconstruction exactly
    return code;
}

class ImaConverter final : public Converter {
public:
    // Samples per block come from blockAlign. For example, 256 bytes give (256−4)·2+1 = 505
    // samples.
    ImaConverter(PcmSide pcm, bool encode, int blockAlign)
        : pcm_(pcm), encode_(encode), blockAlign_(blockAlign), spb_((blockAlign - 4) * 2 + 1) {}

    // When decoding, a trailing partial block is counted as a full block, unless it is shorter
    // than a 4-byte header. For example, 600 bytes at blockAlign 256 count as 3 blocks, or 1515
    // samples.
    DWORD destSizeFor(DWORD srcBytes) const override {
        if (encode_) {
            std::uint64_t n = srcBytes / pcm_.bytesPerSample;
            std::uint64_t blocks = (n + spb_ - 1) / spb_;
            return clampDword(blocks * blockAlign_);
        }
        std::uint64_t blocks = (srcBytes + blockAlign_ - 1) / blockAlign_;
        if (srcBytes % blockAlign_ != 0 && srcBytes % blockAlign_ < 4) --blocks;  // no whole header
        return clampDword(blocks * spb_ * pcm_.bytesPerSample);
    }

    DWORD sourceSizeFor(DWORD dstBytes) const override {
        if (encode_) return clampDword(std::uint64_t(dstBytes / blockAlign_) * spb_ * pcm_.bytesPerSample);
        return clampDword(std::uint64_t(dstBytes / (spb_ * pcm_.bytesPerSample)) * blockAlign_);
    }

    MMRESULT convert(const BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen, bool start, bool end,
                     Result& out) override {
        // A start resets the step index and the first-block search. Decoding keeps no state
        // between calls, because each block header restarts the decoder.
        if (start) enc_ = ImaState{}, fresh_ = true;
        return encode_ ? encodeAll(src, srcLen, dst, dstLen, end, out) : decodeAll(src, srcLen, dst, dstLen, end, out);
    }

private:
    static DWORD clampDword(std::uint64_t v) { return static_cast<DWORD>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); }

    // The step index carries over from the previous block and is written into this header. The
    // predictor restarts at x[0], matching what decodeBlock reads back.
    void encodeBlock(const std::int16_t* x, int n, BYTE* out) {
        // A short last block is padded by repeating its last sample.
        std::memset(out, 0, blockAlign_);
        out[0] = static_cast<BYTE>(static_cast<std::uint16_t>(x[0]) & 0xFF);
        out[1] = static_cast<BYTE>(static_cast<std::uint16_t>(x[0]) >> 8);
        out[2] = static_cast<BYTE>(enc_.index);
        out[3] = 0;
        enc_.predictor = x[0];
        if (fresh_ && n > 1) {
            // The first block of a stretch starts with a step that fits its first difference
            // instead of climbing up from the smallest one.
            const int d = std::abs(x[1] - x[0]);
            while (enc_.index < 88 && kStepTable[enc_.index] < d) ++enc_.index;
            out[2] = static_cast<BYTE>(enc_.index);
        }
        fresh_ = false;
        // Indices past n−1 reuse the last real sample; this is the padding that the comment above
        // describes.
        for (int i = 1; i < spb_; ++i) {
            int code = quantize(enc_, x[std::min(i, n - 1)]);
            // Sample i takes byte (i−1)/2. Odd i fills the low nibble and even i the high one, so
            // sample 1 is the low nibble of byte 4.
            BYTE& b = out[4 + (i - 1) / 2];
            b |= static_cast<BYTE>((i - 1) % 2 == 0 ? code : code << 4);
        }
    }

    // Decodes one block of len bytes (len >= 4); gives the samples produced.
    int decodeBlock(const BYTE* in, int len, std::int16_t* y) const {
        // Decodes from the header alone, so blocks can be decoded in any order. The y array must
        // hold (len−4)·2+1 samples.
        ImaState st;
        st.predictor = static_cast<std::int16_t>(in[0] | (in[1] << 8));
        st.index = std::min<int>(in[2], 88);  // a damaged header never indexes past the table
        y[0] = static_cast<std::int16_t>(st.predictor);
        int n = 1;
        for (int k = 4; k < len; ++k) {
            y[n++] = static_cast<std::int16_t>(expand(st, in[k] & 0x0F));
            y[n++] = static_cast<std::int16_t>(expand(st, in[k] >> 4));
        }
        return n;
    }

    // Encodes as many whole blocks as fit. Leftover samples are consumed only at the end, and only
    // when every whole block before them was written and one more block fits.
    MMRESULT encodeAll(const BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen, bool end, Result& out) {
        const std::uint64_t n = srcLen / pcm_.bytesPerSample;
        std::uint64_t whole = n / spb_;
        const bool partial = end && n % spb_ != 0;
        const std::uint64_t room = dstLen / blockAlign_;
        std::vector<std::int16_t> buf(spb_);
        std::uint64_t done = 0;
        for (; done < whole && done < room; ++done) {
            readPcm(pcm_, src + done * spb_ * pcm_.bytesPerSample, spb_, buf.data());
            encodeBlock(buf.data(), spb_, dst + done * blockAlign_);
        }
        out.srcUsed = static_cast<DWORD>(done * spb_ * pcm_.bytesPerSample);
        if (done == whole && partial && done < room) {
            int rest = static_cast<int>(n - whole * spb_);
            readPcm(pcm_, src + out.srcUsed, rest, buf.data());
            encodeBlock(buf.data(), rest, dst + done * blockAlign_);
            ++done;
            out.srcUsed = static_cast<DWORD>(n * pcm_.bytesPerSample);
        }
        out.dstUsed = static_cast<DWORD>(done * blockAlign_);
        return MMSYSERR_NOERROR;
    }

    MMRESULT decodeAll(const BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen, bool end, Result& out) {
        std::vector<std::int16_t> buf(spb_);
        DWORD used = 0, written = 0;
        while (used < srcLen) {
            DWORD len = std::min<DWORD>(blockAlign_, srcLen - used);
            // A short final piece is decoded only at the end, and only if it holds a full header.
            // Otherwise the loop stops and leaves the piece unused.
            if (len < static_cast<DWORD>(blockAlign_) && (!end || len < 4)) break;
            // A tail of 10 bytes, for example, gives 13 samples, which are 26 bytes of 16-bit
            // output.
            DWORD need = static_cast<DWORD>(((len - 4) * 2 + 1) * pcm_.bytesPerSample);
            // When the output is full, decoding stops mid-input; srcUsed then tells the caller
            // where to resume.
            if (dstLen - written < need) break;
            int n = decodeBlock(src + used, static_cast<int>(len), buf.data());
            writePcm(pcm_, buf.data(), n, dst + written);
            used += len;
            written += need;
        }
        if (end && used < srcLen && srcLen - used < 4) used = srcLen;  // a stub without a header
        out.srcUsed = used;
        out.dstUsed = written;
        return MMSYSERR_NOERROR;
    }

    PcmSide pcm_;
    bool encode_;
    int blockAlign_;
    int spb_;
    // The encoder's predictor and step index, kept across calls until the next start.
    ImaState enc_;
    bool fresh_ = true;
};

}  // namespace

MMRESULT makeImaConverter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out) {
    const bool encode = src.wFormatTag == WAVE_FORMAT_PCM;
    const WAVEFORMATEX& pcmF = encode ? src : dst;
    const WAVEFORMATEX& imaF = encode ? dst : src;
    PcmSide pcm;
    if (!monoPcm(pcmF, pcm)) return ACMERR_NOTPOSSIBLE;
    if (imaF.nChannels != 1 || imaF.wBitsPerSample != 4 || imaF.nSamplesPerSec != pcm.rate)
        return ACMERR_NOTPOSSIBLE;
    // At least 5 bytes, so a block holds a header plus one code byte. The cap of 8192 also keeps
    // spb_ and the per-block buffers bounded.
    if (imaF.nBlockAlign < 5 || imaF.nBlockAlign > 8192) return ACMERR_NOTPOSSIBLE;
    // wSamplesPerBlock is checked only when cbSize says the extension is present, and it must
    // match the count implied by nBlockAlign.
    if (imaF.cbSize >= 2) {
        const auto& ima = reinterpret_cast<const IMAADPCMWAVEFORMAT&>(imaF);
        if (ima.wSamplesPerBlock != (imaF.nBlockAlign - 4) * 2 + 1) return ACMERR_NOTPOSSIBLE;
    }
    out = std::make_unique<ImaConverter>(pcm, encode, imaF.nBlockAlign);
    return MMSYSERR_NOERROR;
}

}  // namespace qel::acm
