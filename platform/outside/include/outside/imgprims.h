// Image primitives stand-in: the colour conversions, resizing and rotation that the AVI export
// library calls, under the image-primitive names with the prefix qel_. Every function returns
// 0 (qelStsNoErr) on success and a negative status otherwise.
//
// Packed 4:2:2 orders: "YCbCr422" is Y0 Cb Y1 Cr, "YCrCb422" is Y0 Cr Y1 Cb. Colour conversions
// use ITU-R BT.601 with video range (Y 16..235, chroma 16..240). 3-channel "RGB" pictures hold
// R, G, B in that byte order; "BGR" pictures B, G, R (the order of a Windows DIB).
#pragma once
#include <cstdint>

#ifndef QEL_OUTSIDE_API
#define QEL_OUTSIDE_API __attribute__((visibility("default")))
#endif

using Ipp8u = std::uint8_t;
using IppStatus = int;

struct IppiSize {
    int width;
    int height;
};
struct IppiRect {
    int x;
    int y;
    int width;
    int height;
};

constexpr IppStatus qelStsNoErr = 0;
constexpr IppStatus qelStsSizeErr = -6;
constexpr IppStatus qelStsNullPtrErr = -8;
constexpr IppStatus qelStsStepErr = -14;
constexpr IppStatus qelStsInterpolationErr = -22;
constexpr IppStatus qelStsResizeFactorErr = -23;
constexpr IppStatus qelStsRectErr = -13;

constexpr int IPPI_INTER_NN = 1;
constexpr int IPPI_INTER_LINEAR = 2;
constexpr int IPPI_SMOOTH_EDGE = 0x80000000;

extern "C" {
QEL_OUTSIDE_API IppStatus qel_ippiRGBToYCrCb422_8u_C3C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst,
                                                         int dstStep, IppiSize roiSize);
QEL_OUTSIDE_API IppStatus qel_ippiBGRToYCrCb422_8u_C3C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst,
                                                         int dstStep, IppiSize roiSize);
QEL_OUTSIDE_API IppStatus qel_ippiYCbCr422ToYCrCb422_8u_C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst,
                                                            int dstStep, IppiSize roiSize);
QEL_OUTSIDE_API IppStatus qel_ippiYCrCb422ToYCbCr422_8u_C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst,
                                                            int dstStep, IppiSize roiSize);
QEL_OUTSIDE_API IppStatus qel_ippiDup_8u_C1C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                               IppiSize roiSize);
QEL_OUTSIDE_API IppStatus qel_ippiYCrCb422ToRGB_8u_C2C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst,
                                                         int dstStep, IppiSize roiSize);
// Resizes a packed 4:2:2 picture (either chroma order): srcRoi of the source is scaled by the
// factors into dstRoiSize at the start of pDst. Interpolation IPPI_INTER_NN or IPPI_INTER_LINEAR.
QEL_OUTSIDE_API IppStatus qel_ippiResizeYUV422_8u_C2R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep,
                                                      IppiRect srcRoi, Ipp8u* pDst, int dstStep,
                                                      IppiSize dstRoiSize, double xFactor, double yFactor,
                                                      int interpolation);
// Rotates by angle degrees: the pixel at (x, y) goes to
// (x·cos a + y·sin a + xShift, −x·sin a + y·cos a + yShift); destination pixels inside dstRoi
// that no source pixel reaches are left as they were. Quarter turns with whole shifts move
// pixels exactly; other angles sample the source (linear or nearest).
QEL_OUTSIDE_API IppStatus qel_ippiRotate_8u_C3R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep,
                                                IppiRect srcRoi, Ipp8u* pDst, int dstStep, IppiRect dstRoi,
                                                double angle, double xShift, double yShift,
                                                int interpolation);
// Packed 4:2:2 (Y0 C1 Y1 C2) to three planes: Y, C1 at half width and half height, C2 likewise.
// Width and height must be even.
QEL_OUTSIDE_API IppStatus qel_ippiYCbCr422ToYCbCr420_8u_C2P3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst[3],
                                                              int dstStep[3], IppiSize roiSize);
}
