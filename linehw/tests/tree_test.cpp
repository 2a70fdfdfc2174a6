#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

using namespace qel::linehw;
using namespace qel::linehw::test;

TEST(Classifier, FilesObjectsAtTheirAddressOrTheFirstFreeIndex) {
    auto classifier = std::make_shared<TClassifier>();
    TBlockLinks links{classifier, nullptr, nullptr, 0};
    TBlock* a = TBlock::Make<TProbePlain>("CAT=4; INCAT=FFFF", links);
    TBlock* b = TBlock::Make<TProbePlain>("CAT=4; INCAT=ffff", links);
    TBlock* c = TBlock::Make<TProbePlain>("CAT=4; INCAT=1", links);
    EXPECT_EQ(a->GetObjId().InCat, 0);
    EXPECT_EQ(b->GetObjId().InCat, 1);
    EXPECT_EQ(c->GetObjId().Cat, 0xFFFF);  // the address was taken: unreachable
    EXPECT_EQ(c->GetObjId().InCat, 0xFFFF);
    classifier->URgObj(a);
    EXPECT_EQ(a->GetObjId().InCat, 0xFFFF);
    TBlock* d = TBlock::Make<TProbePlain>("CAT=4; INCAT=ffff", links);
    EXPECT_EQ(d->GetObjId().InCat, 0);  // the freed index is given again
    TObjId next = MakeObjId(4, 0, 0);
    classifier->GetNext(next);
    EXPECT_EQ(next.InCat, 1);
    classifier->GetNext(next);
    EXPECT_EQ(next.InCat, 0);  // none after 1
    for (TBlock* x : {a, b, c, d}) TBlock::Release(x);
    EXPECT_EQ(classifier->Find(4, 0), nullptr);
    EXPECT_EQ(classifier->Find(4, 1), nullptr);
}

// The broadcast category (FFFF) holds no object: a block that names it is filed nowhere, so a
// released one is not left behind for FreeAll (it once stayed in a row of its own, freed).
TEST(Classifier, ABlockInTheBroadcastCategoryIsFiledNowhere) {
    auto classifier = std::make_shared<TClassifier>();
    TBlockLinks links{classifier, nullptr, nullptr, 0};
    for (const char* text : {"CAT=FFFF; INCAT=1", "CAT=FFFF; INCAT=FFFF"}) {
        SCOPED_TRACE(text);
        TBlock* a = TBlock::Make<TProbePlain>(text, links);
        EXPECT_EQ(a->GetObjId().Cat, 0xFFFF);
        EXPECT_EQ(a->GetObjId().InCat, 0xFFFF);
        EXPECT_EQ(classifier->Find(0xFFFF, 1), nullptr);
        EXPECT_EQ(classifier->Find(0xFFFF, 0), nullptr);
        TBlock::Release(a);
        classifier->FreeAll();
    }
}

TEST(SimpleList, GrowsByTenAndClosesGaps) {
    TSimpleList l;
    int items[12];
    for (int& i : items) l.Add(&i);
    EXPECT_EQ(l.Count(), 12);
    EXPECT_EQ(l.Capacity(), 20);
    l.Delete(0);
    l.Delete(99);
    EXPECT_EQ(l.Count(), 11);
    EXPECT_EQ(l.Get(0), &items[1]);
    EXPECT_EQ(l.Get(11), nullptr);
    EXPECT_EQ(l.Get(-1), nullptr);
    l.Clear();
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.Capacity(), 0);
}

TEST(Classifier, CategoryClassListsHoldEachNameOnce) {
    TClassifier c;
    c.AddCatClass(19, "TRkUsbAnalog");
    c.AddCatClass(19, "tcardemul");
    c.AddCatClass(19, "TRKUSBANALOG");
    EXPECT_EQ(c.CatClasses(19), ";TRKUSBANALOG;TCARDEMUL;");
}

