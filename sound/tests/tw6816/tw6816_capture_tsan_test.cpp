// TW6816 capture with several read threads at once: two boards taking turns, and a card with
// injected faults (see tw6816_fixture.h). Also run under ThreadSanitizer.
#include "tw6816_fixture.h"

namespace qel::sound::test {
namespace {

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

}  // namespace
}  // namespace qel::sound::test
