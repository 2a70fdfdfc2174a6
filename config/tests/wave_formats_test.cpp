/*
 * Checks that the wave-format builders write exact bytes. MakeTargetFormat must fill all 84 bytes
 * of a TargetFormat for each tag and rate, and set the block length in ms only where a case
 * expects it. MakePcmFormat and MakeConvFormats must build the PCM side to match. The expected
 * bytes are spelled out field by field with little-endian helpers.
 */
#include "config/wave_formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {
// Little-endian helpers to spell the expected bytes.
void w16(std::vector<BYTE>& v, unsigned x) {
    // Low byte first: 0x1F40 (8000) becomes 40 1F.
    v.push_back(static_cast<BYTE>(x));
    v.push_back(static_cast<BYTE>(x >> 8));
}
void w32(std::vector<BYTE>& v, unsigned x) {
    // Writes the low half, then the high half, so 8000 becomes 40 1F 00 00.
    w16(v, x & 0xFFFF);
    w16(v, x >> 16);
}
// Lays out a format header with the channel count fixed at 1; extra is the count of bytes the
// caller appends after it.
std::vector<BYTE> wfx(unsigned tag, unsigned rate, unsigned bps, unsigned align, unsigned bits, unsigned extra) {
    std::vector<BYTE> v;
    w16(v, tag);
    w16(v, 1);
    w32(v, rate);
    w32(v, bps);
    w16(v, align);
    w16(v, bits);
    w16(v, extra);
    return v;
}
}  // namespace

TEST(WaveFormats, TargetTemplatesByteForByte) {
    struct Case {
        int bits;
        unsigned rate;
        int tag;
        std::vector<BYTE> want;
        int blockMs;  // -1: left as it was
    };
    auto ima = [](unsigned rate, unsigned bps) {
        auto v = wfx(17, rate, bps, 256, 4, 2);
        w16(v, 505);
        return v;
    };
    auto gsm = [](unsigned rate, unsigned bps) {
        auto v = wfx(49, rate, bps, 65, 0, 2);
        w16(v, 320);
        return v;
    };
    // Only the first 4 of the 32 extra bytes are spelled out; the resize to 84 below makes the
    // rest zero.
    auto ts = wfx(34, 8000, 1067, 32, 1, 32);
    w16(ts, 1);
    w16(ts, 240);
    auto mp3 = [](unsigned rate, unsigned bps) {
        auto v = wfx(85, rate, bps, 1, 0, 12);
        w16(v, 1);
        w32(v, 2);
        w16(v, 72);
        w16(v, 1);
        w16(v, 1393);
        return v;
    };
    const Case cases[] = {
        {16, 16000, 1, wfx(1, 16000, 32000, 2, 16, 0), 1000},
        {8, 8000, 1, wfx(1, 8000, 8000, 1, 8, 0), 1000},
        {16, 8000, 17, ima(8000, 4055), 1010},
        {16, 16000, 17, ima(16000, 8110), 1010},
        {16, 11025, 17, ima(11025, 4055), 1010},
        {16, 8000, 34, ts, 960},
        {16, 4000, 49, gsm(4000, 812), 1000},
        {16, 8000, 49, gsm(8000, 1625), 1000},
        {16, 11025, 49, gsm(11025, 1625), 1000},
        {16, 16000, 49, gsm(16000, 3250), 1000},
        {16, 32000, 49, gsm(32000, 6500), 1000},
        {16, 8000, 85, mp3(8000, 1000), -1},
        {16, 16000, 85, mp3(16000, 2000), -1},
        {16, 96000, 49, gsm(96000 & 0xFFFF, 1625), 1000},  // only 16 bits of the rate
        {16, 8000, 2, {}, -1},
    };
    for (const auto& c : cases) {
        TargetFormat f;
        // The 0xCC fill exposes any byte the builder leaves unwritten.
        std::memset(&f, 0xCC, sizeof f);
        int ms = 4321;
        MakeTargetFormat(c.bits, c.rate, c.tag, &f, &ms);
        std::vector<BYTE> want = c.want;
        // Padding to 84 with zeros means every byte after the format must be cleared. For tag 2
        // the expected bytes are all 84 zero.
        want.resize(84, 0);
        EXPECT_EQ(std::vector<BYTE>(f.bytes, f.bytes + 84), want) << c.tag << " @" << c.rate;
        // A blockMs of -1 means ms must keep its 4321 start value.
        EXPECT_EQ(ms, c.blockMs < 0 ? 4321 : c.blockMs) << c.tag;
    }
    TargetFormat f;
    // A null ms pointer must still produce the format.
    MakeTargetFormat(16, 8000, 17, &f, nullptr);  // no block ms wanted
    EXPECT_EQ(f.wfx.wFormatTag, 17);
}

TEST(WaveFormats, PcmAndConversionPair) {
    PcmFormat p;
    std::memset(&p, 0xCC, sizeof p);
    // Two channels × 2 bytes × 8000 Hz gives 32000 bytes a second, with a block align of 4.
    EXPECT_EQ(MakePcmFormat(&p, 2, 12, 8000), 32000u);  // 12 bits take 2 bytes
    auto want = wfx(1, 8000, 32000, 4, 12, 0);
    // Byte 2 is the low byte of the channel count, raised from 1 to 2.
    want[2] = 2;
    want.resize(20, 0);
    EXPECT_EQ(std::vector<BYTE>(p.bytes, p.bytes + 20), want);

    TargetFormat t;
    // With 8 bits at 16000 Hz, the PCM side is mono at 1 byte × 16000 = 16000 bytes a second.
    MakeConvFormats(8, 16000, 49, &p, &t);
    EXPECT_EQ(p.wfx.nChannels, 1);
    EXPECT_EQ(p.wfx.nAvgBytesPerSec, 16000u);
    EXPECT_EQ(t.wfx.wFormatTag, 49);
    EXPECT_EQ(t.wfx.nAvgBytesPerSec, 3250u);
}
