/*
 * Tests that capture devices built from a hardware description report the described capabilities,
 * fill queued buffers only as the manual clock passes, and deliver each card's configured sound.
 * Each test gets kTwoCards from SetUp, and one test replaces it. A test opens a device through
 * open with a Collector callback, queues prepared Buffers, advances the clock and then waits in
 * real time for WIM_DATA messages. Expected samples come from expectedTone at the frame index the
 * card has reached, so a gap, a repeat or a wrong source shows as a mismatch. Most tests reset
 * before closing, because close is refused while buffers are queued.
 */
#include <cmath>
#include <numbers>

#include "sim/soundcard.h"
#include "sim/wav_file.h"
#include "wave_fixture.h"

namespace qel::test {
namespace {

// Card A has two listed rates and one tone per channel. Card B leaves rates at their default,
// claims 65535 channels and is half duplex. Its single source runs a script whose 100 ms of
// silence and 100 ms of tone repeat, as ScriptPlaysItsBurstsInTurn checks.
constexpr const char* kTwoCards = R"(
[soundcard]
name = Test Card A
channels = 2
rates = 8000, 16000
source0 = tone 1000 50
source1 = tone 500 25

[soundcard]
name = Test Card B
channels = 65535
duplex = half
source0 = script 100 silence; 100 tone 1000 90
)";

// Gives the ideal 16-bit sample of a tone at level percent of full scale. For example, 1000 Hz at
// level 50, frame 2, rate 8000 gives sin(pi/2) times 16383.5; the tests allow 1.5 for rounding.
double expectedTone(double freq, double level, std::size_t frame, double rate) {
    return level / 100.0 * 32767.0 * std::sin(2 * std::numbers::pi * freq * frame / rate);
}

class WaveIn : public WaveFixture {
protected:
    void SetUp() override { writeHardware(kTwoCards); }
    // Uses EXPECT rather than ASSERT because gtest allows ASSERT only in functions returning void.
    // On failure the caller gets a null handle.
    HWAVEIN open(UINT id, const WAVEFORMATEX& f) {
        HWAVEIN h = nullptr;
        EXPECT_EQ(waveInOpen(&h, id, &f, reinterpret_cast<DWORD_PTR>(&Collector::CALLBACK_inProc),
                             events.inst(), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        return h;
    }
    // An ASSERT failure here ends only this helper, so the calling test runs on and fails at its
    // later checks.
    void queue(HWAVEIN h, Buffer& b) {
        ASSERT_EQ(waveInPrepareHeader(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    }
    Collector events;
};

TEST_F(WaveIn, ListsTheDescribedCardsWithTheirCapabilities) {
    ASSERT_EQ(waveInGetNumDevs(), 2u);
    WAVEINCAPSA caps{};
    ASSERT_EQ(waveInGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Test Card A");
    EXPECT_EQ(caps.wChannels, 2);
    // 0xFFF sets the twelve standard format bits, from 11025 Hz mono 8-bit up to 44100 Hz stereo
    // 16-bit. A card limited to 8000 and 16000 Hz matches none of them.
    EXPECT_EQ(caps.dwFormats, 0u) << "8000 and 16000 Hz are no standard format";
    ASSERT_EQ(waveInGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.wChannels, 0xFFFF);
    EXPECT_EQ(caps.dwFormats, 0xFFFu) << "default rates include 11025, 22050 and 44100 Hz";
    EXPECT_EQ(waveInGetDevCapsA(2, &caps, sizeof caps), MMSYSERR_BADDEVICEID);

    struct Case {
        UINT id;
        WAVEFORMATEX f;
        MMRESULT want;
    } cases[] = {
        {0, pcm(8000, 1, 16), MMSYSERR_NOERROR},  {0, pcm(16000, 2, 8), MMSYSERR_NOERROR},
        {0, pcm(11025, 1, 16), WAVERR_BADFORMAT}, {0, pcm(8000, 3, 16), WAVERR_BADFORMAT},
        {1, pcm(44100, 2, 16), MMSYSERR_NOERROR}, {1, pcm(8000, 3, 16), WAVERR_BADFORMAT},
        {5, pcm(8000, 1, 16), MMSYSERR_BADDEVICEID},
    };
    // WAVE_FORMAT_QUERY checks a format without opening anything, so a null handle pointer is
    // passed. Card A refuses 11025 Hz because it is not listed and 3 channels because it has 2. Id
    // 5 lies past the two cards.
    for (const auto& c : cases)
        EXPECT_EQ(waveInOpen(nullptr, c.id, &c.f, 0, 0, WAVE_FORMAT_QUERY), c.want)
            << "device " << c.id << " rate " << c.f.nSamplesPerSec << " channels "
            << c.f.nChannels;
}

TEST_F(WaveIn, DeliversEachBufferWhenItsTimeHasPassed) {
    HWAVEIN h = open(0, pcm(8000, 2, 16));
    ASSERT_EQ(events.count(WIM_OPEN), 1u);
    // Stereo 16-bit at 8000 Hz is 4 bytes per frame, so 6400 bytes hold 1600 frames.
    Buffer a(1600 * 4), b(1600 * 4);  // 200 ms of stereo each
    queue(h, a);
    queue(h, b);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    clock.advanceMs(150);
    // The 100 ms wait is real time while the manual clock stands at 150 ms, so a WIM_DATA here
    // would mean delivery ahead of the clock.
    EXPECT_FALSE(events.waitFor(WIM_DATA, 1, 100)) << "a buffer is not full before its time";
    clock.advanceMs(50);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 1));
    auto ev = events.events(WIM_DATA);
    EXPECT_EQ(ev[0].hdr, &a.hdr);
    EXPECT_EQ(a.hdr.dwBytesRecorded, 6400u);
    EXPECT_TRUE(a.hdr.dwFlags & WHDR_DONE);
    EXPECT_FALSE(a.hdr.dwFlags & WHDR_INQUEUE);
    // Samples are interleaved: index 2i is the left channel, fed by source0 (1000 Hz at 50), and
    // 2i+1 is the right, fed by source1 (500 Hz at 25).
    for (std::size_t i = 0; i < 1600; ++i) {
        ASSERT_NEAR(a.s16(2 * i), expectedTone(1000, 50, i, 8000), 1.5) << "left, frame " << i;
        ASSERT_NEAR(a.s16(2 * i + 1), expectedTone(500, 25, i, 8000), 1.5) << "right, frame " << i;
    }
    clock.advanceMs(200);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 2));
    // The second buffer continues the first without a gap in the tone.
    EXPECT_NEAR(b.s16(0), expectedTone(1000, 50, 1600, 8000), 1.5);

    // Two buffers of 6400 bytes have been captured, so the byte position must be 12800.
    MMTIME t{TIME_BYTES, {}};
    ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.cb, 12800u);
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(events.count(WIM_CLOSE), 1u);
}

// The card's sample count runs on with the clock, and each buffer given back says where in it
// its first frame lies: buffers queued in time follow each other; a buffer queued only after the
// card had none for a while starts that long later (but for the little the card keeps), and its
// sound is the sound of that moment.
TEST_F(WaveIn, ThePositionCountsWhatTheCardHeardAndABufferQueuedLateStartsLater) {
    HWAVEIN h = open(0, pcm(8000, 1, 16));
    // Mono 16-bit buffers of 1600 bytes hold 800 frames, so b's first frame follows a's at 800.
    Buffer a(1600), b(1600);  // 100 ms each
    queue(h, a);
    queue(h, b);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    clock.advanceMs(200);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 2));
    std::uint64_t first = 0;
    ASSERT_EQ(qel::waveInBufferPosition(h, &a.hdr, &first), MMSYSERR_NOERROR);
    EXPECT_EQ(first, 0u);
    ASSERT_EQ(qel::waveInBufferPosition(h, &b.hdr, &first), MMSYSERR_NOERROR);
    EXPECT_EQ(first, 800u);
    // No buffer for 500 ms: the count goes on.
    clock.advanceMs(500);
    // 200 ms plus 500 ms at 8000 Hz is 5600 samples, counted even while no buffer was queued.
    MMTIME t{TIME_SAMPLES, {}};
    ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.sample, 5600u);
    queue(h, a);
    queue(h, b);
    EXPECT_EQ(qel::waveInBufferPosition(h, &a.hdr, &first), MMSYSERR_INVALPARAM) << "the card holds it";
    clock.advanceMs(200);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 4));
    // At 8000 Hz a millisecond is 8 samples, so the late buffer starts kCaptureHoldMs worth of
    // samples before the moment it was queued.
    const std::uint64_t kept = qel::sim::kCaptureHoldMs * 8;
    ASSERT_EQ(qel::waveInBufferPosition(h, &a.hdr, &first), MMSYSERR_NOERROR);
    EXPECT_EQ(first, 5600u - kept) << "what the card heard before the buffer came is lost";
    // Checks every 97th frame of a against the tone at the shifted frame. This shows the samples
    // are those of that moment, not a continuation of b.
    for (std::size_t i = 0; i < 800; i += 97)
        ASSERT_NEAR(a.s16(i), expectedTone(1000, 50, 5600 - kept + i, 8000), 1.5) << "frame " << i;
    ASSERT_EQ(qel::waveInBufferPosition(h, &b.hdr, &first), MMSYSERR_NOERROR);
    EXPECT_EQ(first, 6400u - kept);
    // Keeps the handle value so the query after close can show it is refused.
    HWAVEIN closed = h;
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(qel::waveInBufferPosition(closed, &a.hdr, &first), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveIn, EightBitSamplesAreUnsignedAroundTheMidpoint) {
    HWAVEIN h = open(0, pcm(8000, 1, 8));
    // 800 bytes of 8-bit mono are 800 frames, 100 ms.
    Buffer a(800);
    queue(h, a);
    waveInStart(h);
    clock.advanceMs(100);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 1));
    int lo = 255, hi = 0;
    for (auto v : a.data) lo = std::min<int>(lo, v), hi = std::max<int>(hi, v);
    // 8-bit samples are unsigned around 128, and level 50 swings about 64 either way, so the peaks
    // lie near 191 and 64.
    EXPECT_NEAR(hi, 128 + 63, 1);
    EXPECT_NEAR(lo, 128 - 64, 1);
    waveInReset(h);
    waveInClose(h);
}

