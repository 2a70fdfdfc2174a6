// A machine with simulated sound cards, a hand-driven clock and sound-card records made as
// discovery makes them.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "config/error_sink.h"
#include "devices/soundblaster.h"
#include "win/clock.h"
#include "win/test_root.h"

namespace qel::sound::test {

// One sound-card record: rate, bits, format, block ms and channels as given; every channel
// enabled, numbered from firstNumber, named "ch<i>", tagged 100 + i.
struct CardSpec {
    int hwIndex = 0;
    int channels = 1;
    DWORD rate = 8000;
    int bits = 16;
    int formatTag = 1;
    int blockMs = 1000;
    int queueDepth = 4;
    int bufferCount = 2;
    int firstNumber = 1;
    std::uint32_t useFlags = USE_ENABLED | USE_MICROPHONE;
};

struct RecordPtr {
    SoundDevPar* rec = nullptr;
    explicit RecordPtr(SoundDevPar* r) : rec(r) {}
    ~RecordPtr() { SoundDevPar::Free(rec); }
    RecordPtr(const RecordPtr&) = delete;
    RecordPtr& operator=(const RecordPtr&) = delete;
};

inline std::unique_ptr<RecordPtr> MakeCard(const CardSpec& s) {
    SoundDevDefaults d;
    d.hwIndex = s.hwIndex;
    d.channels = s.channels;
    d.caption = "card";
    auto r = std::make_unique<RecordPtr>(MakeDefaultSoundDevPar(d));
    SoundDevPar::SetRate(r->rec, s.rate);
    SoundDevPar::SetBits(r->rec, s.bits);
    SoundDevPar::SetFormatTag(r->rec, s.formatTag);
    SoundDevPar::SetUseFlags(r->rec, s.useFlags);
    SoundDevPar::SetBlockMs(r->rec, s.blockMs);
    SoundDevPar::SetQueueDepth(r->rec, s.queueDepth);
    SoundDevPar::SetBufferCount(r->rec, s.bufferCount);
    for (int i = 0; i < s.channels && i < 2; ++i) {
        SoundDevPar::SetChanEnabled(r->rec, i, 1);
        SoundDevPar::SetChanNumber(r->rec, i, s.firstNumber + i);
        SoundDevPar::SetChanName(r->rec, i, ("ch" + std::to_string(i)).c_str());
        SoundDevPar::SetChanTag(r->rec, i, 100 + i);
    }
    return r;
}

// Level of a steady sine of peak p (fraction of 32767) sampled at rate, as the meter's formula
// gives it for its mean absolute sample.
inline int ToneLevel(double freq, double peak, double rate = 8000) {
    double sum = 0;
    const int n = static_cast<int>(rate);
    for (int i = 0; i < n; ++i)
        sum += std::abs(std::trunc(peak * 32767.0 * std::sin(2 * std::numbers::pi * freq * i / rate)));
    return static_cast<int>(255.0 * std::log10(1.0 + 9.0 * (sum / n) / 32760.0));
}

// Waits (real time, bounded) until cond holds.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

class SoundCardTest : public ::testing::Test {
protected:
    void SetUp() override { SetErrorTextHandler(&SoundCardTest::Collect); }
    void TearDown() override {
        SetErrorTextHandler(nullptr);
        errors().clear();
    }
    void WriteHardware(const std::string& text) {
        std::ofstream(root.path() / "hardware.ini") << "[machine]\nreal-cards = no\n" << text;
    }
    static std::vector<std::string>& errors() {
        static std::vector<std::string> e;
        return e;
    }
    static void Collect(const char* t) { errors().push_back(t); }

    // Moves the clock a step (a block's length) at a time until the card has queued `want`
    // blocks on chan. After each step it waits for the block the step completed, however slowly
    // the capture thread runs on a loaded machine: the clock never runs on into a further block
    // while one is only late.
    bool Capture(TSoundBlaster& sb, int chan, std::size_t want, int stepMs) {
        for (int guard = 0; guard < 20 && sb.queued(chan) < want; ++guard) {
            const std::size_t before = sb.queued(chan);
            clock.advanceMs(stepMs);
            WaitFor([&] { return sb.queued(chan) > before; });
        }
        return sb.queued(chan) >= want;
    }

    qel::test::TempMachineRoot root;
    ManualClock clock{46000.5};
    ScopedClock scoped{clock};
};

}  // namespace qel::sound::test
