/*
 * Frames control packets in a USB receive buffer, builds short ones to send and manages a bulk
 * ring of fixed-size packets. A short packet is a command byte and a length byte whose masked low
 * bits give the data count. A long packet has its own command byte and a 16-bit little-endian
 * length. ScanPacket reports whether a whole packet is held, and DropReceived then shifts it out.
 * BulkCommit advances the writer after a read into the ring, and BulkTakePacket advances the
 * reader one packet at a time.
 */
#include "uUsbPacket.h"

#include <cstring>

#include "uHelpers.h"

namespace qel::linehw {

namespace {
std::size_t Held(const UsbIoBuffer& buf) {
    // A count below zero or beyond the area is treated as nothing held, so such a count never lets
    // a scan or drop read past the buffer.
    if (buf.Count < 0 || static_cast<std::size_t>(buf.Count) > kReceiveArea) return 0;
    return static_cast<std::size_t>(buf.Count);
}
}  // namespace

PacketScan ScanPacket(const UsbIoBuffer& buf, UsbPacket& out) {
    const std::size_t held = Held(buf);
    if (held < 2) return PacketScan::None;
    const std::uint8_t* p = buf.Receive;
    if (p[0] == cmdLongPacket) {
        if (held < 3) return PacketScan::None;
        // For example, bytes 10 02 after the command give a length of 0x0210 = 528 and a whole
        // packet of 531 bytes.
        const std::uint16_t len = static_cast<std::uint16_t>(p[1] | (p[2] << 8));
        const std::size_t total = 3 + static_cast<std::size_t>(len);
        // A packet that could never fit is reported apart from one not yet complete, so the caller
        // does not wait for it forever.
        if (total > kReceiveArea) return PacketScan::Oversized;
        if (total > held) return PacketScan::None;
        out = UsbPacket{cmdLongPacket, 0, len, p + 3, total};
        return PacketScan::Complete;
    }
    const std::uint8_t len = p[1] & kShortLengthMask;
    const std::size_t total = 2 + static_cast<std::size_t>(len);
    if (total > held) return PacketScan::None;
    // The raw length byte is kept beside the count, so the bits above the mask stay readable.
    out = UsbPacket{p[0], p[1], len, p + 2, total};
    return PacketScan::Complete;
}

void DropReceived(UsbIoBuffer& buf, std::size_t n) {
    const std::size_t held = Held(buf);
    if (n >= held) {
        buf.Count = 0;
        return;
    }
    // The bytes after the dropped ones move to the front, so the next scan starts at offset 0.
    std::memmove(buf.Receive, buf.Receive + n, held - n);
    buf.Count = static_cast<std::int32_t>(held - n);
}

std::size_t ReceiveRoom(const UsbIoBuffer& buf) {
    if (buf.Count < 0 || static_cast<std::size_t>(buf.Count) > kReceiveArea) return 0;
    return kReceiveArea - static_cast<std::size_t>(buf.Count);
}

std::size_t BuildShortPacket(UsbIoBuffer& buf, std::uint8_t command, const std::uint8_t* data,
                             std::int32_t size, bool wantAck) {
    // Invalid sizes, or missing data for a non-empty packet, build nothing and return 0.
    if (size < 0 || size > kMaxShortData || (size > 0 && !data)) return 0;
    buf.Send[0] = command;
    buf.Send[1] = static_cast<std::uint8_t>(size | (wantAck ? kWantAck : 0));
    if (size > 0) std::memcpy(buf.Send + 2, data, static_cast<std::size_t>(size));
    return static_cast<std::size_t>(size) + 2;
}

std::int64_t BulkFreeSpace(const BulkRing& ring) {
    const std::int64_t w = ring.WriteIndex;
    const std::int64_t r = ring.ReadIndex;
    if (w >= static_cast<std::int64_t>(kBulkRingSize) || r >= static_cast<std::int64_t>(kBulkRingSize)) return 0;
    // One packet of gap is kept before the reader, so the writer never reaches ReadIndex and equal
    // indices mean empty. In a ring of four packets, r = 3 and w = 1 leave one packet, r = w = 0
    // leave three, and r = 2, w = 3 leave one, counted only up to the ring's end.
    if (r > w) return r - w - static_cast<std::int64_t>(kBulkPacket);
    return static_cast<std::int64_t>(kBulkRingSize) - w - (r == 0 ? static_cast<std::int64_t>(kBulkPacket) : 0);
}

std::uint32_t BulkCommit(BulkRing& ring, std::uint32_t count) {
    std::int64_t room = BulkFreeSpace(ring);
    if (room <= 0) return 0;
    // Only whole packets are kept, and no more than the room rounded down to whole packets. The
    // rest of the count is dropped, and the write index wraps at the ring's end.
    std::uint32_t kept = count - count % kBulkPacket;
    if (kept > room) kept = static_cast<std::uint32_t>(room - room % static_cast<std::int64_t>(kBulkPacket));
    ring.WriteIndex = static_cast<std::uint32_t>((ring.WriteIndex + kept) % kBulkRingSize);
    return kept;
}

const std::uint8_t* BulkTakePacket(BulkRing& ring) {
    const std::uint32_t w = ring.WriteIndex, r = ring.ReadIndex;
    if (r == w || r >= kBulkRingSize || w >= kBulkRingSize) return nullptr;
    // Only the contiguous stretch up to the ring's end counts, in the same way as BulkFreeSpace
    // hands out room.
    const std::uint32_t avail = w > r ? w - r : static_cast<std::uint32_t>(kBulkRingSize) - r;
    if (avail < kBulkPacket) return nullptr;
    // The pointer aims into the ring itself and holds its packet only until the writer reuses that
    // slot.
    const std::uint8_t* p = ring.Data + r;
    ring.ReadIndex = static_cast<std::uint32_t>((r + kBulkPacket) % kBulkRingSize);
    return p;
}

void BulkRepair(BulkRing& ring) {
    // Indices outside the ring or off a packet boundary empty the ring, dropping whatever it held.
    if (ring.WriteIndex >= kBulkRingSize || ring.WriteIndex % kBulkPacket != 0 || ring.ReadIndex >= kBulkRingSize ||
        ring.ReadIndex % kBulkPacket != 0)
        ring.WriteIndex = ring.ReadIndex = 0;
}

std::string PacketHex(const std::uint8_t* bytes, std::size_t n) { return BytesToHex(bytes, n); }

}  // namespace qel::linehw
