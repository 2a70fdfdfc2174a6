/*
 * Drives the library through its exported entry points, InitVostrelHw, CommandToHw, DoneVostrelHw
 * and GetHwIdList, with helpers from test_support.h that write structure text (StructureFor,
 * SendStructure) and look objects up in the current classifier. Numbers in structure text are
 * hexadecimal, so CAT=13 names category 19. In the text StructureFor writes, a channel's INCAT is
 * its adapter times eight plus its line. Commands only act between InitVostrelHw and
 * DoneVostrelHw, and several tests call both again to start from an empty root. The Structure and
 * Channel fixtures add lookups and a ready-made card on top of HostFixture.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "test_support.h"

using namespace qel::linehw;
using namespace qel::linehw::test;

TEST(Library, InitialisationAndShutdownRules) {
    ProbeClasses probes;
    std::int32_t size = 5;
    // Before any initialisation, a command answers 0 and must leave the caller's size as it was.
    EXPECT_EQ(CommandToHw(0, 0, actChildCount, nullptr, &size), 0);  // not initialised
    EXPECT_EQ(size, 5);
    // A null init record is refused with -1, and so is a second init while the library is already
    // running.
    EXPECT_EQ(InitVostrelHw(nullptr), -1);
    THwInitRec rec{&HostEventProc};
    ASSERT_EQ(InitVostrelHw(&rec), 0);
    EXPECT_EQ(InitVostrelHw(&rec), -1);
    // StructureFor(0, {0}) gives two lines, a card 19/0 and its channel, so the root then has one
    // child.
    ASSERT_EQ(SendStructure(StructureFor(0, {0})), 1);
    EXPECT_EQ(CommandToHw(0, 0, actChildCount, nullptr, &size), 1);
    DoneVostrelHw();
    // TProbeCard::alive counts live probe cards, so 0 shows that shutdown destroyed the whole
    // tree.
    EXPECT_EQ(TProbeCard::alive.load(), 0);
    EXPECT_EQ(CommandToHw(0, 0, actChildCount, nullptr, &size), 0);
    EXPECT_EQ(size, 5);
    DoneVostrelHw();  // a second shutdown does nothing
    // Initialising again after a shutdown is allowed, and it starts with a root that has no
    // children.
    ASSERT_EQ(InitVostrelHw(&rec), 0);
    EXPECT_EQ(CommandToHw(0, 0, actChildCount, nullptr, &size), 0);  // a new, empty root
    // CatClasses lists the class names the library can make in a category, upper-cased and each
    // closed by a semicolon.
    EXPECT_EQ(CurrentClassifier()->CatClasses(19), ";TPROBECARD;TPROBEPLAIN;TTHROWINGCARD;TRKUSBANALOG;TRKUSBISDN;TCARDEMUL;");
    EXPECT_EQ(CurrentClassifier()->CatClasses(4), ";TVHWRECCHANNEL;");
    DoneVostrelHw();
}

namespace {
class Structure : public HostFixture {
protected:
    // actChildCount takes no data, so a null buffer and a size of 0 are enough, and the answer is
    // the count itself.
    static std::int32_t ChildCount(std::uint16_t cat, std::uint16_t inCat) {
        std::int32_t size = 0;
        return CommandToHw(cat, inCat, actChildCount, nullptr, &size);
    }
    // Goes to the classifier directly instead of sending a command, so it sees exactly which
    // objects the text created.
    static bool Exists(std::uint16_t cat, std::uint16_t inCat) { return CurrentClassifier()->Find(cat, inCat) != nullptr; }
};
}  // namespace

TEST_F(Structure, HostTextBuildsOneObjectPerLine) {
    ASSERT_EQ(SendStructure(StructureFor(0, {0, 7}) + StructureFor(1, {2})), 1);
    EXPECT_TRUE(Exists(19, 0));
    EXPECT_TRUE(Exists(19, 1));
    EXPECT_TRUE(Exists(4, 0));
    EXPECT_TRUE(Exists(4, 7));
    EXPECT_TRUE(Exists(4, 10));  // adapter 1, line 2: index 1 * 8 + 2, written in hexadecimal "a"
    // The root holds both cards; card 19/1 holds only the one channel given for it.
    EXPECT_EQ(ChildCount(0, 0), 2);
    EXPECT_EQ(ChildCount(19, 1), 1);
    std::int32_t size = 0;
    EXPECT_EQ(CommandToHw(4, 10, actGetIndex, nullptr, &size), 2);
}

TEST_F(Structure, ReaderGrammar) {
    // Each case is one structure text: every pair in present must exist after it is read, and no
    // pair in absent may. Pairs are numbers, so "INCAT=10" shows up as 16.
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> present, absent;
    } cases[] = {
        {"hexadecimal numbers", "CAT=13; INCAT=10; ClassName=TProbeCard; ParentCat=0;\r\n", {{19, 16}}, {{13, 10}}},
        {"a name in front of the first item", "x=CAT=13; INCAT=2; ClassName=TProbeCard; ParentCat=0;", {{19, 2}}, {}},
        {"no class name", "CAT=13; INCAT=3; ParentCat=0;\r\n", {}, {{19, 3}}},
        {"lines split by LF alone are one line",
         "CAT=13; INCAT=4; ClassName=TProbeCard; ParentCat=0;\nCAT=13; INCAT=5; ClassName=TProbeCard; ParentCat=0;",
         {{19, 4}}, {{19, 5}}},
        {"a channel whose parent does not exist",
         "CAT=04; INCAT=0; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=9; InParent=0;\r\n", {}, {{4, 0}}},
        {"a line number beyond the card", StructureFor(6, {}) +
             "CAT=04; INCAT=38; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=6; InParent=8;\r\n",
         {{19, 6}}, {{4, 0x38}}},
        {"a class the library does not have", "CAT=13; INCAT=7; ClassName=TNotAClass; ParentCat=0;\r\n", {}, {{19, 7}}},
        {"a terminating zero and blanks", std::string("  CAT=13; INCAT=8; ClassName=TProbeCard; ParentCat=0;  \r\n\0", 58),
         {{19, 8}}, {}},
        {"a hardware id with a path separator", "CAT=13; INCAT=9; ClassName=TProbeCard; ParentCat=0; prmDevHwID=..\\x;\r\n",
         {}, {{19, 9}}},
        {"a hardware id with a quote", "CAT=13; INCAT=9; ClassName=TProbeCard; ParentCat=0; prmDevHwID=a\"b;\r\n",
         {}, {{19, 9}}},
        {"a hardware id with a slash", "CAT=13; INCAT=9; ClassName=TProbeCard; ParentCat=0; prmDevHwID=a/b;\r\n",
         {}, {{19, 9}}},
        {"a hardware id with a control character",
         "CAT=13; INCAT=9; ClassName=TProbeCard; ParentCat=0; prmDevHwID=a\tb;\r\n", {}, {{19, 9}}},
        {"a plain hardware id", "CAT=13; INCAT=9; ClassName=TProbeCard; ParentCat=0; prmDevHwID=VH-0042;\r\n",
         {{19, 9}}, {}},
        {"leading zeros beyond eight digits", "CAT=0000000013; INCAT=000000010; ClassName=TProbeCard; ParentCat=0;\r\n",
         {{19, 16}}, {{19, 0}}},
        // Not a 32-bit number: read as 0, never cut to its low digits (which would give 16).
        {"a number wider than 32 bits", "CAT=13; INCAT=100000010; ClassName=TProbeCard; ParentCat=0;\r\n",
         {{19, 0}}, {{19, 16}}},
    };
    // Each case starts from a fresh root, so objects left by an earlier case cannot satisfy a
    // later case's checks.
    for (const auto& c : cases) {
        DoneVostrelHw();
        THwInitRec rec{&HostEventProc};
        ASSERT_EQ(InitVostrelHw(&rec), 0);
        // SendStructure still answers 1 when lines are skipped; a bad line makes nothing, but the
        // rest of the text is kept.
        EXPECT_EQ(SendStructure(c.text), 1) << c.why;
        for (auto [cat, inCat] : c.present) EXPECT_TRUE(Exists(cat, inCat)) << c.why;
        for (auto [cat, inCat] : c.absent) EXPECT_FALSE(Exists(cat, inCat)) << c.why;
    }
}

TEST_F(Structure, TreesAreNotMadeDeeperThanTheLimit) {
    // Each channel is made under the one before it.
    std::string text = StructureFor(0, {0});
    // Channel i gets INCAT i followed by "0", read as hexadecimal, and its parent is the channel
    // before it. For example, i = 2 gives INCAT 0x20 under 0x10, and i = 1 hangs under the card's
    // channel 4/0.
    for (int i = 1; i < 100; ++i)
        text += "CAT=04; INCAT=" + std::to_string(i) + "0; ClassName=TVhwRecChannel; ParentCat=4; ParentInCat=" +
                std::to_string(i - 1) + (i == 1 ? "" : "0") + "; InParent=ffffffff;\r\n";
    // The text is accepted even though the deepest channels cannot be made.
    ASSERT_EQ(SendStructure(text), 1);
    std::int32_t size = 0;
    // With a null buffer and size 0 the call only answers the length the listing needs, and the
    // second call then fills a buffer of that length.
    const std::int32_t total = CommandToHw(0, 0, actGetStructure, nullptr, &size);
    // Root at depth 0, card at 1, channels from 2 up to the limit - 1.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 101);
    std::string listing(static_cast<std::size_t>(total), '\0');
    size = total;
    CommandToHw(0, 0, actGetStructure, listing.data(), &size);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), TBlock::kMaxDepth - 1);
}

// A structure text whose every line names a category of its own and the index FFFE costs as much
// heap as the same objects filed side by side in one category: the classifier's table grows with
// the objects it holds, not with the index space they name.
TEST_F(Structure, MemoryGrowsWithTheObjectsNotTheirAddresses) {
    constexpr int kLines = 2000;
    // Each run tears the library down and sets it up again, then builds kLines lines with the
    // given writer. Only the heap growth across SendStructure is measured, so the cost of building
    // the text is left out.
    auto heapFor = [&](auto line) {
        DoneVostrelHw();
        THwInitRec rec{&HostEventProc};
        EXPECT_EQ(InitVostrelHw(&rec), 0);
        std::string text;
        char buf[160];
        for (int i = 0; i < kLines; ++i) {
            line(buf, sizeof buf, i);
            text += buf;
        }
        const std::int64_t before = HeapInUse();
        EXPECT_EQ(SendStructure(text), 1);
        const std::int64_t used = HeapInUse() - before;
        // All 2000 objects must exist under the root in both layouts, or the two measurements
        // would not compare like with like.
        EXPECT_EQ(ChildCount(0, 0), kLines);
        return used;
    };
    // Dense: one category 0x40, indices 0 to 0x7CF.
    const std::int64_t dense = heapFor([](char* b, std::size_t n, int i) {
        std::snprintf(b, n, "CAT=40; INCAT=%x; ClassName=TProbePlain; ParentCat=0;\r\n", i);
    });
    // Spread: 2000 categories from 0x100 up, each holding only index FFFE.
    const std::int64_t spread = heapFor([](char* b, std::size_t n, int i) {
        std::snprintf(b, n, "CAT=%x; INCAT=FFFE; ClassName=TProbePlain; ParentCat=0;\r\n", 0x100 + i);
    });
    EXPECT_TRUE(Exists(0x100, 0xFFFE));
    EXPECT_TRUE(Exists(0x100 + kLines - 1, 0xFFFE));
    // Spread may cost at most half as much again as dense, plus 64 KiB of slack.
    EXPECT_LT(spread, dense * 3 / 2 + (64 << 10)) << "dense " << dense << " bytes";
    // 8 KiB per object, so at most about 16 MB for the 2000 objects.
    EXPECT_LT(spread / kLines, 8 << 10) << "bytes per object";
}

// The day logs of one class.
static std::string ClassLog(const TempHostFolder& host, const std::string& className) {
    std::string log;
    std::error_code none;
    // The error_code overload means a missing logs folder gives an empty string instead of
    // throwing.
    for (const auto& f : std::filesystem::directory_iterator(host.logs(), none))
        if (f.path().filename().string().rfind(className + "_", 0) == 0) log += ReadFile(f.path());
    return log;
}

// A text that asks for more objects than the library can hold is refused whole, with a line in
// the root's log: nothing of it is made, and what was there stays.
TEST_F(Structure, ATextBeyondTheObjectLimitIsRefusedWhole) {
    // A card and channel built first, so the test can check that a refused text leaves earlier
    // objects alone.
    ASSERT_EQ(SendStructure(StructureFor(0, {0})), 1);
    std::string text = StructureFor(1, {0, 1});
    // kMaxObjects plain objects on top of card 1 and its two channels, spread over categories 0x50
    // to 0x53, are more than the library can hold.
    for (std::int64_t i = 0; i < TClassifier::kMaxObjects; ++i)
        text += "CAT=5" + std::to_string(i % 4) + "; INCAT=FFFF; ClassName=TProbePlain; ParentCat=0;\r\n";
    const std::int64_t before = HeapInUse();
    EXPECT_EQ(SendStructure(text), 0);
    // Under 256 KiB of growth shows that the text was refused before its objects were built.
    EXPECT_LT(HeapInUse() - before, 256 << 10);
    EXPECT_EQ(ChildCount(0, 0), 1);
    EXPECT_TRUE(Exists(19, 0));
    EXPECT_TRUE(Exists(4, 0));
    EXPECT_FALSE(Exists(19, 1));
    EXPECT_FALSE(Exists(0x50, 0));
    EXPECT_NE(ClassLog(host_, "TRoot").find("Structure refused"), std::string::npos) << ClassLog(host_, "TRoot");
}

// The limits count what the library holds: objects of every class and, among them, the cards.
// A text is taken whole or not at all; lines that make nothing do not count; a single object
// asked for past the limit is refused too, and room comes back as objects go.
TEST_F(Structure, ObjectAndCardLimitsCountWhatTheLibraryHolds) {
    // Limits of 12 objects and 2 cards. The text below makes 2 cards and 8 channels, which with
    // the root is 11 objects, so one object is left and no card. The 50 lines of an unknown class
    // make nothing and use up none of it.
    CurrentClassifier()->SetLimits(12, 2);  // the root is one of the twelve
    std::string text = StructureFor(0, {0, 1, 2, 3}) + StructureFor(1, {0, 1, 2, 3});
    for (int i = 0; i < 50; ++i) text += "CAT=13; INCAT=30; ClassName=TNoSuchClass; ParentCat=0;\r\n";
    ASSERT_EQ(SendStructure(text), 1);
    EXPECT_EQ(ChildCount(0, 0), 2);
    const std::string plain = "CAT=30; INCAT=FFFF; ClassName=TProbePlain; ParentCat=0;\r\n";
    struct Case {
        const char* why;
        std::string text;
        std::int32_t answer;
        std::int32_t rootChildren;
    } cases[] = {
        {"a third card, though objects would fit", StructureFor(2, {}), 0, 2},
        {"an emulated card", "CAT=13; INCAT=2; ClassName=TCardEmul; ParentCat=0;\r\n", 0, 2},
        {"an analog adapter", "CAT=13; INCAT=2; ClassName=TRkUsbAnalog; ParentCat=0; prmDevHwID=VH-1;\r\n", 0, 2},
        {"two objects where one fits", plain + plain, 0, 2},
        {"one object", plain, 1, 3},
        {"one object more", plain, 0, 3},
    };
    // The cases run in order and each depends on the count left by the one before: only "one
    // object" fits, which fills the twelfth place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(SendStructure(c.text), c.answer);
        EXPECT_EQ(ChildCount(0, 0), c.rootChildren);
        // No card 19/2 may appear from any case, and no object at index 1 of category 0x30.
        EXPECT_FALSE(Exists(19, 2));
        EXPECT_FALSE(Exists(0x30, 1));
    }
    // Full: a child asked for alone is refused too, and logged.
    TChildCreateRec rec = CreateRecord(4, "TVhwRecChannel", 4, 0x44);
    std::int32_t size = sizeof rec;
    // With every place taken, a single channel created by command is refused with -1.
    EXPECT_EQ(CommandToHw(19, 0, actCreateChild, &rec, &size), -1);
    EXPECT_FALSE(Exists(4, 0x44));
    EXPECT_NE(ClassLog(host_, "TRoot").find("Structure refused"), std::string::npos);
    // The refusal is logged twice: in the root's log and in the card's class log.
    EXPECT_NE(ClassLog(host_, "TProbeCard").find("Object limit reached"), std::string::npos);
    // A channel goes: there is room for one again.
    std::int32_t line = 3;
    size = sizeof line;
    ASSERT_EQ(CommandToHw(19, 0, actRemoveChild, &line, &size), 1);
    size = sizeof rec;
    // The answer packs the new object's address: INCAT 0x44 in the upper 16 bits and CAT 4 in the
    // lower, giving 0x00440004.
    EXPECT_EQ(CommandToHw(19, 0, actCreateChild, &rec, &size), 0x00440004);
    EXPECT_TRUE(Exists(4, 0x44));
}

TEST_F(Structure, LinesSplitByLfOnlyGiveTheRestAsPropertyText) {
    // With no CR, "CAT=13; prmAlias=tail" is part of the first line, so its prmAlias sets the
    // card's alias.
    ASSERT_EQ(SendStructure("CAT=13; INCAT=4; ClassName=TProbeCard; ParentCat=0;\nCAT=13; prmAlias=tail"), 1);
    std::int32_t size = 100;
    char alias[100];
    // On success the size is set to the alias length, here 4 for "tail".
    EXPECT_EQ(CommandToHw(19, 4, actGetAlias, alias, &size), 1);
    EXPECT_EQ(std::string(alias, static_cast<std::size_t>(size)), "tail");
}

TEST_F(Structure, AdapterGoesIntoTheRootsFirstFreeSlot) {
    // InParent=5 does not place the card; it goes into the root's first free slot, index 0.
    ASSERT_EQ(SendStructure("CAT=13; INCAT=0; ClassName=TProbeCard; ParentCat=0; InParent=5;\r\n"), 1);
    std::int32_t size = 0;
    EXPECT_EQ(CommandToHw(19, 0, actGetIndex, nullptr, &size), 0);
    size = 0;
    // A null buffer with size 0 builds nothing and answers 0.
    EXPECT_EQ(CommandToHw(0, 0, actSetStructure, nullptr, &size), 0);
    char text[] = "CAT=13; INCAT=1; ClassName=TProbeCard; ParentCat=0;";
    size = 0;
    EXPECT_EQ(CommandToHw(0, 0, actSetStructure, text, &size), 0);  // size 0: nothing is built
    EXPECT_FALSE(Exists(19, 1));
}

namespace {
class Channel : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_EQ(SendStructure(StructureFor(0, {3})), 1);
        card_ = Find<TProbeCard>(19, 0);
        ASSERT_NE(card_, nullptr);
    }
    // Points into the library's own tree, so it is valid only until the next DoneVostrelHw.
    TProbeCard* card_ = nullptr;
};
}  // namespace

TEST_F(Channel, LineSettingsReachTheAdapterWithTheChannelsLine) {
    // A six-byte record: four bytes of line, which the library fills with the channel's own line,
    // then the format byte.
    std::uint8_t data[6] = {0xAA, 0xAA, 0xAA, 0xAA, 8, 0};  // the host's line word is overwritten
    std::int32_t size = 3;
    // Three bytes is shorter than the record, so it is refused and nothing reaches the card.
    EXPECT_EQ(CommandToHw(4, 3, actChanFormat, data, &size), 0);
    EXPECT_TRUE(card_->formats.empty());
    size = 6;
    EXPECT_EQ(CommandToHw(4, 3, actChanFormat, data, &size), 1);
    ASSERT_EQ(card_->formats.size(), 1u);
    EXPECT_EQ(card_->formats[0].first, 3u);
    EXPECT_EQ(card_->formats[0].second, 8);
}

TEST_F(Channel, EventsReachTheHostAndVoiceBlocksAreReleased) {
    std::vector<std::uint8_t> block(kVoiceBlockSize, 0);
    struct Case {
        const char* why;
        bool withProc;
        std::int32_t size;
        // The block's first byte is its in-use flag. After the event it is cleared, except when
        // the size the caller passed is below the 16-byte header. What the host writes back into
        // the size does not change that outcome.
        std::int32_t hostSetsSize;  // what the host writes into *Size (-1: nothing)
        std::uint8_t inUseAfter;
    } cases[] = {
        {"a full block", true, kVoiceBlockSize, -1, 0},
        {"a size below the header", true, 16, -1, 1},
        {"the host shrinks the size", true, kVoiceBlockSize, 0, 0},
        {"the host grows the size", true, 16, 100000, 1},
        {"no event procedure", false, kVoiceBlockSize, -1, 0},  // last: it drops the procedure
    };
    for (const auto& c : cases) {
        Sink().Reset();
        // The answer 5 lets the test tell the host's return value apart from the 0 the library
        // gives when there is no procedure.
        Sink().hook = [&](std::uint32_t, std::uint32_t, std::int32_t, void*, std::int32_t* size) -> std::int32_t {
            if (c.hostSetsSize >= 0) *size = c.hostSetsSize;
            return 5;
        };
        if (!c.withProc) {
            DoneVostrelHw();
            THwInitRec none{nullptr};
            ASSERT_EQ(InitVostrelHw(&none), 0);
            ASSERT_EQ(SendStructure(StructureFor(0, {3})), 1);
        }
        block[0] = 1;
        std::int32_t size = c.size;
        // The flag is set again before each event so that every case tests its own release.
        const std::int32_t r = CommandToHw(4, 3, evVoiceBlock, block.data(), &size);
        EXPECT_EQ(block[0], c.inUseAfter) << c.why;
        EXPECT_EQ(r, c.withProc ? 5 : 0) << c.why;
        if (c.withProc) {
            ASSERT_EQ(Sink().Seen().size(), 1u) << c.why;
            EXPECT_EQ(Sink().Seen()[0].cat, 4u);
            EXPECT_EQ(Sink().Seen()[0].inCat, 3u);
            EXPECT_EQ(Sink().Seen()[0].code, evVoiceBlock);
        }
    }
}

TEST_F(Channel, OnlyTheHostsEventCodesArePassedOn) {
    // Codes 416 to 437 are sent as commands to channel 4/3, and the host sink records which ones
    // were passed on.
    for (std::int32_t code = 416; code <= 437; ++code) {
        std::int32_t size = 0;
        CommandToHw(4, 3, code, nullptr, &size);
    }
    std::vector<std::int32_t> codes;
    for (const auto& e : Sink().Seen()) codes.push_back(e.code);
    std::vector<std::int32_t> expected;
    // Of that range, only 432 and 437 must not be passed on to the host.
    for (std::int32_t code = 416; code <= 436; ++code)
        if (code != 432) expected.push_back(code);
    EXPECT_EQ(codes, expected);
    // A host procedure that throws is contained.
    Sink().hook = [](std::uint32_t, std::uint32_t, std::int32_t, void*, std::int32_t*) -> std::int32_t {
        throw std::runtime_error("host failure");
    };
    std::int32_t size = 0;
    // An exception thrown in the host's procedure does not leave CommandToHw; the call answers 0.
    EXPECT_EQ(CommandToHw(4, 3, evRing, nullptr, &size), 0);
}

// Every action that takes a size, sent with sizes no caller can mean (below 0) and data right
// before a guard page, to every kind of object and to broadcasts: each is refused as a too small
// size is (answer 0, size unchanged, nothing written or read past the data).
TEST_F(HostFixture, SizesBelowZeroAreRefusedByEveryAction) {
    // Objects of each kind: probe card 19/0 with channel 4/1, analog adapter 19/1 with channel 4/9
    // (1 × 8 + 1), ISDN adapter 19/2 with channel 4/10 (2 × 8 + 0 = 16), and an emulated card
    // 19/3.
    ASSERT_EQ(SendStructure(StructureFor(0, {1}) +
                            "CAT=13; INCAT=1; ClassName=TRkUsbAnalog; ParentCat=0; prmDevHwID=VH-1;\r\n"
                            "CAT=04; INCAT=9; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=1; InParent=1;\r\n"
                            "CAT=13; INCAT=2; ClassName=TRkUsbIsdn; ParentCat=0; prmDevHwID=VH-2;\r\n"
                            "CAT=04; INCAT=10; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=2; InParent=0;\r\n"
                            "CAT=13; INCAT=3; ClassName=TCardEmul; ParentCat=0;\r\n"),
              1);
    const std::vector<std::int32_t> generic = {actCreateChild, actRemoveChild, actGetParams, actSetParams,
                                               actGetParamsText, actSetPendingParams, actSetParamsText,
                                               actGetInfoTree, actGetAlias, actGetStructure};
    const std::vector<std::int32_t> line = {actAdapterState, actAdapterInfo, actChanFormat, actChanEnable,
                                            actChanOptions, actChanGain, actChanLineMode, actChanPhantomPower,
                                            actChanDial, actDevQuery, actDevQueryArgs, actDevGetParam,
                                            actDevSetParam, evVoiceBlock, evHwSignal};
    const std::vector<std::int32_t> adapter = {actAdapterState, actAdapterInfo, actGetHwId, actSetHwId,
                                               actChanFormat, actChanEnable, actChanOptions, actChanGain,
                                               actChanLineMode, actChanDial, actChanPhantomPower, actDevQuery,
                                               actDevQueryArgs, actDevGetParam, actDevSetParam, actUploadFirmware};
    struct Target {
        const char* what;
        std::uint16_t cat, inCat;
        std::vector<std::int32_t> codes;
    } targets[] = {
        {"the root", 0, 0, generic},
        {"the root's structure", 0, 0, {actSetStructure}},
        {"a probe card's channel", 4, 1, line},
        {"an analog adapter", 19, 1, adapter},
        {"an analog adapter's channel", 4, 9, line},
        {"an ISDN adapter", 19, 2, adapter},
        {"an ISDN adapter's channel", 4, 10, line},
        {"the emulated card", 19, 3, generic},
        {"every channel", 4, 0xFFFF, line},
        {"every object", 0xFFFF, 0xFFFF, generic},
    };
    // The buffer ends at a guard page; it is filled with '#' before each call and must read back
    // unchanged afterwards.
    GuardedBuffer data(600);  // more than any record an action takes
    for (const auto& t : targets)
        for (std::int32_t code : t.codes)
            for (std::int32_t s : {INT32_MIN, INT32_MIN + 1, -1}) {
                SCOPED_TRACE(std::string(t.what) + ", action " + std::to_string(code) + ", size " + std::to_string(s));
                data.Fill('#');
                std::int32_t size = s;
                EXPECT_EQ(CommandToHw(t.cat, t.inCat, code, data.data(), &size), 0);
                EXPECT_EQ(size, s);
                EXPECT_EQ(data.Text(), std::string(600, '#'));
            }
    // Nothing was made or taken away.
    std::int32_t size = 0;
    // The root still holds exactly the four cards made above.
    EXPECT_EQ(CommandToHw(0, 0, actChildCount, nullptr, &size), 4);
}

TEST(VoiceData, FormatRatesAndCategoryNames) {
    const std::pair<std::uint16_t, std::uint32_t> rates[] = {
        {0, 1}, {1, 8000}, {2, 2000}, {3, 3000}, {4, 4000}, {5, 1}, {8, 8000}, {9, 16000}, {18, 4000},
        {19, 6000}, {20, 8000}, {24, 16000}, {25, 32000}, {26, 2788}, {27, 4182}, {28, 5575}, {32, 11150},
        {33, 22300}, {34, 1}, {0xFFFF, 1},
    };
    // Format codes the library does not know, such as 0, 5, 34 and 0xFFFF, answer a rate of 1.
    for (auto [format, rate] : rates) EXPECT_EQ(DataFormatRate(format), rate) << format;
    EXPECT_STREQ(CategoryName(0), "Root");
    EXPECT_STREQ(CategoryName(4), "Rec. Channel");
    EXPECT_STREQ(CategoryName(19), "Rec. Card");
    EXPECT_STREQ(CategoryName(28), "Control Card");
    // A category with no name gives an empty string, not a null pointer.
    EXPECT_STREQ(CategoryName(5), "");
}

TEST(HwIdList, ListsPresentAdaptersInQuotes) {
    // The enumerator is swapped for a fixed list; an id containing a quote is left out of the
    // list.
    SetHwIdEnumerator([] { return std::vector<std::string>{"VH-1", "bad\"id", "VH-2"}; });
    const std::string list = "\"VH-1\",\"VH-2\"";
    std::int32_t size = 0;
    // A null buffer only asks for the size: the answer is 0, and size becomes the list length plus
    // its terminating zero, 13 + 1 = 14.
    EXPECT_EQ(GetHwIdList(nullptr, &size), 0);
    EXPECT_EQ(size, static_cast<std::int32_t>(list.size() + 1));
    char buf[64];
    size = static_cast<std::int32_t>(list.size());
    // A size equal to the list length is one byte short, so the call answers 0 and reports 14
    // again.
    EXPECT_EQ(GetHwIdList(buf, &size), 0);  // the terminating zero must fit
    EXPECT_EQ(size, static_cast<std::int32_t>(list.size() + 1));
    EXPECT_EQ(GetHwIdList(buf, &size), 1);
    EXPECT_STREQ(buf, list.c_str());
    // Without a size pointer nothing can be checked, so the call answers 0.
    EXPECT_EQ(GetHwIdList(buf, nullptr), 0);
    // A size below 0 is a buffer too small: the needed size comes back, nothing is written.
    for (std::int32_t s : {INT32_MIN, INT32_MIN + 1, -1}) {
        GuardedBuffer guarded(64);
        size = s;
        EXPECT_EQ(GetHwIdList(reinterpret_cast<char*>(guarded.data()), &size), 0);
        EXPECT_EQ(size, static_cast<std::int32_t>(list.size() + 1));
        EXPECT_EQ(guarded.Text(), std::string(64, '#'));
    }
    // With no enumerator the list is empty: only the terminating zero, so size 1 is enough.
    SetHwIdEnumerator(nullptr);
    size = 1;
    EXPECT_EQ(GetHwIdList(buf, &size), 1);
    EXPECT_STREQ(buf, "");
}

TEST_F(HostFixture, HostDrivesATreeAndReceivesEventsWhileCallingBack) {
    ASSERT_EQ(SendStructure(StructureFor(0, {0, 1}) + StructureFor(1, {5})), 1);
    // While it runs, the host's procedure answers each channel reset with its line settings.
    std::atomic<long> callbacksIntoLibrary{0};
    // Every ring makes the host call back into the library from inside the event procedure, and
    // each accepted callback is counted.
    Sink().hook = [&](std::uint32_t cat, std::uint32_t inCat, std::int32_t code, void*, std::int32_t*) -> std::int32_t {
        if (code == evRing) {
            std::uint8_t settings[6] = {0, 0, 0, 0, 1, 0};
            std::int32_t size = sizeof settings;
            if (CommandToHw(static_cast<std::uint16_t>(cat), static_cast<std::uint16_t>(inCat), actChanFormat,
                            settings, &size) == 1)
                callbacksIntoLibrary.fetch_add(1);
        }
        return 0;
    };
    // Static switches read by every probe card, set before the start.
    TProbeCard::voice = true;
    TProbeCard::rings = true;
    std::int32_t size = 0;
    // actStart on the root starts the workers that produce events.
    ASSERT_EQ(CommandToHw(0, 0, actStart, nullptr, &size), 1);
    auto* card0 = Find<TProbeCard>(19, 0);
    auto* card1 = Find<TProbeCard>(19, 1);
    // Waits until both cards have released more than 20 blocks and the host has called back more
    // than 20 times, so shutdown happens while all of this is still running.
    ASSERT_TRUE(WaitFor([&] { return card0->released > 20 && card1->released > 20 && callbacksIntoLibrary > 20; }));
    DoneVostrelHw();
    EXPECT_EQ(TProbeCard::alive.load(), 0);
    // If the count is unchanged after 20 ms, no worker is still sending events after DoneVostrelHw
    // returns.
    const long after = Sink().count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Sink().count.load(), after);  // every worker has stopped
    bool sawCard1 = false;
    for (const auto& e : Sink().Seen()) {
        EXPECT_EQ(e.cat, 4u);
        EXPECT_TRUE(e.inCat == 0 || e.inCat == 1 || e.inCat == 13) << e.inCat;
        if (e.code == evVoiceBlock) {
            EXPECT_EQ(e.size, kVoiceBlockSize);
        }
        sawCard1 = sawCard1 || e.inCat == 13;
    }
    EXPECT_TRUE(sawCard1);
}

TEST(SharedLibrary, ExportsTheFourFunctions) {
    // The built library is loaded on its own, and its four entry points are looked up by name as a
    // host would.
    void* lib = dlopen(VOSTRELHW_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<decltype(&InitVostrelHw)>(dlsym(lib, "InitVostrelHw"));
    auto command = reinterpret_cast<decltype(&CommandToHw)>(dlsym(lib, "CommandToHw"));
    auto done = reinterpret_cast<decltype(&DoneVostrelHw)>(dlsym(lib, "DoneVostrelHw"));
    auto ids = reinterpret_cast<decltype(&GetHwIdList)>(dlsym(lib, "GetHwIdList"));
    ASSERT_TRUE(init && command && done && ids);
    // A symbol of the library's internal classes must not be exported.
    EXPECT_EQ(dlsym(lib, "_ZN3qel6linehw6TBlock7ReleaseEPS1_"), nullptr);  // nothing else is visible
    THwInitRec rec{&HostEventProc};
    ASSERT_EQ(init(&rec), 0);
    TempHostFolder host;
    // A channel put straight under the root (ParentCat=0), which counts as the root's one child.
    std::string text = "CAT=04; INCAT=0; ClassName=TVhwRecChannel; ParentCat=0; ParentInCat=0;\r\n";
    std::int32_t size = static_cast<std::int32_t>(text.size());
    EXPECT_EQ(command(0, 0, actSetStructure, text.data(), &size), 1);
    size = 0;
    EXPECT_EQ(command(0, 0, actChildCount, nullptr, &size), 1);
    std::int32_t need = 0;
    // This loaded copy lists no adapters, so only the terminating zero is needed.
    EXPECT_EQ(ids(nullptr, &need), 0);
    EXPECT_EQ(need, 1);
    done();
    dlclose(lib);
}
