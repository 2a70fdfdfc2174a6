// The phone-line device against a stand-in of the adapter library: what it describes and sends,
// how it gathers voice records into blocks, its alarms, switches and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../engine/library_log_capture.h"
#include "devices/vostrelline.h"
#include "vostrelline_fixture.h"
#include "win/clock.h"

namespace qel::sound::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 2026-12-14 10:00:00 UTC as a FILETIME.
constexpr std::uint64_t kFileTime = 134'101'080'000'000'000ull;

template <class R>
Bytes Raw(const R& r) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    return Bytes(p, p + sizeof r);
}

class VostrelLineTest : public ::testing::Test {
protected:
    ManualClock clock{46000.5, true};  // the 100 ms pauses between actions pass at once
    ScopedClock scoped{clock};
    FakeLineLibrary lib;

    // Delivers an event as the library's worker would.
    void Event(std::uint32_t inCat, std::int32_t code, Bytes data, std::uint32_t cat = 4) {
        std::int32_t size = static_cast<std::int32_t>(data.size());
        ASSERT_NE(lib.proc, nullptr);
        lib.proc(cat, inCat, code, data.empty() ? nullptr : data.data(), &size);
    }
    void Voice(std::uint32_t inCat, const Bytes& record) { Event(inCat, evVoiceBlock, record); }
    void Vox(std::uint32_t inCat, std::uint8_t v) { Event(inCat, evVox, {v}); }
};

TEST_F(VostrelLineTest, OpenDescribesTheAdapterInHexadecimalAndConfiguresEachActiveLine) {
    TVostrelLine dev;
    ASSERT_TRUE(dev.initialised());
    LineRecord rec(2, "5&1a2b&0&1",
                   {{0, true, 7, "Desk"}, {1, false, 8}, {2, true, 9, "Door", 8, false, 0, true, true}});
    SoundDevPar::SetChanGainNoAgc(rec.get(), 2, 4.5f);
    SoundDevPar::SetChanGainHw(rec.get(), 2, 3.1f);
    SoundDevPar::SetChanGainProg(rec.get(), 2, 12.0f);
    SoundDevPar::SetChanAgcTime(rec.get(), 2, 300);
    ASSERT_EQ(dev.Open(rec.get()), 1);

    const auto calls = lib.Calls();
    ASSERT_GE(calls.size(), 3u + 2 * 5);
    // One object per CR LF line; adapter 2's lines are objects 2 × 8 + k = 0x10 and 0x12.
    EXPECT_EQ(calls[0].code, actSetStructure);
    EXPECT_EQ(std::string(calls[0].data.begin(), calls[0].data.end()),
              "CAT=13; INCAT=2; ClassName=TRkUsbAnalog; ParentCat=0; ParentInCat=0; InParent=2; "
              "prmDevHwId=5&1a2b&0&1; prmDebugMask=0;\r\n"
              "CAT=04; INCAT=10; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=2; InParent=0;\r\n"
              "CAT=04; INCAT=12; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=2; InParent=2;\r\n");
    EXPECT_EQ(calls[1].cat, 19);  // is the adapter there?
    EXPECT_EQ(calls[1].inCat, 2);
    EXPECT_EQ(calls[1].code, actAdapterState);
    EXPECT_EQ(calls[2].code, actStart);
    struct Want {
        std::uint16_t inCat;
        std::int32_t code;
        Bytes data;
    };
    const std::vector<Want> want = {
        {0x10, actChanEnable, Raw(line::EnableRecord{0, 1})},
        {0x10, actChanFormat, Raw(line::FormatRecord{0, 2})},
        {0x10, actChanGain, Raw(line::GainRecord{0, 0, 0.0f, 1.6f, 0.0f, 100})},
        {0x10, actChanPhantomPower, Raw(line::PhantomRecord{0, 0})},
        {0x10, actChanEnable, Raw(line::EnableRecord{0, 1})},
        {0x12, actChanEnable, Raw(line::EnableRecord{2, 1})},
        {0x12, actChanFormat, Raw(line::FormatRecord{2, 8})},
        {0x12, actChanGain, Raw(line::GainRecord{2, 1, 4.5f, 3.1f, 12.0f, 300})},
        {0x12, actChanPhantomPower, Raw(line::PhantomRecord{2, 1})},
        {0x12, actChanEnable, Raw(line::EnableRecord{2, 1})},
    };
    ASSERT_EQ(calls.size(), 3 + want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(calls[3 + k].cat, 4);
        EXPECT_EQ(calls[3 + k].inCat, want[k].inCat);
        EXPECT_EQ(calls[3 + k].code, want[k].code);
        EXPECT_EQ(calls[3 + k].data, want[k].data);
    }
}

