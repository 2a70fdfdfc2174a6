// Image primitives: BT.601 colour conversions between packed 4:2:2 and 3-channel pictures,
// 4:2:2 to planar 4:2:0, resizing of packed 4:2:2 and rotation of 3-channel pictures. The
// chroma swap, the 4:2:0 conversion and the bilinear resize run on libyuv's SIMD rows; the rest
// is our own.
#include "outside/imgprims.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace {

// Saturates to the byte range; both colour conversions rely on it because their fixed-point sums
// can land outside 0..255 for out-of-gamut inputs.
inline Ipp8u clamp8(int v) { return static_cast<Ipp8u>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Returns true once the first failing check has stored its status in st, testing null pointers,
// then a non-positive width or height, then non-positive steps, so a call with several faults
// reports the earliest of these.
bool badArgs(const void* a, const void* b, int sa, int sb, IppiSize roi, IppStatus& st) {
    if (!a || !b) return st = qelStsNullPtrErr, true;
    if (roi.width <= 0 || roi.height <= 0) return st = qelStsSizeErr, true;
    if (sa <= 0 || sb <= 0) return st = qelStsStepErr, true;
    return false;
}

// Fixed point (16 fractional bits) BT.601 video-range coefficients.
constexpr int kYR = 16829, kYG = 33039, kYB = 6416;
// The three Cb coefficients sum to -1 and the three Cr coefficients to 0, so a grey pixel gives
// chroma 128: for white (r = g = b = 255, summed over the pair to 510) Cb is ((-510 + 65536) >>
// 17) + 128 = 128.
constexpr int kUR = -9714, kUG = -19071, kUB = 28784;
constexpr int kVR = 28784, kVG = -24103, kVB = -4681;

// 3-channel pixels (ri, gi, bi are the byte positions of red, green, blue) to Y0 Cr Y1 Cb.
IppStatus toYCrCb422(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi, int ri, int gi,
                     int bi) {
    IppStatus st;
    if (badArgs(src, dst, srcStep, dstStep, roi, st)) return st;
    // Each output unit needs a full pixel pair; with an odd width the last source pixel is never
    // read and its two output bytes are not written.
    if (roi.width < 2) return qelStsSizeErr;
    const int pairs = roi.width / 2;
    for (int y = 0; y < roi.height; ++y) {
        const Ipp8u* s = src + static_cast<std::ptrdiff_t>(y) * srcStep;
        Ipp8u* d = dst + static_cast<std::ptrdiff_t>(y) * dstStep;
        for (int p = 0; p < pairs; ++p, s += 6, d += 4) {
            // Six source bytes give one pair; ri, gi and bi select the channel order so the same
            // loop serves RGB and BGR input.
            int r0 = s[ri], g0 = s[gi], b0 = s[bi], r1 = s[3 + ri], g1 = s[3 + gi], b1 = s[3 + bi];
            // Adding 32768 rounds the 16-bit fraction; white gives ((56284 * 255 + 32768) >> 16) +
            // 16 = 219 + 16 = 235, black gives 16.
            int y0 = ((kYR * r0 + kYG * g0 + kYB * b0 + 32768) >> 16) + 16;
            int y1 = ((kYR * r1 + kYG * g1 + kYB * b1 + 32768) >> 16) + 16;
            // Chroma is computed once per pair from the sum of both pixels, and the shift of 17
            // rather than 16 halves that sum, with 65536 as its rounding half.
            int r = r0 + r1, g = g0 + g1, b = b0 + b1;
            int cb = ((kUR * r + kUG * g + kUB * b + 65536) >> 17) + 128;
            int cr = ((kVR * r + kVG * g + kVB * b + 65536) >> 17) + 128;
            d[0] = clamp8(y0);
            d[1] = clamp8(cr);
            d[2] = clamp8(y1);
            d[3] = clamp8(cb);
        }
    }
    return qelStsNoErr;
}

// Y0 C1 Y1 C2 to Y0 C2 Y1 C1: each pixel pair is one 4-byte unit, shuffled as libyuv shuffles
// 4-byte pixels.
IppStatus swapChroma(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi) {
    IppStatus st;
    if (badArgs(src, dst, srcStep, dstStep, roi, st)) return st;
    // ARGBShuffle is given roi.width / 2 units of 4 bytes, so an odd last pixel is left unwritten.
    if (roi.width < 2) return qelStsSizeErr;
    static const std::uint8_t kSwap[16] = {0, 3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13};
    // A non-zero libyuv result is reported as a size error, since the pointers and steps were
    // already checked.
    if (libyuv::ARGBShuffle(src, srcStep, dst, dstStep, kSwap, roi.width / 2, roi.height) != 0) return qelStsSizeErr;
    return qelStsNoErr;
}

// Source columns and 8-bit weights of a linear resample of `sw` columns to `dw` with factor
// `xf`: column x reads (src[i[x]] * (256 - w[x]) + src[i1[x]] * w[x] + 128) >> 8, the same
// rounding as resampleChannel below with no vertical step.
struct ColumnMap {
    // One entry per destination column: i and i1 are the left and right source taps, w the 8-bit
    // weight of the right tap.
    std::vector<int> i, i1, w;
    // Pixel centres are aligned: with sw = 4, dw = 8 and xf = 2, column 1 maps to 0.25 (taps 0 and
    // 1, w = 64), column 0 maps to -0.25 and is clamped to 0 (w = 0), and column 7 maps to 3.25
    // and is clamped to 3.
    ColumnMap(int sw, int dw, double xf) : i(dw), i1(dw), w(dw) {
        for (int x = 0; x < dw; ++x) {
            double fx = std::clamp((x + 0.5) / xf - 0.5, 0.0, static_cast<double>(sw - 1));
            int c = static_cast<int>(fx);
            // At the last source column both taps are the same column and the weight is 0, so no
            // read goes past sw - 1.
            if (c >= sw - 1) c = sw - 1, fx = c;
            i[x] = c;
            i1[x] = c + 1 < sw ? c + 1 : c;
            w[x] = static_cast<int>((fx - c) * 256.0 + 0.5);
        }
    }
};

#if defined(__x86_64__) || defined(__i386__)
#define QEL_HAVE_SSSE3_SCALE 1
// Sixteen output columns at a time: the left taps picked by a byte shuffle from a 16-byte load
// at the block's first tap, the right taps from a load one byte further, blended in 16-bit
// lanes (the sum stays below 2^16). Blocks whose taps do not fit the loads are done column by
// column.
__attribute__((target("ssse3"))) void scalePlaneRowsSsse3(const std::uint8_t* src, int srcStride, int sw,
                                                          std::uint8_t* dst, int dstStride, int dw, int h,
                                                          const ColumnMap& m) {
    // Per block of 16 columns: the output column, the first source tap, the two byte shuffles and
    // the weights split into low and high halves of eight 16-bit lanes each.
    struct Block {
        int x, base;
        __m128i shufA, shufB, wa0, wa1, wb0, wb1;
    };
    std::vector<Block> blocks;
    std::vector<int> loose;  // columns outside the blocks
    int x = 0;
    for (; x + 16 <= dw; x += 16) {
        const int base = m.i[x];
        // The two unaligned 16-byte loads read bytes base to base + 16, so base + 17 <= sw keeps
        // them inside the row.
        bool fits = base + 17 <= sw;
        for (int k = 0; k < 16 && fits; ++k)
            fits = m.i[x + k] - base <= 15 && m.i1[x + k] - base - 1 >= 0 && m.i1[x + k] - base - 1 <= 15;
        if (!fits) {
            for (int k = 0; k < 16; ++k) loose.push_back(x + k);
            continue;
        }
        // The tables are built once per call and reused for every row.
        alignas(16) std::uint8_t sa[16], sb[16];
        alignas(16) std::uint16_t wa[16], wb[16];
        for (int k = 0; k < 16; ++k) {
            sa[k] = static_cast<std::uint8_t>(m.i[x + k] - base);
            sb[k] = static_cast<std::uint8_t>(m.i1[x + k] - base - 1);
            wa[k] = static_cast<std::uint16_t>(256 - m.w[x + k]);
            wb[k] = static_cast<std::uint16_t>(m.w[x + k]);
        }
        Block bl;
        bl.x = x;
        bl.base = base;
        bl.shufA = _mm_load_si128(reinterpret_cast<const __m128i*>(sa));
        bl.shufB = _mm_load_si128(reinterpret_cast<const __m128i*>(sb));
        bl.wa0 = _mm_load_si128(reinterpret_cast<const __m128i*>(wa));
        bl.wa1 = _mm_load_si128(reinterpret_cast<const __m128i*>(wa + 8));
        bl.wb0 = _mm_load_si128(reinterpret_cast<const __m128i*>(wb));
        bl.wb1 = _mm_load_si128(reinterpret_cast<const __m128i*>(wb + 8));
        blocks.push_back(bl);
    }
    // Columns past the last whole block of 16 also take the scalar path.
    for (; x < dw; ++x) loose.push_back(x);
    // With w in 0..256, a * (256 - w) + b * w is at most 255 * 256 = 65280, plus 128 gives 65408,
    // so the 16-bit adds and mullo products never wrap.
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* r = src + static_cast<std::ptrdiff_t>(y) * srcStride;
        std::uint8_t* d = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
        for (const Block& bl : blocks) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + bl.base));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + bl.base + 1));
            const __m128i a = _mm_shuffle_epi8(v, bl.shufA), b = _mm_shuffle_epi8(v1, bl.shufB);
            __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), bl.wa0),
                                       _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), bl.wb0));
            __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), bl.wa1),
                                       _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), bl.wb1));
            lo = _mm_srli_epi16(_mm_add_epi16(lo, half), 8);
            hi = _mm_srli_epi16(_mm_add_epi16(hi, half), 8);
            // Each result is at most 255 after the shift, so the saturating pack does not change
            // it.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + bl.x), _mm_packus_epi16(lo, hi));
        }
        for (int c : loose)
            d[c] = static_cast<Ipp8u>((r[m.i[c]] * (256 - m.w[c]) + r[m.i1[c]] * m.w[c] + 128) >> 8);
    }
}
#endif

