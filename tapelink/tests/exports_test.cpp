// The recorder library's exports against simulated recorders: listing, parameters, LED,
// identifier change, the ring, status and demo mode.
#include <cstdlib>

#include "test_support.h"
#include "win/ezusb.h"

namespace qel::tapelink::test {
namespace {

using Exports = TapelinkFixture;

TEST_F(Exports, NoDevicePresent) {
    EXPECT_EQ(_GetRecordersCount(nullptr), 0);
    EXPECT_TRUE(List().empty());
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 100, 3), 1);
    EXPECT_EQ(_StartRecording("DR-1", &set), 0);
    EXPECT_EQ(_GetRecordStatus("DR-1"), TAPELINK_NOT_LISTED);
    EXPECT_EQ(_SetRecordParams("DR-1", 12, 8000), 0);
    EXPECT_EQ(_LedLight("DR-1", 1), 0);
    EXPECT_EQ(_StopRecording("DR-1"), 1);
    _FreeRecBufs(&set);
}

TEST_F(Exports, ListingFindsRecordersInDeviceOrder) {
    Add(6, "DR-SIX");
    Add(1, "DR-ONE");
    Add(3, "DR-OFF", false);
    SimVoiceRecorder::Config other = ToneRecorder(2, "NOT-A-RECORDER");
    other.product = 0x4501;
    SimVoiceRecorder stranger(other);
    stranger.plug();
    SimVoiceRecorder::Config longId = ToneRecorder(4, "ABCDEFGHIJKLMNOPQRSTU");  // 21 bytes, no zero
    SimVoiceRecorder unended(longId);
    unended.plug();

    EXPECT_EQ(List(), (std::vector<std::string>{"DR-ONE", "DR-SIX"}));
    EXPECT_EQ(_GetRecordStatus("DR-ONE"), TAPELINK_STOPPED);
    EXPECT_EQ(_GetRecordStatus("DR-OFF"), TAPELINK_NOT_LISTED);
    EXPECT_EQ(_GetRecordStatus("NOT-A-RECORDER"), TAPELINK_NOT_LISTED);
    EXPECT_EQ(_GetRecordStatus(nullptr), TAPELINK_NOT_LISTED);
    EXPECT_EQ(_GetRecordStatus("ABCDEFGHIJKLMNOPQRSTU"), TAPELINK_NOT_LISTED);

    // A null array probes and lists none.
    EXPECT_EQ(_GetRecordersCount(nullptr), 0);
    EXPECT_EQ(_GetRecordStatus("DR-ONE"), TAPELINK_NOT_LISTED);
}

// A device whose answers do not hold what a recorder's do is not listed: a descriptor too short
// to hold the product id, an identifier that does not end within its 21 bytes. A short
// identifier ends at the reply's end.
TEST_F(Exports, ListingTakesOnlyWholeAnswers) {
    using B = std::vector<std::uint8_t>;
    const B descriptor{18, 1, 0, 2, 0xFF, 0, 0, 64, 0xC4, 0x10, 0x00, 0x45, 0, 1, 1, 2, 0, 1};
    struct Case {
        const char* what;
        int request;
        B reply;
        std::vector<std::string> listed;
    } cases[] = {
        {"whole descriptor", SimVoiceRecorder::kDescriptorReply, descriptor, {"DR-A"}},
        {"descriptor cut inside the product id", SimVoiceRecorder::kDescriptorReply, B(descriptor.begin(), descriptor.begin() + 11), {}},
        {"identifier without its zero", 0xC1, B(21, 'Q'), {}},
        {"short identifier", 0xC1, B{'A', 'B'}, {"AB"}},
    };
    SimVoiceRecorder& rec = Add(2, "DR-A");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec.clearReplies();
        rec.setReply(c.request, c.reply);
        EXPECT_EQ(List(), c.listed);
    }
}

