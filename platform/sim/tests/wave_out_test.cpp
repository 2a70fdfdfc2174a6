/*
 * Tests playback devices of a described speaker card. Buffers play only as the manual clock
 * advances, and the played samples are kept both in memory and in the recorded file. Pause, reset,
 * volume and mixer controls change what is played, and close, write and reset must hold up when
 * raced from other threads or called from the done callback. WaveOut opens device 0 in SetUp and
 * resets and closes it in TearDown, so a test that closes h must open it again. Ramp buffers carry
 * sample values equal to their position, which makes any gap, repeat or scaling visible in the
 * played sound. DoneCallback replaces Collector where a test must block or act inside a WOM_DONE
 * message.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "sim/soundcard.h"
#include "wave_fixture.h"
#include "win/test_description.h"
#include "win/mixer.h"

namespace qel::test {
namespace {

// A done callback that can hold the first message until the test lets it go, or reset its own
// device from inside that message.
struct DoneCallback {
    // Only WOM_DONE reaches onDone; open and close messages are ignored.
    static void CALLBACK_proc(HWAVEOUT, UINT msg, DWORD_PTR inst, DWORD_PTR, DWORD_PTR) {
        if (msg == WOM_DONE) reinterpret_cast<DoneCallback*>(inst)->onDone();
    }
    // All state is guarded by m. The wait is bounded to 10 s, so a missing release fails the test
    // instead of hanging it.
    void onDone() {
        std::unique_lock<std::mutex> lk(m);
        // Only the first done message is held, and entered tells the waiting test that the worker
        // is now inside the callback.
        if (hold && !entered) {
            entered = true;
            cv.notify_all();
            cv.wait_for(lk, std::chrono::seconds(10), [&] { return released; });
        }
        // The lock is dropped around the reset because the reset may deliver further done messages
        // on this thread, and a nested onDone would then block on m. didReset keeps a nested
        // message from resetting again.
        if (resetInside && !didReset) {
            didReset = true;
            lk.unlock();
            resetResult = waveOutReset(handle);
            lk.lock();
        }
        // Counts every done message once it has been handled, whether it was held or not.
        ++finished;
        cv.notify_all();
    }
    template <class P>
    bool waitUntil(P p, int ms = 10000) {
        std::unique_lock<std::mutex> lk(m);
        // The predicate runs with m held, so callers may read the fields directly inside it.
        return cv.wait_for(lk, std::chrono::milliseconds(ms), p);
    }
    void release() {
        std::lock_guard<std::mutex> lk(m);
        released = true;
        cv.notify_all();
    }
    int finishedCount() {
        std::lock_guard<std::mutex> lk(m);
        return finished;
    }

    std::mutex m;
    std::condition_variable cv;
    bool hold = false, entered = false, released = false;
    bool resetInside = false, didReset = false;
    // Stays MMSYSERR_ERROR until the inner reset has run.
    MMRESULT resetResult = MMSYSERR_ERROR;
    // Must be set before any buffer is written, because onDone resets this handle.
    HWAVEOUT handle = nullptr;
    int finished = 0;
};

class WaveOut : public WaveFixture {
protected:
    void SetUp() override {
        // One 8000 Hz card whose played sound is also written to played.wav under the machine
        // root.
        writeHardware("[soundcard]\nname = Speaker\nrates = 8000\nrecord = played.wav\n");
        auto f = pcm(8000, 1, 16);
        ASSERT_EQ(waveOutOpen(&h, 0, &f, reinterpret_cast<DWORD_PTR>(&Collector::CALLBACK_outProc),
                              events.inst(), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
    }
    void TearDown() override {
        // Resets first because close is refused while buffers are still queued.
        waveOutReset(h);
        EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    }
    // A buffer of ms milliseconds whose samples count up from first.
    std::unique_ptr<Buffer> ramp(int ms, int first) {
        // 8000 Hz mono 16-bit is 16 bytes per ms; for example ramp(10, 1000) holds 80 samples
        // 1000..1079.
        auto b = std::make_unique<Buffer>(static_cast<std::size_t>(ms) * 16);
        for (std::size_t i = 0; i < b->data.size() / 2; ++i) {
            // Values wrap at 16 bits and are stored low byte first.
            auto v = static_cast<std::uint16_t>(first + static_cast<int>(i));
            b->data[2 * i] = static_cast<std::uint8_t>(v);
            b->data[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        return b;
    }
    void write(Buffer& b) {
        ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    }
    DWORD positionBytes() {
        MMTIME t{TIME_BYTES, {}};
        EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        return t.u.cb;
    }
    HWAVEOUT h = nullptr;
    Collector events;
};

TEST_F(WaveOut, PlaysBuffersInRealTimeAndKeepsWhatItPlayed) {
    auto a = ramp(100, 0), b = ramp(100, 800);
    write(*a);
    write(*b);
    clock.advanceMs(40);
    EXPECT_FALSE(events.waitFor(WOM_DONE, 1, 100));
    // After 40 ms, 320 frames have played, 640 bytes, and a is not yet done.
    EXPECT_EQ(positionBytes(), 640u);
    clock.advanceMs(60);
    ASSERT_TRUE(events.waitFor(WOM_DONE, 1));
    EXPECT_EQ(events.events(WOM_DONE)[0].hdr, &a->hdr);
    EXPECT_EQ(a->hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    clock.advanceMs(100);
    ASSERT_TRUE(events.waitFor(WOM_DONE, 2));
    // Both 100 ms buffers have played: 1600 frames of 2 bytes.
    EXPECT_EQ(positionBytes(), 3200u);

    sim::WavData played;
    ASSERT_TRUE(sim::playedSound(0, played));
    EXPECT_EQ(played.rate, 8000u);
    ASSERT_EQ(played.frames(), 1600u);
    // a held 0..799 and b 800..1599, so the played sound is one unbroken ramp.
    for (std::size_t i = 0; i < 1600; ++i) ASSERT_EQ(played.sample16(i, 0), static_cast<int>(i));

    sim::WavData file;
    std::string err;
    // The file under the root must hold the same bytes as the in-memory copy.
    ASSERT_TRUE(sim::readWav(root.path() / "played.wav", file, err)) << err;
    EXPECT_EQ(file.data, played.data);
}

// The machine's description changed, but not where the card is described (the file touched, a
// comment, another device's section): the card playing stays the card of its number, so what it
// played goes on from where it was.
TEST_F(WaveOut, ACardDescribedAsBeforeStaysWhenTheFileChanges) {
    const auto file = root.path() / "hardware.ini";
    // Each entry ChangesElsewhere yields has a what label and an apply step for the hardware file,
    // given an [ipcamera] section as other text.
    const auto changes = ChangesElsewhere(file, "[ipcamera]\nname = Gate\n");
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (std::size_t k = 0; k < std::size(changes); ++k) {
        SCOPED_TRACE(changes[k].what);
        // Starting at 800 times k continues the earlier buffers' ramp, so played stays 0, 1, 2, …
        // only if the card kept its sound across each change.
        buffers.push_back(ramp(100, static_cast<int>(800 * k)));
        write(*buffers.back());
        clock.advanceMs(100);
        ASSERT_TRUE(events.waitFor(WOM_DONE, k + 1));
        changes[k].apply();
        // The change leaves exactly one playback device.
        EXPECT_EQ(waveOutGetNumDevs(), 1u);
        sim::WavData played;
        ASSERT_TRUE(sim::playedSound(0, played));
        ASSERT_EQ(played.frames(), 800u * (k + 1));
        for (std::size_t i = 0; i < played.frames(); ++i) ASSERT_EQ(played.sample16(i, 0), static_cast<int>(i));
    }
}

TEST_F(WaveOut, PauseHoldsThePositionAndRestartGoesOn) {
    auto a = ramp(100, 0);
    write(*a);
    clock.advanceMs(30);
    ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
    DWORD at = positionBytes();
    // 30 ms is 240 frames, 480 bytes.
    EXPECT_EQ(at, 480u);
    clock.advanceMs(500);
    EXPECT_FALSE(events.waitFor(WOM_DONE, 1, 100));
    // While paused, 500 ms of clock move neither the position nor the done message.
    EXPECT_EQ(positionBytes(), at);
    ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
    clock.advanceMs(70);
    ASSERT_TRUE(events.waitFor(WOM_DONE, 1));
    // 30 ms plus 70 ms completes a's 100 ms, ending at 1600 bytes.
    EXPECT_EQ(positionBytes(), 1600u);
}

TEST_F(WaveOut, ResetReturnsEveryBufferAndForgetsThePosition) {
    auto a = ramp(100, 0), b = ramp(100, 0), c = ramp(100, 0);
    write(*a);
    write(*b);
    write(*c);
    // 150 ms: a is done, b is half played and c is untouched.
    clock.advanceMs(150);
    ASSERT_TRUE(events.waitFor(WOM_DONE, 1));
    EXPECT_EQ(waveOutUnprepareHeader(h, &b->hdr, sizeof b->hdr), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    // The reset hands back b and c before it returns, making three done messages.
    EXPECT_EQ(events.count(WOM_DONE), 3u);
    EXPECT_EQ(positionBytes(), 0u);
    for (auto* x : {a.get(), b.get(), c.get()})
        EXPECT_EQ(waveOutUnprepareHeader(h, &x->hdr, sizeof x->hdr), MMSYSERR_NOERROR);
    sim::WavData played;
    ASSERT_TRUE(sim::playedSound(0, played));
    // 800 frames of a plus 400 of b.
    EXPECT_EQ(played.frames(), 1200u) << "a whole, half of b, nothing of c";

    // After a reset the device plays again, also when it had been paused.
    waveOutPause(h);
    // This reset follows a pause and must leave the device playing, not paused.
    waveOutReset(h);
    auto d = ramp(50, 0);
    write(*d);
    clock.advanceMs(50);
    EXPECT_TRUE(events.waitFor(WOM_DONE, 4));
}

TEST_F(WaveOut, VolumeReachesThePlayedSound) {
    DWORD v = 0;
    ASSERT_EQ(waveOutGetVolume(h, &v), MMSYSERR_NOERROR);
    // 0xFFFFFFFF is full volume on both channels: the low word is left and the high word right.
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // 0x8000 of 0x10000 is half, so a ramp 1000..1079 plays about 500..540 (1079/2 = 539.5).
    ASSERT_EQ(waveOutSetVolume(h, 0x80008000u), MMSYSERR_NOERROR);
    auto a = ramp(10, 1000);
    write(*a);
    clock.advanceMs(10);
    ASSERT_TRUE(events.waitFor(WOM_DONE, 1));
    sim::WavData played;
    ASSERT_TRUE(sim::playedSound(0, played));
    ASSERT_EQ(played.frames(), 80u);
    EXPECT_NEAR(played.sample16(0, 0), 500, 1);
    EXPECT_NEAR(played.sample16(79, 0), 540, 1);
    WAVEOUTCAPSA caps{};
    ASSERT_EQ(waveOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_TRUE(caps.dwSupport & WAVECAPS_VOLUME);
}

// Sets the first control of the given type on the card's speakers line (sourceType 0) or on its
// source line of that component type, through the mixer calls.
void setMixerControl(HWAVEOUT h, DWORD sourceType, DWORD controlType, DWORD value) {
    HMIXER mx = nullptr;
    // The mixer is opened from the wave-out handle, so it is the mixer of this card.
    ASSERT_EQ(mixerOpen(&mx, reinterpret_cast<UINT_PTR>(h), 0, 0, MIXER_OBJECTF_HWAVEOUT), MMSYSERR_NOERROR);
    MIXERLINE line{};
    line.cbStruct = sizeof line;
    line.dwDestination = 0;
    ASSERT_EQ(mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(mx), &line,
                               MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION),
              MMSYSERR_NOERROR);
    // Destination 0 must be the speakers line, the line used when sourceType is 0.
    ASSERT_EQ(line.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
    // Skipped when sourceType is 0. Otherwise each matching source replaces line, so the last
    // match wins; with no match the control is set on the speakers line.
    for (DWORD s = 0; sourceType && s < line.cConnections; ++s) {
        MIXERLINE src{};
        src.cbStruct = sizeof src;
        src.dwDestination = 0;
        src.dwSource = s;
        ASSERT_EQ(mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(mx), &src,
                                   MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE),
                  MMSYSERR_NOERROR);
        if (src.dwComponentType == sourceType) line = src;
    }
    MIXERCONTROL c{};
    MIXERLINECONTROLS lc{};
    lc.cbStruct = sizeof lc;
    lc.dwLineID = line.dwLineID;
    // With ONEBYTYPE, the first control of this type on the line is fetched into c.
    lc.dwControlType = controlType;
    lc.cControls = 1;
    lc.cbmxctrl = sizeof c;
    lc.pamxctrl = &c;
    ASSERT_EQ(mixerGetLineControls(reinterpret_cast<HMIXEROBJ>(mx), &lc,
                                   MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
              MMSYSERR_NOERROR);
    MIXERCONTROLDETAILS_UNSIGNED v{value};
    MIXERCONTROLDETAILS cd{};
    cd.cbStruct = sizeof cd;
    cd.dwControlID = c.dwControlID;
    // One channel sets the same value on all of the control's channels.
    cd.cChannels = 1;
    cd.cbDetails = sizeof v;
    cd.paDetails = &v;
    ASSERT_EQ(mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mx), &cd,
                                     MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE),
              MMSYSERR_NOERROR);
    mixerClose(mx);
}

// The card's mixer scales what it plays as a real card's does: the speakers' volume and mute and
// the wave-out source's volume and mute, on top of the device's wave-out volume.
TEST_F(WaveOut, TheMixersPlaybackControlsReachThePlayedSound) {
    struct Case {
        const char* what;
        DWORD masterVolume, masterMute, waveVolume, waveMute, deviceVolume;
        int first, last;  // the first and last played samples of a ramp 1000..1079
    };
    // The factors multiply: speakers volume/65536 times wave volume/65536 times the device volume
    // word/65536. For both at half with the device at half that is 1/8, so 1000 becomes 125 and
    // 1079 becomes 134.875. For the quarter, 1079/4 = 269.75.
    const Case cases[] = {
        {"out of the box", 65535, 0, 65535, 0, 0xFFFFFFFF, 1000, 1079},
        {"wave at half", 65535, 0, 32768, 0, 0xFFFFFFFF, 500, 539},
        {"master at a quarter", 16384, 0, 65535, 0, 0xFFFFFFFF, 250, 269},
        {"both at half, device at half", 32768, 0, 32768, 0, 0x80008000, 125, 134},
        {"wave at zero", 65535, 0, 0, 0, 0xFFFFFFFF, 0, 0},
        {"wave muted", 65535, 0, 65535, 1, 0xFFFFFFFF, 0, 0},
        {"speakers muted", 65535, 1, 65535, 0, 0xFFFFFFFF, 0, 0},
    };
    for (const Case& c : cases) {
        // All four controls and the device volume are set every round, so no case inherits an
        // earlier case's setting.
        setMixerControl(h, 0, MIXERCONTROL_CONTROLTYPE_VOLUME, c.masterVolume);
        setMixerControl(h, 0, MIXERCONTROL_CONTROLTYPE_MUTE, c.masterMute);
        setMixerControl(h, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, MIXERCONTROL_CONTROLTYPE_VOLUME, c.waveVolume);
        setMixerControl(h, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, MIXERCONTROL_CONTROLTYPE_MUTE, c.waveMute);
        ASSERT_EQ(waveOutSetVolume(h, c.deviceVolume), MMSYSERR_NOERROR);
        // Clearing the kept sound leaves played with only this round's 80 frames.
        sim::clearPlayedSound(0);
        // Counts from the current total because events keeps the done messages of earlier rounds.
        const std::size_t done = events.count(WOM_DONE);
        auto a = ramp(10, 1000);
        write(*a);
        clock.advanceMs(10);
        ASSERT_TRUE(events.waitFor(WOM_DONE, done + 1)) << c.what;
        sim::WavData played;
        ASSERT_TRUE(sim::playedSound(0, played));
        ASSERT_EQ(played.frames(), 80u) << c.what;
        EXPECT_NEAR(played.sample16(0, 0), c.first, 1) << c.what;
        EXPECT_NEAR(played.sample16(79, 0), c.last, 1) << c.what;
        // Unprepares the header before a is destroyed at the end of the round.
        waveOutUnprepareHeader(h, &a->hdr, sizeof a->hdr);
    }
}

// A write or a position query racing the close either lands before it (the close is refused while
// the buffer is queued, and the next reset gives it back) or is refused: no buffer is ever left
// in the queue of a closed device.
TEST_F(WaveOut, WriteRacingCloseNeverLosesABuffer) {
    // Counts rounds where a write reported success yet its buffer was not given back by the close.
    int stuck = 0;
    for (int round = 0; round < 300; ++round) {
        auto b = ramp(10, 0);
        std::atomic<bool> go{false}, stop{false};
        // The thread keeps this handle value because h is reopened at the end of the round.
        const HWAVEOUT target = h;
        std::atomic<MMRESULT> wrote{MMSYSERR_ERROR};
        // Spins until go so both threads start together. Then it queries the position and tries
        // prepare and write until a write succeeds or stop is set.
        std::thread other([&] {
            while (!go) std::this_thread::yield();
            bool prepared = false;
            while (!stop) {
                MMTIME t{TIME_BYTES, {}};
                waveOutGetPosition(target, &t, sizeof t);
                if (!prepared)
                    prepared = waveOutPrepareHeader(target, &b->hdr, sizeof b->hdr) == MMSYSERR_NOERROR;
                if (prepared && waveOutWrite(target, &b->hdr, sizeof b->hdr) == MMSYSERR_NOERROR) {
                    wrote = MMSYSERR_NOERROR;
                    break;
                }
            }
        });
        go = true;
        MMRESULT r;
        // A write landing between reset and close makes the close report WAVERR_STILLPLAYING, so
        // the loop resets again until the close succeeds.
        do {
            waveOutReset(target);
            r = waveOutClose(target);
        } while (r == WAVERR_STILLPLAYING);
        stop = true;
        other.join();
        EXPECT_EQ(r, MMSYSERR_NOERROR);
        // A buffer written successfully must end done and out of the queue; otherwise it was left
        // on the closed device.
        if (wrote == MMSYSERR_NOERROR && (b->hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE)) != WHDR_DONE)
            ++stuck;
        EXPECT_EQ(waveOutWrite(target, &b->hdr, sizeof b->hdr), MMSYSERR_INVALHANDLE);
        auto f = pcm(8000, 1, 16);
        // Reopens h for the next round and for TearDown.
        ASSERT_EQ(waveOutOpen(&h, 0, &f, reinterpret_cast<DWORD_PTR>(&Collector::CALLBACK_outProc),
                              events.inst(), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
    }
    EXPECT_EQ(stuck, 0);
}

// Two threads closing the same device: one close succeeds, the other finds the handle gone.
TEST_F(WaveOut, ClosingTwiceAtOnceClosesOnce) {
    for (int round = 0; round < 100; ++round) {
        const HWAVEOUT target = h;
        std::atomic<bool> go{false};
        std::atomic<MMRESULT> second{MMSYSERR_ERROR};
        std::thread other([&] {
            while (!go) std::this_thread::yield();
            second = waveOutClose(target);
        });
        go = true;
        const MMRESULT first = waveOutClose(target);
        other.join();
        // Exactly one of the two closes succeeds, and exactly one finds the handle invalid.
        EXPECT_EQ((first == MMSYSERR_NOERROR) + (second == MMSYSERR_NOERROR), 1);
        EXPECT_EQ((first == MMSYSERR_INVALHANDLE) + (second == MMSYSERR_INVALHANDLE), 1);
        auto f = pcm(8000, 1, 16);
        ASSERT_EQ(waveOutOpen(&h, 0, &f, reinterpret_cast<DWORD_PTR>(&Collector::CALLBACK_outProc),
                              events.inst(), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
    }
    // One WOM_CLOSE per round; TearDown's close happens after this check.
    EXPECT_EQ(events.count(WOM_CLOSE), 100u);
}

// A reset returns only once the done message the worker is delivering has been handled: the
// caller may forget its buffers as soon as the reset returns.
TEST_F(WaveOut, ResetWaitsForTheDoneMessageBeingDelivered) {
    DoneCallback cb;
    cb.hold = true;
    // Replaces the Collector device with one whose callback holds the first done message.
    ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    auto f = pcm(8000, 1, 16);
    ASSERT_EQ(waveOutOpen(&h, 0, &f, reinterpret_cast<DWORD_PTR>(&DoneCallback::CALLBACK_proc),
                          reinterpret_cast<DWORD_PTR>(&cb), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // a ends after 10 ms, while b is still queued when the reset runs.
    auto a = ramp(10, 0), b = ramp(100, 0);
    write(*a);
    write(*b);
    clock.advanceMs(10);
    ASSERT_TRUE(cb.waitUntil([&] { return cb.entered; })) << "a is being delivered";

    std::atomic<bool> returned{false};
    std::atomic<int> finishedAtReturn{-1};
    // The reset runs on another thread because this one must stay free to release the held
    // callback.
    std::thread resetter([&] {
        EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
        finishedAtReturn = cb.finishedCount();
        returned = true;
    });
    // Gives the reset 200 ms of real time; returning within it would mean it did not wait for a's
    // held message.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(returned) << "the reset returned while a's done message was still being handled";
    cb.release();
    resetter.join();
    // At return, a's held message and b's message from the reset had both been handled.
    EXPECT_EQ(finishedAtReturn, 2) << "a's message and b's, both handled";
    EXPECT_EQ(b->hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
}

// A done callback may reset its own device: the reset gives the rest back without waiting for
// the message it is called from.
TEST_F(WaveOut, ResetFromTheDoneCallbackGivesBackTheRest) {
    DoneCallback cb;
    cb.resetInside = true;
    ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    auto f = pcm(8000, 1, 16);
    ASSERT_EQ(waveOutOpen(&h, 0, &f, reinterpret_cast<DWORD_PTR>(&DoneCallback::CALLBACK_proc),
                          reinterpret_cast<DWORD_PTR>(&cb), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Set before any write because the callback resets this handle.
    cb.handle = h;
    auto a = ramp(10, 0), b = ramp(100, 0), c = ramp(100, 0);
    write(*a);
    write(*b);
    write(*c);
    clock.advanceMs(10);
    // a's done message triggers the inner reset, which hands back b and c, making three handled
    // messages.
    ASSERT_TRUE(cb.waitUntil([&] { return cb.finished == 3; })) << "a, then b and c given back";
    EXPECT_EQ(cb.resetResult, MMSYSERR_NOERROR);
    for (auto* x : {a.get(), b.get(), c.get()})
        EXPECT_EQ(x->hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
}

}  // namespace
}  // namespace qel::test
