// Test helper: a simulated machine with one device, its stored configuration, and a manual clock
// that the test moves in small steps while the capture threads follow.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "config/defaults.h"
#include "config/sound_lists.h"
#include "engine/process_state.h"
#include "main_form.h"
#include "test_engine.h"
#include "win/clock.h"
#include "wdm/machine.h"
#include "win/test_root.h"

namespace engine_test {

// One channel of a device record: enabled with global number `number`.
struct ChanSetup {
    int number = 1;
    bool alarm = false;
    int threshold = 0;
};

// A device record of the kind with its first channel set up.
inline SoundDevPar* MakeDevice(int kind, int blockMs, int queueDepth, const ChanSetup& c, int channels = 1) {
    SoundDevDefaults d;
    d.kind = kind;
    d.channels = channels;
    d.caption = kind == kKindPhoneLine       ? "VostrelLine-5&e20&0&1"
                : kind == kKindVoiceRecorder ? "Dalmentrix-DR-0020"
                                             : "";
    SoundDevPar* r = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetEnabled(r, 1);
    if (kind != kKindPhoneLine) {
        SoundDevPar::SetBlockMs(r, blockMs);
        SoundDevPar::SetQueueDepth(r, queueDepth);
        SoundDevPar::SetFormatTag(r, WAVE_FORMAT_PCM);
    }
    if (kind == kKindIpCamera) {
        SoundDevPar::SetCamCodec(r, 21);
        SoundDevPar::SetCamRate(r, 8000);
        SoundDevPar::SetCamBits(r, 16);
        SoundDevPar::SetBits(r, 16);
        SoundDevPar::SetRate(r, 8000);
    }
    SoundDevPar::ChangeChanFlags(r, 0, CHAN_ENABLED | CHAN_LIVE, 1);
    SoundDevPar::SetChanNumber(r, 0, c.number);
    SoundDevPar::SetChanName(r, 0, "probe");
    SoundDevPar::SetChanAlarmOn(r, 0, c.alarm ? 1 : 0);
    SoundDevPar::SetChanThreshold(r, 0, c.threshold);
    return r;
}

// Stores the records (freed here) and the output list: one selected card `selectedOut`, or none
// when it is -1.
inline void StoreConfig(std::vector<SoundDevPar*> recs, int selectedOut, int volume = 60) {
    SoundDevList devs(recs.begin(), recs.end());
    SoundDevOutList outs;
    if (selectedOut >= 0) {
        outs.push_back(MakeDefaultSoundDevOutPar(selectedOut, "Out", 2, true, true));
        outs.back()->Volume = static_cast<WORD>(volume);
    }
    ASSERT_TRUE(SaveSoundDevList(&devs));
    ASSERT_TRUE(SaveSoundDevOutList(&outs));
    FreeParList(&devs);
    FreeParList(&outs);
}

// Moves a manual clock 1 ms every 100 µs of real time while it lives (for the phone-line
// library's workers, which stop only on a moving clock).
class RunningClock {
public:
    explicit RunningClock(qel::ManualClock& c) : clock_(c) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                clock_.advanceMs(1);
                wdm::runPending();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~RunningClock() {
        stop_.store(true);
        thread_.join();
    }
    RunningClock(const RunningClock&) = delete;
    RunningClock& operator=(const RunningClock&) = delete;

private:
    qel::ManualClock& clock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& f : qel::sound::Bt878RouteDone) f = 0;
        wdm::setRunMode(wdm::RunMode::Stepped);
        MonitoredChannel = 0;
        MonitorBusy = 0;
        NoOutputCard = 0;
    }
    void TearDown() override {
        // The engine's devices stop while the clock still moves (their threads wait on it).
        if (engine) {
            RunningClock running(clock);
            delete engine;
            engine = nullptr;
        }
    }
    void Machine(const std::string& sections) {
        std::ofstream(root.path() / "hardware.ini") << "[machine]\nreal-cards = no\n" << sections;
    }
    // Makes the engine and starts its devices (their opening may sleep on the clock).
    void Start() {
        RunningClock running(clock);
        engine = new ServiceSound();
        engine->StartDevices();
    }
    // Stops the devices (with reselection) while the clock moves.
    void Stop() {
        RunningClock running(clock);
        engine->StopDevices(true);
    }
    // Moves the clock in 5 ms steps until done() holds or limitMs passed; gives done().
    bool AdvanceUntil(int limitMs, const std::function<bool()>& done) {
        for (int t = 0; t < limitMs; t += 5) {
            if (done()) return true;
            for (int ms = 0; ms < 5; ++ms) {
                clock.advanceMs(1);
                wdm::runPending();  // the simulated kernel's devices
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return done();
    }
    // Lets the capture threads finish what the clock already gave them.
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
    // Waits in real time, the clock standing still, until done() holds or limitMs passed (a
    // worker that lags behind the clock catches up); gives done().
    static bool WaitFor(int limitMs, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    qel::test::TempMachineRoot root;
    qel::ManualClock clock{46000.5};
    qel::ScopedClock scoped{clock};
    ServiceSound* engine = nullptr;
};

}  // namespace engine_test
