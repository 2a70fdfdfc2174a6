/*
 * Checks conversion between code page 1251 and UTF-8: every byte against glibc's iconv in both
 * directions, a Russian phrase both ways, and UTF-8 that is malformed or outside the page, which
 * turns into question marks.
 */
#include "win/codepage.h"

#include <gtest/gtest.h>

#include <string>

#include "win/test_tools.h"

namespace {
// glibc's converter is the reference.
using qel::test::IconvConvert;
}  // namespace

TEST(CodePage, EveryAssignedByteMatchesTheReferenceBothWays) {
    for (int b = 1; b < 256; ++b) {
        // 0x98 is left out here; its conversion is checked on its own below.
        if (b == 0x98) continue;
        std::string one(1, static_cast<char>(b));
        std::string utf8 = qel::cp1251ToUtf8(one);
        EXPECT_EQ(utf8, IconvConvert("UTF-8", "CP1251", one)) << std::hex << b;
        EXPECT_EQ(qel::utf8ToCp1251(utf8), one) << std::hex << b;
    }
}

TEST(CodePage, RussianTextRoundTripsAndUnknownInputBecomesQuestionMarks) {
    const std::string cp = "\xCA\xE0\xED\xE0\xEB 1";  // "Канал 1"
    EXPECT_EQ(qel::cp1251ToUtf8(cp), "Канал 1");
    EXPECT_EQ(qel::utf8ToCp1251("Канал 1"), cp);
    EXPECT_EQ(qel::cp1251ToUtf8("\x98"), "\xEF\xBF\xBD");
    EXPECT_EQ(qel::utf8ToCp1251("a\xE4\xB8\xAD" "b"), "a?b");    // a character the page lacks
    EXPECT_EQ(qel::utf8ToCp1251("a\xD0"), "a?");                 // cut short
    EXPECT_EQ(qel::utf8ToCp1251("\xC0\x80x"), "??x");            // overlong
    EXPECT_EQ(qel::utf8ToCp1251("\xED\xA0\x80"), "???");         // surrogate
    // Built with an explicit length so the embedded NUL is kept; it passes through unchanged.
    EXPECT_EQ(qel::utf8ToCp1251(std::string("a\0b", 3)), std::string("a\0b", 3));
}