void scalePlaneRows(const std::uint8_t* src, int srcStride, int sw, std::uint8_t* dst, int dstStride, int dw, int h,
                    double xf) {
    // The column map is built once and shared by every row and by whichever path runs.
    const ColumnMap m(sw, dw, xf);
#ifdef QEL_HAVE_SSSE3_SCALE
    // The CPU feature is checked at run time, so the SSSE3 routine is only entered on machines
    // that have it; otherwise the scalar loop below gives the same values.
    if (__builtin_cpu_supports("ssse3")) return scalePlaneRowsSsse3(src, srcStride, sw, dst, dstStride, dw, h, m);
#endif
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* r = src + static_cast<std::ptrdiff_t>(y) * srcStride;
        std::uint8_t* d = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
        for (int c = 0; c < dw; ++c)
            d[c] = static_cast<Ipp8u>((r[m.i[c]] * (256 - m.w[c]) + r[m.i1[c]] * m.w[c] + 128) >> 8);
    }
}

// Linear resize of a packed 4:2:2 region that keeps its height: the three channels split into
// planes and packed again by libyuv, each plane resampled along its rows. Buffers are kept per
// thread.
void resizeRows(const Ipp8u* src, int srcStep, int sw, int h, Ipp8u* dst, int dstStep, int dw, double xf) {
    // The buffer only grows across calls on a thread, and thread_local keeps concurrent calls from
    // sharing it.
    thread_local std::vector<std::uint8_t> buf;
    // sw and dw are even here (the caller masks them), so each half-width chroma plane is exactly
    // srcPlane / 2 or dstPlane / 2 bytes.
    const std::size_t srcPlane = static_cast<std::size_t>(sw) * h, dstPlane = static_cast<std::size_t>(dw) * h;
    buf.resize(2 * srcPlane + 2 * dstPlane + 16);
    std::uint8_t* sy = buf.data();
    std::uint8_t* s1 = sy + srcPlane;
    std::uint8_t* s2 = s1 + srcPlane / 2;
    std::uint8_t* dy = s2 + srcPlane / 2;
    std::uint8_t* d1 = dy + dstPlane;
    std::uint8_t* d2 = d1 + dstPlane / 2;
    // The planes are packed with stride equal to their width; s1 takes byte 1 of each pair and s2
    // byte 3, and the same positions are restored on packing, so the order of Cb and Cr does not
    // matter.
    libyuv::YUY2ToI422(src, srcStep, sy, sw, s1, sw / 2, s2, sw / 2, sw, h);
    scalePlaneRows(sy, sw, sw, dy, dw, dw, h, xf);
    // The same factor serves the half-width chroma planes, since dw / 2 over sw / 2 is the same
    // ratio as dw over sw.
    scalePlaneRows(s1, sw / 2, sw / 2, d1, dw / 2, dw / 2, h, xf);
    scalePlaneRows(s2, sw / 2, sw / 2, d2, dw / 2, dw / 2, h, xf);
    libyuv::I422ToYUY2(dy, dw, d1, dw / 2, d2, dw / 2, dst, dstStep, dw, h);
}