namespace {
class Tree : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_EQ(SendStructure(StructureFor(0, {0, 2}) +
                                "CAT=14; INCAT=5; ClassName=TProbePlain; ParentCat=0; ParentInCat=0; InParent=0;\r\n" +
                                "CAT=14; INCAT=6; ClassName=TProbePlain; ParentCat=0; ParentInCat=0; InParent=0;\r\n"),
                  1);
    }
    static std::int32_t Act(std::uint16_t cat, std::uint16_t inCat, std::int32_t code, void* data, std::int32_t size) {
        return CommandToHw(cat, inCat, code, data, &size);
    }
    static TChildCreateRec CreateRec(std::int32_t index, const char* cls, std::uint16_t cat, std::uint16_t inCat) {
        return CreateRecord(index, cls, cat, inCat);
    }
};
}  // namespace

TEST_F(Tree, CreateChildFillsTheAskedSlotOnce) {
    TChildCreateRec rec = CreateRec(3, "TVhwRecChannel", 4, 0x20);
    EXPECT_EQ(Act(19, 0, actCreateChild, &rec, sizeof rec), static_cast<std::int32_t>(0x00200004));
    EXPECT_EQ(Act(19, 0, actCreateChild, &rec, sizeof rec), -1);  // slot 3 is taken now
    rec.Index = 8;
    EXPECT_EQ(Act(19, 0, actCreateChild, &rec, sizeof rec), -1);  // the card has 8 lines
    rec = CreateRec(4, "TNoSuchClass", 4, 0x21);
    EXPECT_EQ(Act(19, 0, actCreateChild, &rec, sizeof rec), -1);
    rec = CreateRec(4, "tvhwrecchannel", 4, 0x22);  // class names ignore case
    EXPECT_EQ(Act(19, 0, actCreateChild, &rec, sizeof rec - 1), 0);  // too small: nothing happens
    EXPECT_EQ(Act(19, 0, actChildCount, nullptr, 0), 3);
    EXPECT_EQ(Act(19, 0, actCreateChild, &rec, sizeof rec), static_cast<std::int32_t>(0x00220004));
    EXPECT_EQ(Act(19, 0, actChildCount, nullptr, 0), 4);
    EXPECT_EQ(Act(4, 0x22, actGetIndex, nullptr, 0), 4);
}

// A child without a slot takes the lowest free one, also after children went away below the
// slots filled last (the parent remembers where the free slots begin).
TEST_F(Tree, FirstFreeSlotIsFoundAfterRemovals) {
    auto create = [&](std::uint16_t inCat) {
        TChildCreateRec rec = CreateRec(-1, "TVhwRecChannel", 4, inCat);
        const std::int32_t made = Act(19, 0, actCreateChild, &rec, sizeof rec);
        return made > 0 ? Act(4, inCat, actGetIndex, nullptr, 0) : -1;
    };
    EXPECT_EQ(create(0x31), 1);  // lines 0 and 2 are taken
    EXPECT_EQ(create(0x32), 3);
    std::int32_t index = 1;
    EXPECT_EQ(Act(19, 0, actRemoveChild, &index, sizeof index), 1);
    index = 0;
    EXPECT_EQ(Act(19, 0, actRemoveChild, &index, sizeof index), 1);
    EXPECT_EQ(create(0x33), 0);
    EXPECT_EQ(create(0x34), 1);
    EXPECT_EQ(create(0x35), 4);
    for (std::uint16_t c = 0x36; c < 0x39; ++c) EXPECT_EQ(create(c), c - 0x36 + 5);
    EXPECT_EQ(create(0x39), -1);  // the card has 8 lines
}

TEST_F(Tree, BroadcastsReachEveryObjectAndStayInsideTheBuffer) {
    std::int32_t size = 4;
    EXPECT_EQ(CommandToHw(4, 0xFFFF, actChildCount, nullptr, &size), 0);
    EXPECT_EQ(size, 4);  // the first channel "consumes" the whole size, the others get 0

    // Each plain block claims a million bytes; what it reports is clamped to the room left.
    char buf[4] = {0, 0, 0, 0};
    size = sizeof buf;
    EXPECT_EQ(CommandToHw(20, 0xFFFF, TProbePlain::kOverclaim, buf, &size), 0);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(buf[0], 'P');
    size = 2;
    EXPECT_EQ(CommandToHw(0xFFFF, 0xFFFF, TProbePlain::kOverclaim, buf, &size), 0);
    EXPECT_EQ(size, 2);
    // A null size counts as 0; an address without an object leaves the size alone.
    EXPECT_EQ(CommandToHw(20, 5, TProbePlain::kOverclaim, buf, nullptr), 1);
    size = 9;
    EXPECT_EQ(CommandToHw(19, 40, actChildCount, nullptr, &size), 0);
    EXPECT_EQ(size, 9);
    size = 9;
    CommandToHw(77, 0xFFFF, actChildCount, nullptr, &size);  // no such category
    EXPECT_EQ(size, 9);
}