TEST_F(WaveIn, ResetGivesBackEveryQueuedBufferBeforeItReturns) {
    HWAVEIN h = open(0, pcm(8000, 1, 16));
    Buffer a(1600), b(1600), c(1600);
    queue(h, a);
    queue(h, b);
    queue(h, c);
    waveInStart(h);
    // At 8000 Hz, a holds 800 frames and b has 400 frames, 800 bytes.
    clock.advanceMs(150);  // a full, b half full
    ASSERT_TRUE(events.waitFor(WIM_DATA, 1));
    EXPECT_EQ(waveInUnprepareHeader(h, &b.hdr, sizeof b.hdr), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveInClose(h), WAVERR_STILLPLAYING);
    // Reset hands back every queued buffer before it returns, so the events can be read right
    // after without waiting.
    ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    auto ev = events.events(WIM_DATA);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].hdr, &b.hdr);
    EXPECT_EQ(ev[1].bytes, 800u) << "the buffer being filled keeps what it got";
    EXPECT_EQ(ev[2].hdr, &c.hdr);
    EXPECT_EQ(ev[2].bytes, 0u);
    for (Buffer* x : {&a, &b, &c}) {
        // Each header ends done and out of the queue, which is what lets unprepare succeed.
        EXPECT_EQ(x->hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
        EXPECT_EQ(waveInUnprepareHeader(h, &x->hdr, sizeof x->hdr), MMSYSERR_NOERROR);
    }
    MMTIME t{TIME_SAMPLES, {}};
    waveInGetPosition(h, &t, sizeof t);
    // Reset also sets the position back to zero.
    EXPECT_EQ(t.u.sample, 0u);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveIn, StopGivesBackThePartlyFilledBufferAndKeepsTheRest) {
    HWAVEIN h = open(0, pcm(8000, 1, 16));
    Buffer a(1600), b(1600);
    queue(h, a);
    queue(h, b);
    waveInStart(h);
    clock.advanceMs(50);
    // Stop returns the buffer being filled at once with its 400 frames; b stays queued.
    ASSERT_EQ(waveInStop(h), MMSYSERR_NOERROR);
    ASSERT_EQ(events.count(WIM_DATA), 1u);
    EXPECT_EQ(a.hdr.dwBytesRecorded, 800u);
    clock.advanceMs(500);  // stopped: time passes without sound
    EXPECT_FALSE(events.waitFor(WIM_DATA, 2, 100));
    waveInStart(h);
    clock.advanceMs(100);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 2));
    EXPECT_EQ(b.hdr.dwBytesRecorded, 1600u);
    // b starts at frame 400, right after what a got, so the source does not advance while stopped.
    EXPECT_NEAR(b.s16(0), expectedTone(1000, 50, 400, 8000), 1.5) << "the sound goes on after a stop";
    waveInReset(h);
    waveInClose(h);
}

