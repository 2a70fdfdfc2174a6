// The analog adapter's handlers fed with arbitrary device packets: answers in every start state,
// line events, and bulk voice packets, as the parser hands them over.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "uRkUsbAnalog.h"
#include "uRoot.h"
#include "uUsbPacket.h"

using namespace qel::linehw;

namespace {
TRkUsbAnalog* Adapter() {
    static TRkUsbAnalog* a = [] {
        auto creator = std::make_shared<TObjectCreator>();
        auto classifier = std::make_shared<TClassifier>();
        creator->RegisterClass(BlockClassOf<TVhwRecChannel>());
        TBlockLinks links{classifier, creator, nullptr, 0};
        auto* adapter = static_cast<TRkUsbAnalog*>(
            TBlock::Make<TRkUsbAnalog>("CAT=13; INCAT=0; prmDevHwID=5&1&0&1; prmDebugMask=0;", links));
        for (int k = 0; k < 8; k += 2) adapter->CreateChild(k, "TVhwRecChannel", "", static_cast<std::uint16_t>(k), 4);
        return adapter;
    }();
    return a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    TRkUsbAnalog* a = Adapter();
    static const std::int32_t states[] = {stWork, stWaitForVersion, stWaitForChannels, stWaitForLineHwMode,
                                          stWaitForReset, stWork};
    a->ForceState(states[data[0] % 6]);
    const bool bulk = data[1] & 1;
    data += 2;
    size -= 2;
    if (bulk) {
        for (std::size_t at = 0; at + kBulkPacket <= size; at += kBulkPacket)
            a->OnBulkPacket(data[at], data[at + 1], static_cast<std::int32_t>(kBulkVoiceBytes), data + at + 2);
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