TEST_F(Tree, ABroadcastEndsAlthoughItMakesObjectsInItsOwnCategory) {
    // The first channel takes the record (it reports the whole size as used) and makes a channel,
    // filed in the same category at the first free index; the broadcast still ends.
    TChildCreateRec rec = CreateRec(-1, "TVhwRecChannel", 4, 0xFFFF);
    std::int32_t size = sizeof rec;
    EXPECT_EQ(CommandToHw(4, 0xFFFF, actCreateChild, &rec, &size), 0);
    EXPECT_EQ(size, static_cast<std::int32_t>(sizeof rec));
    EXPECT_EQ(Act(4, 0, actChildCount, nullptr, 0), 1);
    EXPECT_EQ(Act(4, 2, actChildCount, nullptr, 0), 0);
    EXPECT_NE(CurrentClassifier()->Find(4, 1), nullptr);
    EXPECT_EQ(CurrentClassifier()->Find(4, 3), nullptr);
}

TEST_F(Tree, StructureListingMeasuresCopiesAndReadsBack) {
    std::int32_t size = 0;
    const std::int32_t total = CommandToHw(0, 0, actGetStructure, nullptr, &size);
    EXPECT_EQ(size, -total);
    std::string buf(static_cast<std::size_t>(total), '\0');
    size = total;
    EXPECT_EQ(CommandToHw(0, 0, actGetStructure, buf.data(), &size), total);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buf.substr(0, buf.find("\r\n") + 2),
              "CAT=0013; INCAT=0000; ParentCat=0000; ParentInCat=0000; InParent=0000; ClassName=TProbeCard;   \r\n");
    EXPECT_NE(buf.find("CAT=0004; INCAT=0002; ParentCat=0013; ParentInCat=0000; InParent=0002; ClassName=TVhwRecChannel;"),
              std::string::npos);
    // A short buffer gets only the lines that fit, whole.
    std::string small(60, '#');
    size = 60;
    EXPECT_EQ(CommandToHw(0, 0, actGetStructure, small.data(), &size), total);
    EXPECT_EQ(small, std::string(60, '#'));
    EXPECT_EQ(size, 60 - total);

    // The listing is a structure text: a fresh library builds the same tree from it.
    DoneVostrelHw();
    THwInitRec rec{&HostEventProc};
    ASSERT_EQ(InitVostrelHw(&rec), 0);
    ASSERT_EQ(SendStructure(buf), 1);
    std::string again(buf.size(), '\0');
    size = total;
    EXPECT_EQ(CommandToHw(0, 0, actGetStructure, again.data(), &size), total);
    EXPECT_EQ(again, buf);
}