TEST_F(Exports, ParameterChecksAndTheRequestSent) {
    SimVoiceRecorder& rec = Add(0, "DR-P");
    struct Case {
        int channels;
        int rate;
        int result;
        int divisor;  // what the recorder got; 0: nothing sent
    } cases[] = {
        {12, 8000, 1, 250},   // index 0xFF06
        {2, 44100, 1, 272},
        {1, 8000, 1, 3000},
        {6, 16000, 1, 250},
        {13, 8000, 0, 0},     // too many channels
        {2, 48000, 0, 0},     // not a recorder rate
        {9, 11025, 0, 0},     // 99225 samples per second
        {0, 8000, 0, 0},
        {12, 0, 0, 0},
        {4, 32000, 0, 0},     // 128000
    };
    for (const Case& c : cases) {
        rec.clearRequests();
        EXPECT_EQ(_SetRecordParams("DR-P", static_cast<std::uint8_t>(c.channels), static_cast<std::uint16_t>(c.rate)),
                  c.result)
            << c.channels << " x " << c.rate;
        bool sent = false;
        for (const auto& r : rec.requests()) {
            if (r.code != IOCTL_Ezusb_VENDOR_REQUEST || r.input.size() < 10 || r.input[0] != 0xC0) continue;
            sent = true;
            VENDOR_REQUEST_IN in{};
            std::memcpy(&in, r.input.data(), sizeof in);
            EXPECT_EQ(in.wValue, c.channels - 1);
            EXPECT_EQ(in.wIndex, static_cast<std::uint16_t>(65536 - c.divisor));
            EXPECT_EQ(in.direction, 0x80);
            EXPECT_EQ(in.wLength, 1);
        }
        EXPECT_EQ(sent, c.divisor != 0) << c.channels << " x " << c.rate;
        if (c.divisor) {
            EXPECT_EQ(rec.divisor(), static_cast<std::uint32_t>(c.divisor));
        }
    }
    // Any recorder present is reached, listed or not; one that refuses gives 0.
    EXPECT_EQ(_GetRecordStatus("DR-P"), TAPELINK_NOT_LISTED);
    rec.failRequest(0xC0, 1);
    EXPECT_EQ(_SetRecordParams("DR-P", 12, 8000), 0);
    EXPECT_EQ(_SetRecordParams("DR-OTHER", 12, 8000), 0);
}

TEST_F(Exports, LedAndIdentifierChange) {
    SimVoiceRecorder& rec = Add(7, "DR-L");
    Add(2, "DR-M");
    EXPECT_EQ(_LedLight("DR-L", 1), 1);
    EXPECT_TRUE(rec.led());
    EXPECT_EQ(_LedLight("DR-L", 0), 1);
    EXPECT_FALSE(rec.led());
    EXPECT_EQ(_LedLight("DR-X", 1), 0);
    EXPECT_EQ(_LedLight(nullptr, 1), 0);
    rec.failRequest(0xC3, 1);
    EXPECT_EQ(_LedLight("DR-L", 1), 0);

    char newId[TAPELINK_ID_ROOM] = "DR-RENAMED";
    EXPECT_EQ(_ChangeSerNum("DR-L", newId), 1);
    EXPECT_EQ(rec.id(), "DR-RENAMED");
    EXPECT_EQ(_LedLight("DR-L", 1), 0);  // the old identifier is gone
    EXPECT_EQ(_LedLight("DR-RENAMED", 1), 1);
    EXPECT_EQ(List(), (std::vector<std::string>{"DR-M", "DR-RENAMED"}));

    // Refused: unknown recorder, no identifier, an empty one, one without room for its zero.
    EXPECT_EQ(_ChangeSerNum("DR-X", newId), 0);
    EXPECT_EQ(_ChangeSerNum("DR-RENAMED", nullptr), 0);
    EXPECT_EQ(_ChangeSerNum("DR-RENAMED", ""), 0);
    char full[TAPELINK_ID_ROOM];
    std::memset(full, 'Z', sizeof full);
    EXPECT_EQ(_ChangeSerNum("DR-RENAMED", full), 0);
    rec.failRequest(0xC2, 1);
    EXPECT_EQ(_ChangeSerNum("DR-RENAMED", "DR-AGAIN"), 0);
    EXPECT_EQ(rec.id(), "DR-RENAMED");
    // A 20-character identifier fits.
    EXPECT_EQ(_ChangeSerNum("DR-RENAMED", "ABCDEFGHIJKLMNOPQRST"), 1);
    EXPECT_EQ(rec.id(), "ABCDEFGHIJKLMNOPQRST");
}

TEST_F(Exports, RingPreparedAndFreed) {
    RecBufSet set{};
    EXPECT_EQ(_PrepareRecBufs(&set, 32001, 5), 0);
    EXPECT_EQ(set.Bufs, nullptr);
    EXPECT_EQ(_PrepareRecBufs(nullptr, 100, 5), 0);
    EXPECT_EQ(_PrepareRecBufs(&set, 0, 5), 0);
    EXPECT_EQ(_PrepareRecBufs(&set, 100, 0), 0);
    ASSERT_EQ(_PrepareRecBufs(&set, 32000, 5), 1);
    EXPECT_EQ(set.Count, 5);
    EXPECT_EQ(set.WriteIndex, 0);
    EXPECT_EQ(set.ReadIndex, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(set.Bufs[i].Capacity, 32000);
        EXPECT_EQ(set.Bufs[i].Filled, 0);
        EXPECT_EQ(set.Bufs[i].Data[0], 0);
        EXPECT_EQ(set.Bufs[i].Data[31999], 0);  // 64000 bytes each
    }
    EXPECT_EQ(_FreeRecBufs(&set), 0);
    EXPECT_EQ(set.Bufs, nullptr);
    EXPECT_EQ(set.Count, 0);
    EXPECT_EQ(_FreeRecBufs(&set), 0);  // nothing left to free
    EXPECT_EQ(_FreeRecBufs(nullptr), 0);
}

