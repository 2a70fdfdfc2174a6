#include "adpcm_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <iterator>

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

constexpr RateTables kTables[3] = {
    {kDqln16, kW16, kF16, 0},
    {kDqln24, kW24, kF24, 0},
    {kDqln32, kW32, kF32, 5},
};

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
// exponents added, the magnitude cut to 15 bits, the sign the exclusive or of both signs.
inline int FloatMultiply(int an, int srn) {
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
    codeMask_ = static_cast<std::uint16_t>((1u << type) - 1);
    yl = 34816;
    yu = 544;
    dms = dml = ap = 0;
    std::fill(std::begin(a), std::end(a), 0);
    std::fill(std::begin(b), std::end(b), 0);
    std::fill(std::begin(pk), std::end(pk), 0);
    std::fill(std::begin(dq), std::end(dq), kFloatZero);
    std::fill(std::begin(sr), std::end(sr), kFloatZero);
    td = 0;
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

std::int16_t TAdpcmDecoder::DecodeCode(unsigned code) {
    const int s = std::clamp<int>(DecodeCodeReconstructed(code), -8192, 8191);
    return static_cast<std::int16_t>(s * 4);
}

std::int16_t TAdpcmDecoder::DecodeCodeReconstructed(unsigned code) {
    code &= codeMask_;
    const RateTables& t = kTables[filterType_ - kTypeG726_16];

    // Zero and pole predictors; the sums are 16-bit.
    int zero = 0;
    for (int i = 0; i < 6; ++i) zero += FloatMultiply(b[i] >> 2, dq[i]);
    const std::int16_t sezi = Wrap16(zero);
    const std::int16_t sei =
        Wrap16(sezi + FloatMultiply(a[1] >> 2, sr[1]) + FloatMultiply(a[0] >> 2, sr[0]));
    const int sez = sezi >> 1;
    const int se = sei >> 1;

    // Quantizer scale factor, mixed from the fast and slow factors by the speed control.
    int y;
    if (ap >= 256) {
        y = yu;
    } else {
        y = yl >> 6;
        const int dif = yu - y;
        const int al = ap >> 2;
        if (dif > 0) {
            y += (dif * al) >> 6;
        } else if (dif < 0) {
            y += (dif * al + 0x3F) >> 6;
        }
    }

    // Inverse quantizer: log domain to a sign and magnitude.
    const bool negative = (code >> (filterType_ - 1)) & 1;
    const int dql = Wrap16(t.dqln[code] + (y >> 2));
    int dqMag = 0;
    if (dql >= 0) {
        const int dex = (dql >> 7) & 15;
        const int dqt = 128 + (dql & 127);
        dqMag = (dqt << 7) >> (14 - dex);
    }

    const std::int16_t srNew = Wrap16(negative ? se - dqMag : se + dqMag);
    const std::int16_t dqsez = Wrap16(srNew + sez - se);

    Update(y, t.w[code] * (1 << t.wShift), t.f[code], negative, dqMag, srNew, dqsez);
    return srNew;
}

void TAdpcmDecoder::Update(int y, int wi, int fi, bool dqNegative, int dqMag, int srNew,
                           int dqsez) {
    const int pk0 = dqsez < 0 ? 1 : 0;

    // Transition detector: a large difference while the tone flag is set.
    const int ylint = yl >> 15;
    const int ylfrac = (yl >> 10) & 0x1F;
    const int thr = ylint > 9 ? 31 << 10 : (32 + ylfrac) << ylint;
    const int dqthr = (thr + (thr >> 1)) >> 1;
    const bool tr = td != 0 && dqMag > dqthr;

    // Scale factor adaptation.
    yu = std::clamp(y + ((wi - y) >> 5), 544, 5120);
    yl += yu + ((-yl) >> 6);

    int a2p = 0;
    if (tr) {
        a[0] = a[1] = 0;
        std::fill(std::begin(b), std::end(b), 0);
    } else {
        const int pks1 = pk0 ^ pk[0];

        // Second pole coefficient.
        a2p = a[1] - (a[1] >> 7);
        if (dqsez != 0) {
            const int fa1 = pks1 ? a[0] : -a[0];
            if (fa1 < -8191) {
                a2p -= 0x100;
            } else if (fa1 > 8191) {
                a2p += 0xFF;
            } else {
                a2p += fa1 >> 5;
            }
            a2p += (pk0 ^ pk[1]) ? -0x80 : 0x80;
            a2p = std::clamp(a2p, -12288, 12288);
        }
        a[1] = a2p;

        // First pole coefficient, limited by the second.
        int a1 = a[0] - (a[0] >> 8);
        if (dqsez != 0) a1 += pks1 ? -192 : 192;
        const int a1ul = 15360 - a2p;
        a[0] = std::clamp(a1, -a1ul, a1ul);

        // Zero coefficients.
        for (int i = 0; i < 6; ++i) {
            int bi = b[i] - (b[i] >> 8);
            if (dqMag != 0) bi += (dqNegative == (dq[i] < 0)) ? 128 : -128;
            b[i] = Wrap16(bi);
        }
    }

    // Histories in the floating form.
    for (int i = 5; i > 0; --i) dq[i] = dq[i - 1];
    dq[0] = dqMag == 0 ? (dqNegative ? kFloatNegativeZero : kFloatZero)
                       : ToFloat(dqMag) - (dqNegative ? 0x400 : 0);
    sr[1] = sr[0];
    if (srNew >= 0) {
        sr[0] = ToFloat(srNew);
    } else {
        const int mag = (-srNew) & 0x7FFF;
        sr[0] = mag == 0 ? kFloatNegativeZero : ToFloat(mag) - 0x400;
    }
    pk[1] = pk[0];
    pk[0] = static_cast<std::uint16_t>(pk0);

    // Tone detector.
    td = (!tr && a2p < -11776) ? 1 : 0;

    // Adaptation speed control.
    dms += (fi - dms) >> 5;
    dml += ((fi << 2) - dml) >> 7;
    if (tr) {
        ap = 256;
    } else if (y < 1536 || td == 1 || std::abs((dms << 2) - dml) >= (dml >> 3)) {
        ap += (0x200 - ap) >> 4;
    } else {
        ap += (-ap) >> 4;
    }
}

std::uint16_t TAdpcmDecoder::DecodeBuffer(const std::uint8_t* src, std::size_t srcLen,
                                          std::uint8_t* dst, std::size_t maxOut) {
    maxOut = std::min<std::size_t>(maxOut, 65534) & ~std::size_t{1};
    std::size_t out = 0;
    auto put = [&](std::int16_t s) {
        if (out < maxOut) {
            const auto u = static_cast<std::uint16_t>(s);
            dst[out] = static_cast<std::uint8_t>(u & 0xFF);
            dst[out + 1] = static_cast<std::uint8_t>(u >> 8);
            out += 2;
        }
    };

    if (filterType_ == kTypeALaw) {
        const std::size_t n = std::min(srcLen, maxOut / 2);
        for (std::size_t i = 0; i < n; ++i) {
            dst[2 * i] = kALawBytes[src[i]][0];
            dst[2 * i + 1] = kALawBytes[src[i]][1];
        }
        return static_cast<std::uint16_t>(2 * n);
    }
    if (filterType_ < kTypeG726_16 || filterType_ > kTypeG726_32) return 0;

    std::size_t in = 0;
    if ((filterType_ == kTypeG726_16 || filterType_ == kTypeG726_32) && bitsGathered_ == 0 &&
        bitsLeft_ == 0 && srcLen != 0) {
        // Codes that divide bytes evenly: whole bytes, codes from the top bits down. Leaves the
        // register as shifting the last byte through it would.
        const int bits = filterType_;
        for (; in < srcLen; ++in) {
            const unsigned byte = src[in];
            for (int shift = 8 - bits; shift >= 0; shift -= bits) {
                put(DecodeCode((byte >> shift) & codeMask_));
            }
        }
        shiftRegister_ = static_cast<std::uint16_t>(src[srcLen - 1] << 8);
        return static_cast<std::uint16_t>(out);
    }
    for (;;) {
        if (bitsGathered_ == filterType_) {
            const unsigned code = (shiftRegister_ >> 8) & codeMask_;
            bitsGathered_ = 0;
            put(DecodeCode(code));
            continue;
        }
        if (bitsLeft_ == 0) {
            if (in == srcLen) break;
            shiftRegister_ = static_cast<std::uint16_t>(shiftRegister_ | src[in++]);
            bitsLeft_ = 8;
        }
        // Shift in as many bits as the code still needs and the byte still holds.
        const unsigned take = std::min<unsigned>(filterType_ - bitsGathered_, bitsLeft_);
        shiftRegister_ = static_cast<std::uint16_t>(shiftRegister_ << take);
        bitsLeft_ = static_cast<std::uint8_t>(bitsLeft_ - take);
        bitsGathered_ = static_cast<std::uint16_t>(bitsGathered_ + take);
    }
    return static_cast<std::uint16_t>(out);
}

}  // namespace vocodec
