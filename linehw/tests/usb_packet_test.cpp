// The interrupt packet parser, the short-packet framing, the bulk ring's index arithmetic and
// the voice-block pool.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "uUsbPacket.h"
#include "uVoicePool.h"

namespace qel::linehw {
namespace {

UsbIoBuffer Holding(const std::vector<std::uint8_t>& bytes) {
    UsbIoBuffer b{};
    std::memcpy(b.Receive, bytes.data(), bytes.size());
    b.Count = static_cast<std::int32_t>(bytes.size());
    return b;
}

struct ScanCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PacketScan scan;
    std::uint8_t command, lengthByte;
    std::uint16_t size;
    std::size_t total;
    bool wantsAck;
};

TEST(UsbPacket, ScanTable) {
    const ScanCase cases[] = {
        {"one byte waits", {0x70}, PacketScan::None, 0, 0, 0, 0, false},
        {"short with ACK request", {0x7E, 0x83, 1, 2, 3, 0x55}, PacketScan::Complete, 0x7E, 0x83, 3, 5, true},
        {"short without ACK request", {0x7E, 0x03, 1, 2, 3}, PacketScan::Complete, 0x7E, 0x03, 3, 5, false},
        {"bits 5 and 6 carry nothing", {0x70, 0x62, 1, 2}, PacketScan::Complete, 0x70, 0x62, 2, 4, false},
        {"short missing data waits", {0x80, 0x07, 1, 2, 3}, PacketScan::None, 0, 0, 0, 0, false},
        {"bare ACK", {0xE0, 0x00}, PacketScan::Complete, 0xE0, 0x00, 0, 2, false},
        {"long complete", {0x81, 0x02, 0x00, 9, 8, 7}, PacketScan::Complete, 0x81, 0, 2, 5, false},
        {"long with length byte 0x80 never asks for ACK", {0x81, 0x80, 0x00}, PacketScan::None, 0, 0, 0, 0, false},
        {"long header incomplete", {0x81, 0x02}, PacketScan::None, 0, 0, 0, 0, false},
        {"long announcing more than held waits", {0x81, 0x10, 0x00, 1, 2}, PacketScan::None, 0, 0, 0, 0, false},
        {"long filling the area exactly waits", {0x81, 0xFD, 0x03}, PacketScan::None, 0, 0, 0, 0, false},
        {"long larger than the area", {0x81, 0xFE, 0x03}, PacketScan::Oversized, 0, 0, 0, 0, false},
        {"long of 65535", {0x81, 0xFF, 0xFF}, PacketScan::Oversized, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbIoBuffer b = Holding(c.bytes);
        UsbPacket p;
        ASSERT_EQ(ScanPacket(b, p), c.scan);
        if (c.scan != PacketScan::Complete) continue;
        EXPECT_EQ(p.command, c.command);
        EXPECT_EQ(p.lengthByte, c.lengthByte);
        EXPECT_EQ(p.size, c.size);
        EXPECT_EQ(p.total, c.total);
        EXPECT_EQ(p.wantsAck(), c.wantsAck);
        EXPECT_EQ(p.data, b.Receive + (c.command == 0x81 ? 3 : 2));
    }
}

TEST(UsbPacket, CountOutOfRangeIsEmpty) {
    UsbIoBuffer b = Holding({0xE0, 0x00});
    UsbPacket p;
    for (std::int32_t bad : {-1, 1025, INT32_MIN}) {
        b.Count = bad;
        EXPECT_EQ(ScanPacket(b, p), PacketScan::None);
        EXPECT_EQ(ReceiveRoom(b), 0u);
    }
}

TEST(UsbPacket, DropMovesTheRestToTheFront) {
    UsbIoBuffer b = Holding({0xE0, 0x00, 0x70, 0x02, 1});
    DropReceived(b, 2);
    ASSERT_EQ(b.Count, 3);
    EXPECT_EQ(b.Receive[0], 0x70);
    EXPECT_EQ(b.Receive[2], 1);
    DropReceived(b, 10);
    EXPECT_EQ(b.Count, 0);
}

TEST(UsbPacket, ShortPacketFraming) {
    UsbIoBuffer b{};
    std::uint8_t data[31];
    for (int i = 0; i < 31; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(BuildShortPacket(b, 0x10, data, 31, true), 0u);
    EXPECT_EQ(BuildShortPacket(b, 0x10, data, -1, true), 0u);
    EXPECT_EQ(BuildShortPacket(b, 0x10, nullptr, 2, true), 0u);
    ASSERT_EQ(BuildShortPacket(b, 0xDA, data, 30, true), 32u);
    EXPECT_EQ(b.Send[0], 0xDA);
    EXPECT_EQ(b.Send[1], 0x9E);
    EXPECT_EQ(b.Send[31], 30);
    ASSERT_EQ(BuildShortPacket(b, 0x0F, nullptr, 0, false), 2u);
    EXPECT_EQ(b.Send[1], 0x00);
}

TEST(BulkRing, FreeSpaceTable) {
    struct {
        std::uint32_t read, write;
        std::int64_t free;
    } cases[] = {
        {0, 0, 65472},       // one packet stays free in front of the reader
        {0, 65472, 0},       // full up to the packet kept free
        {128, 64, 0},        // writer right behind the reader
        {64, 0, 0},
        {4096, 1024, 3008},
        {0, 64, 65408},
        {640, 1280, 64256},  // up to the end; never wraps in one read
        {100, 64, -28},      // indexes off the packet grid give no room, not a huge one
    };
    for (const auto& c : cases) {
        BulkRing* r = new BulkRing{};
        r->ReadIndex = c.read;
        r->WriteIndex = c.write;
        EXPECT_EQ(BulkFreeSpace(*r), c.free) << c.read << " " << c.write;
        delete r;
    }
}

TEST(BulkRing, TrailingPartialPacketIsDroppedAndPacketsComeOutInOrder) {
    auto r = std::make_unique<BulkRing>();
    std::memset(r.get(), 0, sizeof(BulkRing));
    r->ReadIndex = r->WriteIndex = 65472;
    // A read at 65472 may take only 64 bytes: one packet up to the end of the ring.
    EXPECT_EQ(BulkFreeSpace(*r), 64);
    r->Data[65472] = 7;
    EXPECT_EQ(BulkCommit(*r, 64), 64u);
    EXPECT_EQ(r->WriteIndex, 0u);
    r->Data[0] = 8;
    r->Data[64] = 9;
    EXPECT_EQ(BulkCommit(*r, 64 + 64 + 30), 128u);  // the 30 trailing bytes are dropped
    EXPECT_EQ(r->WriteIndex, 128u);
    std::vector<int> seen;
    while (const std::uint8_t* p = BulkTakePacket(*r)) seen.push_back(p[0]);
    EXPECT_EQ(seen, (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(r->ReadIndex, 128u);
    EXPECT_EQ(BulkCommit(*r, 63), 0u);  // a short read alone keeps nothing
    EXPECT_EQ(r->WriteIndex, 128u);
}

TEST(BulkRing, RepairBringsBrokenIndexesBackToEmpty) {
    auto r = std::make_unique<BulkRing>();
    r->ReadIndex = 70000;
    r->WriteIndex = 64;
    BulkRepair(*r);
    EXPECT_EQ(r->ReadIndex, 0u);
    EXPECT_EQ(r->WriteIndex, 0u);
    r->ReadIndex = 128;
    r->WriteIndex = 256;
    BulkRepair(*r);
    EXPECT_EQ(r->ReadIndex, 128u);
    EXPECT_EQ(r->WriteIndex, 256u);
}

// A block is the adapter's again as soon as it was handed over, and the pool takes the lowest
// free blocks: lines that are handed blocks for hours keep using the same few, so the pool's
// memory beyond them is never touched.
void HandOverTo(void* context, std::int32_t, std::uint8_t* block) {
    static_cast<std::vector<std::uint8_t*>*>(context)->push_back(block);
}

TEST(VoicePool, LinesKeepReusingTheLowestFreeBlocks) {
    TVoicePool pool(6400, 3);
    std::vector<std::uint8_t*> handed;
    const std::vector<std::uint8_t> bytes(400, 0x55);  // 100 ms of format 4 (4000 bytes a second)
    std::uint64_t t = 0;
    for (int k = 0; k < 3000; ++k, t += 1'000'000)
        for (std::int32_t line = 0; line < 3; ++line)
            ASSERT_EQ(pool.Append(line, 4, 400, bytes.data(), TVoiceArrival{t, true}, &HandOverTo, &handed),
                      TVoicePool::Result::Ok);
    ASSERT_GT(handed.size(), 6400u);  // more blocks than the pool holds
    const std::set<std::uint8_t*> distinct(handed.begin(), handed.end());
    EXPECT_LE(distinct.size(), 4u);
    EXPECT_LT(*distinct.rbegin(), pool.Block(4));
}

// Where a line's stream of packets is counted from: the count goes on through arrivals that
// part from it by less than 50 ms, and through later ones that may only have waited (a read
// that was not exact) unless they stay late for 2 s; it starts anew where an exact arrival
// comes later (a silence or a loss) or any arrival comes earlier (the clocks drifted apart).
struct Stretch {
    int packets;
    double lateMs;  // how much later than heard the packets' arrivals say they were heard by
    bool exact;
};
struct DriftCase {
    const char* name;
    std::vector<Stretch> stretches;
    std::vector<double> jumpsMs;  // the new starts: gaps (+) and overlaps (-) between blocks
};

void KeepBlock(void* context, std::int32_t, std::uint8_t* block) {
    VoiceBlockHeader h;
    std::memcpy(&h, block, sizeof h);
    if (h.Length > 0) static_cast<std::vector<VoiceBlockHeader>*>(context)->push_back(h);
}

TEST(VoicePool, AStreamIsCountedFromItsAnchorUntilItsArrivalsPartFromTheCount) {
    const std::uint64_t packet = 155'000;  // 62 bytes of format 4
    const DriftCase cases[] = {
        {"on time", {{100, 0, true}}, {}},
        {"within 50 ms either way", {{20, 0, true}, {20, 45, true}, {20, -45, true}, {20, 0, true}}, {}},
        {"a silence told exactly", {{20, 0, true}, {20, 60, true}}, {60}},
        {"earlier than counted", {{20, 0, true}, {20, -60, false}}, {-60}},
        {"a backlog that drains", {{20, 0, true}, {4, 300, false}, {4, 150, false}, {20, 0, true}}, {}},
        {"late for good, not told exactly", {{20, 0, true}, {200, 80, false}}, {80}},
    };
    const std::vector<std::uint8_t> bytes(62, 0x55);
    for (const DriftCase& c : cases) {
        SCOPED_TRACE(c.name);
        TVoicePool pool(64, 1);
        std::vector<VoiceBlockHeader> blocks;
        std::uint64_t heard = 134'000'000'000'000'000ull;
        for (const Stretch& st : c.stretches)
            for (int k = 0; k < st.packets; ++k, heard += packet) {
                const auto late = static_cast<std::int64_t>(st.lateMs * 10'000);
                const TVoiceArrival a{static_cast<std::uint64_t>(static_cast<std::int64_t>(heard) + late), st.exact};
                ASSERT_EQ(pool.Append(0, 4, 62, bytes.data(), a, &KeepBlock, &blocks), TVoicePool::Result::Ok);
            }
        std::vector<double> jumps;
        for (std::size_t i = 1; i < blocks.size(); ++i) {
            const std::uint64_t end = std::uint64_t{blocks[i - 1].StartTime} + blocks[i - 1].Duration;
            const std::uint64_t start = blocks[i].StartTime;
            if (start != end) jumps.push_back((static_cast<double>(start) - static_cast<double>(end)) / 10'000);
        }
        EXPECT_EQ(jumps, c.jumpsMs);
    }
}

// Sound lost on the way (no free block, an overflow, a reset) starts the line's stream anew
// where its next bytes were heard, even when they come on time.
TEST(VoicePool, ALossStartsANewBlockWhereTheNextBytesWereHeard) {
    TVoicePool pool(64, 2);
    std::vector<VoiceBlockHeader> blocks;
    const std::vector<std::uint8_t> bytes(62, 0x55);
    const std::uint64_t t0 = 134'000'000'000'000'000ull;
    ASSERT_EQ(pool.Append(1, 4, 62, bytes.data(), {t0, true}, &KeepBlock, &blocks), TVoicePool::Result::Ok);
    pool.Break(1);
    ASSERT_EQ(pool.Append(1, 4, 62, bytes.data(), {t0 + 155'000 + 20'000, true}, &KeepBlock, &blocks),
              TVoicePool::Result::Ok);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::uint64_t{blocks[0].StartTime}, t0);
    EXPECT_EQ(std::uint64_t{reinterpret_cast<VoiceBlockHeader*>(pool.Block(pool.Current(1)))->StartTime},
              t0 + 155'000 + 20'000);
    EXPECT_EQ(pool.Current(0), -1);  // the other line is untouched
}

}  // namespace
}  // namespace qel::linehw
