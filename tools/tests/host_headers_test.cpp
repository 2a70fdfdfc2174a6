// The sizing a C host takes from the installed headers gives the same values as the libraries'
// C++ helpers, over every filter type and the sizes where rounding or the 16-bit count bite.
#include <gtest/gtest.h>

#include "qelsound/qelsound.h"
#include "vocodec/vocodec.h"

namespace {

TEST(HostHeaders, FilterSizingMacrosMatchTheDecoderHelpers) {
    const std::uint32_t types[] = {2, 3, 4, 8, 0x10004, 1, 9};
    const std::size_t sizes[] = {0, 1, 2, 3, 7, 100, 3200, 16383, 16384, 32767, 65534, 65535, 100000};
    for (std::uint32_t t : types)
        for (std::size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << "type " << t << ", " << n << " bytes");
            EXPECT_EQ(VOCODEC_MAX_OUTPUT(t, n), vocodec::FilterMaxOutput(t, n));
            EXPECT_EQ(VOCODEC_MAX_INPUT(t, n), vocodec::FilterMaxInput(t, n));
            // What the input sizing allows decodes within the room and the 16-bit count.
            EXPECT_LE(VOCODEC_MAX_OUTPUT(t, VOCODEC_MAX_INPUT(t, n)), std::min<std::size_t>(n, 65534));
        }
}

TEST(HostHeaders, BlockRoomHoldsEveryBlockOfADevice) {
    struct Case {
        std::uint32_t rate, blockMs;
        std::uint64_t atLeast;
    } cases[] = {
        {0, 0, 32000},                                   // phone-line blocks
        {8000, 50, 72 + 1152 * 2},                       // never less than one coded frame
        {16000, 1010, 72 + 16000 * 2 * 1010 / 1000},
        {48000, 65535, 72 + 48000ull * 2 * 65535 / 1000},
        {192000, 65535, 72 + 192000ull * 2 * 65535 / 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.blockMs << " ms");
        EXPECT_GE(QelSound_BlockRoom(c.rate, c.blockMs), c.atLeast);
    }
    EXPECT_GE(QELSOUND_MAX_BLOCK_BYTES, QelSound_BlockRoom(48000, 65535));
}

}  // namespace
