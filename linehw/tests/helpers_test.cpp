/*
 * Tests the library's text helpers: readers that take one item out of a "KEY=value;" text,
 * whole-text number parsing, fixed real and hex texts, 32-bit tick windows across the wrap, date
 * serials and their texts, wvsprintf-style formatting with typed arguments, and file and folder
 * helpers. The tick and date tests put a manual clock in place through a scoped guard, so every
 * time they read is fixed; the file test works in its own temporary folder and removes it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "uHelpers.h"
#include "win/clock.h"

using namespace qel::linehw;

// Keys match whole, so "AB" is not taken for "A"; only "A=1; " is cut, which leaves "AB=2; C=3".
TEST(KeyValueText, ReadKeyTakesTheFirstExactKeyAndRemovesOnlyThatItem) {
    std::string t = "AB=2; A=1; C=3";
    EXPECT_EQ(ReadKey(t, "A", "d"), "1");
    EXPECT_EQ(t, "AB=2; C=3");

    std::string spaced = "x=0; B = 3 ";
    EXPECT_EQ(ReadKey(spaced, "b", "d"), "3");  // case and blanks around "=" do not matter

    // A missing key gives the default and leaves the text as it was.
    std::string missing = "A=1";
    EXPECT_EQ(ReadKey(missing, "Z", "dflt"), "dflt");
    EXPECT_EQ(missing, "A=1");
}

// ReadHex reads the value as hex ("13" is 19); a value that is not a number gives 0, not the
// default; the default -7 comes only for an empty value or an absent key; "FFFFFFFF" wraps to -1
// in 32 bits.
TEST(KeyValueText, NumberReaders) {
    struct Case {
        const char* text;
        std::int32_t hex;
    } cases[] = {{"CAT=13", 19}, {"CAT=1G", 0}, {"CAT=", -7}, {"X=1", -7}, {"CAT=ffff", 65535}, {"CAT=FFFFFFFF", -1}};
    for (const auto& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(ReadHex(t, "CAT", -7), c.hex) << c.text;
    }
    std::string t = "N=42; F=2.5; L=-9000000000; BAD=4x";
    EXPECT_EQ(ReadInt(t, "N", 0), 42);
    EXPECT_DOUBLE_EQ(ReadFloat(t, "F", 0), 2.5);
    EXPECT_EQ(ReadInt64(t, "L", 0), -9000000000LL);
    EXPECT_EQ(ReadInt(t, "BAD", 5), 0);  // present but not a number
}

TEST(KeyValueText, ReadTailTakesEverythingBehindTheKey) {
    // The tail keeps its semicolons, the key matches without case, and the whole item is cut from
    // the text.
    std::string t = "Name=X; Value=a;b;c";
    EXPECT_EQ(ReadTail(t, "value", ""), "a;b;c");
    EXPECT_EQ(t, "Name=X; ");
    // An empty tail gives the default and leaves the text as it was.
    std::string endsWithEq = "Value=";
    EXPECT_EQ(ReadTail(endsWithEq, "Value", "d"), "d");
    EXPECT_EQ(endsWithEq, "Value=");
}

TEST(Numbers, TextToIntSpellsTheWholeText) {
    EXPECT_EQ(TextToInt("123"), 123);
    EXPECT_EQ(TextToInt("-5"), -5);
    // A leading "$" marks hex, so "$1F" is 31; a stray character or an empty text gives 0.
    EXPECT_EQ(TextToInt("$1F"), 31);
    EXPECT_EQ(TextToInt("12a"), 0);
    EXPECT_EQ(TextToInt(""), 0);
    EXPECT_EQ(TextToInt("99999999999"), 0);  // out of range
    // The 64-bit reader takes the value that is out of range in 32 bits.
    EXPECT_EQ(TextToInt64("99999999999"), 99999999999LL);
    EXPECT_DOUBLE_EQ(TextToFloat("1.5E+0001"), 15.0);
    EXPECT_EQ(TextToFloat("nan"), 0.0);
}

TEST(Numbers, FixedRealText) {
    // The text has a sign column (blank when positive), one digit before the point, 14 after it
    // and a four-digit signed exponent: 22.5 becomes 2.25E+0001.
    EXPECT_EQ(FloatText(1.5), " 1.50000000000000E+0000");
    EXPECT_EQ(FloatText(22.5), " 2.25000000000000E+0001");
    EXPECT_EQ(FloatText(-0.001), "-1.00000000000000E-0003");
    EXPECT_EQ(FloatText(0), " 0.00000000000000E+0000");
}

TEST(Numbers, HexBytes) {
    std::uint8_t b[3] = {9, 9, 9};
    HexToBytes("0A1b", b, 2);
    EXPECT_EQ(b[0], 0x0A);
    EXPECT_EQ(b[1], 0x00);  // the lower-case b ends the conversion
    // The odd last digit "0" leaves b[1] at 0.
    HexToBytes("FF0", b, 3);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0);
    const std::uint8_t src[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(BytesToHex(src, 3), "00AB7F");
    EXPECT_EQ(BytesToHex(nullptr, 3), "");
    EXPECT_EQ(Hex8(0x13), "00000013");
    EXPECT_EQ(Hex4(0xBEEF), "BEEF");
    // Only the last two digits of 123 are kept.
    EXPECT_EQ(Dec2(123), "23");
}

TEST(Numbers, GuidAndErrorTexts) {
    const TGuid g{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ(GuidText(g), "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
    EXPECT_EQ(SysErrorText(2), "No such file or directory: 2");
}

TEST(Ticks, WindowsWrapThroughZero) {
    struct Case {
        std::uint32_t start, end, now;
        bool in;
    } cases[] = {
        {10, 20, 15, true}, {10, 20, 21, false}, {10, 20, 9, false},
        {0xFFFFFFF0u, 0x10, 0xFFFFFFFFu, true}, {0xFFFFFFF0u, 0x10, 5, true}, {0xFFFFFFF0u, 0x10, 0x11, false},
    };
    for (const auto& c : cases) EXPECT_EQ(TickInWindow(c.start, c.end, c.now), c.in) << c.start << " " << c.now;

    qel::ManualClock clk;
    qel::ScopedClock use(clk);
    clk.advanceMs(0xFFFFFFFFull - 5);  // the 32-bit tick count is about to wrap
    const std::uint32_t start = GetTickCount();
    // The count wraps from 0xFFFFFFFA to 4, but the elapsed time is still 10 ms; after 21 ms in
    // all, the 20 ms limit has passed.
    clk.advanceMs(10);
    EXPECT_FALSE(TickTimedOut(start, 20));
    clk.advanceMs(11);
    EXPECT_TRUE(TickTimedOut(start, 20));
}

TEST(Dates, GregorianRulesAndTexts) {
    EXPECT_TRUE(LeapYear(2000));
    EXPECT_FALSE(LeapYear(1900));
    // Days count from 1899-12-30, so 1900-01-01 is day 2; an invalid date gives 0, the same as day
    // 0.
    EXPECT_EQ(MakeDate(1899, 12, 30), 0.0);  // day 0 itself
    EXPECT_EQ(MakeDate(1900, 1, 1), 2.0);
    EXPECT_EQ(MakeDate(2023, 2, 29), 0.0);
    EXPECT_EQ(MakeDate(2024, 2, 29), 45351.0);
    EXPECT_EQ(MakeDate(10000, 1, 1), 0.0);
    // Hour 24 is refused and gives 0; noon is half a day.
    EXPECT_EQ(MakeTime(24, 0, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(MakeTime(12, 0, 0, 0), 0.5);

    qel::ManualClock clk(MakeDate(2026, 3, 4) + MakeTime(9, 5, 7, 123));
    qel::ScopedClock use(clk);
    EXPECT_EQ(DateText(), "20260304");
    // Milliseconds take four digits: 123 becomes "0123".
    EXPECT_EQ(TimeText(true), "09:05:07.0123");
    EXPECT_EQ(TimeText(false), "09:05:07");
    EXPECT_EQ(DateTimeText(false), "04/03/2026 09:05:07");
    const std::uint64_t ft = NowFileTime();
    EXPECT_EQ(FileTimeDateText(ft), "20260304");
    EXPECT_EQ(FileTimeTimeText(ft), "090507");
    EXPECT_EQ(FileTimeTimeText(0), "000000");
}

TEST(Format, WvsprintfConversionsWithTypedArguments) {
    struct Case {
        const char* format;
        std::string expected;
        std::initializer_list<FmtArg> args;
    };
    const std::string s = "str";
    const Case cases[] = {
        {"->C%#02x: Reset", "->C0x5: Reset", {5}},
        {"%s=%x; %s=%x", "CAT=0; INCAT=ffff", {"CAT", 0, "INCAT", 65535}},
        {"%04x|%04X|%5d|%-5d|", "00ab|00AB|   -7|-7   |", {0xab, 0xab, -7, -7}},
        {"%u %x", "4294967295 ffffffff", {-1, -1}},  // 32-bit values keep their 32-bit form
        {"%x", "123456789", {0x123456789ull}},        // wider values are never cut
        {"%d and %s", "str and 12", {s, 12}},        // a mismatched argument shows itself
        {"%s %s", "one ", {"one"}},                   // a missing argument is empty
        {"%.2s|%c", "ab|Z", {"abc", 'Z'}},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatText(c.format, c.args), c.expected) << c.format;
    // "%%" is folded only when arguments are given.
    EXPECT_EQ(FormatText("100%% %s"), "100%% %s");  // no arguments: the format as it stands
    EXPECT_EQ(FormatText("100%% %d", {1}), "100% 1");
    // The result is cut at 4095 characters.
    EXPECT_EQ(FormatText(std::string(5000, 'a'), {1}).size(), 4095u);
}

TEST(Files, FoldersAndAppending) {
    EXPECT_EQ(ExtractFolder("/a/b/c.log"), "/a/b/");
    EXPECT_EQ(ExtractFolder("c.log"), "");
    EXPECT_EQ(WithTrailingBackslash("/a"), "/a/");
    EXPECT_EQ(WithTrailingBackslash(""), "");
    // The process id in the name keeps runs at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("linehw-files-" + std::to_string(getpid()));
    const std::string file = (dir / "x" / "y.log").string();
    // Missing folders are made; each line ends with CR LF, and the raw bytes get no line end.
    AppendLineToFile(file, "one");
    AppendLineToFile(file, "two\r\nthree");
    AppendBytesToFile(file, "\x01\x02", 2);
    std::ifstream f(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, std::string("one\r\ntwo\r\nthree\x01\x02"));
    EXPECT_TRUE(FolderExists((dir / "x").string()));
    EXPECT_TRUE(FileExistsAt(file));
    // A folder does not count as a file.
    EXPECT_FALSE(FileExistsAt((dir / "x").string()));
    std::filesystem::remove_all(dir);
}
