// PCM to PCM: 8 or 16 bits, one or two channels (the same on both sides), any rates. Rates are
// changed by linear interpolation; the position between calls is kept until START or END.
#include <algorithm>
#include <array>
#include <cstring>

#include "codec.h"

namespace qel::acm {
namespace {

// Describes one side of the conversion, as filled in by readFormat.
struct PcmFormat {
    DWORD rate;
    int channels;
    int bytes;  // per sample of one channel
};

// Block alignment must match exactly, so 16-bit stereo needs nBlockAlign 4. The format tag is not
// looked at.
bool readFormat(const WAVEFORMATEX& f, PcmFormat& p) {
    if (f.nChannels < 1 || f.nChannels > 2) return false;
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
    if (f.nBlockAlign != f.nChannels * (f.wBitsPerSample / 8)) return false;
    p = {f.nSamplesPerSec, f.nChannels, f.wBitsPerSample / 8};
    return true;
}

// Both sizes are widened to a signed 16-bit range: unsigned 8-bit 200 becomes (200-128)*256 =
// 18432. 16-bit samples are read little-endian.
inline int sampleAt(const BYTE* p, int bytes) {
    return bytes == 1 ? (p[0] - 128) * 256 : static_cast<std::int16_t>(p[0] | (p[1] << 8));
}

inline void putSample(BYTE* p, int bytes, int v) {
    v = std::clamp(v, -32768, 32767);
    if (bytes == 1) {
        // Adding 128 rounds to the nearest value, so 18432 gives 72 and is stored as 200. The
        // inner clamp keeps 32767 from giving 128; it is stored as 255.
        p[0] = static_cast<BYTE>(std::clamp((v + 128) >> 8, -128, 127) + 128);
    } else {
        auto u = static_cast<std::uint16_t>(v);
        p[0] = static_cast<BYTE>(u & 0xFF);
        p[1] = static_cast<BYTE>(u >> 8);
    }
}

// Both sides have the same channel count, but bytes and rate may differ.
class PcmConverter final : public Converter {
public:
    PcmConverter(PcmFormat s, PcmFormat d) : s_(s), d_(d) {}

    DWORD destSizeFor(DWORD srcBytes) const override {
        std::uint64_t n = srcBytes / (s_.channels * s_.bytes);
        if (n == 0) return 0;
        std::uint64_t out = n;
        // One more source sample may be pending from the previous call.
        if (s_.rate != d_.rate) out = ((n + 1) * d_.rate + s_.rate - 1) / s_.rate;
        return static_cast<DWORD>(std::min<std::uint64_t>(out * d_.channels * d_.bytes, 0xFFFFFFFFu));
    }

    DWORD sourceSizeFor(DWORD dstBytes) const override {
        std::uint64_t n = dstBytes / (d_.channels * d_.bytes);
        // This rounds down, so for rate changes it can fall a frame short of what convert would
        // consume.
        std::uint64_t in = s_.rate == d_.rate ? n : n * s_.rate / d_.rate;
        return static_cast<DWORD>(std::min<std::uint64_t>(in * s_.channels * s_.bytes, 0xFFFFFFFFu));
    }

    MMRESULT convert(const BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen, bool start, bool end,
                     Result& out) override {
        const int sFrame = s_.channels * s_.bytes;
        const int dFrame = d_.channels * d_.bytes;
        const std::uint64_t n = srcLen / sFrame;
        const std::uint64_t room = dstLen / dFrame;
        // START drops the pending sample and the position.
        if (start) haveLast_ = false, pos_ = 0;
        if (s_.rate == d_.rate) {
            // On the same-rate path at most room frames are copied, and srcUsed reports how many.
            std::uint64_t m = std::min(n, room);
            for (std::uint64_t i = 0; i < m; ++i)
                for (int c = 0; c < d_.channels; ++c)
                    putSample(dst + i * dFrame + c * d_.bytes, d_.bytes,
                              sampleAt(src + i * sFrame + c * s_.bytes, s_.bytes));
            out.srcUsed = static_cast<DWORD>(m * sFrame);
            out.dstUsed = static_cast<DWORD>(m * dFrame);
            return MMSYSERR_NOERROR;
        }
        // The virtual sequence is [last sample of the previous call] + this call's samples;
        // pos_ counts in 1/d_.rate source samples from its first element.
        const std::uint64_t first = haveLast_ ? 1 : 0;
        const std::uint64_t m = n + first;
        auto at = [&](std::uint64_t k, int c) {
            if (haveLast_ && k == 0) return last_[c];
            return sampleAt(src + (k - first) * sFrame + c * s_.bytes, s_.bytes);
        };
        std::uint64_t produced = 0;
        std::uint64_t p = pos_;
        while (produced < room && m > 0) {
            // Output frame k lies at pos_ + k*s_.rate. From 8000 to 16000, p steps by 8000, giving
            // idx 0 frac 0, idx 0 frac 8000 (the midpoint), then idx 1.
            std::uint64_t idx = p / d_.rate;
            std::uint64_t frac = p % d_.rate;
            // The loop waits for the sample after idx. On END the last sample is emitted on its
            // own, since b falls back to a.
            if (idx + 1 >= m && !(end && idx < m)) break;
            for (int c = 0; c < d_.channels; ++c) {
                int a = at(idx, c);
                int b = idx + 1 < m ? at(idx + 1, c) : a;
                auto v = a + static_cast<std::int64_t>(b - a) * static_cast<std::int64_t>(frac) /
                                 static_cast<std::int64_t>(d_.rate);
                putSample(dst + produced * dFrame + c * d_.bytes, d_.bytes, static_cast<int>(v));
            }
            ++produced;
            p += s_.rate;
        }
        if (end) {
            haveLast_ = false;
            pos_ = 0;
        } else if (m > 0) {
            // Keep the last sample and the position relative to it.
            std::uint64_t base = (m - 1) * d_.rate;
            // Rebases p so that index 0 of the next call is the kept sample.
            pos_ = p >= base ? p - base : 0;
            for (int c = 0; c < s_.channels; ++c) last_[c] = at(m - 1, c);
            haveLast_ = true;
        }
        // Every whole source frame of this call is reported as used.
        out.srcUsed = static_cast<DWORD>(n * sFrame);
        out.dstUsed = static_cast<DWORD>(produced * dFrame);
        return MMSYSERR_NOERROR;
    }

private:
    PcmFormat s_, d_;
    bool haveLast_ = false;
    // Two entries cover the most channels readFormat allows.
    std::array<int, 2> last_{};
    // Measured in 1/d_.rate of a source sample, from the first sample of the virtual sequence.
    std::uint64_t pos_ = 0;
};

}  // namespace

MMRESULT makePcmConverter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out) {
    PcmFormat s{}, d{};
    // There is no channel mixing, so differing channel counts are refused like unsupported
    // formats.
    if (!readFormat(src, s) || !readFormat(dst, d)) return ACMERR_NOTPOSSIBLE;
    if (s.channels != d.channels) return ACMERR_NOTPOSSIBLE;
    out = std::make_unique<PcmConverter>(s, d);
    return MMSYSERR_NOERROR;
}

}  // namespace qel::acm
