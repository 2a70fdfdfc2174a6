// Behaviour of the three exports: creation, argument checks, the bit reader across bytes and
// calls, A-law, the 16-bit output count and the input-size helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "adpcm_decoder.h"
#include "test_util.h"

using vocodec::TAdpcmDecoder;
using vocodec::test::DecodeWithFilter;
using vocodec::test::FilterHandle;
using vocodec::test::RandomBytes;
using vocodec::test::ToSamples;

namespace {

constexpr std::array<std::uint32_t, 4> kTypes = {2, 3, 4, 8};

// Samples of a sequence of codes decoded by a fresh decoder of `type`.
std::vector<std::int16_t> DecodeCodes(std::uint16_t type, std::initializer_list<unsigned> codes) {
    TAdpcmDecoder d;
    d.Init(type, TAdpcmDecoder::kOutputLinear16);
    std::vector<std::int16_t> s;
    for (unsigned c : codes) s.push_back(d.DecodeCode(c));
    return s;
}

std::vector<std::int16_t> FilterOnce(void* h, std::vector<std::uint8_t> in) {
    std::vector<std::uint8_t> out(8 * in.size() + 8);
    std::uint16_t len = 0;
    Filter(h, in.data(), static_cast<std::uint16_t>(in.size()), out.data(), &len);
    return ToSamples(out.data(), len);
}

}  // namespace

TEST(CreateFilter, AcceptsOnlyTheFourFormatsByTheLow16BitsOfTheType) {
    struct Case {
        std::uint32_t type;
        bool created;
    };
    const Case cases[] = {{2, true},  {3, true},        {4, true},       {8, true},
                          {0, false}, {1, false},       {5, false},      {9, false},
                          {18, false}, {0xFFFF, false}, {0x10004, true}, {0x80000008u, true},
                          {0x10005, false}};
    for (const auto& c : cases) {
        FilterHandle f(c.type);
        EXPECT_EQ(f.h != nullptr, c.created) << "type " << std::hex << c.type;
    }
    DestroyFilter(nullptr);  // accepted, does nothing
}

TEST(Filter, RefusesBadArgumentsWithoutTouchingOutputOrState) {
    FilterHandle f(3);
    ASSERT_NE(f.h, nullptr);
    const std::uint8_t in[2] = {0x12, 0x34};
    std::uint8_t out[64];
    std::fill(std::begin(out), std::end(out), 0xAA);
    std::uint16_t len = 777;

    Filter(nullptr, in, 2, out, &len);
    EXPECT_EQ(len, 0);
    len = 777;
    Filter(f.h, nullptr, 2, out, &len);
    EXPECT_EQ(len, 0);
    len = 777;
    Filter(f.h, in, 2, nullptr, &len);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(Filter(f.h, in, 2, out, nullptr), 0);
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](auto b) { return b == 0xAA; }));

    // The refused calls left the decoder as fresh: it decodes like a new filter.
    FilterHandle fresh(3);
    EXPECT_EQ(FilterOnce(f.h, {0x12, 0x34, 0x56}), FilterOnce(fresh.h, {0x12, 0x34, 0x56}));
}

TEST(Filter, OverwritesTheIncomingCountEvenForEmptyInput) {
    for (auto type : kTypes) {
        FilterHandle f(type);
        std::uint8_t out[16];
        std::uint16_t len = 0xFFFF;
        Filter(f.h, nullptr, 0, out, &len);
        EXPECT_EQ(len, 0) << type;
        const std::uint8_t one = 0x5A;
        len = 0;
        Filter(f.h, &one, 1, out, &len);
        EXPECT_EQ(len, type == 2 ? 8 : type == 3 ? 4 : type == 4 ? 4 : 2) << type;
    }
}

TEST(Filter, ALawExpandsEachByteToOneSample) {
    FilterHandle f(8);
    EXPECT_EQ(FilterOnce(f.h, {0xD5, 0x55, 0xAA, 0x2A}),
              (std::vector<std::int16_t>{8, -8, 32256, -32256}));
}

TEST(Filter, ThirtyTwoKbitCodesAreReadHighNibbleFirst) {
    FilterHandle f(4);
    EXPECT_EQ(FilterOnce(f.h, {0x9A}), DecodeCodes(4, {9, 10}));
}

TEST(Filter, SixteenKbitCodesAreReadFromBitsSevenAndSixDown) {
    FilterHandle f(2);
    // 0x1B = 00 01 10 11
    EXPECT_EQ(FilterOnce(f.h, {0x1B, 0xE4}), DecodeCodes(2, {0, 1, 2, 3, 3, 2, 1, 0}));
}

