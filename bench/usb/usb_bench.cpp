// The analog adapter's per-packet receive paths: they work in place, without allocation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "uRkUsbAnalog.h"
#include "uRoot.h"
#include "uUsbPacket.h"

using namespace qel::linehw;

namespace {
TRkUsbAnalog* MakeAdapter() {
    auto creator = std::make_shared<TObjectCreator>();
    auto classifier = std::make_shared<TClassifier>();
    creator->RegisterClass(BlockClassOf<TVhwRecChannel>());
    TBlockLinks links{classifier, creator, nullptr, 0};
    auto* a = static_cast<TRkUsbAnalog*>(TBlock::Make<TRkUsbAnalog>("CAT=13; INCAT=0; prmDevHwID=5&1&0&1;", links));
    for (int k = 0; k < 8; ++k) a->CreateChild(k, "TVhwRecChannel", "", static_cast<std::uint16_t>(k), 4);
    return a;
}

TRkUsbAnalog* Adapter() {
    static TRkUsbAnalog* a = MakeAdapter();
    return a;
}

// Voice packets of line 0 through a full bulk ring: ring arithmetic, OnBulkPacket, ProcessVoice.
void BM_VoicePacket(benchmark::State& state) {
    TRkUsbAnalog* a = Adapter();
    a->ForceState(stWork);
    // Line 0 enabled with device code 0 (DataFormat 4, 62 bytes a packet) as after a line-mode answer.
    std::uint8_t count[2] = {8, 0};
    a->ForceState(stWaitForChannels);
    a->DispatchCommand(cmdAnswer, 2, 2, count);
    std::uint8_t mode[17] = {};
    for (std::uint8_t line = 0; line < 8; ++line) {
        mode[0] = line;
        a->DispatchCommand(cmdAnswer, 17, 17, mode);
    }
    auto ring = std::make_unique<BulkRing>();
    std::memset(ring.get(), 0, sizeof(BulkRing));
    for (std::size_t at = 0; at < kBulkRingSize; at += kBulkPacket) ring->Data[at + 1] = 0;
    for (auto _ : state) {
        if (BulkFreeSpace(*ring) < static_cast<std::int64_t>(kBulkPacket)) ring->ReadIndex = ring->WriteIndex = 0;
        BulkCommit(*ring, kBulkPacket);
        const std::uint8_t* p = BulkTakePacket(*ring);
        a->OnBulkPacket(p[0], p[1], static_cast<std::int32_t>(kBulkVoiceBytes), p + 2);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VoicePacket);

// A receive area holding line events and acknowledgements, taken apart and dispatched.
void BM_InterruptPackets(benchmark::State& state) {
    TRkUsbAnalog* a = Adapter();
    const std::uint8_t stream[] = {0x70, 0x04, 1, 5, 0x34, 0x12, 0x7E, 0x02, 2, 3, 0xE0, 0x00, 0x7A, 0x02, 0x25, 0x47};
    auto io = std::make_unique<UsbIoBuffer>();
    for (auto _ : state) {
        a->ForceState(stWork);
        std::memcpy(io->Receive, stream, sizeof stream);
        io->Count = sizeof stream;
        UsbPacket p;
        while (ScanPacket(*io, p) == PacketScan::Complete) {
            a->DispatchCommand(p.command, p.lengthByte, p.size, p.data);
            DropReceived(*io, p.total);
        }
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_InterruptPackets);
}  // namespace

BENCHMARK_MAIN();
