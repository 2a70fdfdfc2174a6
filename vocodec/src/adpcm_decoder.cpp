#include "adpcm_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vocodec {
namespace {

// Per-rate tables of the inverse quantizer (log2 of the normalised difference, 7 fraction bits),
// the scale-factor multiplier and the speed-control function, indexed by the whole code (sign
// bit included; negative codes are the one's complement of their magnitude).
struct RateTables {
    const std::int16_t* dqln;
    const std::int16_t* w;  // in 1/512 units, except the 32 kbit/s table (1/16, scaled at use)
    const std::int16_t* f;  // in 1/512 units
    int wShift;
};

constexpr std::int16_t kDqln16[4] = {116, 365, 365, 116};
constexpr std::int16_t kW16[4] = {-704, 14048, 14048, -704};
constexpr std::int16_t kF16[4] = {0, 0xE00, 0xE00, 0};

constexpr std::int16_t kDqln24[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr std::int16_t kW24[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr std::int16_t kF24[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr std::int16_t kDqln32[16] = {-2048, 4,   135, 213, 273, 323, 373, 425,
                                      425,   373, 323, 273, 213, 135, 4,   -2048};
constexpr std::int16_t kW32[16] = {-12,  18,  41,  64,  112, 198, 355, 1122,
                                   1122, 355, 198, 112, 64,  41,  18,  -12};
constexpr std::int16_t kF32[16] = {0,     0,     0,     0x200, 0x200, 0x200, 0x600, 0xE00,
                                   0xE00, 0x600, 0x200, 0x200, 0x200, 0,     0,     0};

// The tables of the rate with `Bits` bits per code.
template <int Bits>
constexpr RateTables kRate = Bits == 2   ? RateTables{kDqln16, kW16, kF16, 0}
                             : Bits == 3 ? RateTables{kDqln24, kW24, kF24, 0}
                                         : RateTables{kDqln32, kW32, kF32, 5};

constexpr int kFloatZero = 32;                  // exponent 0, mantissa 1.0: the floating zero
constexpr int kFloatNegativeZero = 32 - 0x400;  // the same with the sign bit, sign-extended

inline std::int16_t Wrap16(int v) { return static_cast<std::int16_t>(v); }

// Number of significant bits of a non-negative value (0 for 0).
inline int BitLength(int v) { return std::bit_width(static_cast<unsigned>(v)); }

// Magnitude of a positive value below 2^15 in the floating form: exponent in bits 9..6,
// mantissa (six bits, leading one) in bits 5..0.
inline int ToFloat(int mag) {
    if (mag == 0) return kFloatZero;
    const int e = BitLength(mag);
    return (e << 6) + ((mag << 6) >> e);
}

// The floating multiplication of a predictor coefficient (already shifted right by 2, a 14-bit
// value) with a floating history value: 6-bit mantissas multiplied and rounded to 8 bits, the
// exponents added, the magnitude cut to 15 bits, the sign the exclusive or of both signs. With
// SSE2 the predictor uses the four-lane form below, which gives the same values.
[[maybe_unused]] inline int FloatMultiply(int an, int srn) {
    const int anmag = an > 0 ? an : (-an) & 0x1FFF;
    const int anexp = BitLength(anmag);                      // 0..13
    const int anmant = anmag == 0 ? 32 : (anmag << 6) >> anexp;
    const int wanexp = anexp + ((srn >> 6) & 0xF) - 19;      // -19..9
    const int wanmant = (anmant * (srn & 0x3F) + 0x30) >> 4;  // below 256
    const int mag = ((wanmant << 9) >> (9 - wanexp)) & 0x7FFF;
    const int neg = (an ^ srn) >> 31;  // all ones when the signs differ
    return (mag ^ neg) - neg;
}

}  // namespace

void TAdpcmDecoder::Init(std::uint16_t type, std::int16_t mode) {
    filterType_ = type;
    outputMode_ = mode;
    if (type < kTypeG726_16 || type > kTypeG726_32) return;
    bitsGathered_ = 0;
    shiftRegister_ = 0;
    bitsLeft_ = 0;
    state_ = G726State{};
}

namespace {

constexpr std::int16_t ExpandALaw(std::uint8_t alaw) {
    const int v = alaw ^ 0x55;
    int t = (v & 0x0F) << 4;
    const int seg = (v & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t = (t + 0x108) << (seg - 1);
    }
    return static_cast<std::int16_t>((v & 0x80) ? t : -t);
}

// Each A-law byte's sample as its two output bytes, little-endian.
constexpr auto kALawBytes = [] {
    std::array<std::array<std::uint8_t, 2>, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const auto u = static_cast<std::uint16_t>(ExpandALaw(static_cast<std::uint8_t>(i)));
        t[i] = {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)};
    }
    return t;
}();

}  // namespace

std::int16_t TAdpcmDecoder::ALawToLinear(std::uint8_t alaw) { return ExpandALaw(alaw); }

namespace {

using State = TAdpcmDecoder::G726State;

struct Prediction {
    std::int16_t sezi;  // zero prediction, doubled
    std::int16_t sei;   // signal estimate (zero plus pole prediction), doubled
};

#if defined(__SSE2__)
static_assert(offsetof(State, a) == offsetof(State, b) + 6 * sizeof(std::int32_t) &&
              offsetof(State, sr) == offsetof(State, dq) + 6 * sizeof(std::int32_t));

// FloatMultiply on four lanes at once, exact to the scalar form. The magnitude's bit length
// and leading six bits come from its conversion to float (exact below 2^24); the final shift
// is a multiplication by a power of two in float, exact for an 8-bit mantissa, truncated.
inline __m128i FloatMultiply4(__m128i coef, __m128i srn) {
    const __m128i an = _mm_srai_epi32(coef, 2);
    const __m128i zero = _mm_setzero_si128();
    const __m128i positive = _mm_cmpgt_epi32(an, zero);
    const __m128i negMag = _mm_and_si128(_mm_sub_epi32(zero, an), _mm_set1_epi32(0x1FFF));
    const __m128i anmag = _mm_or_si128(_mm_and_si128(positive, an), _mm_andnot_si128(positive, negMag));
    const __m128i bits = _mm_castps_si128(_mm_cvtepi32_ps(anmag));
    const __m128i nonzero = _mm_cmpgt_epi32(anmag, zero);
    const __m128i anexp = _mm_and_si128(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(126)), nonzero);
    const __m128i anmant =
        _mm_or_si128(_mm_and_si128(_mm_srli_epi32(bits, 18), _mm_set1_epi32(31)), _mm_set1_epi32(32));
    const __m128i srexp = _mm_and_si128(_mm_srai_epi32(srn, 6), _mm_set1_epi32(0xF));
    const __m128i srmant = _mm_and_si128(srn, _mm_set1_epi32(0x3F));
    // Both mantissas are below 64: the 16-bit product of each lane's low half is the whole product.
    const __m128i wanmant = _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi16(anmant, srmant), _mm_set1_epi32(0x30)), 4);
    const __m128i wanexp = _mm_add_epi32(anexp, srexp);  // still biased by 19
    const __m128i scale = _mm_slli_epi32(_mm_add_epi32(wanexp, _mm_set1_epi32(127 - 19)), 23);
    const __m128 product = _mm_mul_ps(_mm_cvtepi32_ps(wanmant), _mm_castsi128_ps(scale));
    const __m128i mag = _mm_and_si128(_mm_cvttps_epi32(product), _mm_set1_epi32(0x7FFF));
    const __m128i neg = _mm_srai_epi32(_mm_xor_si128(an, srn), 31);
    return _mm_sub_epi32(_mm_xor_si128(mag, neg), neg);
}

