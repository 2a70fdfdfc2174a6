// TW6816 boards end to end: the configuration in the registry, simulated cards in hardware.ini,
// the audio capture driver loaded by the simulated kernel, and the blocks the host takes with
// _QelSound_GetData. Every input hears its card's keyed stream, so a test finds where the
// captured sound sits in the stream and checks that it runs on without a lost or repeated
// sample, once the DC offset (measured on the fourth buffer) is taken into account.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "config/defaults.h"
#include "config/sound_lists.h"
#include "devices/tw6816.h"
#include "engine/process_state.h"
#include "qelsound/audio_block.h"
#include "qelsound/qelsound.h"
#include "sim/tw6816.h"
#include "wdm/machine.h"
#include "win/clock.h"
#include "win/test_root.h"
#include "win/test_settle.h"

namespace qel::sound::test {

using qel::sim::Tw6816Card;

struct BoardSetup {
    int rate = 16000;
    int bits = 16;
    int card = 0;  // the simulated card, so devices 4 × card + input
    int firstNumber = 1;
    std::uint16_t liveMask = 0xF;  // inputs captured
    int blockMs = 0;               // 0: one block per capture buffer
};

inline SoundDevPar* MakeBoard(const BoardSetup& s) {
    SoundDevDefaults d;
    d.kind = kKindTw6816;
    d.hwIndex = s.card;
    d.channels = 4;
    d.caption = "board";
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetRate(rec, s.rate);
    SoundDevPar::SetBits(rec, s.bits);
    SoundDevPar::SetFormatTag(rec, 1);  // PCM: the block data are the pipeline's samples
    SoundDevPar::SetUseFlags(rec, USE_ENABLED);
    // One block per capture buffer (8192 bytes) unless the setup says otherwise.
    SoundDevPar::SetBlockMs(rec, s.blockMs ? s.blockMs : 8192 * 1000 / (s.rate * s.bits / 8));
    SoundDevPar::SetQueueDepth(rec, 30);
    SoundDevPar::SetChannelCount(rec, 4);
    for (int i = 0; i < 4; ++i) {
        const bool on = s.liveMask & (1u << i);
        SoundDevPar::SetChanIndex(rec, i, i);
        SoundDevPar::SetChanEnabled(rec, i, on ? 1 : 0);
        SoundDevPar::SetChanLive(rec, i, on ? 1 : 0);
        SoundDevPar::SetChanNumber(rec, i, s.firstNumber + i);
        SoundDevPar::SetChanKaudcapNumber(rec, i, 4 * s.card + i);
        const std::string name = "tw" + std::to_string(s.card) + "." + std::to_string(i);
        SoundDevPar::SetChanName(rec, i, name.c_str());
    }
    return rec;
}

class Tw6816Capture : public ::testing::Test {
protected:
    void SetUp() override {
        wdm::setRunMode(wdm::RunMode::Stepped);
        wdm::clearFaults();
    }
    void TearDown() override {
        Drive([] { _QelSound_Close(); });
        // The cards leave with their description; the kernel checks the driver gave back
        // every window, interrupt, buffer and mapping.
        std::filesystem::remove(root_.path() / "hardware.ini");
        wdm::syncHardware();
        EXPECT_TRUE(wdm::faults().empty()) << wdm::faults().front();
        wdm::clearFaults();
    }

