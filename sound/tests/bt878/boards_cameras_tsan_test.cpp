// Bt878 boards and IP cameras on the system clock while host threads pop blocks, take alarms and
// switch channels: the read and poll threads share queues and latches with the host, and stop,
// reopen and destruction join them before anything is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "devices/bt878.h"
#include "devices/ipcamera.h"
#include "engine/process_state.h"
#include "sim/bt878.h"
#include "win/test_root.h"

namespace qel::sound::test {
namespace {

// Builds a Bt878 record of 16-bit PCM in 100 ms blocks at 8000 or 16000 Hz, with channel 0
// enabled, live and alarmed and given global number 1. The caller frees it.
SoundDevPar* Board(bool rate16k) {
    SoundDevDefaults d;
    d.kind = kKindBt878;
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetBits(rec, 16);
    SoundDevPar::SetRate(rec, rate16k ? 16000 : 8000);
    SoundDevPar::SetFormatTag(rec, 1);
    SoundDevPar::SetBlockMs(rec, 100);
    SoundDevPar::ChangeChanFlags(rec, 0, CHAN_ENABLED | CHAN_LIVE | CHAN_ALARM, 1);
    SoundDevPar::SetChanNumber(rec, 0, 1);
    return rec;
}

// Builds a two-channel camera record with codec 20 and 16-bit PCM in 100 ms blocks. Both channels
// are enabled and alarmed, and numbered 2 and 3.
SoundDevPar* Camera() {
    SoundDevDefaults d;
    d.kind = kKindIpCamera;
    d.channels = 2;
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetCamCodec(rec, 20);
    SoundDevPar::SetBits(rec, 16);
    SoundDevPar::SetFormatTag(rec, 1);
    SoundDevPar::SetBlockMs(rec, 100);
    for (int i = 0; i < 2; ++i) {
        SoundDevPar::SetChanEnabled(rec, i, 1);
        SoundDevPar::SetChanAlarmOn(rec, i, 1);
        SoundDevPar::SetChanNumber(rec, i, 2 + i);
    }
    return rec;
}

TEST(BoardsAndCamerasThreads, HostCallsRunBesideTheCaptureThreads) {
    qel::test::TempMachineRoot root;
    // The simulated hardware gives board 0 a 700 Hz tone and the camera's two sources 500 and 900
    // Hz tones.
    std::ofstream(root.path() / "hardware.ini")
        << "[bt878]\nindex = 0\nsource = tone 700 60\n\n[ipcamera]\nchannels = 2\ncodec = 20\n"
           "source0 = tone 500 60\nsource1 = tone 900 60\n";
    // Clearing the route flags makes this process's open send the board routing again.
    for (auto& f : Bt878RouteDone) f = 0;
    SoundDevPar* b8 = Board(false);
    SoundDevPar* b16 = Board(true);
    SoundDevPar* cam = Camera();
    std::atomic<int> blocks{0}, alarms{0};
    {
        TBt878 bt(1);
        TIPCamera cams;
        ASSERT_EQ(bt.Open(b8), 1);
        ASSERT_EQ(cams.Open(cam), 1);
        std::atomic<bool> stop{false};
        std::vector<std::thread> hosts;
        for (int t = 0; t < 3; ++t)
            hosts.emplace_back([&, t] {
                while (!stop) {
                    for (int g = 1; g <= 3; ++g) {
                        // For g 1 the host polls the board's channel 0; for g 2 and 3 it polls the
                        // camera with those numbers.
                        if (auto b = g == 1 ? bt.PopBlock(0) : cams.PopBlock(g)) ++blocks;
                        alarms += g == 1 ? bt.TakeAlarm(0) : cams.TakeAlarm(g);
                    }
                    // Only the third host switches channels, so the switching races with the other
                    // hosts' pops and alarm takes.
                    if (t == 2) {
                        bt.ChannelOff(0), cams.ChannelOff(3);
                        bt.ChannelOn(0), cams.ChannelOn(3);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_EQ(bt.Open(b16), 1) << "a reopening while the host pops";
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        stop = true;
        // The hosts are joined inside the scope, so no host call can reach a destroyed device.
        for (auto& h : hosts) h.join();
    }
    // Over about 1.2 s of 100 ms blocks, the threshold asks for a steady flow of blocks, not just
    // a first one.
    EXPECT_GT(blocks.load(), 10);
    EXPECT_GT(alarms.load(), 0);
    SoundDevPar::Free(b8);
    SoundDevPar::Free(b16);
    SoundDevPar::Free(cam);
}

}  // namespace
}  // namespace qel::sound::test