TEST(Filter, TwentyFourKbitCodesRunAcrossBytesAndCalls) {
    FilterHandle f(3);
    // 0xB5 0x6C = 101 101 01|0 110 110 0: the third code takes two bits of the first byte and one
    // of the second; the last bit waits for the next call.
    const auto expected = DecodeCodes(3, {5, 5, 2, 6, 6, 0});
    const auto first = FilterOnce(f.h, {0xB5});
    ASSERT_EQ(first.size(), 2u);
    const auto second = FilterOnce(f.h, {0x6C});
    ASSERT_EQ(second.size(), 3u);
    const auto third = FilterOnce(f.h, {0x00});  // completes code 0 with bits 0 0
    ASSERT_GE(third.size(), 1u);
    std::vector<std::int16_t> all(first);
    all.insert(all.end(), second.begin(), second.end());
    all.push_back(third[0]);
    EXPECT_EQ(all, expected);
}

TEST(Filter, ChunkingAndSeparateFiltersGiveTheSameSamples) {
    const auto data = RandomBytes(20000, 7);
    for (auto type : kTypes) {
        FilterHandle whole(type), chunked(type), other(type);
        const auto ref = DecodeWithFilter(whole.h, type, data);
        EXPECT_EQ(ref.size(), type == 8 ? data.size() : data.size() * 8 / type) << type;
        EXPECT_EQ(DecodeWithFilter(chunked.h, type, data, 7, 3), ref) << type;
        EXPECT_EQ(DecodeWithFilter(other.h, type, data, 3000, 4), ref) << type;
    }
}

// A call whose output would pass the 16-bit count writes 65534 bytes, reports exactly that, and
// keeps decoding so that the next call carries on in step with the stream.
TEST(Filter, OutputPastTheSixteenBitCountIsDroppedButTheStreamStaysInStep) {
    struct Case {
        std::uint32_t type;
        std::uint16_t srcLen;
    };
    for (const auto& c : {Case{2, 8192}, Case{2, 9000}, Case{4, 16400}, Case{8, 40000}}) {
        const auto data = RandomBytes(c.srcLen + 100, c.type);
        FilterHandle ref(c.type);
        const auto expected = DecodeWithFilter(ref.h, c.type, data, 1000);

        FilterHandle f(c.type);
        std::vector<std::uint8_t> out(vocodec::FilterMaxOutput(c.type, c.srcLen) + 64, 0xAA);
        std::uint16_t len = 0;
        Filter(f.h, data.data(), c.srcLen, out.data(), &len);
        ASSERT_EQ(len, 65534) << c.type;
        EXPECT_TRUE(std::all_of(out.begin() + 65534, out.end(), [](auto b) { return b == 0xAA; }));
        auto got = ToSamples(out.data(), len);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << c.type;

        std::vector<std::uint8_t> rest(data.begin() + c.srcLen, data.end());
        const auto tail = FilterOnce(f.h, rest);
        const std::size_t skipped = vocodec::FilterMaxOutput(c.type, c.srcLen) / 2;
        ASSERT_EQ(skipped + tail.size(), expected.size()) << c.type;
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), expected.begin() + skipped)) << c.type;
    }
}

// FilterMaxInput is the largest input whose output always fits (also after a call that left
// bits pending), and one byte more can overflow.
TEST(FilterMaxInput, IsTheLargestInputThatAlwaysFits) {
    const std::size_t rooms[] = {0, 1, 2, 7, 15, 16, 17, 100, 25600, 32000, 65534, 65535, 1 << 20};
    for (auto type : kTypes) {
        for (std::size_t room : rooms) {
            const std::size_t limit = std::min<std::size_t>(room, 65534);
            const std::size_t n = vocodec::FilterMaxInput(type, room);
            ASSERT_LE(n, 65535u);
            auto worst = [&](std::size_t len) {
                FilterHandle f(type);
                std::vector<std::uint8_t> out(vocodec::FilterMaxOutput(type, len + 1) + 8);
                std::uint16_t got = 0;
                const std::uint8_t lead = 0xFF;
                // At 24 kbit/s one byte leaves 2 bits pending: the worst case for what follows.
                if (type == 3) Filter(f.h, &lead, 1, out.data(), &got);
                // Decoded in pieces that stay below the 16-bit count, to see the whole output.
                const auto data = RandomBytes(len, 9);
                std::size_t total = 0;
                for (std::size_t pos = 0; pos < len; pos += 4000) {
                    const auto piece =
                        static_cast<std::uint16_t>(std::min<std::size_t>(4000, len - pos));
                    Filter(f.h, data.data() + pos, piece, out.data(), &got);
                    total += got;
                }
                EXPECT_LE(total, vocodec::FilterMaxOutput(type, len));
                return total;
            };
            EXPECT_LE(worst(n), limit) << "type " << type << " room " << room;
            EXPECT_GT(worst(n + 1), limit) << "type " << type << " room " << room;
        }
    }
    EXPECT_EQ(vocodec::FilterMaxInput(5, 1000), 0u);
    EXPECT_EQ(vocodec::FilterMaxOutput(9, 1000), 0u);
}