// The six zero terms and the two pole terms in two runs of four lanes.
inline Prediction Predict(const State& s) {
    const __m128i lo = FloatMultiply4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.b)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.dq)));
    const __m128i hi = FloatMultiply4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.b + 4)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.dq + 4)));
    // Lanes of hi: b5, b6, a1, a2 terms.
    __m128i z = _mm_add_epi32(lo, _mm_and_si128(hi, _mm_set_epi32(0, 0, -1, -1)));
    z = _mm_add_epi32(z, _mm_shuffle_epi32(z, _MM_SHUFFLE(1, 0, 3, 2)));
    z = _mm_add_epi32(z, _mm_shuffle_epi32(z, _MM_SHUFFLE(2, 3, 0, 1)));
    __m128i p = _mm_add_epi32(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(2, 3, 0, 1)));
    const std::int16_t sezi = Wrap16(_mm_cvtsi128_si32(z));
    const int pole = _mm_cvtsi128_si32(_mm_shuffle_epi32(p, _MM_SHUFFLE(3, 2, 3, 2)));
    return {sezi, Wrap16(sezi + pole)};
}
#else
// Zero predictor: the sum of the six zero coefficients times the quantized differences; the pole
// predictor added to it gives the signal estimate.
inline Prediction Predict(const State& s) {
    int zero = 0;
    for (int i = 0; i < 6; ++i) zero += FloatMultiply(s.b[i] >> 2, s.dq[i]);
    const std::int16_t sezi = Wrap16(zero);
    return {sezi, Wrap16(sezi + FloatMultiply(s.a[1] >> 2, s.sr[1]) + FloatMultiply(s.a[0] >> 2, s.sr[0]))};
}
#endif

