// What capturing voice recorders costs the host while it waits for their sound: CPU time (user
// and system, getrusage) per channel-second of recorders capturing 12 inputs at 8000 Hz for a
// few seconds of real time. The goal is 0.5 ms of CPU per channel-second.
//
// BM_DeviceCapture runs the capture library's device (the library's capture thread, the
// device's poll thread and the blocks' road) against simulated recorders; BM_LibraryCapture runs
// the library alone, its ring drained by a reader every 100 ms; BM_LibraryLateReader drains a
// ring of 10 ms buffers only every half second, so the ring stands full most of the time.
// Arguments: recorders, and whether their inputs hear tones (1) or silence (0). Every figure
// includes the simulated recorders' own work; with tones that is mostly making the sine waves,
// which real hardware does for nothing, so the silent runs show the host's own cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "devices/dalmentrix.h"
#include "sim/voicerecorder.h"
#include "tapelink/tapelink.h"

namespace {

using qel::sim::SignalSource;
using qel::sim::SimVoiceRecorder;
constexpr int kInputs = 12;
constexpr auto kRun = std::chrono::seconds(3);

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A fresh machine root and n plugged recorders, ezusb-0 .. ezusb-(n-1), listed by the library.
struct Machine {
    std::filesystem::path root;
    std::vector<std::unique_ptr<SimVoiceRecorder>> recs;
    explicit Machine(int n, bool tones = true) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qelbench-XXXXXX").string();
        if (mkdtemp(tmpl.data())) root = tmpl;
        setenv("QEL_MACHINE_ROOT", root.c_str(), 1);
        for (int i = 0; i < n; ++i) {
            SimVoiceRecorder::Config c;
            c.device = i;
            c.id = "DR-" + std::to_string(i);
            for (int ch = 0; ch < kInputs; ++ch)
                c.sources.push_back(tones ? SignalSource::tone(300.0 + 100 * ch, 50) : SignalSource::silence());
            recs.push_back(std::make_unique<SimVoiceRecorder>(c));
            recs.back()->plug();
        }
    }
    ~Machine() {
        recs.clear();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void Report(benchmark::State& state, double cpu, double wall, int recorders) {
    const double channelSeconds = double(recorders) * kInputs * wall;
    state.counters["cpu_ms_per_channel_s"] = cpu * 1000 / channelSeconds;
    state.counters["cpu_percent"] = 100 * cpu / wall;
}

void BM_DeviceCapture(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Machine m(n, state.range(1) != 0);
        std::vector<SoundDevPar*> recs;
        std::vector<std::unique_ptr<qel::sound::TDalmentrix>> devices;
        for (int i = 0; i < n; ++i) {
            SoundDevDefaults d;
            d.kind = kKindVoiceRecorder;
            const std::string caption = "Dalmentrix-DR-" + std::to_string(i);
            d.caption = caption.c_str();
            SoundDevPar* r = MakeDefaultSoundDevPar(d);
            SoundDevPar::SetRate(r, 8000);
            SoundDevPar::SetBits(r, 16);
            SoundDevPar::SetFormatTag(r, 1);
            SoundDevPar::SetBlockMs(r, 1000);
            SoundDevPar::SetQueueDepth(r, 4);
            for (int ch = 0; ch < kInputs; ++ch) SoundDevPar::ChangeChanFlags(r, ch, 1 | 2, 1);
            recs.push_back(r);
            devices.push_back(std::make_unique<qel::sound::TDalmentrix>(i));
            if (!devices.back()->Open(r)) state.SkipWithError("a recorder did not start");
        }
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kRun);
        const double cpu = CpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        devices.clear();
        for (auto* r : recs) SoundDevPar::Free(r);
        Report(state, cpu, wall, n);
    }
}
BENCHMARK(BM_DeviceCapture)
    ->ArgsProduct({{1, 2, 9}, {1, 0}})
    ->ArgNames({"recorders", "tones"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Recorders captured by the library alone into rings of `count` buffers of `words` words, which
// one reader empties every readMs.
void LibraryCapture(benchmark::State& state, std::uint32_t words, std::uint8_t count, int readMs) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Machine m(n, state.range(1) != 0);
        char ids[TAPELINK_MAX_RECORDERS][TAPELINK_ID_ROOM];
        _GetRecordersCount(ids);
        std::vector<RecBufSet> rings(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const std::string id = "DR-" + std::to_string(i);
            _PrepareRecBufs(&rings[i], words, count);
            if (!_StartRecording(id.c_str(), &rings[i])) state.SkipWithError("a recorder did not start");
        }
        std::atomic<bool> quit{false};
        std::thread reader([&] {
            while (!quit.load()) {
                for (RecBufSet& s : rings) {
                    std::atomic_ref<std::uint8_t> w(s.WriteIndex), r(s.ReadIndex);
                    r.store(w.load());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(readMs));
            }
        });
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kRun);
        const double cpu = CpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        quit = true;
        reader.join();
        for (int i = 0; i < n; ++i) {
            _StopRecording(("DR-" + std::to_string(i)).c_str());
            _FreeRecBufs(&rings[i]);
        }
        Report(state, cpu, wall, n);
    }
}

void BM_LibraryCapture(benchmark::State& state) { LibraryCapture(state, 32000, 5, 100); }
BENCHMARK(BM_LibraryCapture)
    ->ArgsProduct({{1, 9}, {1, 0}})
    ->ArgNames({"recorders", "tones"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_LibraryLateReader(benchmark::State& state) { LibraryCapture(state, 960, 5, 500); }
BENCHMARK(BM_LibraryLateReader)
    ->ArgsProduct({{1, 9}, {0}})
    ->ArgNames({"recorders", "tones"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
