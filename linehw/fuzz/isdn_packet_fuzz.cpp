// The ISDN adapter's handlers fed with arbitrary device input: interrupt packets (answers in
// every start state, power answers, long packets) as the parser hands them over, and the bulk
// stream of tagged records (voice, D-channel bytes, DTMF digits, voice activity), split across
// reads anywhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "uRkUsbIsdn.h"
#include "uRoot.h"
#include "uUsbPacket.h"

using namespace qel::linehw;

namespace {
TRkUsbIsdn* Adapter() {
    static TRkUsbIsdn* a = [] {
        auto creator = std::make_shared<TObjectCreator>();
        auto classifier = std::make_shared<TClassifier>();
        creator->RegisterClass(BlockClassOf<TVhwRecChannel>());
        TBlockLinks links{classifier, creator, nullptr, 0};
        auto* adapter = static_cast<TRkUsbIsdn*>(
            TBlock::Make<TRkUsbIsdn>("CAT=13; INCAT=0; prmDevHwID=6&15d1&0&2; prmDebugMask=0;", links));
        for (int k : {0, 1, 8, 15})
            adapter->CreateChild(k, "TVhwRecChannel", "", static_cast<std::uint16_t>(k), 4);
        return adapter;
    }();
    return a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    TRkUsbIsdn* a = Adapter();
    static const std::int32_t states[] = {stWork,          stWaitForVersion, stWaitForSerial, stAskSerial,
                                          stWaitForReset,  stLineSetup,      stWork,          stWork};
    a->ForceState(states[data[0] % 8]);
    const bool bulk = data[1] & 1;
    const std::size_t split = data[2];  // bytes of the first bulk read
    data += 3;
    size -= 3;
    if (bulk) {
        static auto* ring = new BulkRing;
        std::memset(ring, 0, sizeof *ring);
        HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(1));  // only checked for presence
        std::size_t at = 0;
        std::size_t step = split ? split : 1;
        while (at < size) {
            const std::size_t room = kIsdnBulkBuffer - std::min<std::size_t>(ring->WriteIndex, kIsdnBulkBuffer);
            const std::size_t n = std::min({step, size - at, room});
            if (n == 0) break;
            std::memcpy(ring->Data + ring->WriteIndex, data + at, n);
            ring->WriteIndex += static_cast<std::uint32_t>(n);
            at += n;
            a->ProcessBulk(pipe, ring);
            step = size - at;  // the rest in one read
        }
        return 0;
    }
    static auto* io = new UsbIoBuffer;
    std::memset(io, 0, sizeof *io);
    const std::size_t n = std::min(size, kReceiveArea);
    std::memcpy(io->Receive, data, n);
    io->Count = static_cast<std::int32_t>(n);
    for (;;) {
        UsbPacket p;
        if (ScanPacket(*io, p) != PacketScan::Complete) break;
        a->DispatchCommand(p.command, p.lengthByte, p.size, p.data);
        DropReceived(*io, p.total);
    }
    return 0;
}