// Quantizer scale factor, mixed from the fast and slow factors by the speed control.
inline int ScaleFactor(const State& s) {
    if (s.ap >= 256) return s.yu;
    int y = s.yl >> 6;
    const int dif = s.yu - y;
    const int al = s.ap >> 2;
    if (dif > 0) {
        y += (dif * al) >> 6;
    } else if (dif < 0) {
        y += (dif * al + 0x3F) >> 6;
    }
    return y;
}

// Inverse quantizer: the code's log-domain difference plus the scale factor, to a magnitude.
inline int InverseQuantize(int dqln, int y) {
    const int dql = Wrap16(dqln + (y >> 2));
    if (dql < 0) return 0;
    const int dex = (dql >> 7) & 15;
    const int dqt = 128 + (dql & 127);
    return (dqt << 7) >> (14 - dex);
}

// Adaptation after one code: transition and tone detectors, scale factors, predictor
// coefficients, the floating histories and the speed control.
inline void Adapt(State& s, int y, int wi, int fi, bool dqNegative, int dqMag, int srNew, int dqsez) {
    const int pk0 = dqsez < 0 ? 1 : 0;

    // Transition detector: a large difference while the tone flag is set.
    const int ylint = s.yl >> 15;
    const int ylfrac = (s.yl >> 10) & 0x1F;
    const int thr = ylint > 9 ? 31 << 10 : (32 + ylfrac) << ylint;
    const int dqthr = (thr + (thr >> 1)) >> 1;
    const bool tr = s.td != 0 && dqMag > dqthr;

    // Scale factor adaptation.
    s.yu = std::clamp(y + ((wi - y) >> 5), 544, 5120);
    s.yl += s.yu + ((-s.yl) >> 6);

    int a2p = 0;
    if (tr) {
        s.a[0] = s.a[1] = 0;
        std::fill(std::begin(s.b), std::end(s.b), 0);
    } else {
        const int pks1 = pk0 ^ s.pk[0];

        // Second pole coefficient.
        a2p = s.a[1] - (s.a[1] >> 7);
        if (dqsez != 0) {
            const int fa1 = pks1 ? s.a[0] : -s.a[0];
            if (fa1 < -8191) {
                a2p -= 0x100;
            } else if (fa1 > 8191) {
                a2p += 0xFF;
            } else {
                a2p += fa1 >> 5;
            }
            a2p += (pk0 ^ s.pk[1]) ? -0x80 : 0x80;
            a2p = std::clamp(a2p, -12288, 12288);
        }
        s.a[1] = a2p;

        // First pole coefficient, limited by the second.
        int a1 = s.a[0] - (s.a[0] >> 8);
        if (dqsez != 0) a1 += pks1 ? -192 : 192;
        const int a1ul = 15360 - a2p;
        s.a[0] = std::clamp(a1, -a1ul, a1ul);

        // Zero coefficients.
        for (int i = 0; i < 6; ++i) {
            int bi = s.b[i] - (s.b[i] >> 8);
            if (dqMag != 0) bi += (dqNegative == (s.dq[i] < 0)) ? 128 : -128;
            s.b[i] = Wrap16(bi);
        }
    }

    // Histories in the floating form.
    for (int i = 5; i > 0; --i) s.dq[i] = s.dq[i - 1];
    s.dq[0] = dqMag == 0 ? (dqNegative ? kFloatNegativeZero : kFloatZero)
                         : ToFloat(dqMag) - (dqNegative ? 0x400 : 0);
    s.sr[1] = s.sr[0];
    if (srNew >= 0) {
        s.sr[0] = ToFloat(srNew);
    } else {
        const int mag = (-srNew) & 0x7FFF;
        s.sr[0] = mag == 0 ? kFloatNegativeZero : ToFloat(mag) - 0x400;
    }
    s.pk[1] = s.pk[0];
    s.pk[0] = static_cast<std::uint16_t>(pk0);

    // Tone detector.
    s.td = (!tr && a2p < -11776) ? 1 : 0;

    // Adaptation speed control.
    s.dms += (fi - s.dms) >> 5;
    s.dml += ((fi << 2) - s.dml) >> 7;
    if (tr) {
        s.ap = 256;
    } else if (y < 1536 || s.td == 1 || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3)) {
        s.ap += (0x200 - s.ap) >> 4;
    } else {
        s.ap += (-s.ap) >> 4;
    }
}