// One channel of a packed picture resampled into one channel of another. Elements of the channel
// lie `pitch` bytes apart starting at byte `off` of each row.
void resampleChannel(const Ipp8u* src, int srcStep, int sx0, int sy0, int sw, int sh, int off, int pitch,
                     Ipp8u* dst, int dstStep, int dw, int dh, int doff, double xf, double yf, bool linear) {
    // Horizontal taps and weights are computed once per call, relative to the region's first
    // element sx0.
    std::vector<int> xi(dw), xw(dw);
    for (int x = 0; x < dw; ++x) {
        double fx = (x + 0.5) / xf - 0.5;
        // Nearest mode takes the source element containing the destination centre, e.g. xf = 2 and
        // x = 3 give floor(1.75) = 1; that value is a whole number, so its weight is 0.
        if (!linear) fx = std::floor((x + 0.5) / xf);
        fx = std::clamp(fx, 0.0, static_cast<double>(sw - 1));
        int i = static_cast<int>(fx);
        // Pins the last element so the weight is 0 and the second tap is never needed.
        if (i >= sw - 1) i = sw - 1, fx = i;
        xi[x] = i;
        xw[x] = static_cast<int>((fx - i) * 256.0 + 0.5);
    }
    for (int y = 0; y < dh; ++y) {
        // The vertical position is found the same way as the horizontal one, once per destination
        // row.
        double fy = linear ? (y + 0.5) / yf - 0.5 : std::floor((y + 0.5) / yf);
        fy = std::clamp(fy, 0.0, static_cast<double>(sh - 1));
        int j = static_cast<int>(fy);
        if (j >= sh - 1) j = sh - 1, fy = j;
        int wy = static_cast<int>((fy - j) * 256.0 + 0.5);
        const Ipp8u* r0 = src + static_cast<std::ptrdiff_t>(sy0 + j) * srcStep + off;
        // On the last region row, both vertical taps read the same row.
        const Ipp8u* r1 = j + 1 < sh ? r0 + srcStep : r0;
        // Destination rows start at dst itself; doff and pitch put this channel's elements back at
        // their own byte positions.
        Ipp8u* d = dst + static_cast<std::ptrdiff_t>(y) * dstStep + doff;
        for (int x = 0; x < dw; ++x, d += pitch) {
            int i = sx0 + xi[x];
            int i1 = xi[x] + 1 < sw ? i + 1 : i;
            // Element k of the channel is at byte off + k * pitch of the row, e.g. luma with pitch
            // 2 and chroma with pitch 4 at offsets 1 or 3.
            int a = r0[i * pitch], b = r0[i1 * pitch], c = r1[i * pitch], e = r1[i1 * pitch];
            // top and bot hold the value times 256 and v the value times 65536, at most 255 *
            // 65536, so int does not overflow; adding 32768 before the shift rounds to the nearest
            // value.
            int top = a * 256 + (b - a) * xw[x];
            int bot = c * 256 + (e - c) * xw[x];
            int v = top * 256 + (bot - top) * wy;
            *d = static_cast<Ipp8u>((v + 32768) >> 16);
        }
    }
}

}  // namespace