// The library takes a line's settings as what it wants and brings the adapter in line on its
// own worker: opening pauses once, 100 ms after starting the adapter, and sends the 40 actions
// of eight lines without a pause before each (with those, four adapters took 16 s to open).
TEST_F(VostrelLineTest, OpeningPausesOnceAfterTheStartNotBeforeEachAction) {
    TVostrelLine dev;
    std::vector<LineChan> chans;
    for (int k = 0; k < 8; ++k) chans.push_back({k, true, k + 1});
    LineRecord rec(0, "5&1a2b&0&1", chans);
    const std::int64_t before = clock.monotonicNs();
    ASSERT_EQ(dev.Open(rec.get()), 1);
    EXPECT_EQ((clock.monotonicNs() - before) / 1'000'000, 100);
    EXPECT_EQ(lib.Calls().size(), 3u + 8 * 5);
}

// The adapter's worker raises the channel reset when its start sequence ends, which may be while
// the opening still pauses after the start: the reset is answered with the line's settings at
// once, so the adapter has the line's format before it transmits the line.
TEST_F(VostrelLineTest, AChannelResetWhileOpeningIsAnsweredWithTheLinesSettings) {
    TVostrelLine dev;
    LineRecord rec(0, "5&1a2b&0&1", {{1, true, 5, "", 8}});
    std::vector<FakeLineLibrary::Call> answered;
    lib.afterStart = [&] {
        const std::size_t before = lib.Calls().size();
        Event(1, evChannelReset, {});
        const auto calls = lib.Calls();
        answered.assign(calls.begin() + std::ptrdiff_t(before), calls.end());
    };
    ASSERT_EQ(dev.Open(rec.get()), 1);
    std::vector<std::int32_t> codes;
    for (const auto& c : answered) codes.push_back(c.code);
    EXPECT_EQ(codes, (std::vector<std::int32_t>{actChanEnable, actChanFormat, actChanGain, actChanPhantomPower,
                                                actChanEnable}));
    ASSERT_EQ(answered.size(), 5u);
    EXPECT_EQ(answered[1].inCat, 1);
    EXPECT_EQ(answered[1].data, Raw(line::FormatRecord{1, 8}));
}

TEST_F(VostrelLineTest, HardwareIdsThatCouldInjectAnItemOrSteerAPathAreNeverDescribed) {
    const std::vector<std::string> bad = {"5&1;ClassName=TRoot", "5&1\r\nCAT=13", "..\\..\\x", "a/b", "a\"b",
                                          std::string("a\x01" "b"), "a\tb", "TCardEmul-1;ClassName=TRoot",
                                          "TCardEmul-\r\nCAT=13"};
    for (const auto& id : bad) {
        SCOPED_TRACE(id);
        TVostrelLine dev;
        LineRecord rec(0, id, {{0, true, 1}});
        lib.Clear();
        EXPECT_EQ(dev.Open(rec.get()), 0);
        for (const auto& c : lib.Calls()) EXPECT_NE(c.code, actSetStructure);
    }
    TVostrelLine dev;
    LineRecord good(0, "5&1a2b&0&1", {{0, true, 1}});
    EXPECT_EQ(dev.Open(good.get()), 1);
}

TEST_F(VostrelLineTest, OpenGivesZeroWhenTheLibraryCannotInitialiseBuildOrStart) {
    for (std::int32_t failing : {actSetStructure, actAdapterState, actStart}) {
        SCOPED_TRACE(failing);
        lib.failCode = failing;
        TVostrelLine dev;
        LineRecord rec(0, "5&1", {{0, true, 1}});
        EXPECT_EQ(dev.Open(rec.get()), 0);
        // The failed entry is built afresh at the next open, not taken as open.
        lib.failCode = -1;
        lib.Clear();
        EXPECT_EQ(dev.Open(rec.get()), 1);
        ASSERT_FALSE(lib.Calls().empty());
        // Objects the library made already are not described twice.
        EXPECT_EQ(lib.Calls()[0].code, failing == actStart ? actStart : actSetStructure);
    }
    lib.initResult = -1;
    TVostrelLine dev;
    EXPECT_FALSE(dev.initialised());
    LineRecord rec(0, "5&1", {{0, true, 1}});
    lib.Clear();
    EXPECT_EQ(dev.Open(rec.get()), 0);
    EXPECT_TRUE(lib.Calls().empty());
    const int dones = lib.dones;
    { TVostrelLine other; }
    EXPECT_EQ(lib.dones, dones);  // a library it did not initialise is left alone
}