// One code (its Bits low bits) to the reconstructed signal, a 16-bit value before it is limited
// to the 14-bit sample range.
template <int Bits>
inline std::int16_t DecodeReconstructed(State& s, unsigned code) {
    constexpr RateTables t = kRate<Bits>;
    code &= (1u << Bits) - 1;

    const Prediction pr = Predict(s);
    const int sez = pr.sezi >> 1;
    const int se = pr.sei >> 1;

    const int y = ScaleFactor(s);
    const bool negative = (code >> (Bits - 1)) & 1;
    const int dqMag = InverseQuantize(t.dqln[code], y);

    const std::int16_t srNew = Wrap16(negative ? se - dqMag : se + dqMag);
    const std::int16_t dqsez = Wrap16(srNew + sez - se);

    Adapt(s, y, t.w[code] * (1 << t.wShift), t.f[code], negative, dqMag, srNew, dqsez);
    return srNew;
}

// The reconstructed signal limited to 14 bits and scaled to a 16-bit sample.
inline std::int16_t ToSample(std::int16_t reconstructed) {
    return static_cast<std::int16_t>(std::clamp<int>(reconstructed, -8192, 8191) * 4);
}

inline void PutSample(std::uint8_t* dst, std::int16_t sample) {
    const auto u = static_cast<std::uint16_t>(sample);
    dst[0] = static_cast<std::uint8_t>(u & 0xFF);
    dst[1] = static_cast<std::uint8_t>(u >> 8);
}

}  // namespace

std::int16_t TAdpcmDecoder::DecodeCode(unsigned code) { return ToSample(DecodeCodeReconstructed(code)); }

std::int16_t TAdpcmDecoder::DecodeCodeReconstructed(unsigned code) {
    switch (filterType_) {
        case kTypeG726_16: return DecodeReconstructed<2>(state_, code);
        case kTypeG726_24: return DecodeReconstructed<3>(state_, code);
        default: return DecodeReconstructed<4>(state_, code);
    }
}

