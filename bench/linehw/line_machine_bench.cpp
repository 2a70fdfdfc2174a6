// What four phone-line adapters of eight lines each cost the host: the time and memory of
// opening them through the capture library's phone-line device, then the CPU time of capturing
// from all 32 lines (getrusage, per channel-second) while a host pops their blocks. The adapters
// are the simulated analog adapters, each line carrying a tone; the clock is the real one.
//
//   linehw_machine_bench [seconds of capture, default 10] [adapters, default 4]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/vostrelline.h"
#include "sim/lineadapter.h"
#include "uHelpers.h"
#include "vostrelline_fixture.h"
#include "win/test_root.h"


using namespace qel::sound;

namespace {
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double ResidentMb() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}
double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int adapters = argc > 2 ? std::atoi(argv[2]) : 4;
    constexpr int kLines = 8;
    qel::test::TempMachineRoot machine;
    const std::filesystem::path host = machine.path() / "host";
    std::filesystem::create_directories(host);
    qel::linehw::SetHostFolder(host.string() + "/");

    std::vector<std::unique_ptr<qel::sim::SimLineAdapter>> sims;
    std::vector<std::unique_ptr<qel::sound::test::LineRecord>> records;
    for (int a = 0; a < adapters; ++a) {
        qel::sim::SimLineAdapter::Config c;
        c.hwId = "5&bench&0&" + std::to_string(a + 1);
        c.lines = kLines;
        c.voxMs = 250;
        c.sound.resize(kLines);
        for (auto& s : c.sound) {
            s.on = true;
            s.source = qel::sim::SignalSource::tone(700, 50);
        }
        sims.push_back(std::make_unique<qel::sim::SimLineAdapter>(c));
        sims.back()->plug();
        std::vector<qel::sound::test::LineChan> chans;
        for (int k = 0; k < kLines; ++k) chans.push_back({k, true, a * kLines + k + 1, "", 4});
        records.push_back(std::make_unique<qel::sound::test::LineRecord>(a, c.hwId, chans));
    }

    const double rssBefore = ResidentMb();
    const auto openStart = std::chrono::steady_clock::now();
    auto dev = std::make_unique<TVostrelLine>();
    for (auto& r : records)
        if (dev->Open(r->get()) != 1) std::fprintf(stderr, "an adapter did not open\n");
    const double openSeconds = Since(openStart);
    const double rssOpen = ResidentMb();
    std::printf("open: %d adapters of %d lines in %.2f s, %.1f MB resident more (%.1f MB an adapter)\n", adapters,
                kLines, openSeconds, rssOpen - rssBefore, (rssOpen - rssBefore) / adapters);

    // Capture: the host pops every line's blocks ten times a second.
    const int channels = adapters * kLines;
    std::size_t blocks = 0;
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    while (Since(start) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int ch = 1; ch <= channels; ++ch)
            while (dev->PopBlock(ch)) ++blocks;
    }
    const double wall = Since(start);
    const double cpu = CpuSeconds() - cpuStart;
    std::printf("capture: %d lines for %.1f s, %zu blocks, CPU %.3f s = %.3f ms per channel-second\n", channels, wall,
                blocks, cpu, cpu * 1000.0 / (channels * wall));
    std::printf("resident after capture: %.1f MB more than before opening\n", ResidentMb() - rssBefore);
    dev.reset();
    return 0;
}