TEST_F(Exports, FailedAllocationKeepsNothingHalfMade) {
    // The fourth allocation (the array, then buffers 0, 1, 2) fails; the three made before are
    // freed (LeakSanitizer would report them) and the ring is unchanged.
    for (int failAt : {1, 2, 4, 6}) {
        int calls = 0;
        SetAllocatorForTests([&](std::size_t n, std::size_t size) -> void* {
            return ++calls == failAt ? nullptr : std::calloc(n, size);
        });
        RecBufSet set{};
        set.Count = 9;
        set.WriteIndex = 3;
        set.ReadIndex = 2;
        EXPECT_EQ(_PrepareRecBufs(&set, 1000, 5), 0) << failAt;
        EXPECT_EQ(set.Bufs, nullptr);
        EXPECT_EQ(set.Count, 9);
        EXPECT_EQ(set.WriteIndex, 3);
        EXPECT_EQ(set.ReadIndex, 2);
        EXPECT_EQ(calls, failAt);
    }
}

TEST_F(Exports, StartNeedsAListedRecorderAndAPreparedRing) {
    Add(0, "DR-S");
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 960, 4), 1);
    EXPECT_EQ(_StartRecording("DR-S", &set), 0);  // present but not listed
    ASSERT_EQ(List().size(), 1u);
    RecBufSet empty{};
    RecBufSet single{};
    ASSERT_EQ(_PrepareRecBufs(&single, 960, 1), 1);
    EXPECT_EQ(_StartRecording("DR-S", &empty), 0);
    EXPECT_EQ(_StartRecording("DR-S", &single), 0);  // a ring of one buffer never shows a filled one
    EXPECT_EQ(_StartRecording("DR-S", nullptr), 0);
    EXPECT_EQ(_StartRecording("DR-X", &set), 0);
    EXPECT_EQ(_StartRecording("DR-S", &set), 1);
    EXPECT_EQ(_GetRecordStatus("DR-S"), TAPELINK_RECORDING);
    EXPECT_EQ(_StartRecording("DR-S", &set), 0);  // already recording
    EXPECT_EQ(_StopRecording("DR-S"), 1);
    EXPECT_EQ(_GetRecordStatus("DR-S"), TAPELINK_STOPPED);
    EXPECT_EQ(_StopRecording("DR-S"), 1);
    EXPECT_EQ(_StopRecording("NOBODY"), 1);
    EXPECT_EQ(_StartRecording("DR-S", &set), 1);  // a stopped recorder starts again
    EXPECT_EQ(_StopRecording("DR-S"), 1);
    _FreeRecBufs(&single);
    _FreeRecBufs(&set);
}

TEST_F(Exports, StartOfARecorderThatLeftGivesZero) {
    SimVoiceRecorder& rec = Add(0, "DR-GONE");
    ASSERT_EQ(List().size(), 1u);
    rec.unplug();
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 960, 4), 1);
    EXPECT_EQ(_StartRecording("DR-GONE", &set), 0);  // at once, not after the start's time-out
    EXPECT_EQ(_GetRecordStatus("DR-GONE"), TAPELINK_STOPPED);
    _FreeRecBufs(&set);
}

TEST_F(Exports, DemoModeAnswersWithoutDevices) {
    SimVoiceRecorder& rec = Add(0, "DR-REAL");
    ASSERT_EQ(List().size(), 1u);
    _SetDemoMode(1);
    rec.clearRequests();
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 960, 4), 1);  // the ring works as usual
    struct Case {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"params accepted", _SetRecordParams("ANY", 12, 8000), 1},
        {"params checked", _SetRecordParams("ANY", 13, 8000), 0},
        {"led", _LedLight("ANY", 1), 1},
        {"id change", _ChangeSerNum("ANY", "NEW"), 1},
        {"status", _GetRecordStatus("ANY"), TAPELINK_RECORDING},
        {"start", _StartRecording("DR-REAL", &set), 0},
        {"stop", _StopRecording("ANY"), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    char ids[TAPELINK_MAX_RECORDERS][TAPELINK_ID_ROOM] = {};
    EXPECT_EQ(_GetRecordersCount(ids), 1);
    EXPECT_STREQ(ids[0], "01234567890");
    EXPECT_EQ(_GetRecordersCount(nullptr), 1);
    EXPECT_TRUE(rec.requests().empty());  // no device was touched
    EXPECT_FALSE(rec.led());
    _SetDemoMode(0);
    // The listing from before demo mode is still there.
    EXPECT_EQ(_GetRecordStatus("DR-REAL"), TAPELINK_STOPPED);
    _FreeRecBufs(&set);
}

}  // namespace
}  // namespace qel::tapelink::test