extern "C" {

IppStatus qel_ippiRGBToYCrCb422_8u_C3C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                         IppiSize roiSize) {
    // The channel positions 0, 1, 2 give red, green, blue in that byte order.
    return toYCrCb422(pSrc, srcStep, pDst, dstStep, roiSize, 0, 1, 2);
}

IppStatus qel_ippiBGRToYCrCb422_8u_C3C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                         IppiSize roiSize) {
    // The same conversion with red and blue read from bytes 2 and 0.
    return toYCrCb422(pSrc, srcStep, pDst, dstStep, roiSize, 2, 1, 0);
}

IppStatus qel_ippiYCbCr422ToYCrCb422_8u_C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                            IppiSize roiSize) {
    // Exchanging the two chroma bytes undoes itself, so both directions make the same call.
    return swapChroma(pSrc, srcStep, pDst, dstStep, roiSize);
}

IppStatus qel_ippiYCrCb422ToYCbCr422_8u_C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                            IppiSize roiSize) {
    return swapChroma(pSrc, srcStep, pDst, dstStep, roiSize);
}

// Copies each source byte into all three channels of one destination pixel; unlike the 4:2:2
// routines, any positive width is accepted.
IppStatus qel_ippiDup_8u_C1C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize) {
    IppStatus st;
    if (badArgs(pSrc, pDst, srcStep, dstStep, roiSize, st)) return st;
    for (int y = 0; y < roiSize.height; ++y) {
        const Ipp8u* s = pSrc + static_cast<std::ptrdiff_t>(y) * srcStep;
        Ipp8u* d = pDst + static_cast<std::ptrdiff_t>(y) * dstStep;
        for (int x = 0; x < roiSize.width; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
    }
    return qelStsNoErr;
}

IppStatus qel_ippiYCrCb422ToRGB_8u_C2C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                         IppiSize roiSize) {
    IppStatus st;
    if (badArgs(pSrc, pDst, srcStep, dstStep, roiSize, st)) return st;
    // Two pixels share one Cr and one Cb, so an odd last pixel is left unwritten.
    if (roiSize.width < 2) return qelStsSizeErr;
    const int pairs = roiSize.width / 2;
    for (int y = 0; y < roiSize.height; ++y) {
        const Ipp8u* s = pSrc + static_cast<std::ptrdiff_t>(y) * srcStep;
        Ipp8u* d = pDst + static_cast<std::ptrdiff_t>(y) * dstStep;
        for (int p = 0; p < pairs; ++p, s += 4, d += 6) {
            int cr = s[1] - 128, cb = s[3] - 128;
            // The chroma terms are computed once per pair, with the rounding half 32768 folded in,
            // and then added to each pixel's luma term.
            int rr = 104597 * cr + 32768, gg = -25675 * cb - 53279 * cr + 32768, bb = 132201 * cb + 32768;
            for (int k = 0; k < 2; ++k) {
                // Video-range luma is expanded: Y = 235 with neutral chroma gives (76309 * 219 +
                // 32768) >> 16 = 255, and Y = 16 gives 0.
                int yy = 76309 * (s[2 * k] - 16);
                d[3 * k + 0] = clamp8((yy + rr) >> 16);
                d[3 * k + 1] = clamp8((yy + gg) >> 16);
                d[3 * k + 2] = clamp8((yy + bb) >> 16);
            }
        }
    }
    return qelStsNoErr;
}

