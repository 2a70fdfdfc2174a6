// TW6816 capture end to end at each rate and width, the token's holders, and records the board
// refuses (see tw6816_fixture.h).
#include <string>

#include "tw6816_fixture.h"
#include "win/test_description.h"

namespace qel::sound::test {
namespace {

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

// Eight boards, 32 inputs at 48 kHz: three filled buffers of 85 ms each are all an input can
// hold, so every input's reader must come round within that however many inputs take turns.
TEST_F(Tw6816Capture, ThirtyTwoInputsAt48kHzLoseNothing) {
    std::string ini;
    std::vector<BoardSetup> boards;
    for (int b = 0; b < 8; ++b) {
        ini += "[tw6816]\nkey = " + std::to_string(b + 1) + "\n";
        boards.push_back({.rate = 48000, .card = b, .firstNumber = 1 + 4 * b});
    }
    Describe(ini);
    stepPause_ = std::chrono::microseconds(400);  // 32 threads to run per simulated ms
    ASSERT_EQ(Open(boards), 32);
    RunAndTake(85 * 12, 32);
    for (int c = 1; c <= 32; ++c) {
        std::uint64_t gap = 0;
        EXPECT_TRUE(StampedTruly(c, (c - 1) / 4 + 1, (c - 1) % 4, 48000, &gap)) << "channel " << c;
        EXPECT_EQ(gap, 0u) << "channel " << c;
    }
}

// Sound lost while nobody read (the token held away for longer than the buffers last): the next
// block's start time is later by what was lost, never the time it was read.
TEST_F(Tw6816Capture, ABlockAfterLostSoundStartsWhereItsSoundWas) {
    Describe("[tw6816]\nkey = 14\n");
    ASSERT_EQ(Open({{.rate = 48000}}), 4);
    RunAndTake(85 * 4, 4);
    const std::uint32_t token = TwReadToken.exchange(0);
    RunAndTake(85 * 8, 4);
    HandTwToken(token);
    RunAndTake(85 * 6, 4);
    for (int c = 1; c <= 4; ++c) {
        std::uint64_t gap = 0;
        EXPECT_TRUE(StampedTruly(c, 14, c - 1, 48000, &gap)) << "channel " << c;
        EXPECT_GT(gap, 0u) << "channel " << c << " lost sound while unread";
        EXPECT_EQ(gap % 4096, 0u) << "whole buffers are lost";
    }
}

// A card taken out of the machine's description while it captures, and put back: the running
// capture sees it go within a few seconds (its inputs fall silent) and come back (they find their
// devices again and deliver the card's stream as before, each block stamped with its sound's
// time), with nothing but the description changed.
TEST_F(Tw6816Capture, ACardUnpluggedAndPluggedBackDeliversAgain) {
    const std::string ini = "[tw6816]\nkey = 31\n";
    Describe(ini);
    ASSERT_EQ(Open({{.rate = 16000}}), 4);
    RunAndTake(256 * 4, 4);
    for (auto& t : taken_) ASSERT_FALSE(t.empty());
    std::filesystem::remove(root_.path() / "hardware.ini");
    RunAndTake(1500, 4);
    taken_.clear();
    RunAndTake(1500, 4);
    for (int c = 1; c <= 4; ++c) EXPECT_TRUE(taken_[c - 1].empty()) << "channel " << c << " is silent without its card";
    Describe(ini);
    taken_.clear();
    starts_.clear();
    RunAndTake(21000, 4);
    for (int c = 1; c <= 4; ++c) {
        ASSERT_GE(taken_[c - 1].size(), 10u) << "channel " << c << " delivers again";
        EXPECT_TRUE(StampedTruly(c, 31, c - 1, 16000)) << "channel " << c << ": its stream, truly stamped";
    }
}

// The machine's description changed while the inputs capture, but not where the card is
// described (the file touched, a comment added, another device's section added): the card stays
// plugged and every input delivers its stream on without a gap; a capture opened afresh
// afterwards finds the inputs too.
TEST_F(Tw6816Capture, ADescriptionChangeThatLeavesTheCardAsItWasDisturbsNothing) {
    const auto file = root_.path() / "hardware.ini";
    Describe("[tw6816]\nkey = 33\n");
    ASSERT_EQ(Open({{.rate = 16000}}), 4);
    RunAndTake(1024, 4);
    int ms = 1024;
    for (const auto& change : qel::test::ChangesElsewhere(file, "[ipcamera]\nname = Gate\n")) {
        change.apply();
        RunAndTake(3000, 4);
        ms += 3000;
        for (int c = 1; c <= 4; ++c) {
            // Blocks of 256 ms: all the sound but what is still in the driver's buffers.
            EXPECT_GE(taken_[c - 1].size() * 256u, static_cast<std::size_t>(ms - 1200))
                << change.what << ": channel " << c << " holds " << taken_[c - 1].size() * 256 << " ms of " << ms;
        }
    }
    for (int c = 1; c <= 4; ++c) {
        std::uint64_t gap = 0;
        EXPECT_TRUE(StampedTruly(c, 33, c - 1, 16000, &gap)) << "channel " << c;
        EXPECT_EQ(gap, 0u) << "channel " << c;
    }
    Drive([] { _QelSound_Close(); });
    ASSERT_EQ(Open({{.rate = 16000}}), 4);
    taken_.clear();
    starts_.clear();
    RunAndTake(2048, 4);
    for (int c = 1; c <= 4; ++c) EXPECT_GE(taken_[c - 1].size(), 5u) << "channel " << c << " after opening again";
}

// A card whose description changed is unplugged and plugged back at once, while the inputs still
// hold the old card's devices open: it gets the device names the old card had, and each input
// finds its device again within its retry and delivers the new card's stream, its blocks stamped
// by their sound's time, so the time the card was away shows as a gap in the start times.
TEST_F(Tw6816Capture, ACardReplacedWhileCapturingIsFoundAgainUnderItsNames) {
    Describe("[tw6816]\nkey = 35\n");
    ASSERT_EQ(Open({{.rate = 16000}}), 4);
    RunAndTake(1024, 4);
    // The kernel looks at the description within a second: until then the old card delivers.
    Describe("[tw6816]\nkey = 36\n");
    RunAndTake(1500, 4);
    std::vector<double> lastStart;
    for (int c = 1; c <= 4; ++c) {
        ASSERT_FALSE(starts_[c - 1].empty()) << "channel " << c;
        lastStart.push_back(starts_[c - 1].back());
    }
    taken_.clear();
    starts_.clear();
    RunAndTake(7500, 4);
    for (int c = 1; c <= 4; ++c) {
        ASSERT_GE(taken_[c - 1].size(), 8u) << "channel " << c << " delivers again";
        EXPECT_TRUE(StampedTruly(c, 36, c - 1, 16000)) << "channel " << c << ": the new card's stream, truly stamped";
        const double awaySeconds = (starts_[c - 1].front() - lastStart[c - 1]) * 86400.0 - 0.256;
        EXPECT_GT(awaySeconds, 1.0) << "channel " << c << ": the time away shows in the start times";
    }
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
