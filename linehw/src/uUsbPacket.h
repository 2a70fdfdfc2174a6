// The USB adapters' packet formats: the interrupt buffer with its short and long packets, and
// the bulk ring of 64-byte voice packets. Pure functions over the two records, so the worker,
// the firmware upload and the fuzz target share one parser.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::linehw {

constexpr std::size_t kSendArea = 32;
constexpr std::size_t kReceiveArea = 1024;
constexpr std::size_t kBulkRingSize = 65536;
constexpr std::size_t kBulkPacket = 64;
constexpr std::size_t kBulkVoiceBytes = 62;
constexpr std::int32_t kMaxShortData = 30;  // the host never sends more in one short packet

// Interrupt packet commands with a meaning to the transport itself.
enum : std::uint8_t {
    cmdLongPacket = 0x81,
    cmdAnswer = 0x80,
    cmdAckOk = 0xE0,
    cmdAckErr = 0xE8,
    cmdErrRxCmd = 0xEF,
};
constexpr std::uint8_t kWantAck = 0x80;
constexpr std::uint8_t kShortLengthMask = 0x1F;

#pragma pack(push, 1)
// The interrupt pipes' buffer: the packet being sent, and the bytes read, oldest first.
struct UsbIoBuffer {
    std::uint8_t Send[kSendArea];
    std::uint8_t Receive[kReceiveArea];
    std::int32_t Count;
};
// The bulk-in ring. Empty when the two indexes are equal.
struct BulkRing {
    std::uint8_t Data[kBulkRingSize];
    std::uint32_t WriteIndex;
    std::uint32_t ReadIndex;
};
#pragma pack(pop)
static_assert(sizeof(UsbIoBuffer) == 1060);
static_assert(offsetof(UsbIoBuffer, Receive) == 32);
static_assert(offsetof(UsbIoBuffer, Count) == 1056);
static_assert(sizeof(BulkRing) == 65544);
static_assert(offsetof(BulkRing, WriteIndex) == 65536);
static_assert(offsetof(BulkRing, ReadIndex) == 65540);

// One packet at the front of the receive area.
struct UsbPacket {
    std::uint8_t command = 0;
    std::uint8_t lengthByte = 0;  // 0 for a long packet
    std::uint16_t size = 0;       // data bytes
    const std::uint8_t* data = nullptr;
    std::size_t total = 0;        // bytes the packet takes in the receive area
    bool wantsAck() const { return command != cmdLongPacket && (lengthByte & kWantAck) != 0; }
};

enum class PacketScan {
    None,       // fewer than two bytes held, or a packet that is not complete yet
    Complete,   // a whole packet is at the front
    Oversized,  // a long packet announces more than the receive area can ever hold
};

// Looks at the front of the receive area; a count outside 0..1024 counts as empty.
PacketScan ScanPacket(const UsbIoBuffer& buf, UsbPacket& out);
// Removes n bytes from the front of the receive area (the rest moves to the front).
void DropReceived(UsbIoBuffer& buf, std::size_t n);
// Room left in the receive area (0 when the count is out of range).
std::size_t ReceiveRoom(const UsbIoBuffer& buf);

// Builds a short packet in the send area: command, data size (bit 7 when an ACK is wanted),
// the data. Answers the byte count, 0 for a size outside 0..30 or missing data.
std::size_t BuildShortPacket(UsbIoBuffer& buf, std::uint8_t command, const std::uint8_t* data,
                             std::int32_t size, bool wantAck);

// Contiguous free bytes behind the write index, keeping one packet between writer and reader;
// zero or less means none.
std::int64_t BulkFreeSpace(const BulkRing& ring);
// Accounts for count bytes read at the write index: only whole packets are kept, a trailing
// partial packet is dropped. Answers the bytes kept.
std::uint32_t BulkCommit(BulkRing& ring, std::uint32_t count);
// The packet at the read index when a whole one is held (and advances past it), else null.
const std::uint8_t* BulkTakePacket(BulkRing& ring);
// Indexes that are not on a packet boundary or outside the ring are brought back to an empty ring.
void BulkRepair(BulkRing& ring);

// "IN  INT <...>" texts: upper-case hexadecimal pairs.
std::string PacketHex(const std::uint8_t* bytes, std::size_t n);

}  // namespace qel::linehw