IppStatus qel_ippiResizeYUV422_8u_C2R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi,
                                      Ipp8u* pDst, int dstStep, IppiSize dstRoiSize, double xFactor,
                                      double yFactor, int interpolation) {
    IppStatus st;
    if (badArgs(pSrc, pDst, srcStep, dstStep, dstRoiSize, st)) return st;
    // One pixel pair is the smallest unit on either side.
    if (srcSize.width < 2 || srcSize.height < 1 || dstRoiSize.width < 2) return qelStsSizeErr;
    // Written as !(f > 0) so that NaN factors are rejected as well as zero and negative ones.
    if (!(xFactor > 0) || !(yFactor > 0)) return qelStsResizeFactorErr;
    if (interpolation != IPPI_INTER_LINEAR && interpolation != IPPI_INTER_NN) return qelStsInterpolationErr;
    // The region, clipped to the picture; it starts at an even column.
    int x0 = std::max(0, srcRoi.x) & ~1, y0 = std::max(0, srcRoi.y);
    // The right and bottom edges of the region are clipped to the picture.
    int x1 = std::min(srcSize.width, srcRoi.x + srcRoi.width), y1 = std::min(srcSize.height, srcRoi.y + srcRoi.height);
    // The width is rounded down to whole pairs: srcRoi.x = 3 and width 10 in a picture 20 wide
    // give x0 = 2, x1 = 13 and sw = 10.
    int sw = (x1 - x0) & ~1, sh = y1 - y0;
    // A region that clips to less than one pair or one row is rejected only after the clipping.
    if (sw < 2 || sh < 1) return qelStsRectErr;
    bool lin = interpolation == IPPI_INTER_LINEAR;
    // An odd destination width loses its last column, which is never written.
    int dw = dstRoiSize.width & ~1, dh = dstRoiSize.height;
    // The same height, row for row: along the rows only, on planes.
    if (lin && yFactor == 1.0 && dh == sh) {
        // Offset 2 * x0 because each source pixel is two bytes; the destination is written from
        // pDst with no offset.
        resizeRows(pSrc + static_cast<std::ptrdiff_t>(y0) * srcStep + 2 * x0, srcStep, sw, sh, pDst, dstStep, dw,
                   xFactor);
        return qelStsNoErr;
    }
    // Luma is resampled at full resolution with elements 2 bytes apart.
    resampleChannel(pSrc, srcStep, x0, y0, sw, sh, 0, 2, pDst, dstStep, dw, dh, 0, xFactor, yFactor, lin);
    // Chroma runs at half the horizontal resolution with the same factors, one pass for the byte
    // at offset 1 and one for offset 3, elements 4 bytes apart.
    resampleChannel(pSrc, srcStep, x0 / 2, y0, sw / 2, sh, 1, 4, pDst, dstStep, dw / 2, dh, 1, xFactor, yFactor, lin);
    resampleChannel(pSrc, srcStep, x0 / 2, y0, sw / 2, sh, 3, 4, pDst, dstStep, dw / 2, dh, 3, xFactor, yFactor, lin);
    return qelStsNoErr;
}

