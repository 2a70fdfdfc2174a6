/*
 * Tests the JPEG library shim (ijl) and the qel_ippi image primitives. encode and decode drive
 * ijlWrite and ijlRead over packed 4:2:2 pictures made by quadrants422, checking colours, row and
 * chroma order, error codes and output capacity. The primitive tests check BT.601 colour
 * conversion against reference values, quarter-turn rotation, 4:2:2 to planar 4:2:0 (including a
 * bottom-up source read through a negative step) and linear resizing against a per-column formula.
 * Each test builds its own buffers, and no state is shared between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "outside/ijl.h"
#include "outside/imgprims.h"

namespace {

// Packed Y0 Cb Y1 Cr picture: left half one colour, right half another, top and bottom differ.
std::vector<std::uint8_t> quadrants422(int w, int h) {
    // Two bytes per pixel. w must be even, since pixels are written in pairs.
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 2);
    const std::uint8_t col[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};  // Y Cb Cr
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            // Bit 1 of the index picks the bottom half and bit 0 the right half. For example,
            // w=48, h=32 at x=30, y=5 gives col[1].
            const auto* c = col[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
            std::uint8_t* d = &p[(static_cast<std::size_t>(y) * w + x) * 2];
            // Both lumas of a pair are equal, so each quadrant is flat.
            d[0] = d[2] = c[0];
            d[1] = c[1];
            d[3] = c[2];
        }
    return p;
}

// Encodes pic into at most cap bytes and hands ijlWrite's code back through rc. On success the
// vector is cut to the size the shim reports, and on failure it is emptied.
std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& pic, int w, int h, std::uint32_t cap, IJLERR& rc) {
    JPEG_CORE_PROPERTIES p;
    EXPECT_EQ(ijlInit(&p), IJL_OK);
    std::vector<std::uint8_t> out(cap);
    p.DIBBytes = const_cast<std::uint8_t*>(pic.data());
    p.DIBWidth = p.JPGWidth = static_cast<std::uint32_t>(w);
    // As in a Windows DIB, a negative height marks rows stored top to bottom.
    p.DIBHeight = -h;
    p.JPGHeight = static_cast<std::uint32_t>(h);
    p.DIBChannels = p.JPGChannels = 3;
    p.DIBColor = p.JPGColor = IJL_YCBCR;
    p.DIBSubsampling = p.JPGSubsampling = IJL_422;
    p.jquality = 85;
    p.JPGBytes = out.data();
    p.JPGSizeBytes = cap;
    rc = ijlWrite(&p, IJL_JBUFF_WRITEWHOLEIMAGE);
    out.resize(rc == IJL_OK ? p.JPGSizeBytes : 0);
    // Freed only after JPGSizeBytes has been read.
    ijlFree(&p);
    return out;
}

// Decodes jpg into out, sized and zeroed for w×h pixels of two bytes, and returns ijlRead's code.
IJLERR decode(std::vector<std::uint8_t>& jpg, std::vector<std::uint8_t>& out, int w, int h) {
    JPEG_CORE_PROPERTIES p;
    ijlInit(&p);
    out.assign(static_cast<std::size_t>(w) * h * 2, 0);
    p.JPGBytes = jpg.data();
    p.JPGSizeBytes = static_cast<std::uint32_t>(jpg.size());
    p.DIBBytes = out.data();
    p.DIBWidth = static_cast<std::uint32_t>(w);
    p.DIBHeight = -h;
    p.DIBChannels = 2;
    p.DIBColor = IJL_YCBCR;
    IJLERR rc = ijlRead(&p, IJL_JBUFF_READWHOLEIMAGE);
    ijlFree(&p);
    return rc;
}

}  // namespace

// The output must begin with the JPEG start-of-image marker FF D8, and each quadrant's centre must
// come back within 4 per byte.
TEST(JpegShim, RoundTripKeepsColoursRowOrderAndChromaOrder) {
    const int w = 48, h = 32;
    auto pic = quadrants422(w, h);
    IJLERR rc;
    auto jpg = encode(pic, w, h, 1 << 16, rc);
    ASSERT_EQ(rc, IJL_OK);
    ASSERT_GT(jpg.size(), 100u);
    EXPECT_EQ(jpg[0], 0xFF);
    EXPECT_EQ(jpg[1], 0xD8);
    std::vector<std::uint8_t> back;
    ASSERT_EQ(decode(jpg, back, w, h), IJL_OK);
    // Compare pixel centres of each quadrant.
    for (int q = 0; q < 4; ++q) {
        int x = (q & 1) ? w * 3 / 4 : w / 4, y = (q & 2) ? h * 3 / 4 : h / 4;
        // x & ~1 moves to the start of a pixel pair, so bytes k=0..3 are one Y0 Cb Y1 Cr group.
        // For q=3 at 48×32 this gives x=36, y=24.
        std::size_t i = (static_cast<std::size_t>(y) * w + (x & ~1)) * 2;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(back[i + k], pic[i + k], 4) << "quadrant " << q << " byte " << k;
    }
}

// Each failure must come back as a code. A width of 34 for a 32-wide JPEG gives IJL_SIZE_MISMATCH;
// overwritten data, ten bytes, two-thirds of the file and 100 bytes of 0x55 each give a negative
// code.
TEST(JpegShim, CorruptOrMismatchedInputIsAnErrorNotAnExit) {
    const int w = 32, h = 16;
    auto pic = quadrants422(w, h);
    IJLERR rc;
    auto jpg = encode(pic, w, h, 1 << 16, rc);
    ASSERT_EQ(rc, IJL_OK);
    std::vector<std::uint8_t> out;
    // Wrong declared size.
    EXPECT_EQ(decode(jpg, out, w + 2, h), IJL_SIZE_MISMATCH);
    // Garbage after the header, and a cut-off file.
    auto bad = jpg;
    // Bytes from 20 on become i·37 cut to a byte, a varying pattern.
    for (std::size_t i = 20; i < bad.size(); ++i) bad[i] = static_cast<std::uint8_t>(i * 37);
    EXPECT_LT(decode(bad, out, w, h), 0);
    std::vector<std::uint8_t> shortJpg(jpg.begin(), jpg.begin() + 10);
    EXPECT_LT(decode(shortJpg, out, w, h), 0);
    // A picture cut short would decode with a grey bottom: it is an error as well.
    std::vector<std::uint8_t> half(jpg.begin(), jpg.begin() + static_cast<long>(jpg.size() * 2 / 3));
    EXPECT_EQ(decode(half, out, w, h), IJL_ERR_DATA);
    std::vector<std::uint8_t> junk(100, 0x55);
    EXPECT_LT(decode(junk, out, w, h), 0);
}

// 64×64 cannot fit in 200 bytes, so the capacity must be reported as too small.
TEST(JpegShim, OutputCapacityIsRespected) {
    auto pic = quadrants422(64, 64);
    IJLERR rc;
    encode(pic, 64, 64, 200, rc);
    EXPECT_EQ(rc, IJL_BUFFER_TOO_SMALL);
}

TEST(ImagePrimitives, Bt601ConversionsMatchReferenceValues) {
    // Pure red, green, blue, white and black (R G B) -> Y0 Cr Y1 Cb of a pixel pair.
    struct Case {
        std::uint8_t r, g, b, y, cb, cr;
    } cases[] = {{255, 0, 0, 82, 90, 240}, {0, 255, 0, 145, 54, 34}, {0, 0, 255, 41, 240, 110},
                 {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}};
    // Each case is a pair of identical pixels. The output order is Y0 Cr Y1 Cb, so out[1] is
    // checked against cr and out[3] against cb. The BGR input must give the same bytes, and
    // converting back must come within 2.
    for (auto c : cases) {
        std::uint8_t rgb[6] = {c.r, c.g, c.b, c.r, c.g, c.b}, bgr[6] = {c.b, c.g, c.r, c.b, c.g, c.r}, out[4];
        ASSERT_EQ(qel_ippiRGBToYCrCb422_8u_C3C2R(rgb, 6, out, 4, {2, 1}), 0);
        EXPECT_NEAR(out[0], c.y, 1);
        EXPECT_NEAR(out[1], c.cr, 1);
        EXPECT_NEAR(out[3], c.cb, 1);
        std::uint8_t out2[4];
        ASSERT_EQ(qel_ippiBGRToYCrCb422_8u_C3C2R(bgr, 6, out2, 4, {2, 1}), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), std::vector<std::uint8_t>(out2, out2 + 4));
        std::uint8_t back[6];
        ASSERT_EQ(qel_ippiYCrCb422ToRGB_8u_C2C3R(out, 4, back, 6, {2, 1}), 0);
        EXPECT_NEAR(back[0], c.r, 2);
        EXPECT_NEAR(back[1], c.g, 2);
        EXPECT_NEAR(back[2], c.b, 2);
    }
}

TEST(ImagePrimitives, QuarterTurnsMoveEveryPixelIncludingTheEdges) {
    const int w = 4, h = 2;
    std::vector<std::uint8_t> src(w * h * 3);
    // The first channel numbers the eight source pixels 1..8.
    for (int i = 0; i < w * h; ++i) src[3 * i] = static_cast<std::uint8_t>(i + 1);
    struct Case {
        double angle, xs, ys;
        int dw, dh;
    } cases[] = {{180, w - 1, h - 1, w, h}, {90, 0, w - 1, h, w}, {270, h - 1, 0, h, w}};
    for (auto c : cases) {
        std::vector<std::uint8_t> dst(c.dw * c.dh * 3, 0);
        ASSERT_EQ(qel_ippiRotate_8u_C3R(src.data(), {w, h}, w * 3, {0, 0, w, h}, dst.data(), c.dw * 3,
                                        {0, 0, c.dw, c.dh}, c.angle, c.xs, c.ys, IPPI_INTER_LINEAR | IPPI_SMOOTH_EDGE),
                  0);
        std::vector<int> seen;
        for (int i = 0; i < c.dw * c.dh; ++i) seen.push_back(dst[3 * i]);
        std::sort(seen.begin(), seen.end());
        // Sorted, the destination must hold 1..8 exactly once, so no pixel is lost at the edges.
        for (int i = 0; i < w * h; ++i) EXPECT_EQ(seen[i], i + 1) << "angle " << c.angle;
        // The pixel at (x, y) lands at (x cos a + y sin a + xs, -x sin a + y cos a + ys): check (1, 0).
        double a = c.angle * M_PI / 180;
        // lround absorbs tiny sine and cosine residues such as cos 90° ≈ 6e-17.
        int dx = static_cast<int>(std::lround(std::cos(a) + c.xs)), dy = static_cast<int>(std::lround(-std::sin(a) + c.ys));
        EXPECT_EQ(dst[3 * (dy * c.dw + dx)], 2) << "angle " << c.angle;
    }
}

TEST(ImagePrimitives, To420AveragesChromaOfRowPairsAndRefusesOddSizes) {
    // The lumas are copied as they are. The chroma of the two rows is averaged: Cb (100+110)/2 =
    // 105 and Cr (200+210)/2 = 205. A height of 1 has no row pair and is refused.
    std::uint8_t src[2 * 4] = {10, 100, 20, 200, 30, 110, 40, 210};  // two rows of one pixel pair
    std::uint8_t y[4], u[1], v[1];
    Ipp8u* planes[3] = {y, u, v};
    int steps[3] = {2, 1, 1};
    ASSERT_EQ(qel_ippiYCbCr422ToYCbCr420_8u_C2P3R(src, 4, planes, steps, {2, 2}), 0);
    EXPECT_EQ(y[0], 10);
    EXPECT_EQ(y[1], 20);
    EXPECT_EQ(y[2], 30);
    EXPECT_EQ(y[3], 40);
    EXPECT_EQ(u[0], 105);
    EXPECT_EQ(v[0], 205);
    EXPECT_LT(qel_ippiYCbCr422ToYCbCr420_8u_C2P3R(src, 4, planes, steps, {2, 1}), 0);
}

TEST(ImagePrimitives, To420ReadsBottomUpPictureThroughNegativeStep) {
    const int w = 36, h = 6, row = w * 2;
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(row) * h), flipped(pic.size());
    for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(i * 37 + i / 7);
    for (int y = 0; y < h; ++y)
        std::copy_n(&pic[static_cast<std::size_t>(y) * row], row, &flipped[static_cast<std::size_t>(h - 1 - y) * row]);
    std::vector<std::uint8_t> a(w * h * 3 / 2), b(a.size());
    // Three planes in one buffer: for 36×6, Y takes 216 bytes, U starts at 216 and V at 270.
    Ipp8u* pa[3] = {a.data(), a.data() + w * h, a.data() + w * h * 5 / 4};
    Ipp8u* pb[3] = {b.data(), b.data() + w * h, b.data() + w * h * 5 / 4};
    int steps[3] = {w, w / 2, w / 2};
    ASSERT_EQ(qel_ippiYCbCr422ToYCbCr420_8u_C2P3R(flipped.data(), row, pa, steps, {w, h}), 0);
    // Starting at the last row with step −row reads pic bottom-up, which must match reading the
    // flipped copy top-down.
    ASSERT_EQ(qel_ippiYCbCr422ToYCbCr420_8u_C2P3R(pic.data() + row * (h - 1), -row, pb, steps, {w, h}), 0);
    EXPECT_EQ(a, b);
    // A step two bytes shorter than the row is refused.
    EXPECT_LT(qel_ippiYCbCr422ToYCbCr420_8u_C2P3R(pic.data(), row - 2, pb, steps, {w, h}), 0);
}

// A linear resize that keeps the height resamples along rows only, each channel with the
// rounding (a * (256 - w) + b * w + 128) >> 8, w the 8-bit weight of the centre-aligned source
// position; widths cover whole 16-column runs, a ragged end and the picture's edges.
TEST(ImagePrimitives, ResizeAlongRowsMatchesTheColumnFormula) {
    struct Case {
        int sw, dw, h;
    };
    for (const Case c :
         {Case{720, 768, 3}, Case{704, 768, 2}, Case{100, 130, 2}, Case{16, 34, 1}, Case{720, 1000, 1}}) {
        std::vector<std::uint8_t> src(static_cast<std::size_t>(c.sw) * 2 * c.h);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(c.dw) * 2 * c.h);
        std::uint32_t seed = 7;
        // A seeded linear congruential generator supplies reproducible bytes from its top 8 bits.
        for (auto& v : src) v = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        const double xf = static_cast<double>(c.dw) / c.sw;
        ASSERT_EQ(qel_ippiResizeYUV422_8u_C2R(src.data(), {c.sw, c.h}, c.sw * 2, {0, 0, c.sw, c.h}, out.data(),
                                              c.dw * 2, {c.dw, c.h}, xf, 1.0, IPPI_INTER_LINEAR),
                  0);
        auto expected = [&](int y, int ch, int x) {  // ch 0: luma (pitch 2), 1 and 3: chroma (pitch 4)
            const int n = ch == 0 ? c.sw : c.sw / 2, pitch = ch == 0 ? 2 : 4;
            // Destination x maps to (x+0.5)/xf − 0.5, clamped to [0, n−1]. For 720→768 luma, x=10
            // gives 9.34375, so i=9 and wt=88. x=0 clamps to 0.
            const double fx = std::clamp((x + 0.5) / xf - 0.5, 0.0, static_cast<double>(n - 1));
            const int i = std::min(static_cast<int>(fx), n - 1), i1 = std::min(i + 1, n - 1);
            // At the last sample the weight is 0, so i1 repeating i does not matter.
            const int wt = i == n - 1 ? 0 : static_cast<int>((fx - i) * 256.0 + 0.5);
            const std::uint8_t* r = &src[static_cast<std::size_t>(y) * c.sw * 2 + ch];
            return (r[i * pitch] * (256 - wt) + r[i1 * pitch] * wt + 128) >> 8;
        };
        int bad = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.dw; ++x) {
                const std::uint8_t* o = &out[(static_cast<std::size_t>(y) * c.dw + x) * 2];
                bad += o[0] != expected(y, 0, x);
                // Even x holds Cb (byte 1) and odd x holds Cr (byte 3), both at chroma index x/2.
                bad += o[1] != expected(y, (x & 1) ? 3 : 1, x / 2);
            }
        EXPECT_EQ(bad, 0) << c.sw << " -> " << c.dw;
    }
}

// A 16×8 picture is doubled both ways. Each destination quadrant centre, such as (24,12), must
// exactly equal its source centre, (12,6), since it lies within a flat area.
TEST(ImagePrimitives, ResizeKeepsFlatAreasAndScales) {
    auto pic = quadrants422(16, 8);
    std::vector<std::uint8_t> out(32 * 16 * 2);
    ASSERT_EQ(qel_ippiResizeYUV422_8u_C2R(pic.data(), {16, 8}, 32, {0, 0, 16, 8}, out.data(), 64, {32, 16}, 2.0, 2.0,
                                          IPPI_INTER_LINEAR),
              0);
    // The centre of each quadrant keeps its colour.
    for (int q = 0; q < 4; ++q) {
        int x = (q & 1) ? 24 : 8, y = (q & 2) ? 12 : 4;
        int sx = (q & 1) ? 12 : 4, sy = (q & 2) ? 6 : 2;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(out[(y * 32 + x) * 2 + k], pic[(sy * 16 + sx) * 2 + k]) << q << " " << k;
    }
}
