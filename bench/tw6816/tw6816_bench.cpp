// A TW6816 capture machine in real time: `--inputs N` inputs (N / 4 simulated cards, up to 8)
// at `--rate` Hz, 16-bit, for `--seconds` seconds, on the free-running simulated kernel with the
// audio driver, read by the capture library's TWChannel threads taking turns with the token, as
// the engine runs them. The host side takes every block as it comes.
//
// It reports, per input, the blocks taken and the sound lost (a block's start time is the time
// of its first sample, lost buffers counted in, so a gap between two blocks is sound lost), and
// the CPU the whole process used (getrusage) per channel-second of capture.
//
//   tw6816_bench [--inputs 32] [--seconds 60] [--rate 48000]
//
// Exit status 0 when nothing was lost, 1 otherwise.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "devices/tw6816.h"
#include "engine/process_state.h"
#include "wdm/machine.h"
#include "win/test_root.h"

extern "C" wdm::NTSTATUS DriverEntry(wdm::PDRIVER_OBJECT, const char*);

namespace {

using namespace qel::sound;

wdm::NTSTATUS NoDriver(wdm::PDRIVER_OBJECT, const char*) { return wdm::STATUS_UNSUCCESSFUL; }

SoundDevPar* MakeBoard(int card, int rate) {
    SoundDevDefaults d;
    d.kind = kKindTw6816;
    d.hwIndex = card;
    d.channels = 4;
    d.caption = "board";
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetRate(rec, rate);
    SoundDevPar::SetBits(rec, 16);
    SoundDevPar::SetFormatTag(rec, 1);
    SoundDevPar::SetUseFlags(rec, USE_ENABLED);
    SoundDevPar::SetBlockMs(rec, 8192 * 1000 / (rate * 2));
    SoundDevPar::SetQueueDepth(rec, 30);
    SoundDevPar::SetChannelCount(rec, 4);
    for (int i = 0; i < 4; ++i) {
        SoundDevPar::SetChanIndex(rec, i, i);
        SoundDevPar::SetChanEnabled(rec, i, 1);
        SoundDevPar::SetChanLive(rec, i, 1);
        SoundDevPar::SetChanNumber(rec, i, 1 + 4 * card + i);
        SoundDevPar::SetChanKaudcapNumber(rec, i, 4 * card + i);
        const std::string name = "tw" + std::to_string(card) + "." + std::to_string(i);
        SoundDevPar::SetChanName(rec, i, name.c_str());
    }
    return rec;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Input {
    int blocks = 0;
    double firstStart = 0, nextStart = 0;
    double lostSeconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int inputs = 32, seconds = 60, rate = 48000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--inputs") inputs = std::clamp(v / 4 * 4, 4, 4 * kTw6816MaxBoards);
        else if (a == "--seconds") seconds = std::max(v, 1);
        else if (a == "--rate") rate = v;
    }
    const int boards = inputs / 4;
    qel::test::TempMachineRoot root;
    {
        std::ofstream ini(root.path() / "hardware.ini");
        for (int b = 0; b < boards; ++b) ini << "[tw6816]\nkey = " << b + 1 << "\n";
    }
    wdm::registerDriverModule("Kaudcap", &DriverEntry);
    wdm::registerDriverModule("Kvidcap", &NoDriver);
    wdm::setRunMode(wdm::RunMode::FreeRunning);

    TwInputMask.store(0);
    TwReadToken.store(0);
    std::vector<SoundDevPar*> recs;
    std::vector<std::unique_ptr<TTw6816>> devices;
    for (int b = 0; b < boards; ++b) {
        recs.push_back(MakeBoard(b, rate));
        devices.push_back(std::make_unique<TTw6816>(b));
        devices.back()->Open(recs.back());
    }
    const std::uint32_t mask = TwInputMask.load();
    if (mask) TwReadToken.store(mask & (~mask + 1));

    std::vector<Input> seen(static_cast<std::size_t>(inputs));
    const double blockSeconds = double(SoundDevPar::GetBlockMs(recs[0])) * rate / 1000.0 / rate;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the host's own pace
        for (int c = 0; c < inputs; ++c)
            while (AudioBlockPtr blk = devices[c / 4]->PopBlock(c % 4)) {
                qel::AudioBlockHeader h;
                std::memcpy(&h, blk.get(), sizeof h);
                Input& in = seen[c];
                if (in.blocks > 0) in.lostSeconds += std::max(0.0, (h.StartTime - in.nextStart) * 86400.0);
                else in.firstStart = h.StartTime;
                in.nextStart = h.StartTime + blockSeconds / 86400.0;
                ++in.blocks;
            }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    devices.clear();
    for (auto* r : recs) SoundDevPar::Free(r);

    double lost = 0;
    int fewest = seen[0].blocks;
    for (const auto& in : seen) {
        lost += in.lostSeconds;
        fewest = std::min(fewest, in.blocks);
    }
    std::printf("tw6816_bench: %d inputs at %d Hz for %.1f s: fewest blocks %d (%.0f expected), lost %.3f s of "
                "sound in all, CPU %.3f s = %.2f %% of one core, %.5f CPU s per channel-second\n",
                inputs, rate, wall, fewest, wall / blockSeconds, lost, cpu, 100.0 * cpu / wall,
                cpu / (wall * inputs));
    return lost > 0 ? 1 : 0;
}
