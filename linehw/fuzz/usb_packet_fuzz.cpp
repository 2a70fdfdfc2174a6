// The adapters' packet parser and bulk ring fed with arbitrary device bytes: the first byte of
// the input picks the read sizes, the rest arrives on the interrupt pipe and the bulk pipe.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "uUsbPacket.h"

using namespace qel::linehw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 97;
    ++data;
    --size;
    static auto* io = new UsbIoBuffer;
    static auto* ring = new BulkRing;
    std::memset(io, 0, sizeof *io);
    std::memset(ring, 0, sizeof *ring);
    std::size_t pos = 0;
    std::uint64_t sum = 0;
    while (pos < size) {
        // Interrupt pipe: append what fits, then take every complete packet.
        std::size_t n = std::min({chunk, size - pos, ReceiveRoom(*io)});
        std::memcpy(io->Receive + io->Count, data + pos, n);
        io->Count += static_cast<std::int32_t>(n);
        for (;;) {
            UsbPacket p;
            const PacketScan s = ScanPacket(*io, p);
            if (s == PacketScan::Oversized) {
                io->Count = 0;
                break;
            }
            if (s != PacketScan::Complete) break;
            for (std::size_t i = 0; i < p.size; ++i) sum += p.data[i];
            DropReceived(*io, p.total);
        }
        if (ReceiveRoom(*io) == 0) io->Count = 0;
        // Bulk pipe: the same bytes as a bulk read of at most the free space.
        const std::int64_t room = BulkFreeSpace(*ring);
        if (room > 0) {
            std::size_t m = std::min<std::size_t>(static_cast<std::size_t>(room), size - pos);
            m = std::min(m, chunk * 3);
            std::memcpy(ring->Data + ring->WriteIndex, data + pos, m);
            BulkCommit(*ring, static_cast<std::uint32_t>(m));
        }
        if (data[pos] & 1)
            while (const std::uint8_t* pkt = BulkTakePacket(*ring)) sum += pkt[0] + pkt[63];
        pos += n ? n : 1;
    }
    return sum == 0xFFFFFFFFFFFFull ? 1 : 0;
}
