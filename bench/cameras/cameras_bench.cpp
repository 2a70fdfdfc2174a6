// CPU per channel-second of capture from IP cameras and Bt878 boards on the simulated machine,
// in real time: the process's user and system time (getrusage) over a run, divided by the
// channels times the seconds. Each kind runs alone, and its blocks are taken away as a host
// would take them. Half the cameras send G.726 at 32 kbit/s, half 16-bit PCM; with "pcm" all send
// PCM (the cost without the G.726 coding of the camera and its decoder).
// Usage: cameras_bench [seconds per kind, default 10] [cameras|boards|all] [pcm]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "devices/bt878.h"
#include "devices/ipcamera.h"
#include "engine/process_state.h"

using namespace qel::sound;

namespace {

// Eight cameras of four channels give 32 camera channels; each of the eight boards has one
// channel.
constexpr int kCameras = 8;
constexpr int kCameraChannels = 4;
constexpr int kBoards = 8;

// Adds the process's user and system time, seconds plus microseconds, so the figure covers the
// work of every thread in the process.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Builds an enabled camera record whose channels are numbered from 1 across all cameras: camera 2,
// channel 3 gets 1 + 2 × 4 + 3 = 12.
SoundDevPar* CameraRecord(int camera, int codec, int bits) {
    SoundDevDefaults d;
    d.kind = kKindIpCamera;
    d.hwIndex = camera;
    d.devNumber = camera + 1;
    d.channels = kCameraChannels;
    d.caption = "camera";
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetUseFlags(rec, USE_ENABLED);
    SoundDevPar::SetCamCodec(rec, codec);
    SoundDevPar::SetRate(rec, 8000);
    SoundDevPar::SetBits(rec, bits);
    SoundDevPar::SetFormatTag(rec, 1);
    SoundDevPar::SetBlockMs(rec, 1000);
    SoundDevPar::SetQueueDepth(rec, 4);
    for (int i = 0; i < kCameraChannels; ++i) {
        SoundDevPar::SetChanEnabled(rec, i, 1);
        SoundDevPar::SetChanNumber(rec, i, 1 + camera * kCameraChannels + i);
    }
    return rec;
}

// Builds an enabled record for one board, with its single channel numbered 100 + board so it never
// meets the camera numbers 1 to 32.
SoundDevPar* BoardRecord(int board) {
    SoundDevDefaults d;
    d.kind = kKindBt878;
    d.hwIndex = board;
    d.caption = "board";
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetUseFlags(rec, USE_ENABLED);
    SoundDevPar::SetBits(rec, 16);
    SoundDevPar::SetRate(rec, 8000);
    SoundDevPar::SetFormatTag(rec, 1);
    SoundDevPar::SetBlockMs(rec, 1000);
    SoundDevPar::SetQueueDepth(rec, 4);
    SoundDevPar::ChangeChanFlags(rec, 0, 0xFFFF, 0);
    SoundDevPar::ChangeChanFlags(rec, 0, CHAN_ENABLED | CHAN_LIVE, 1);
    SoundDevPar::SetChanNumber(rec, 0, 100 + board);
    return rec;
}

// Runs for the given seconds, taking blocks every 250 ms; answers CPU ms per channel-second.
template <class Pop>
double Measure(double seconds, int channels, Pop pop, long& blocks) {
    // Waits 500 ms first so that the work of starting the devices is not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // Each pass takes every block waiting, as a host would, so the queues do not fill while
        // the run lasts.
        blocks += pop();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Divides by the wall time actually measured, not the seconds asked for, because the last
    // sleep can run past the end. For example, 0.32 CPU seconds over 32 channels and 10 s gives
    // 0.32 × 1000 / 320 = 1 ms per channel-second.
    return (CpuSeconds() - cpu0) * 1000.0 / (channels * wall);
}

}  // namespace

int main(int argc, char** argv) {
    // A first argument that is not a number gives 0 seconds, so no blocks are taken.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::string only = argc > 2 ? argv[2] : "";
    // "all" and a missing second argument both run the cameras and the boards.
    if (only == "all") only.clear();
    const bool pcmOnly = argc > 3 && std::string(argv[3]) == "pcm";
    auto codecOf = [&](int c) { return pcmOnly || c % 2 == 0 ? 1 : 53; };
    // The directory is named after the process id so that runs at the same time keep apart, and
    // the variable is set before any device is opened.
    const auto root = std::filesystem::temp_directory_path() / ("qel-cameras-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    setenv("QEL_MACHINE_ROOT", root.c_str(), 1);
    {
        std::ofstream ini(root / "hardware.ini");
        for (int c = 0; c < kCameras; ++c) {
            ini << "[ipcamera]\nchannels = " << kCameraChannels << "\ncodec = " << codecOf(c) << "\n";
            // The channels of a camera get tones 100 Hz apart, from 400 Hz to 700 Hz.
            for (int i = 0; i < kCameraChannels; ++i) ini << "source" << i << " = tone " << 400 + 100 * i << " 50\n";
            ini << "\n";
        }
        for (int b = 0; b < kBoards; ++b) ini << "[bt878]\nindex = " << b << "\nsource = tone 700 50\n\n";
    }

    if (only.empty() || only == "cameras") {
        std::vector<SoundDevPar*> recs;
        // One camera object opens all eight records, which is why blocks are taken from it by
        // channel number.
        TIPCamera cam;
        for (int c = 0; c < kCameras; ++c) {
            recs.push_back(CameraRecord(c, codecOf(c), codecOf(c) == 1 ? 16 : 8));
            if (!cam.Open(recs.back())) std::fprintf(stderr, "camera %d did not open\n", c);
        }
        long blocks = 0;
        const double ms = Measure(seconds, kCameras * kCameraChannels, [&] {
            long n = 0;
            // Goes through the channel numbers 1 to 32 given by CameraRecord.
            for (int g = 1; g <= kCameras * kCameraChannels; ++g)
                while (cam.PopBlock(g)) ++n;
            return n;
        }, blocks);
        std::printf("IP cameras: %d channels, %.3f ms CPU per channel-second (%ld blocks)\n", kCameras * kCameraChannels,
                    ms, blocks);
        for (auto* r : recs) SoundDevPar::Free(r);
    }
    if (only.empty() || only == "boards") {
        std::vector<SoundDevPar*> recs;
        std::vector<std::unique_ptr<TBt878>> boards;
        for (int b = 0; b < kBoards; ++b) {
            recs.push_back(BoardRecord(b));
            boards.push_back(std::make_unique<TBt878>(b + 1));
            if (!boards.back()->Open(recs.back())) std::fprintf(stderr, "board %d did not open\n", b);
        }
        long blocks = 0;
        const double ms = Measure(seconds, kBoards, [&] {
            long n = 0;
            for (auto& b : boards)
                while (b->PopBlock(0)) ++n;
            return n;
        }, blocks);
        std::printf("Bt878 boards: %d channels, %.3f ms CPU per channel-second (%ld blocks)\n", kBoards, ms, blocks);
        // The boards are destroyed before the records they were opened with are freed.
        boards.clear();
        for (auto* r : recs) SoundDevPar::Free(r);
    }
    // Removes the directory and its hardware.ini.
    std::filesystem::remove_all(root);
    return 0;
}
