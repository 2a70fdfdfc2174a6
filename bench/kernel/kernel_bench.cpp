// The simulated kernel must cost little beside the capture it serves. One TW6816 card, its four
// audio inputs configured and started through the audio driver; each iteration simulates one
// second in 1 ms steps of the bus (the chip's DMA program writing the keyed stream, every buffer
// end's interrupt served), and a reader that every 20 ms asks each input for its buffer table
// and releases the filled buffers, as the capture library does. The counter
// captured_s_per_cpu_s is seconds of four-input capture per CPU second: the stand-in's share of
// one CPU is its inverse.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "kaudcap/kaudcap_ioctl.h"
#include "sim/tw6816.h"
#include "wdm/machine.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/sync.h"
#include "win/test_root.h"

extern "C" wdm::NTSTATUS DriverEntry(wdm::PDRIVER_OBJECT, const char*);

namespace {

using namespace kaudcap;

void BM_FourInputsOneSecond(benchmark::State& state) {
    const std::uint32_t rate = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t bits = static_cast<std::uint32_t>(state.range(1));
    qel::test::TempMachineRoot root;
    qel::ManualClock clock;
    qel::ScopedClock scoped(clock);
    wdm::registerDriverModule("Kaudcap", &DriverEntry);
    wdm::setRunMode(wdm::RunMode::Stepped);
    auto card = std::make_unique<qel::sim::Tw6816Card>(qel::sim::Tw6816Config{});
    card->plug();
    HANDLE h[4];
    for (int i = 0; i < 4; ++i) {
        const std::string name = "\\\\.\\KaudcapDevice" + std::to_string(i);
        h[i] = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 1, nullptr, OPEN_EXISTING, 0, nullptr);
        AudConfig c{};
        c.bits = bits;
        c.rate = rate;
        std::uint8_t answer[80];
        DWORD got = 0;
        DeviceIoControl(h[i], KAUDCAP_IOCTL_CONFIG, &c, sizeof c, answer, sizeof answer, &got, nullptr);
        DeviceIoControl(h[i], KAUDCAP_IOCTL_START, &c, 4, answer, sizeof answer, &got, nullptr);
    }
    std::uint64_t released = 0;
    std::vector<std::uint8_t> table(kBufferSize + 32);
    std::vector<std::uint8_t> copy(kBufferSize);
    for (auto _ : state) {
        for (int ms = 1; ms <= 1000; ++ms) {
            clock.advanceMs(1);
            wdm::runPending();
            if (ms % 20 != 0) continue;
            for (HANDLE d : h) {
                DWORD got = 0;
                DeviceIoControl(d, KAUDCAP_IOCTL_GETBUFFERS, nullptr, 0, table.data(),
                                static_cast<DWORD>(table.size()), &got, nullptr);
                AudBufferInfo info[kBufferCount];
                std::memcpy(info, table.data(), sizeof info);
                for (std::uint32_t i = 0; i < kBufferCount; ++i) {
                    if (info[i].state != kBufferFilled) continue;
                    std::memcpy(copy.data(), reinterpret_cast<const void*>(std::uintptr_t(info[i].userAddress)),
                                info[i].size);
                    DeviceIoControl(d, KAUDCAP_IOCTL_RELEASEBUF, &i, 4, nullptr, 0, &got, nullptr);
                    ++released;
                }
            }
        }
    }
    for (HANDLE d : h) CloseHandle(d);
    card.reset();
    state.counters["captured_s_per_cpu_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["buffers_per_s"] =
        benchmark::Counter(static_cast<double>(released) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FourInputsOneSecond)->Args({8000, 8})->Args({16000, 16})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