// Codes that divide bytes evenly (2 and 4 bits) from a reader at a byte boundary: whole bytes,
// codes from the top bits down. The state lives in a local for the loop, so the compiler keeps
// it out of reach of the output stores. Leaves the register as shifting the last byte through
// it would.
// Codes from a reader at a byte boundary, in whole groups of bytes that hold whole codes (one
// byte for 2 and 4 bits, three bytes for 3 bits), most significant bits first. The state lives
// in a local for the loop, so the compiler keeps it out of reach of the output stores. Gives the
// number of bytes taken; leaves the register as shifting the last byte through it would.
template <int Bits>
std::size_t TAdpcmDecoder::DecodeWholeBytes(const std::uint8_t* src, std::size_t srcLen,
                                            std::uint8_t* dst, std::size_t maxOut, std::size_t& out) {
    constexpr std::size_t kGroupBytes = Bits == 3 ? 3 : 1;
    constexpr int kGroupBits = 8 * kGroupBytes;
    const std::size_t groups = srcLen / kGroupBytes;
    if (groups == 0) return 0;
    State s = state_;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint8_t* p = src + g * kGroupBytes;
        std::uint32_t group = p[0];
        if constexpr (kGroupBytes == 3) group = (group << 16) | (unsigned(p[1]) << 8) | p[2];
        for (int shift = kGroupBits - Bits; shift >= 0; shift -= Bits) {
            const std::int16_t sample = ToSample(DecodeReconstructed<Bits>(s, group >> shift));
            if (out < maxOut) {
                PutSample(dst + out, sample);
                out += 2;
            }
        }
    }
    state_ = s;
    const std::size_t taken = groups * kGroupBytes;
    shiftRegister_ = static_cast<std::uint16_t>(src[taken - 1] << 8);
    return taken;
}

template <int Bits>
void TAdpcmDecoder::DecodeBitStream(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst,
                                    std::size_t maxOut, std::size_t& out) {
    State s = state_;
    std::size_t in = 0;
    unsigned reg = shiftRegister_, gathered = bitsGathered_, left = bitsLeft_;
    for (;;) {
        if (gathered == Bits) {
            const std::int16_t sample = ToSample(DecodeReconstructed<Bits>(s, reg >> 8));
            gathered = 0;
            if (out < maxOut) {
                PutSample(dst + out, sample);
                out += 2;
            }
            continue;
        }
        if (left == 0) {
            if (in == srcLen) break;
            reg = (reg | src[in++]) & 0xFFFF;
            left = 8;
        }
        // Shift in as many bits as the code still needs and the byte still holds.
        const unsigned take = std::min<unsigned>(Bits - gathered, left);
        reg = (reg << take) & 0xFFFF;
        left -= take;
        gathered += take;
    }
    state_ = s;
    shiftRegister_ = static_cast<std::uint16_t>(reg);
    bitsGathered_ = static_cast<std::uint16_t>(gathered);
    bitsLeft_ = static_cast<std::uint8_t>(left);
}

// Whole groups at a byte boundary take the fast path; codes that straddle bytes or calls, and
// the bytes after the last whole group, go through the bit reader.
template <int Bits>
std::uint16_t TAdpcmDecoder::Decode(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst,
                                    std::size_t maxOut) {
    std::size_t out = 0, in = 0;
    if (bitsGathered_ == 0 && bitsLeft_ == 0) in = DecodeWholeBytes<Bits>(src, srcLen, dst, maxOut, out);
    if (in < srcLen) DecodeBitStream<Bits>(src + in, srcLen - in, dst, maxOut, out);
    return static_cast<std::uint16_t>(out);
}

std::uint16_t TAdpcmDecoder::DecodeBuffer(const std::uint8_t* src, std::size_t srcLen,
                                          std::uint8_t* dst, std::size_t maxOut) {
    maxOut = std::min<std::size_t>(maxOut, 65534) & ~std::size_t{1};
    if (filterType_ == kTypeALaw) {
        const std::size_t n = std::min(srcLen, maxOut / 2);
        for (std::size_t i = 0; i < n; ++i) {
            dst[2 * i] = kALawBytes[src[i]][0];
            dst[2 * i + 1] = kALawBytes[src[i]][1];
        }
        return static_cast<std::uint16_t>(2 * n);
    }
    switch (filterType_) {
        case kTypeG726_16: return Decode<2>(src, srcLen, dst, maxOut);
        case kTypeG726_24: return Decode<3>(src, srcLen, dst, maxOut);
        case kTypeG726_32: return Decode<4>(src, srcLen, dst, maxOut);
        default: return 0;
    }
}

}  // namespace vocodec