    // One step of the machine: 1 ms of simulated time, the bus served, real time for the
    // threads to follow; and every thread that has work done with it before the next step, so
    // that on a loaded machine a read thread only late (starved of the processor) never finds
    // the card a ring ahead of it.
    void Step() {
        clock_.advanceMs(1);
        wdm::runPending();
        std::this_thread::sleep_for(stepPause_);
        settler_.Settle();
    }
    // Runs f on a thread of its own while the clock moves (the library sleeps as it opens and
    // closes the driver devices).
    void Drive(const std::function<void()>& f) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            f();
            done = true;
        });
        while (!done) Step();
        t.join();
    }

    void Describe(const std::string& ini) { std::ofstream(root_.path() / "hardware.ini") << ini; }

    int Open(const std::vector<BoardSetup>& boards) {
        SoundDevList list;
        for (const auto& b : boards) list.push_back(MakeBoard(b));
        SoundDevOutList outs;
        EXPECT_TRUE(SaveSoundDevList(&list));
        EXPECT_TRUE(SaveSoundDevOutList(&outs));
        FreeParList(&list);
        int* count = nullptr;
        Drive([&] { count = _QelSound_Open(); });
        return count ? *count : -1;
    }

    // Runs the machine for ms of simulated time in 1 ms steps, giving the read threads real time
    // between steps, and takes every block of channels 1..channels as it comes.
    void RunAndTake(int ms, int channels) {
        taken_.resize(channels);
        starts_.resize(channels);
        std::vector<std::uint8_t> block(72 + 65536);
        for (int t = 0; t < ms; ++t) {
            Step();
            for (int c = 1; c <= channels; ++c) {
                double start = 0;
                unsigned seconds = 0, size = 0;
                while (_QelSound_GetData(c, &start, &seconds, block.data(), &size)) {
                    AudioBlockHeader h;
                    std::memcpy(&h, block.data(), sizeof h);
                    EXPECT_EQ(h.DevKind, kKindTw6816);
                    taken_[c - 1].push_back({block.begin() + 72, block.begin() + 72 + h.DataSize});
                    starts_[c - 1].push_back(start);
                }
            }
        }
    }

    // The channel's blocks hold the stream of (key, input) without a gap: found from the first
    // block (offset 0), continued in every later one, the DC offset fixed from the fourth on.
    ::testing::AssertionResult Continuous(int channel, std::uint32_t key, int input, int bits, int minBlocks) {
        const auto& blocks = taken_.at(channel - 1);
        if (static_cast<int>(blocks.size()) < minBlocks)
            return ::testing::AssertionFailure() << blocks.size() << " blocks, wanted " << minBlocks;
        auto sample = [&](const std::vector<std::uint8_t>& b, std::size_t i) -> int {
            return bits == 8 ? int(b[i]) - 128 : int(std::int16_t(b[2 * i] | b[2 * i + 1] << 8));
        };
        auto stream = [&](std::uint64_t n) -> int {
            return bits == 8 ? Tw6816Card::sample8(key, input, n, 25) : Tw6816Card::sample16(key, input, n, 25);
        };
        const std::size_t per = blocks[0].size() / (bits / 8);
        std::optional<std::uint64_t> p0;
        const std::uint64_t horizon = std::uint64_t(clock_.monotonicNs() / 1'000'000 + 1) * 48;
        for (std::uint64_t p = 0; p < horizon && !p0; ++p) {
            bool all = true;
            for (std::size_t i = 0; i < 24 && all; ++i) all = sample(blocks[0], i) == stream(p + i);
            if (all) p0 = p;
        }
        if (!p0) return ::testing::AssertionFailure() << "the first block is not the input's stream";
        std::optional<int> dc;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (blocks[b].size() / (bits / 8) != per) return ::testing::AssertionFailure() << "block " << b << " size";
            for (std::size_t i = 0; i < per; ++i) {
                const int want = stream(*p0 + b * per + i);
                const int got = sample(blocks[b], i);
                if (b >= 3 && !dc) dc = want - got;
                const int offset = b >= 3 ? *dc : 0;
                if (got != want - offset)
                    return ::testing::AssertionFailure()
                           << "block " << b << " sample " << i << ": " << got << " where the stream gives " << want
                           << " less " << offset;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Every block holds the stream from the index its start time gives (the first block found in
    // the stream, the rest placed by their start times), so a lost stretch shows as a later start
    // and never as sound moved in time. Gives the blocks' gaps in the stream, in samples.
    ::testing::AssertionResult StampedTruly(int channel, std::uint32_t key, int input, int rate,
                                            std::uint64_t* gapSamples = nullptr) {
        const auto& blocks = taken_.at(channel - 1);
        const auto& starts = starts_.at(channel - 1);
        if (blocks.size() < 5) return ::testing::AssertionFailure() << blocks.size() << " blocks";
        auto sample = [&](const std::vector<std::uint8_t>& b, std::size_t i) {
            return int(std::int16_t(b[2 * i] | b[2 * i + 1] << 8));
        };
        auto stream = [&](std::uint64_t n) { return int(Tw6816Card::sample16(key, input, n, 25)); };
        std::optional<std::uint64_t> p0;
        const std::uint64_t horizon = std::uint64_t(clock_.monotonicNs() / 1'000'000 + 1) * (rate / 1000 + 1);
        for (std::uint64_t p = 0; p < horizon && !p0; ++p) {
            bool all = true;
            for (std::size_t i = 0; i < 24 && all; ++i) all = sample(blocks[0], i) == stream(p + i);
            if (all) p0 = p;
        }
        if (!p0) return ::testing::AssertionFailure() << "the first block is not the input's stream";
        auto placed = [&](std::size_t b) {
            return *p0 + static_cast<std::uint64_t>(std::llround((starts[b] - starts[0]) * 86400.0 * rate));
        };
        std::uint64_t gaps = 0;
        std::optional<int> dc;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const std::uint64_t at = placed(b);
            const std::size_t per = blocks[b].size() / 2;  // a loss ends a block early
            const std::uint64_t next = b + 1 < blocks.size() ? placed(b + 1) : at + per;
            if (next < at + per) return ::testing::AssertionFailure() << "block " << b + 1 << " starts before block " << b << " ends";
            // A stretch lost inside this block shows in the next block's start: the rest of this
            // block is the sound after it.
            const std::uint64_t gap = next - at - per;
            bool past = false;
            for (std::size_t i = 0; i < per; ++i) {
                const int got = sample(blocks[b], i);
                if (got == stream(at + i + (past ? gap : 0)) - dc.value_or(0)) continue;
                // The DC offset, measured once on the fourth piece, applies from there on: where
                // that is depends on how blocks and buffers line up.
                if (!dc && b >= 1) {
                    dc = stream(at + i) - got;
                    continue;
                }
                if (!past && gap > 0 && got == stream(at + i + gap) - dc.value_or(0)) {
                    past = true;
                    continue;
                }
                return ::testing::AssertionFailure() << "block " << b << " sample " << i << ": " << got
                                                     << " is not the sound its start time gives";
            }
            gaps += gap;
        }
        if (gapSamples) *gapSamples = gaps;
        return ::testing::AssertionSuccess();
    }

    std::chrono::microseconds stepPause_{60};  // real time the threads get per simulated ms
    qel::test::ThreadSettler settler_;
    qel::test::TempMachineRoot root_;
    qel::ManualClock clock_;
    qel::ScopedClock scoped_{clock_};
    std::vector<std::vector<std::vector<std::uint8_t>>> taken_;
    std::vector<std::vector<double>> starts_;  // each block's start time, as the host got it
};

}  // namespace qel::sound::test