TEST_F(WaveIn, RefusesMisuseWithoutTouchingTheBuffers) {
    HWAVEIN h = open(0, pcm(8000, 1, 16));
    Buffer a(1600);
    EXPECT_EQ(waveInAddBuffer(h, &a.hdr, sizeof a.hdr), WAVERR_UNPREPARED);
    EXPECT_EQ(waveInPrepareHeader(h, nullptr, sizeof a.hdr), MMSYSERR_INVALPARAM);
    // A header size smaller than WAVEHDR is refused.
    EXPECT_EQ(waveInPrepareHeader(h, &a.hdr, 8), MMSYSERR_INVALPARAM);
    queue(h, a);
    // Re-adding or re-preparing a header that is still queued is refused, and the buffer stays
    // queued once.
    EXPECT_EQ(waveInAddBuffer(h, &a.hdr, sizeof a.hdr), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveInPrepareHeader(h, &a.hdr, sizeof a.hdr), WAVERR_STILLPLAYING);
    // The address of a Buffer is not a device handle.
    EXPECT_EQ(waveInStart(reinterpret_cast<HWAVEIN>(&a)), MMSYSERR_INVALHANDLE);
    HWAVEIN second = nullptr;
    auto f = pcm(8000, 1, 16);
    // Device 0 is already held by h.
    EXPECT_EQ(waveInOpen(&second, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    WAVEFORMATEX bad = f;
    bad.nBlockAlign = 7;
    // nBlockAlign must be channels times bits/8, 2 here, so 7 is refused. Device 1 is used because
    // device 0 is taken.
    EXPECT_EQ(waveInOpen(&second, 1, &bad, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    waveInReset(h);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveIn, HalfDuplexCardCapturesOrPlaysButNotBoth) {
    auto f = pcm(8000, 1, 16);
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    // Card B is half duplex: while capture holds it, playback is refused, and it becomes free once
    // capture closes.
    ASSERT_EQ(waveInOpen(&in, 1, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutOpen(&out, 1, &f, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    waveInClose(in);
    ASSERT_EQ(waveOutOpen(&out, 1, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    waveOutClose(out);
    // The full-duplex card does both at once.
    ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&out, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    waveOutClose(out);
    waveInClose(in);
}

TEST_F(WaveIn, ScriptPlaysItsBurstsInTurn) {
    HWAVEIN h = open(1, pcm(8000, 1, 16));
    // 8000 Hz times 2 bytes times 0.4 s is 6400 bytes, 3200 samples; each 800-sample window is one
    // 100 ms step of the script.
    Buffer a(8000 * 2 * 4 / 10);  // 400 ms: silence, burst, silence, burst
    queue(h, a);
    waveInStart(h);
    clock.advanceMs(400);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 1));
    auto peak = [&](std::size_t from, std::size_t to) {
        int p = 0;
        for (std::size_t i = from; i < to; ++i) p = std::max(p, std::abs(int(a.s16(i))));
        return p;
    };
    EXPECT_EQ(peak(0, 800), 0);
    // A tone at level 90 peaks at 0.9 times 32767, about 29490.
    EXPECT_NEAR(peak(800, 1600), 29490, 40);
    EXPECT_EQ(peak(1600, 2400), 0);
    // The burst comes back in the fourth window, so the script starts over after its last step.
    EXPECT_GT(peak(2400, 3200), 29000);
    waveInReset(h);
    waveInClose(h);
}

TEST_F(WaveIn, WavSourceIsCapturedSampleForSample) {
    {
        // The writer goes out of scope before the card is described and opened.
        sim::WavWriter w;
        ASSERT_TRUE(w.open(root.path() / "voice.wav", 2, 8000, 16));
        std::vector<std::int16_t> s;
        // Writes 400 stereo frames: the left channel is a ramp i*37-7000, the right is always
        // zero.
        for (int i = 0; i < 400; ++i) s.push_back(static_cast<std::int16_t>(i * 37 - 7000)), s.push_back(0);
        w.write(s.data(), s.size() * 2);
    }
    // Replaces SetUp's description with one card. source1 names the same file followed by 1, and
    // its channel is expected to be all zeros like the file's second channel.
    writeHardware("[soundcard]\nname = W\nsource0 = wav voice.wav\nsource1 = wav voice.wav 1\n");
    HWAVEIN h = open(0, pcm(8000, 2, 16));
    Buffer a(500 * 4);  // 500 frames: the 400-frame file loops
    queue(h, a);
    waveInStart(h);
    // 500 frames at 8000 Hz are 62.5 ms, so 63 ms fills the buffer.
    clock.advanceMs(63);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 1));
    for (int i = 0; i < 500; ++i) {
        // Uses i % 400 because the file starts over after its 400th frame.
        ASSERT_EQ(a.s16(2 * i), static_cast<std::int16_t>((i % 400) * 37 - 7000)) << i;
        ASSERT_EQ(a.s16(2 * i + 1), 0) << i;
    }
    waveInReset(h);
    waveInClose(h);
}

}  // namespace
}  // namespace qel::test