TEST_F(VostrelLineTest, ReopeningUpdatesTheAdapterFoundByCaptionWithOnlyWhatChanged) {
    TVostrelLine dev;
    LineRecord a(0, "A&1", {{0, true, 1}, {1, true, 2}});
    LineRecord b(1, "B&1", {{0, true, 3}, {1, true, 4}});
    ASSERT_EQ(dev.Open(a.get()), 1);
    ASSERT_EQ(dev.Open(b.get()), 1);
    lib.Clear();
    // B's record again: line 1 in A-law, line 0 with phantom power, both renumbered.
    b.Set(0, {0, true, 13, "", 2, false, 0, false, true});
    b.Set(1, {1, true, 14, "", 8});
    ASSERT_EQ(dev.Open(b.get()), 1);
    const auto calls = lib.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].inCat, 8);
    EXPECT_EQ(calls[0].code, actChanPhantomPower);
    EXPECT_EQ(calls[0].data, Raw(line::PhantomRecord{0, 1}));
    EXPECT_EQ(calls[1].inCat, 9);
    EXPECT_EQ(calls[1].code, actChanFormat);
    EXPECT_EQ(calls[1].data, Raw(line::FormatRecord{1, 8}));
    // The same record unchanged sends nothing; the new numbers find the lines.
    lib.Clear();
    ASSERT_EQ(dev.Open(b.get()), 1);
    EXPECT_TRUE(lib.Calls().empty());
    Voice(9, VoiceRecord(8, 1'000'000, kFileTime, Bytes(800, 0xD5)));
    Voice(9, VoiceRecord(8, 9'500'000, kFileTime, Bytes(800, 0xD5)));
    EXPECT_EQ(dev.queued(14), 1u);
    EXPECT_EQ(dev.queued(4), 0u);
    // A line switched off in the record is disabled in the adapter; switched on again, it is
    // enabled; one that was never active gets its object and its settings.
    LineRecord b2(1, "B&1", {{0, true, 13}, {1, false, 14, "", 8}, {2, true, 15}});
    lib.Clear();
    ASSERT_EQ(dev.Open(b2.get()), 1);
    auto c2 = lib.Calls();
    ASSERT_GE(c2.size(), 2u);
    EXPECT_EQ(c2[0].inCat, 8);  // phantom power of line 0 went off in this record
    EXPECT_EQ(c2[0].data, Raw(line::PhantomRecord{0, 0}));
    EXPECT_EQ(c2[1].inCat, 9);
    EXPECT_EQ(c2[1].data, Raw(line::EnableRecord{1, 0}));
    bool described = false;
    for (const auto& c : c2)
        if (c.code == actSetStructure)
            described = std::string(c.data.begin(), c.data.end()) ==
                        "CAT=04; INCAT=A; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=1; InParent=2;\r\n";
    EXPECT_TRUE(described);
    EXPECT_EQ(c2.back().inCat, 10);
    EXPECT_EQ(c2.back().code, actChanEnable);
    Voice(10, VoiceRecord(2, 1'000'000, kFileTime, Bytes(200, 1)));
    Voice(10, VoiceRecord(2, 9'500'000, kFileTime, Bytes(200, 1)));
    EXPECT_EQ(dev.queued(15), 1u);
}

// A line switched on again has its changed settings before it is enabled, so the adapter never
// transmits it in its former format.
TEST_F(VostrelLineTest, ALineSwitchedOnAgainIsEnabledAfterItsChangedSettings) {
    TVostrelLine dev;
    LineRecord rec(0, "5&1", {{0, true, 5, "", 8}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    rec.Set(0, {0, false, 5, "", 8});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    lib.Clear();
    rec.Set(0, {0, true, 5, "", 3, false, 0, false, true});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    const auto calls = lib.Calls();
    std::vector<std::int32_t> codes;
    for (const auto& c : calls) codes.push_back(c.code);
    EXPECT_EQ(codes, (std::vector<std::int32_t>{actChanFormat, actChanPhantomPower, actChanEnable}));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].data, Raw(line::FormatRecord{0, 3}));
    EXPECT_EQ(calls[2].data, Raw(line::EnableRecord{0, 1}));
}