// The listing into a buffer that ends right before a guard page: a size that cannot be right
// (below 0) is refused before any arithmetic on it, and no size makes the listing write past
// the room the caller named.
TEST_F(Tree, StructureListingKeepsInsideTheCallersRoom) {
    std::int32_t size = 0;
    const std::int32_t total = CommandToHw(0, 0, actGetStructure, nullptr, &size);
    ASSERT_GT(total, 64);
    std::string full(static_cast<std::size_t>(total), '\0');
    size = total;
    ASSERT_EQ(CommandToHw(0, 0, actGetStructure, full.data(), &size), total);
    const std::size_t allButLast = full.rfind("\r\n", full.size() - 3) + 2;
    struct Case {
        const char* why;
        std::int32_t size;
        std::int32_t answer;
        std::int32_t sizeAfter;
        std::size_t written;  // bytes of the listing at the buffer's start; the rest untouched
    } cases[] = {
        {"the lowest size", INT32_MIN, 0, INT32_MIN, 0},
        {"one above the lowest", INT32_MIN + 1, 0, INT32_MIN + 1, 0},
        {"minus one", -1, 0, -1, 0},
        {"one byte short", total - 1, total, -1, allButLast},
        {"exact", total, total, 0, full.size()},
        {"one byte more than the buffer", total + 1, total, 1, full.size()},
    };
    GuardedBuffer buf(static_cast<std::size_t>(total));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        buf.Fill('#');
        size = c.size;
        EXPECT_EQ(CommandToHw(0, 0, actGetStructure, buf.data(), &size), c.answer);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(buf.Text(), full.substr(0, c.written) + std::string(full.size() - c.written, '#'));
    }
    // A 64-byte buffer, as a host might pass, with the lowest sizes.
    GuardedBuffer small(64);
    for (std::int32_t s : {INT32_MIN, INT32_MIN + 1, -1}) {
        size = s;
        EXPECT_EQ(CommandToHw(0, 0, actGetStructure, small.data(), &size), 0);
        EXPECT_EQ(size, s);
        EXPECT_EQ(small.Text(), std::string(64, '#'));
    }
    // Inside the tree a room below 0 only means lines left out: it stops at the lowest size
    // instead of wrapping round to a room the buffer does not have.
    size = INT32_MIN + 1;
    EXPECT_EQ(CurrentRoot()->RunAct(actGetStructure, small.data(), &size), total);
    EXPECT_EQ(size, INT32_MIN);
    EXPECT_EQ(small.Text(), std::string(64, '#'));
}

TEST_F(Tree, InfoTreeListsAsManyRecordsAsFit) {
    TBlockInfo recs[2];
    std::memset(recs, 0xEE, sizeof recs);
    TInfoCursor cur{0, reinterpret_cast<std::uint8_t*>(recs), sizeof recs};
    EXPECT_EQ(Act(0, 0, actGetInfoTree, &cur, sizeof cur), 0);
    const std::uint8_t* out = cur.Output;
    const std::uint32_t left = cur.Left;
    const std::uint8_t depth = cur.Depth;
    EXPECT_EQ(out, reinterpret_cast<std::uint8_t*>(recs) + sizeof recs);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(recs[0].Cat, 0);
    EXPECT_EQ(recs[0].Depth, 0);
    EXPECT_EQ(recs[0].State, 1);
    EXPECT_EQ(recs[1].Cat, 19);
    EXPECT_EQ(recs[1].Depth, 1);
    EXPECT_EQ(Act(0, 0, actGetInfoTree, &cur, sizeof cur - 1), 0);
}

// Objects asking for the first free index of their category get 0, 1, 2 ... (the classifier
// remembers where the free indexes begin); once every index below the broadcast address is
// taken, a further one is refused with a log line instead of joining the tree unreachable, and
// an index given back is given again.
TEST_F(Tree, FirstFreeIndexUntilTheCategoryIsFull) {
    constexpr std::uint16_t kCat = 0x30;
    auto line = [](int k) {
        return "CAT=30; INCAT=FFFF; ClassName=TProbePlain; ParentCat=0; ParentInCat=0; InParent=0; prmAlias=P" +
               std::to_string(k) + ";\r\n";
    };
    const std::int32_t before = Act(0, 0, actChildCount, nullptr, 0);
    std::string text;
    for (int k = 0; k <= 0xFFFF; ++k) text += line(k);  // one more than the row holds
    ASSERT_EQ(SendStructure(text), 1);
    EXPECT_EQ(Act(0, 0, actChildCount, nullptr, 0), before + 0xFFFF);
    auto alias = [&](std::uint16_t inCat) {
        char buf[16] = {};
        std::int32_t size = sizeof buf;
        return CommandToHw(kCat, inCat, actGetAlias, buf, &size) == 1 ? std::string(buf, static_cast<std::size_t>(size))
                                                                      : std::string();
    };
    EXPECT_EQ(alias(0), "P0");
    EXPECT_EQ(alias(0x1234), "P4660");
    EXPECT_EQ(alias(0xFFFE), "P65534");
    std::string log;
    std::error_code none;
    for (const auto& f : std::filesystem::directory_iterator(host_.logs(), none))
        if (f.path().filename().string().rfind("TRoot_", 0) == 0) log += ReadFile(f.path());
    EXPECT_NE(log.find("Category 0030 is full"), std::string::npos) << log;

    // An index given back is the first free one again.
    std::int32_t slot = Act(kCat, 0x1234, actGetIndex, nullptr, 0);
    ASSERT_EQ(Act(0, 0, actRemoveChild, &slot, sizeof slot), 1);
    EXPECT_EQ(alias(0x1234), "");
    ASSERT_EQ(SendStructure(line(70000)), 1);
    EXPECT_EQ(alias(0x1234), "P70000");
}