IppStatus qel_ippiRotate_8u_C3R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi, Ipp8u* pDst,
                                int dstStep, IppiRect dstRoi, double angle, double xShift, double yShift,
                                int interpolation) {
    // The checks are made inline here because the sizes to test are srcSize and dstRoi rather than
    // a single roi.
    if (!pSrc || !pDst) return qelStsNullPtrErr;
    if (srcSize.width <= 0 || srcSize.height <= 0 || dstRoi.width <= 0 || dstRoi.height <= 0) return qelStsSizeErr;
    if (srcStep <= 0 || dstStep <= 0) return qelStsStepErr;
    // The smooth-edge flag is accepted and then ignored; only the base mode selects the path.
    int interp = interpolation & ~IPPI_SMOOTH_EDGE;
    if (interp != IPPI_INTER_LINEAR && interp != IPPI_INTER_NN) return qelStsInterpolationErr;
    int sx0 = std::max(0, srcRoi.x), sy0 = std::max(0, srcRoi.y);
    int sx1 = std::min(srcSize.width, srcRoi.x + srcRoi.width), sy1 = std::min(srcSize.height, srcRoi.y + srcRoi.height);
    // The source region is clipped to the picture and must keep at least one pixel.
    if (sx1 <= sx0 || sy1 <= sy0) return qelStsRectErr;
    // Each destination pixel is mapped back into the source by removing the shift and then turning
    // by the angle.
    double a = angle * M_PI / 180.0;
    double c = std::cos(a), s = std::sin(a);
    double turns = angle / 90.0;
    // For a whole number of quarter turns with whole-pixel shifts, cos and sin round to -1, 0 or 1
    // and the mapping lands exactly on pixels, so no interpolation is needed.
    bool quarter = std::fabs(turns - std::round(turns)) < 1e-9 && std::fabs(xShift - std::round(xShift)) < 1e-9 &&
                   std::fabs(yShift - std::round(yShift)) < 1e-9;
    if (quarter) {
        // With 90 degrees, ic = 0 and is = 1, so destination (u, v) reads source (-v, u).
        int ic = static_cast<int>(std::lround(c)), is = static_cast<int>(std::lround(s));
        int xs = static_cast<int>(std::lround(xShift)), ys = static_cast<int>(std::lround(yShift));
        // dstRoi coordinates are absolute in pDst: rows and columns are addressed from its start.
        for (int y = dstRoi.y; y < dstRoi.y + dstRoi.height; ++y) {
            Ipp8u* d = pDst + static_cast<std::ptrdiff_t>(y) * dstStep;
            for (int x = dstRoi.x; x < dstRoi.x + dstRoi.width; ++x) {
                int u = x - xs, v = y - ys;
                int sx = u * ic - v * is, sy = u * is + v * ic;
                // Destination pixels that map outside the source region are left unchanged.
                if (sx < sx0 || sx >= sx1 || sy < sy0 || sy >= sy1) continue;
                const Ipp8u* p = pSrc + static_cast<std::ptrdiff_t>(sy) * srcStep + 3 * sx;
                d[3 * x] = p[0];
                d[3 * x + 1] = p[1];
                d[3 * x + 2] = p[2];
            }
        }
        return qelStsNoErr;
    }
    for (int y = dstRoi.y; y < dstRoi.y + dstRoi.height; ++y) {
        Ipp8u* d = pDst + static_cast<std::ptrdiff_t>(y) * dstStep;
        for (int x = dstRoi.x; x < dstRoi.x + dstRoi.width; ++x) {
            double u = x - xShift, v = y - yShift;
            double fx = u * c - v * s, fy = u * s + v * c;
            // Points up to half a pixel beyond the region's outer centres are kept and then
            // clamped, so the border half pixel repeats the edge values.
            if (fx < sx0 - 0.5 || fx > sx1 - 0.5 || fy < sy0 - 0.5 || fy > sy1 - 0.5) continue;
            fx = std::clamp(fx, static_cast<double>(sx0), static_cast<double>(sx1 - 1));
            fy = std::clamp(fy, static_cast<double>(sy0), static_cast<double>(sy1 - 1));
            if (interp == IPPI_INTER_NN) {
                // Nearest mode rounds to the closest source pixel and copies its three bytes.
                const Ipp8u* p = pSrc + static_cast<std::ptrdiff_t>(std::lround(fy)) * srcStep + 3 * std::lround(fx);
                std::memcpy(d + 3 * x, p, 3);
                continue;
            }
            int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
            // At the last column or row the second tap repeats the first, so reads stay inside the
            // region.
            int ix1 = std::min(ix + 1, sx1 - 1), iy1 = std::min(iy + 1, sy1 - 1);
            double wx = fx - ix, wy = fy - iy;
            const Ipp8u* r0 = pSrc + static_cast<std::ptrdiff_t>(iy) * srcStep;
            const Ipp8u* r1 = pSrc + static_cast<std::ptrdiff_t>(iy1) * srcStep;
            for (int k = 0; k < 3; ++k) {
                double top = r0[3 * ix + k] + (r0[3 * ix1 + k] - r0[3 * ix + k]) * wx;
                double bot = r1[3 * ix + k] + (r1[3 * ix1 + k] - r1[3 * ix + k]) * wx;
                // The blend is rounded by adding 0.5 before truncation and then saturated.
                d[3 * x + k] = clamp8(static_cast<int>(top + (bot - top) * wy + 0.5));
            }
        }
    }
    return qelStsNoErr;
}

