// TW6816 boards end to end: the configuration in the registry, simulated cards in hardware.ini,
// the audio capture driver loaded by the simulated kernel, and the blocks the host takes with
// _QelSound_GetData. Every input hears its card's keyed stream, so the test finds where the
// captured sound sits in the stream and checks that it runs on without a lost or repeated
// sample, once the DC offset (measured on the fourth buffer) is taken into account.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

namespace qel::sound::test {
namespace {

using qel::sim::Tw6816Card;

struct BoardSpec {
    int rate = 16000;
    int bits = 16;
    int card = 0;  // the simulated card, so devices 4 × card + input
    int firstNumber = 1;
    std::uint16_t liveMask = 0xF;  // inputs captured
};

SoundDevPar* MakeBoard(const BoardSpec& s) {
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
    // One block per capture buffer: 8192 bytes.
    SoundDevPar::SetBlockMs(rec, 8192 * 1000 / (s.rate * s.bits / 8));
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
    // threads to follow.
    void Step() {
        clock_.advanceMs(1);
        wdm::runPending();
        std::this_thread::sleep_for(std::chrono::microseconds(60));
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

    int Open(const std::vector<BoardSpec>& boards) {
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

    qel::test::TempMachineRoot root_;
    qel::ManualClock clock_;
    qel::ScopedClock scoped_{clock_};
    std::vector<std::vector<std::vector<std::uint8_t>>> taken_;
};

struct Format {
    int rate, bits;
};

class Tw6816Formats : public Tw6816Capture, public ::testing::WithParamInterface<Format> {};

TEST_P(Tw6816Formats, FourInputsCaptureTheirStreamsWhole) {
    const Format f = GetParam();
    Describe("[tw6816]\nkey = 21\n");
    ASSERT_EQ(Open({{.rate = f.rate, .bits = f.bits}}), 4);
    EXPECT_EQ(TwInputMask.load(), 0xFu);
    const int blockMs = 8192 * 1000 / (f.rate * f.bits / 8);
    RunAndTake(blockMs * 7, 4);
    for (int c = 1; c <= 4; ++c) EXPECT_TRUE(Continuous(c, 21, c - 1, f.bits, 5)) << "channel " << c;
}

INSTANTIATE_TEST_SUITE_P(RatesAndWidths, Tw6816Formats,
                         ::testing::Values(Format{8000, 8}, Format{8000, 16}, Format{16000, 8}, Format{16000, 16}),
                         [](const auto& i) {
                             return std::to_string(i.param.rate) + "Hz" + std::to_string(i.param.bits) + "bit";
                         });

TEST_F(Tw6816Capture, TwoBoardsTakeTurnsAndLoseNothing) {
    Describe("[tw6816]\nkey = 1\n[tw6816]\nkey = 2\n");
    ASSERT_EQ(Open({{.card = 0, .firstNumber = 1}, {.card = 1, .firstNumber = 5}}), 8);
    EXPECT_EQ(TwInputMask.load(), 0xFFu);
    RunAndTake(256 * 7, 8);
    for (int c = 1; c <= 8; ++c) EXPECT_TRUE(Continuous(c, c <= 4 ? 1 : 2, (c - 1) % 4, 16, 5)) << "channel " << c;
}

TEST_F(Tw6816Capture, CaptureStaysWholeAfterAMissedInterruptAndADmaError) {
    Describe("[tw6816]\nkey = 8\nmiss-interrupt = 2\ndma-error = 3\n");
    ASSERT_EQ(Open({{}}), 4);
    RunAndTake(256 * 8, 4);
    for (int c = 1; c <= 4; ++c) EXPECT_TRUE(Continuous(c, 8, c - 1, 16, 5)) << "channel " << c;
}

TEST_F(Tw6816Capture, OnlyCapturedInputsTakeTheToken) {
    Describe("[tw6816]\nkey = 3\n");
    // Inputs 1 and 3 captured, 0 and 2 configured and stopped.
    ASSERT_EQ(Open({{.liveMask = 0xA}}), 2);
    EXPECT_EQ(TwInputMask.load(), 0xAu);
    // The token started at bit 1 and may have moved on since: it only ever holds a mask bit.
    const std::uint32_t token = TwReadToken.load();
    EXPECT_TRUE(token == 0x2u || token == 0x8u) << token;
    RunAndTake(256 * 6, 2);
    EXPECT_TRUE(Continuous(1, 3, 1, 16, 4));
    EXPECT_TRUE(Continuous(2, 3, 3, 16, 4));
}

TEST(Tw6816Open, RefusesWhatCannotRun) {
    qel::test::TempMachineRoot root;
    struct Case {
        const char* what;
        int board;
        int blockMs;
        int rate;
        bool on;
    } cases[] = {
        {"board index 8", 8, 256, 16000, true},
        {"BlockMs 0", 0, 0, 16000, true},
        {"Rate 0", 0, 256, 0, true},
        {"switched off", 0, 256, 16000, false},
    };
    for (const auto& k : cases) {
        SoundDevPar* rec = MakeBoard({});
        SoundDevPar::SetBlockMs(rec, k.blockMs);
        SoundDevPar::SetRate(rec, k.rate);
        if (!k.on) SoundDevPar::SetUseFlags(rec, 0);
        TTw6816 board(k.board);
        EXPECT_EQ(board.Open(rec), 0) << k.what;
        SoundDevPar::Free(rec);
    }
}

TEST(Tw6816Open, AnInputWithoutItsDriverDeviceIsIdleAndTheBoardStillOpens) {
    qel::test::TempMachineRoot root;  // no cards described
    SoundDevPar* rec = MakeBoard({});
    TTw6816 board(0);
    EXPECT_EQ(board.Open(rec), 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(board.input(i)->valid());
        EXPECT_EQ(board.PopBlock(i), nullptr);
    }
    SoundDevPar::Free(rec);
}

}  // namespace
}  // namespace qel::sound::test