TEST_F(Tree, ParameterActions) {
    // Text form: exact room works, one byte less answers 0 and keeps the size.
    std::int32_t size = 0;
    std::string buf(1000, '\0');
    size = 1000;
    ASSERT_EQ(CommandToHw(0, 0, actGetParamsText, buf.data(), &size), 1);
    const std::int32_t len = size;
    std::size_t pos = 0;
    std::string outer, addr, extra, coded;
    ASSERT_TRUE(UnpackField(buf.substr(0, static_cast<std::size_t>(len)), pos, outer));
    pos = 0;
    ASSERT_TRUE(UnpackField(outer, pos, addr) && UnpackField(outer, pos, extra) && UnpackField(outer, pos, coded));
    EXPECT_EQ(addr, "00000000");
    TParams rootParams;
    ASSERT_TRUE(rootParams.DecodeAll(coded, true));
    EXPECT_EQ(rootParams.Find(prmDebugMask)->GetVariants(), "\"dbgError\",\"dbgCreate\"");
    size = len - 1;
    EXPECT_EQ(CommandToHw(0, 0, actGetParamsText, buf.data(), &size), 0);
    EXPECT_EQ(size, len - 1);

    // As an object: the block keeps the copy it hands out until its next one, so a host that
    // asks again and again frees nothing and leaks nothing; a changed copy sent back sets the
    // debug mask.
    TParams* copy = nullptr;
    EXPECT_EQ(Act(0, 0, actGetParams, &copy, sizeof copy - 1), 0);
    for (int i = 0; i < 50; ++i) {
        copy = nullptr;
        ASSERT_EQ(Act(0, 0, actGetParams, &copy, sizeof copy), 1);
        ASSERT_NE(copy, nullptr);
    }
    copy->Find(prmDebugMask)->SetBits(3);
    copy->Find(prmAlias)->SetString("Root alias");
    EXPECT_EQ(Act(0, 0, actSetPendingParams, &copy, sizeof copy), 1);
    EXPECT_EQ(CurrentRoot()->GetDebugMask(), 0u);  // pending only
    EXPECT_EQ(Act(0, 0, actApplyPendingParams, nullptr, 0), 1);
    EXPECT_EQ(CurrentRoot()->GetDebugMask(), 3u);
    char alias[4];
    EXPECT_EQ(Act(0, 0, actGetAlias, alias, 0), 1);
    size = 4;
    EXPECT_EQ(CommandToHw(0, 0, actGetAlias, alias, &size), 1);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(std::string(alias, 4), "Root");

    // A counted text (32-bit length in front of the characters) sets parameters too.
    TParams next;
    next.AddBitSet(prmDebugMask, 0, 1, "");
    const std::string text = next.EncodeAll();
    std::vector<char> counted(4 + text.size());
    const std::int32_t n = static_cast<std::int32_t>(text.size());
    std::memcpy(counted.data(), &n, 4);
    std::memcpy(counted.data() + 4, text.data(), text.size());
    const char* chars = counted.data() + 4;
    const char* const* cell = &chars;
    EXPECT_EQ(Act(0, 0, actSetParamsText, &cell, sizeof cell), 1);
    EXPECT_EQ(CurrentRoot()->GetDebugMask(), 1u);
    // A malformed coded text changes nothing.
    counted[4] = '\x85';
    EXPECT_EQ(Act(0, 0, actSetParamsText, &cell, sizeof cell), 0);
    EXPECT_EQ(CurrentRoot()->GetDebugMask(), 1u);
    // A null list is refused.
    TParams* none = nullptr;
    EXPECT_EQ(Act(0, 0, actSetParams, &none, sizeof none), 0);
}