IppStatus qel_ippiYCbCr422ToYCbCr420_8u_C2P3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst[3], int dstStep[3],
                                              IppiSize roiSize) {
    // All three plane pointers and the step array are required.
    if (!pSrc || !pDst || !pDst[0] || !pDst[1] || !pDst[2] || !dstStep) return qelStsNullPtrErr;
    // 4:2:0 chroma covers 2 x 2 blocks, so both dimensions must be even and at least 2.
    if (roiSize.width < 2 || roiSize.height < 2 || (roiSize.width & 1) || (roiSize.height & 1)) return qelStsSizeErr;
    // A negative source step walks the rows upwards from pSrc (a bottom-up picture).
    if (std::abs(srcStep) < 2 * roiSize.width || dstStep[0] <= 0 || dstStep[1] <= 0 || dstStep[2] <= 0)
        return qelStsStepErr;
    // Chroma of each row pair averaged, rounding up.
    if (libyuv::YUY2ToI420(pSrc, srcStep, pDst[0], dstStep[0], pDst[1], dstStep[1], pDst[2], dstStep[2],
                           roiSize.width, roiSize.height) != 0)
        return qelStsSizeErr;
    // The chroma planes come out roi.width / 2 wide and roi.height / 2 tall, plane 1 taken from
    // byte 1 of each pair and plane 2 from byte 3.
    return qelStsNoErr;
}

}  // extern "C"