TEST_F(VostrelLineTest, AnIdNamingTheEmulatedCardPutsTheRecordOnTheCard) {
    TVostrelLine dev;
    LineRecord rec(1, "TCardEmul", {{0, true, 7}, {3, true, 8, "", 8}, {5, false, 9}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    auto calls = lib.Calls();
    ASSERT_EQ(calls.size(), 3u + 2 * 5);
    // The card takes no hardware identifier; its lines are numbered as an adapter's.
    EXPECT_EQ(std::string(calls[0].data.begin(), calls[0].data.end()),
              "CAT=13; INCAT=1; ClassName=TCardEmul; ParentCat=0; ParentInCat=0; InParent=1; prmDebugMask=0;\r\n"
              "CAT=04; INCAT=8; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=1; InParent=0;\r\n"
              "CAT=04; INCAT=B; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=1; InParent=3;\r\n");
    // It has no adapter state: asked for its alias, which every object answers.
    EXPECT_EQ(calls[1].cat, 19);
    EXPECT_EQ(calls[1].inCat, 1);
    EXPECT_EQ(calls[1].code, actGetAlias);
    EXPECT_TRUE(calls[1].data.empty());
    EXPECT_EQ(calls[2].code, actStart);
    EXPECT_EQ(calls[4].inCat, 8);
    EXPECT_EQ(calls[4].data, Raw(line::FormatRecord{0, 2}));
    EXPECT_EQ(calls[9].inCat, 0xB);
    EXPECT_EQ(calls[9].data, Raw(line::FormatRecord{3, 8}));
    // A line switched on later gets its object, found the same way.
    rec.Set(2, {5, true, 9});
    lib.Clear();
    ASSERT_EQ(dev.Open(rec.get()), 1);
    calls = lib.Calls();
    ASSERT_EQ(calls.size(), 2u + 5);
    EXPECT_EQ(std::string(calls[0].data.begin(), calls[0].data.end()),
              "CAT=04; INCAT=D; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=1; InParent=5;\r\n");
    EXPECT_EQ(calls[1].cat, 4);
    EXPECT_EQ(calls[1].inCat, 0xD);
    EXPECT_EQ(calls[1].code, actGetAlias);
    Voice(0xD, VoiceRecord(2, 1'000'000, kFileTime, Bytes(200, 5)));
    Voice(0xD, VoiceRecord(2, 9'500'000, kFileTime, Bytes(200, 5)));
    EXPECT_EQ(dev.queued(9), 1u);
}

TEST_F(VostrelLineTest, AnEmulatedCardTheLibraryDidNotMakeIsNotOpened) {
    lib.failCode = actGetAlias;
    TVostrelLine dev;
    LineRecord missing(2, "TCardEmul-2", {{0, true, 1}});
    EXPECT_EQ(dev.Open(missing.get()), 0);
}

// ---- blocks ----

struct BlockCase {
    const char* what;
    std::uint16_t length;      // data bytes per record
    std::uint32_t duration;    // 100-ns units per record
    int perBlock;              // records in a closed block
};
class VostrelLineBlocks : public VostrelLineTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(VostrelLineBlocks, CloseAtOneSecondOrAtTheirRoomOnTheRecordThatWouldPassIt) {
    const auto c = GetParam();
    TVostrelLine dev;
    LineRecord rec(0, "5&1", {{3, true, 42, "Reception", 4}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    std::vector<Bytes> sent;
    for (int k = 0; k < c.perBlock; ++k) {
        Bytes data(c.length);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(k * 7 + i);
        sent.push_back(VoiceRecord(4, c.duration, kFileTime + std::uint64_t(k) * c.duration, data));
        Voice(3, sent.back());
    }
    EXPECT_EQ(dev.queued(42), 0u);
    Voice(3, VoiceRecord(4, c.duration, kFileTime + std::uint64_t(c.perBlock) * c.duration, Bytes(c.length, 9)));
    ASSERT_EQ(dev.queued(42), 1u);
    AudioBlockPtr b = dev.PopBlock(42);
    ASSERT_TRUE(b);
    AudioBlockHeader h{};
    std::memcpy(&h, b.get(), kPhoneLineHeaderSize);
    EXPECT_EQ(h.HeaderSize, 66);
    EXPECT_EQ(h.Version, 1);
    EXPECT_EQ(h.DevKind, 2);
    EXPECT_STREQ(h.ChanName, "Reception");
    EXPECT_EQ(h.GlobalChannel, 42);
    EXPECT_EQ(h.ChanTag, 0);
    EXPECT_EQ(h.Phone.RecordCount, c.perBlock);
    EXPECT_EQ(h.DurationMs, std::uint32_t(c.perBlock) * c.duration / 10000);
    // The records back to back, exactly as they came.
    Bytes all;
    for (const auto& r : sent) all.insert(all.end(), r.begin(), r.end());
    ASSERT_EQ(h.DataSize, all.size());
    EXPECT_EQ(Bytes(b.get() + 66, b.get() + 66 + all.size()), all);
    // Two seconds after the first record, in local time.
    EXPECT_NEAR((h.StartTime - line::FileTimeToDateTime(kFileTime)) * kMsPerDay, 2000.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Spans, VostrelLineBlocks,
                         ::testing::Values(BlockCase{"100 ms records: 10 and 1000 ms", 400, 1'000'000, 10},
                                           BlockCase{"full 3217-byte records: 9 fit 31934", 3200, 1'000'000, 9},
                                           BlockCase{"short records of 30 ms", 120, 300'000, 33}),
                         [](const auto& i) { return std::to_string(i.index); });

TEST_F(VostrelLineTest, MalformedRecordsNeverReachTheHost) {
    TVostrelLine dev;
    LineRecord rec(0, "5&1", {{0, true, 5}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    Bytes pastTheData = VoiceRecord(2, 1'000'000, kFileTime, Bytes(100, 1));
    pastTheData.resize(60);  // the header says 100 bytes, 43 came
    Bytes tooLong = VoiceRecord(2, 1'000'000, kFileTime, Bytes(40000, 1));
    struct Bad {
        const char* what;
        Bytes record;
    };
    const std::vector<Bad> bad = {
        {"length past the data", pastTheData},
        {"shorter than its header", Bytes(16, 0)},
        {"empty record", VoiceRecord(2, 0, kFileTime, {})},
        {"overflow marker format 0", VoiceRecord(0, 1'000'000, kFileTime, Bytes(62, 1))},
        {"unknown format", VoiceRecord(33, 1'000'000, kFileTime, Bytes(62, 1))},
        {"longer than any block", tooLong},
    };
    for (const auto& x : bad) {
        SCOPED_TRACE(x.what);
        Voice(0, x.record);
    }
    // Nothing was gathered: the next good records make the first block, dated by themselves.
    for (int k = 0; k < 11; ++k) Voice(0, VoiceRecord(2, 1'000'000, kFileTime + 10'000'000, Bytes(1600, 2)));
    AudioBlockPtr b = dev.PopBlock(5);
    ASSERT_TRUE(b);
    AudioBlockHeader h{};
    std::memcpy(&h, b.get(), 66);
    EXPECT_EQ(h.Phone.RecordCount, 10);
    EXPECT_EQ(h.DataSize, 10u * (17 + 1600));
    EXPECT_NEAR((h.StartTime - line::FileTimeToDateTime(kFileTime + 10'000'000)) * kMsPerDay, 2000.0, 0.01);
    EXPECT_FALSE(dev.PopBlock(5));
}

// The formats of the records a block holds, in order.
std::vector<std::uint16_t> RecordFormats(const AudioBlockPtr& b) {
    std::vector<std::uint16_t> formats;
    const AudioBlockHeader* h = HeaderOf(b.get());
    for (std::size_t at = 0; at + sizeof(VoiceBlockHeader) <= h->DataSize;) {
        VoiceBlockHeader r;
        std::memcpy(&r, b.get() + kPhoneLineHeaderSize + at, sizeof r);
        const std::uint16_t format = r.DataFormat, length = r.Length;  // packed fields, read once
        formats.push_back(format);
        at += sizeof r + length;
    }
    return formats;
}

// A line's blocks hold records of its own format: what an adapter sends before the line's
// settings reach it is dropped; after a change of format the former one's records still come up
// to the first record of the new one, and none after it; an adapter that goes on sending another
// format for a second is reported once.
TEST_F(VostrelLineTest, ALinesBlocksHoldRecordsOfItsOwnFormatOnly) {
    LibraryLogCapture log;
    TVostrelLine dev;
    LineRecord rec(0, "5&1", {{0, true, 5, "", 8}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    std::uint64_t at = kFileTime;
    // Records of 100 ms. A record of 10 s closes the block (and starts the next one).
    auto send = [&](std::initializer_list<std::uint16_t> formats) {
        for (std::uint16_t f : formats) {
            Voice(0, VoiceRecord(f, 1'000'000, at, Bytes(100, std::uint8_t(f))));
            at += 1'000'000;
        }
    };
    auto closed = [&](std::uint16_t format) {
        Voice(0, VoiceRecord(format, 10'000'000, at, Bytes(100, 1)));
        at += 10'000'000;
        std::vector<std::uint16_t> formats;
        while (AudioBlockPtr b = dev.PopBlock(5)) {
            const auto f = RecordFormats(b);
            formats.insert(formats.end(), f.begin(), f.end());
        }
        return formats;
    };
    send({4, 4, 8, 8, 4, 8});
    EXPECT_EQ(closed(8), (std::vector<std::uint16_t>{8, 8, 8}));
    // G.726 at 16 kbit/s from now on.
    rec.Set(0, {0, true, 5, "", 2});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    send({8, 8, 2, 8, 2});
    EXPECT_EQ(closed(2), (std::vector<std::uint16_t>{8 /* the record that closed the last block */, 8, 8, 2, 2}));
    EXPECT_TRUE(log.with("phone line").empty());
    // 16-bit linear for a second, and more: one line says so.
    send({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(log.with("phone line"), std::vector<std::string>{"phone line 5: the adapter sends voice format 9, not the line's "
                                                    "format 2; those records are dropped"});
    EXPECT_EQ(closed(2), (std::vector<std::uint16_t>{2}));
}

TEST_F(VostrelLineTest, QueueKeepsTheNewestFourAndAChannelOffDiscardsItsBlocks) {
    TVostrelLine dev;
    LineRecord rec(0, "5&1", {{0, true, 5}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    auto second = [&](int k) { Voice(0, VoiceRecord(2, 10'000'000, kFileTime + std::uint64_t(k) * 10'000'000, Bytes(200, std::uint8_t(k)))); };
    for (int k = 0; k < 7; ++k) second(k);  // six closed
    EXPECT_EQ(dev.queued(5), 4u);
    AudioBlockPtr b = dev.PopBlock(5);
    ASSERT_TRUE(b);
    EXPECT_EQ(b[66 + 17], 2);  // blocks 0 and 1 were dropped
    while (dev.PopBlock(5)) {}
    EXPECT_FALSE(dev.PopBlock(99));
}

// The local date-time of the process clock as the adapter stamps a record heard then.
std::uint64_t FileTimeAt(double localDateTime) {
    const double localSec = (localDateTime - 25569.0) * 86400.0;
    std::tm tm{};
    const std::time_t at = static_cast<std::time_t>(localSec);
    gmtime_r(&at, &tm);
    std::tm local{};
    localtime_r(&at, &local);
    const double utcSec = localSec - static_cast<double>(local.tm_gmtoff);
    return static_cast<std::uint64_t>(std::llround((utcSec + 11'644'473'600.0) * 1e7));
}

// The host's switch counts at the moment it is made: records heard while the line was on are
// delivered (also those of a block still being gathered at the switch), records heard while it
// was off are not, and a block never runs across a pause, so the stamps show it.
TEST_F(VostrelLineTest, AChannelSwitchedOffAndOnDeliversWhatWasHeardWhileOn) {
    TVostrelLine dev;
    LineRecord rec(0, "5&1", {{0, true, 5}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    clock.setAutoAdvance(false);  // from here on the test moves time
    const double t0 = clock.localDateTime();
    // 100 ms records, each filled with its number; record k heard at t0 + k * 100 ms.
    auto record = [&](int k) {
        Voice(0, VoiceRecord(2, 1'000'000, FileTimeAt(t0 + k * 100.0 / kMsPerDay), Bytes(20, std::uint8_t(k))));
    };
    struct Delivered {
        double startMs;
        std::vector<int> records;
    };
    auto delivered = [&] {
        std::vector<Delivered> out;
        while (AudioBlockPtr b = dev.PopBlock(5)) {
            AudioBlockHeader h;
            std::memcpy(&h, b.get(), kPhoneLineHeaderSize);
            Delivered d;
            d.startMs = (h.StartTime - t0) * kMsPerDay - TVostrelLine::kStartOffsetMs;
            for (std::size_t i = 0, at = 66; i < h.Phone.RecordCount; ++i, at += sizeof(VoiceBlockHeader) + 20)
                d.records.push_back(b[at + sizeof(VoiceBlockHeader)]);
            out.push_back(d);
        }
        return out;
    };
    for (int k = 0; k < 5; ++k) record(k);  // heard before the switch: 0..400 ms
    clock.advanceMs(450);
    dev.ChannelOff(5);
    for (int k = 5; k < 9; ++k) record(k);  // 500..800 ms, heard while off
    clock.advanceMs(400);
    dev.ChannelOn(5);  // at 850 ms
    for (int k = 9; k < 20; ++k) record(k);  // 900 ms on: the block of 9..18 closes at 19
    const auto got = delivered();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].records, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_NEAR(got[0].startMs, 0.0, 0.01);
    EXPECT_EQ(got[1].records, (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_NEAR(got[1].startMs, 900.0, 0.01);
    // A short pause, 2050 to 2150 ms: the record heard in it (2100 ms) is not delivered, the one
    // begun before it is, and the blocks part there.
    clock.advanceMs(1200);
    dev.ChannelOff(5);
    clock.advanceMs(100);
    dev.ChannelOn(5);
    for (int k = 20; k < 33; ++k) record(k);
    const auto after = delivered();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0].records, (std::vector<int>{19, 20}));
    EXPECT_EQ(after[1].records.front(), 22);
    EXPECT_NEAR(after[1].startMs, 2200.0, 0.01);
}

// Memory that is short for a moment: the next `failures` block allocations give null.
std::atomic<int> g_allocFailures{0};
AudioBlockPtr ShortAlloc(std::size_t headerRoom, std::size_t dataSize) {
    if (g_allocFailures.load() > 0) {
        --g_allocFailures;
        return nullptr;
    }
    return AllocAudioBlock(headerRoom, dataSize);
}

TEST_F(VostrelLineTest, AFailedBlockAllocationDropsOnlyUntilMemoryIsBackAgain) {
    SetVostrelLineBlockAllocForTest(&ShortAlloc);
    struct Reset {
        ~Reset() {
            g_allocFailures = 0;
            SetVostrelLineBlockAllocForTest(nullptr);
        }
    } reset;
    TVostrelLine dev;
    LineRecord rec(0, "5&1", {{0, true, 5}});
    auto second = [&](int k) { Voice(0, VoiceRecord(2, 10'000'000, kFileTime + std::uint64_t(k) * 10'000'000, Bytes(200, std::uint8_t(k)))); };

    // No block at the open: the first record tries again and is kept.
    g_allocFailures = 1;
    ASSERT_EQ(dev.Open(rec.get()), 1);
    second(0);
    second(1);  // closes the block of record 0
    ASSERT_EQ(dev.queued(5), 1u);
    EXPECT_EQ(dev.PopBlock(5)[66 + 17], 0);

    // No block after one closed: that record is dropped, the next one gets a block again.
    g_allocFailures = 1;
    second(2);  // closes record 1's block; the new one cannot be had, so record 2 is lost
    second(3);
    second(4);
    ASSERT_EQ(dev.queued(5), 2u);
    EXPECT_EQ(dev.PopBlock(5)[66 + 17], 1);
    AudioBlockPtr b = dev.PopBlock(5);
    EXPECT_EQ(b[66 + 17], 3);
    EXPECT_EQ(HeaderOf(b.get())->Phone.RecordCount, 1);
}

TEST_F(VostrelLineTest, VoiceActivityLatchesTheAlarmUntilTheHostReadsIt) {
    TVostrelLine dev;
    LineRecord rec(0, "5&1", {{0, true, 5, "", 2, true, 50}, {1, true, 6, "", 2, false, 50}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    Vox(0, 40);
    EXPECT_EQ(dev.TakeAlarm(5), 0);
    Vox(0, 60);
    Vox(1, 90);  // alarm detection off
    EXPECT_EQ(dev.TakeAlarm(6), 0);
    // New blocks do not clear the latch; only the host's read does.
    for (int k = 0; k < 3; ++k) Voice(0, VoiceRecord(2, 10'000'000, kFileTime, Bytes(200, 1)));
    EXPECT_EQ(dev.GetAlarm(5), 1);
    EXPECT_EQ(dev.TakeAlarm(5), 1);
    EXPECT_EQ(dev.TakeAlarm(5), 0);
    // The block's level is the largest activity reported while it was filled; its flag word
    // carries the threshold.
    AudioBlockPtr b = dev.PopBlock(5);
    ASSERT_TRUE(b);
    EXPECT_EQ(HeaderOf(b.get())->Level, 60);
    b = dev.PopBlock(5);
    ASSERT_TRUE(b);
    EXPECT_EQ(HeaderOf(b.get())->Level, 0);
    Vox(0, 50);
    EXPECT_EQ(dev.TakeAlarm(5), 1);  // at the threshold
}

TEST_F(VostrelLineTest, EventsOfOtherObjectsAndAChannelResetSendingTheSettingsAgain) {
    TVostrelLine dev;
    LineRecord rec(1, "5&1", {{2, true, 5, "", 3, false, 0, true, true}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    Event(10, evVoiceBlock, VoiceRecord(3, 11'000'000, kFileTime, Bytes(300, 1)), 19);  // not a channel
    Voice(2, VoiceRecord(3, 11'000'000, kFileTime, Bytes(300, 1)));  // line 2 of adapter 0
    Voice(10, VoiceRecord(3, 11'000'000, kFileTime, Bytes(300, 1)));
    EXPECT_EQ(dev.queued(5), 0u);  // one record alone, not closed
    Voice(10, VoiceRecord(3, 1, kFileTime, Bytes(3, 1)));
    EXPECT_EQ(dev.queued(5), 1u);
    lib.Clear();
    Event(10, evChannelReset, {});
    const auto calls = lib.Calls();
    std::vector<std::int32_t> codes;
    for (const auto& c : calls) {
        EXPECT_EQ(c.inCat, 10);
        codes.push_back(c.code);
    }
    EXPECT_EQ(codes, (std::vector<std::int32_t>{actChanEnable, actChanFormat, actChanGain, actChanPhantomPower,
                                                actChanEnable}));
    EXPECT_EQ(calls[1].data, Raw(line::FormatRecord{2, 3}));
}

TEST(VostrelLineText, StructureLinesAndIds) {
    EXPECT_EQ(line::HwIdOfCaption("VostrelLine-5&1a&0&1", 64), "5&1a&0&1");
    EXPECT_EQ(line::HwIdOfCaption("VostrelLine-", 64), "");
    EXPECT_EQ(line::HwIdOfCaption("Short", 64), "");
    EXPECT_EQ(line::ChannelStructureLine(31, 7),
              "CAT=04; INCAT=FF; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=1F; InParent=7;\r\n");
    EXPECT_TRUE(line::IsSafeHwId("5&1a2b3c&0&1"));
    EXPECT_TRUE(line::IsSafeHwId(""));
    for (const char* bad : {";", "\r", "\n", "\\", "/", "\"", "\x7f"}) EXPECT_FALSE(line::IsSafeHwId(bad)) << bad;
    // The emulated card's identifier: the name alone or with a tag; anything else is a USB
    // adapter's and is described as one.
    for (const char* card : {"TCardEmul", "TCardEmul-2", "TCardEmul-desk"}) EXPECT_TRUE(line::NamesEmulatedCard(card)) << card;
    for (const char* usb : {"", "TCardEmul2", "tcardemul", "TCardEmu", "xTCardEmul", "5&1a2b3c&0&1"})
        EXPECT_FALSE(line::NamesEmulatedCard(usb)) << usb;
    EXPECT_EQ(line::AdapterStructureLine(0, "TCardEmulX"),
              "CAT=13; INCAT=0; ClassName=TRkUsbAnalog; ParentCat=0; ParentInCat=0; InParent=0; "
              "prmDevHwId=TCardEmulX; prmDebugMask=0;\r\n");
    EXPECT_EQ(line::AdapterStructureLine(0x1F, "TCardEmul-2"),
              "CAT=13; INCAT=1F; ClassName=TCardEmul; ParentCat=0; ParentInCat=0; InParent=1F; prmDebugMask=0;\r\n");
    for (std::uint16_t f : {2, 3, 4, 8, 9}) EXPECT_TRUE(line::IsHostVoiceFormat(f));
    for (std::uint16_t f : {0, 1, 5, 18, 33}) EXPECT_FALSE(line::IsHostVoiceFormat(f));
}

}  // namespace
}  // namespace qel::sound::test