TEST_F(Tree, StartStopAndRestartWorkers) {
    auto* card = Find<TProbeCard>(19, 0);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(Act(4, 0, actStart, nullptr, 0), 1);  // a channel has no thread to start
    EXPECT_FALSE(card->ThreadRunning());
    EXPECT_EQ(Act(0, 0, actStart, nullptr, 0), 1);
    EXPECT_TRUE(card->ThreadRunning());
    EXPECT_TRUE(CurrentRoot()->ThreadRunning());
    ASSERT_TRUE(WaitFor([&] { return card->ticks > 3; }));
    EXPECT_EQ(Act(19, 0, actStopThread, nullptr, 0), 1);
    EXPECT_FALSE(card->ThreadRunning());
    const long stopped = card->ticks;
    EXPECT_EQ(Act(19, 0, actStopThread, nullptr, 0), 1);  // nothing runs: returns at once
    EXPECT_EQ(card->ticks, stopped);
    EXPECT_EQ(Act(19, 0, actStartThread, nullptr, 0), 1);
    EXPECT_TRUE(WaitFor([&] { return card->ticks > stopped + 3; }));
    EXPECT_EQ(card->starts, 2);  // each worker announced itself once
    // The root's worker ticks the thread-less blocks below it.
    auto* plain = Find<TProbePlain>(20, 5);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(WaitFor([&] { return plain->ticks > 3; }));
}

// A worker ticks every millisecond only while a block it ticks has work on a tick: with none
// below it, the root waits (once it ticked about a thousand times a second for nothing), wakes
// for a block that has work, and ends at once when stopped.
namespace {
// A host whose library also knows the quiet probe.
class QuietTree : public HostFixture {
    struct Registration {
        Registration() { AddLibraryClass(catRecCard, BlockClassOf<TProbeQuiet>()); }
        ~Registration() { RemoveLibraryClass(TProbeQuiet::kClassName); }
    } registration_;  // made before SetUp makes the root
};
}  // namespace

