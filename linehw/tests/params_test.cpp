/*
 * Tests the length-prefixed field coding (PackField and UnpackField) and the typed parameters
 * TParam and TParams built on it. The field tests pin the definite BER length prefixes and check
 * that each malformed prefix is refused with the position left at 0. One table of filler lambdas
 * builds a parameter of each kind, and the binary and text round trips both run over it. Further
 * tests fix the exact text layout, show that refused text or binary leaves a parameter as it was,
 * and cover name marking, accessors of the wrong kind, and merging or replacing whole lists.
 */
#include <gtest/gtest.h>

#include <functional>

#include "uParams.h"

using namespace qel::linehw;

namespace {
// Each int is narrowed to one char, so byte tables can hold 0x00 and values above 0x7F that a
// string literal would end at or make awkward.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
}
// Encode wraps the parameter in one outer field, and Decode wants only its content. On failure
// EXPECT_TRUE records an error but still returns whatever body holds.
std::string Body(const std::string& packed) {
    std::size_t pos = 0;
    std::string body;
    EXPECT_TRUE(UnpackField(packed, pos, body));
    return body;
}
}  // namespace

// Up to 127 a single byte is the length. Above that, 0x80 plus a count of big-endian length bytes
// comes first. For example, 300 = 0x012C needs two bytes, giving 0x82 0x01 0x2C.
TEST(FieldCoding, LengthPrefixesAreDefiniteBerLengths) {
    struct Case {
        std::size_t len;
        std::string prefix;
    } cases[] = {
        {0, Bytes({0x00})},
        {127, Bytes({0x7F})},
        {128, Bytes({0x81, 0x80})},
        {255, Bytes({0x81, 0xFF})},
        {300, Bytes({0x82, 0x01, 0x2C})},
        {65536, Bytes({0x83, 0x01, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        const std::string body(c.len, 'q');
        const std::string field = PackField(body);
        EXPECT_EQ(field.substr(0, c.prefix.size()), c.prefix) << c.len;
        std::size_t pos = 0;
        std::string back;
        // The appended "tail" shows that UnpackField stops at the field's end and leaves pos just
        // past it, not at the end of the input.
        ASSERT_TRUE(UnpackField(field + "tail", pos, back)) << c.len;
        EXPECT_EQ(back, body);
        EXPECT_EQ(pos, field.size());
    }
}

// In every case UnpackField must answer false and leave pos at 0. A length of 0xFFFFFFFF against
// one following byte checks that a huge length cannot pass the bounds check.
TEST(FieldCoding, MalformedPrefixesAreRefused) {
    struct Case {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no length bytes (indefinite form)", Bytes({0x80})},
        {"five length bytes", Bytes({0x85, 0, 0, 0, 0, 1, 'a'})},
        {"length bytes cut off", Bytes({0x82, 0x01})},
        {"body runs past the end", Bytes({0x05, 'a', 'b'})},
        {"four-byte length far past the end", Bytes({0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        std::string body = "unchanged";
        EXPECT_FALSE(UnpackField(c.text, pos, body)) << c.why;
        EXPECT_EQ(pos, 0u) << c.why;
    }
}

namespace {
// Filler lambdas let the same cases drive the binary test, the text test and the row-indexed
// layout checks.
struct RoundTrip {
    const char* what;
    std::function<void(TParam&)> fill;
};

TParam Make(const RoundTrip& c) {
    TParam p;
    c.fill(p);
    return p;
}

// TextFormWritesEachKindAsAgreed picks rows by position (1, 2, 7, 8, 10, 11, 12), so inserting or
// reordering rows changes what it checks.
const RoundTrip kRoundTrips[] = {
    {"integer", [](TParam& p) { p.SetName("prmInt"); p.SetDataType(ptInt); p.SetInt(TParam::cMin, -5);
                                // -2147483647 - 1 gives INT32_MIN without writing 2147483648,
                                // which does not fit an int literal.
                                p.SetInt(TParam::cMax, 100000); p.SetInt(TParam::cStep, 5); p.SetInt(TParam::cValue, -2147483647 - 1); }},
    {"integer, second code", [](TParam& p) { p.SetName("prmInt8"); p.SetDataType(ptInt2); p.SetInt(TParam::cValue, 42);
                                            p.SetMeasCode(7); p.SetNativeType(-3); }},
    {"float", [](TParam& p) { p.SetName("prmF"); p.SetDataType(ptFloat); p.SetFloat(TParam::cMin, -1.25f);
                              p.SetFloat(TParam::cMax, 3.4e38f); p.SetFloat(TParam::cStep, 0.1f); p.SetFloat(TParam::cValue, 22.5f); }},
    {"float, further code", [](TParam& p) { p.SetName("prmF13"); p.SetDataType(13); p.SetFloat(TParam::cValue, 1e-30f); }},
    {"string", [](TParam& p) { p.SetName("prmAlias"); p.SetDataType(ptString); p.SetString("Line 1 (\xCA\xE0\xED\xE0\xEB)"); }},
    {"empty string", [](TParam& p) { p.SetName("prmAlias"); p.SetDataType(ptString); }},
    {"text with semicolons", [](TParam& p) { p.SetName("prmT"); p.SetDataType(ptText); p.SetString("a;b;c = d"); }},
    {"boolean", [](TParam& p) { p.SetName("prmB"); p.SetDataType(ptBool); p.SetBool(1); }},
    {"enumeration", [](TParam& p) { p.SetName("!prmDevHwID"); p.SetDataType(ptEnum); p.SetEnumIndex(2);
                                    p.SetVariants("\"A1\",\"B2\",\"C3\""); }},
    {"64-bit integer", [](TParam& p) { p.SetName("prmI64"); p.SetDataType(ptInt64); p.SetInt64(TParam::cMin, INT64_MIN);
                                       p.SetInt64(TParam::cMax, INT64_MAX); p.SetInt64(TParam::cValue, 1LL << 40); }},
    {"bit set", [](TParam& p) { p.SetName("prmDebugMask"); p.SetDataType(ptBitSet); p.SetBits(0x8000001F);
                                p.SetVariants("locsError,locsUsbDataFlow,?"); }},
    {"hex bytes", [](TParam& p) { p.SetName("prmRaw"); p.SetDataType(ptHexBytes); p.SetHexBytes(Bytes({0x00, 0x0A, 0xFF})); }},
    {"unknown kind", [](TParam& p) { p.SetName("prmOdd"); p.SetDataType(99); p.SetMeasCode(1); }},
};
}  // namespace

TEST(TypedParams, BinaryFormRoundTrips) {
    for (const auto& c : kRoundTrips) {
        const TParam p = Make(c);
        TParam back;
        // Comparing the re-encoded bytes and the text catches a field that Decode reads but drops.
        ASSERT_TRUE(back.Decode(Body(p.Encode()))) << c.what;
        EXPECT_EQ(back.Encode(), p.Encode()) << c.what;
        EXPECT_EQ(back.ToString(), p.ToString()) << c.what;
    }
}

TEST(TypedParams, TextFormRoundTrips) {
    for (const auto& c : kRoundTrips) {
        const TParam p = Make(c);
        TParam back;
        // The failure message prints the text form so a parse refusal shows what was parsed.
        ASSERT_TRUE(back.FromString(p.ToString())) << c.what << ": " << p.ToString();
        EXPECT_EQ(back.Encode(), p.Encode()) << c.what << ": " << p.ToString();
    }
}

// Row 1 prints Min, Max and Step as 0 although they were never set. Floats use a 14-digit mantissa
// and a four-digit exponent, with a space where a minus sign would go. 3.4e38f shows its float
// rounding as 3.39999995214436E+0038. Row 12, of unknown kind, ends after NativeType with "; ".
TEST(TypedParams, TextFormWritesEachKindAsAgreed) {
    struct Case {
        std::size_t row;
        const char* text;
    } cases[] = {
        {1, "Name=PRMINT8; DataType=8; MeasCode=7; NativeType=-3; Min=0; Max=0; Step=0; Value=42"},
        {2, "Name=PRMF; DataType=2; MeasCode=0; NativeType=0; Min=-1.25000000000000E+0000; "
            "Max= 3.39999995214436E+0038; Step= 1.00000001490116E-0001; Value= 2.25000000000000E+0001"},
        {7, "Name=PRMB; DataType=4; MeasCode=0; NativeType=0; Value=1"},
        {10, "Name=PRMDEBUGMASK; DataType=7; MeasCode=0; NativeType=0; Value=8000001F; "
             "Variants=locsError,locsUsbDataFlow,?"},
        {11, "Name=PRMRAW; DataType=9; MeasCode=0; NativeType=0; Value=000AFF"},
        {12, "Name=PRMODD; DataType=99; MeasCode=1; NativeType=0; "},
    };
    for (const auto& c : cases) EXPECT_EQ(Make(kRoundTrips[c.row]).ToString(), c.text);
    // This shorter form drops MeasCode and the spaces, and an enumeration gives only its index.
    EXPECT_EQ(Make(kRoundTrips[8]).NameTypeValueStr(), "Name=!PRMDEVHWID;DataType=5;NativeType=0;Value=2");
}

TEST(TypedParams, MalformedTextIsRefusedAndChangesNothing) {
    const char* bad[] = {
        "DataType=1; Value=1",                              // no name
        "Name=X; Value=1",                                  // no kind
        "Name=X; DataType=one",                             // kind not a number
        "Name=X; DataType=1; Min=1; Max=2; Step=1; Value=4x",
        "Name=X; DataType=1; Value=99999999999",            // out of the 32-bit range
        "Name=X; DataType=2; Value=abc",
        "Name=X; DataType=2; Value=1e39",                   // beyond a 32-bit float
        "Name=X; DataType=5; Value=256; Variants=a",        // index beyond a byte
        "Name=X; DataType=7; Value=1FFFFFFFF",
        "Name=X; DataType=9; Value=0A1",                     // odd number of digits
        "Name=X; DataType=9; Value=0a1B",                    // lower-case digits
        "Name=X; DataType=1; MeasCode=300",
    };
    // Every refusal must leave the name and the value 7 untouched, so FromString has to check the
    // whole text before assigning anything.
    for (const char* text : bad) {
        TParam p("prmKeep", ptInt);
        p.SetInt(TParam::cValue, 7);
        EXPECT_FALSE(p.FromString(text)) << text;
        EXPECT_EQ(p.Name(), "PRMKEEP") << text;
        EXPECT_EQ(p.GetInt(TParam::cValue), 7) << text;
    }
    // This is the accepted counterpart: an even count of upper-case hex digits, so "0A1B" gives
    // 0x0A 0x1B.
    TParam hex;
    ASSERT_TRUE(hex.FromString("Name=H; DataType=9; Value=0A1B"));
    EXPECT_EQ(hex.GetHexBytes(), Bytes({0x0A, 0x1B}));
}

TEST(TypedParams, MalformedBinaryIsRefusedAndChangesNothing) {
    // A binary body is a name field, the native type as decimal text, a three-byte type field
    // whose first byte is the kind, then the value. The 15- and 17-byte cases show that an integer
    // value must be exactly 16 bytes.
    const std::string name = PackField("X"), native = PackField("0"), intType = PackField(Bytes({1, 0, 0}));
    struct Case {
        const char* why;
        std::string body;
    } cases[] = {
        {"value of 15 bytes for an integer", name + native + intType + PackField(std::string(15, '\1'))},
        {"value of 17 bytes for an integer", name + native + intType + PackField(std::string(17, '\1'))},
        {"type field too short", name + native + PackField(Bytes({1, 0})) + PackField(std::string(16, '\0'))},
        {"native type not a number", name + PackField("x1") + intType + PackField(std::string(16, '\0'))},
        {"a field missing", name + native + intType},
        {"trailing bytes", name + native + PackField(Bytes({4, 0, 0})) + PackField("\1") + "z"},
        {"bit set shorter than its bits", name + native + PackField(Bytes({7, 0, 0})) + PackField("abc")},
        {"boolean without its byte", name + native + PackField(Bytes({4, 0, 0})) + PackField("")},
        {"five length bytes", name + native + intType + Bytes({0x85, 0, 0, 0, 0, 16}) + std::string(16, '\0')},
    };
    // GetInt(cValue) must still read 7 after each refusal, including the trailing-byte and
    // short-value cases.
    for (const auto& c : cases) {
        TParam p("prmKeep", ptInt);
        p.SetInt(TParam::cValue, 7);
        EXPECT_FALSE(p.Decode(c.body)) << c.why;
        EXPECT_EQ(p.GetInt(TParam::cValue), 7) << c.why;
    }
}

// Names are stored upper-case, and Find ignores case and the leading '!'. Renaming to the same
// name without '!' keeps the mark, while a different name drops it.
TEST(TypedParams, NamesAreUpperCaseAndKeepTheStaticMark) {
    TParams list;
    list.AddInt("prmX", 0, 0, 10, 1, 3);
    EXPECT_EQ(list.At(0)->Name(), "PRMX");
    EXPECT_EQ(list.Find("prmx"), list.At(0));
    list.At(0)->SetName("!prmX");
    EXPECT_EQ(list.Find("prmx"), list.At(0));
    EXPECT_EQ(list.Find("!PRMX"), list.At(0));
    list.At(0)->SetName("prmx");
    EXPECT_EQ(list.At(0)->Name(), "!PRMX");
    list.At(0)->SetName("other");
    EXPECT_EQ(list.At(0)->Name(), "OTHER");
    // A second definition is ignored.
    list.AddInt("other", 0, 0, 99, 1, 50);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.At(0)->GetInt(TParam::cValue), 3);
}

// Setters of another kind are ignored. Here "abc" gives Size 4, and changing the kind to an
// enumeration clears the value to Size 2, which becomes 5 once the variants "a,b" are set.
// SetBool(0xFF) reads back as 0x7F.
TEST(TypedParams, AccessorsOfAnotherKindDoNothing) {
    TParam p("prmS", ptString);
    p.SetInt(TParam::cValue, 5);
    p.SetBits(5);
    EXPECT_EQ(p.GetInt(TParam::cValue), 0);
    EXPECT_EQ(p.Size(), 0);
    p.SetString("abc");
    EXPECT_EQ(p.Size(), 4);
    p.SetDataType(ptEnum);  // another kind: the value goes
    EXPECT_EQ(p.Size(), 2);
    EXPECT_EQ(p.GetString(), "");
    p.SetVariants("a,b");
    EXPECT_EQ(p.Size(), 5);
    TParam b("prmB", ptBool);
    b.SetBool(0xFF);
    EXPECT_EQ(b.GetBool(), 0x7F);
}

// Without replace, DecodeAll updates prmA in place to 9, keeps prmDebugMask at index 1 and appends
// prmNew last. With replace, the list becomes exactly the decoded entries, and re-encoding gives
// the same bytes.
TEST(TypedParamLists, DecodeAllMergesOrReplaces) {
    TParams src;
    src.AddInt("prmA", 0, 0, 10, 1, 9);
    src.AddString("prmNew", 0, "n");
    const std::string coded = src.EncodeAll();

    TParams dst;
    dst.AddInt("prmA", 0, 0, 10, 1, 1);
    dst.AddBitSet("prmDebugMask", 0, 3, "a,b");
    ASSERT_TRUE(dst.DecodeAll(coded, false));
    ASSERT_EQ(dst.Count(), 3);
    EXPECT_EQ(dst.Find("prmA")->GetInt(TParam::cValue), 9);
    EXPECT_EQ(dst.At(1)->Name(), "PRMDEBUGMASK");
    EXPECT_EQ(dst.At(2)->GetString(), "n");

    EXPECT_TRUE(dst.DecodeAll("", false));
    EXPECT_FALSE(dst.DecodeAll("\x01", false));  // one stray byte
    // The appended 0x05 promises five bytes but only two follow, so the call is refused and the
    // count stays at 3.
    EXPECT_FALSE(dst.DecodeAll(coded + "\x05" + "ab", false));  // a cut-off entry spoils the whole text
    EXPECT_EQ(dst.Count(), 3);

    ASSERT_TRUE(dst.DecodeAll(coded, true));
    EXPECT_EQ(dst.Count(), 2);
    EXPECT_EQ(dst.EncodeAll(), coded);

    auto clone = dst.Clone();
    EXPECT_EQ(clone->EncodeAll(), coded);
    TParams merged;
    merged.AddString("prmNew", 0, "old");
    // AssignFrom without replace overwrites the existing prmNew value with "n" and appends prmA,
    // giving two entries.
    merged.AssignFrom(src, false);
    EXPECT_EQ(merged.Count(), 2);
    EXPECT_EQ(merged.At(0)->GetString(), "n");
}
