// The ALSA capture path on a card that runs at a real card's pace (an ALSA plugin module built for
// the tests, sim/test_alsa_paced.h): the position is read without waiting behind the reading
// thread, and an overrun's loss is counted at its length.
#include <future>
#include <thread>

#include "sim/test_alsa_paced.h"
#include "wave_fixture.h"

namespace qel::test {
namespace {

#ifdef QEL_ALSA_PACED_PLUGIN

constexpr DWORD kRate = 8000;

class AlsaPaced : public ::testing::Test {
protected:
    void SetUp() override {
        if (!card.loaded()) GTEST_SKIP() << "the paced ALSA card was not built";
        auto f = pcm(kRate, 1, 16);
        ASSERT_EQ(waveInOpen(&h, 0, &f, reinterpret_cast<DWORD_PTR>(&Collector::CALLBACK_inProc), events.inst(),
                             CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
    }
    void TearDown() override {
        if (!h) return;
        card.hold(false);
        EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    }
    void queue(Buffer& b) {
        ASSERT_EQ(waveInPrepareHeader(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    }
    DWORD position() {
        MMTIME t{TIME_SAMPLES, {}};
        EXPECT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        return t.u.sample;
    }
    // The card's frame (device count) of a buffer's first sample, from its tone; near: where
    // it should be, to within half a second.
    double firstFrameHeard(const Buffer& b, double near) const {
        std::vector<double> x(b.hdr.dwBytesRecorded / 2);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = b.s16(i);
        return card.frameOfPhase(card.phaseAtFirst(x, kRate), near, kRate);
    }

    TempMachineRoot root;
    PacedAlsaCard card{root.path(), 1};  // a 1 Hz sine: its phase places a buffer within 0.5 s
    Collector events;
    HWAVEIN h = nullptr;
    // Outlive the handle (TearDown resets it).
    Buffer a{kRate / 2}, b{kRate / 2};  // 250 ms each
    Buffer second{2 * kRate};
};

// While the reading thread is held inside its wait for the card, a position call still comes
// back, and the count it gives moves on with the card.
TEST_F(AlsaPaced, PositionIsReadWhileTheReaderWaitsForTheCard) {
    queue(second);  // one second: the reader waits for the card most of it
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    card.hold(true);
    ASSERT_EQ(card.waitHeld(1), 1) << "the reader never came to wait for the card";

    auto first = std::async(std::launch::async, [&] { return position(); });
    const bool answered = first.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "waveInGetPosition waited for the reader's wait to end";
    if (!answered) card.hold(false);
    const DWORD p1 = first.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const DWORD p2 = position();
    EXPECT_GE(p2, p1 + kRate / 10 - 1) << "the count stood still while the reader waited";
    EXPECT_EQ(card.waitHeld(1, 0), 1) << "the reader left its wait meanwhile";
    card.hold(false);
}

// A stopped card hears nothing: its count stands, and after a restart the next buffer starts
// where it stood.
TEST_F(AlsaPaced, PositionStandsWhileStopped) {
    queue(a);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 1));
    ASSERT_EQ(waveInStop(h), MMSYSERR_NOERROR);
    const DWORD stopped = position();
    EXPECT_GE(stopped, a.hdr.dwBytesRecorded / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(position(), stopped);
    queue(b);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 2));
    std::uint64_t firstB = 0;
    ASSERT_EQ(qel::waveInBufferPosition(h, &b.hdr, &firstB), MMSYSERR_NOERROR);
    EXPECT_EQ(firstB, stopped);
}

// Nothing queued for longer than the card's ring holds: the card overruns, and the next buffer's
// first frame is counted where the card heard it, the loss included; its sound is the card's
// sound of that moment.
TEST_F(AlsaPaced, AnOverrunCountsTheLossAtItsLength) {
    queue(a);
    const double startedAt = double(PacedAlsaCard::monotonicNs());
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 1));
    // The card's ring holds 160 ms: it overruns while no buffer is queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double queuedAt = double(PacedAlsaCard::monotonicNs());
    queue(b);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 2));

    std::uint64_t firstA = 0, firstB = 0;
    ASSERT_EQ(qel::waveInBufferPosition(h, &a.hdr, &firstA), MMSYSERR_NOERROR);
    ASSERT_EQ(qel::waveInBufferPosition(h, &b.hdr, &firstB), MMSYSERR_NOERROR);
    // (A machine so loaded that the card overran meanwhile gives a buffer back short, or starts
    // the first one after a loss.)
    ASSERT_GT(a.hdr.dwBytesRecorded, 0u);
    ASSERT_GT(b.hdr.dwBytesRecorded, 0u);
    // The device frames the card heard at each buffer's first sample, from the tone.
    const double origin = double(card.heardNs(0, kRate));
    const double kA = firstFrameHeard(a, (startedAt - origin) * kRate / 1e9 + double(firstA));
    const double kB = firstFrameHeard(b, (queuedAt - origin) * kRate / 1e9);
    EXPECT_GE(firstB - firstA, kRate * 6 / 10) << "the 600 ms without a buffer were not counted as lost";
    // The count from one buffer to the next is the card's, within 5 ms.
    EXPECT_NEAR(double(firstB - firstA), kB - kA, kRate * 0.005)
        << "the count is off the card's by " << double(firstB - firstA) - (kB - kA);
    // The position covers what the card heard up to now.
    EXPECT_GE(position(), firstB + b.hdr.dwBytesRecorded / 2);
}

#endif

}  // namespace
}  // namespace qel::test