TEST_F(QuietTree, TheRootTicksOnlyWhileABlockBelowHasTickWork) {
    ASSERT_EQ(SendStructure(StructureFor(0, {0}) +
                            "CAT=14; INCAT=7; ClassName=TProbeQuiet; ParentCat=0; ParentInCat=0; InParent=0;\r\n"),
              1);
    auto* quiet = Find<TProbeQuiet>(20, 7);
    ASSERT_NE(quiet, nullptr);
    std::int32_t none = 0;
    ASSERT_EQ(CommandToHw(0, 0, actStart, nullptr, &none), 1);
    ASSERT_TRUE(CurrentRoot()->ThreadRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(quiet->ticks, 3);

    // A block with work on a tick: the root ticks everything below it again.
    ASSERT_EQ(SendStructure("CAT=14; INCAT=8; ClassName=TProbePlain; ParentCat=0; ParentInCat=0; InParent=0;\r\n"), 1);
    auto* plain = Find<TProbePlain>(20, 8);
    ASSERT_NE(plain, nullptr);
    const long before = quiet->ticks;
    EXPECT_TRUE(WaitFor([&] { return plain->ticks > 3 && quiet->ticks > before + 3; }));

    // It goes: the root waits again.
    ASSERT_EQ(CommandToHw(20, 8, actFree, nullptr, &none), 1);
    ASSERT_EQ(Find<TProbePlain>(20, 8), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long settled = quiet->ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(quiet->ticks - settled, 2);

    ASSERT_EQ(CommandToHw(0, 0, actStopThread, nullptr, &none), 1);
    EXPECT_FALSE(CurrentRoot()->ThreadRunning());
}

TEST_F(Tree, FailingTickIsLoggedAndTheWorkerGoesOn) {
    ASSERT_EQ(SendStructure("CAT=13; INCAT=9; ClassName=TThrowingCard; ParentCat=0; ParentInCat=0;\r\n"), 1);
    auto* card = Find<TThrowingCard>(19, 9);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(Act(19, 9, actStartThread, nullptr, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return card->ticks > 2; }));
    EXPECT_EQ(Act(19, 9, actStopThread, nullptr, 0), 1);
    std::string log;
    for (const auto& f : std::filesystem::directory_iterator(host_.logs()))
        if (f.path().filename().string().rfind("block_except_", 0) == 0) log = ReadFile(f.path());
    // HH:MM:SS.mmmm: TThrowingCard: OnIdle at 0x and 8 hexadecimal digits
    const std::string head = ": TThrowingCard: OnIdle at 0x";
    ASSERT_GE(log.size(), 13 + head.size() + 10) << log;
    EXPECT_EQ(log[2], ':');
    EXPECT_EQ(log[8], '.');
    EXPECT_EQ(log.substr(13, head.size()), head) << log;
    const std::string addr = log.substr(13 + head.size(), 8);
    EXPECT_EQ(addr.find_first_not_of("0123456789ABCDEF"), std::string::npos) << log;
    EXPECT_EQ(log.substr(13 + head.size() + 8, 2), "\r\n");
}

TEST_F(Tree, MissingChildIsLoggedAsAnError) {
    CurrentRoot()->SetDebugMask(1);
    EXPECT_EQ(CurrentRoot()->ChildAct(9, actTick, nullptr, nullptr), 0);
    std::string log;
    for (const auto& f : std::filesystem::directory_iterator(host_.logs())) log += ReadFile(f.path());
    EXPECT_NE(log.find("00000000: ******** No such child: 9 for actcode=0x0001\r\n"), std::string::npos) << log;
}

TEST_F(Tree, FreeRemovesABlockButNotTheRoot) {
    std::int32_t size = 0;
    EXPECT_EQ(CommandToHw(4, 2, actFree, nullptr, &size), 1);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(Find<TVhwRecChannel>(4, 2), nullptr);
    EXPECT_EQ(Act(19, 0, actChildCount, nullptr, 0), 1);
    EXPECT_EQ(Act(0, 0, actFree, nullptr, 0), 0);  // the library frees its root itself
    EXPECT_EQ(Act(0, 0, actChildCount, nullptr, 0), 3);
    std::int32_t index = 0;
    EXPECT_EQ(Act(0, 0, actRemoveChild, &index, 3), 0);
    EXPECT_EQ(Act(0, 0, actRemoveChild, &index, 4), 1);
    EXPECT_EQ(Find<TProbeCard>(19, 0), nullptr);
    EXPECT_EQ(Find<TVhwRecChannel>(4, 0), nullptr);  // the card's subtree went with it
}

TEST_F(Tree, ABlockCanBeStoppedAndRemovedFromItsOwnWorker) {
    // The host's event procedure runs on the card's worker thread; stopping the card, and then
    // freeing it, from there must not wait for that very thread.
    std::atomic<int> phase{0};
    Sink().hook = [&](std::uint32_t, std::uint32_t, std::int32_t code, void*, std::int32_t*) -> std::int32_t {
        if (code != evRing) return 0;
        std::int32_t size = 0;
        if (phase == 0) {
            CommandToHw(19, 0, actStopThread, nullptr, &size);
            phase = 1;
        } else if (phase == 2) {
            CommandToHw(19, 0, actFree, nullptr, &size);
            phase = 3;
        }
        return 0;
    };
    TProbeCard::rings = true;
    auto* card = Find<TProbeCard>(19, 0);
    EXPECT_EQ(Act(19, 0, actStartThread, nullptr, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return phase == 1 && !card->ThreadRunning(); }));
    phase = 2;
    EXPECT_EQ(Act(19, 0, actStartThread, nullptr, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return phase == 3 && TProbeCard::alive == 0; }));
    EXPECT_EQ(Act(0, 0, actChildCount, nullptr, 0), 2);
    EXPECT_EQ(Find<TVhwRecChannel>(4, 0), nullptr);
}
