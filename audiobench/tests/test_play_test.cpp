// The test engine's playback: what a play call gives back, the pace of the playback without a
// card, the volume, and the playback-card test sound as a simulated card plays it, measured by sox.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qelsound/audio_block.h"
#include "sim/soundcard.h"
#include "sim/wav_file.h"
#include "test_play.h"
#include "win/test_audio.h"

namespace engine_test {
namespace {

using qel::sound::AudioBlockPtr;

// A 16-bit PCM block of a sound card channel at 8000 Hz: ms milliseconds of a quiet tone.
AudioBlockPtr PcmBlock(int global, std::uint32_t ms, std::uint16_t bits = 16) {
    const std::uint32_t samples = 8 * ms;
    const std::uint32_t bytes = samples * (bits / 8);
    AudioBlockPtr b = qel::sound::AllocAudioBlock(qel::kAudioHeaderSize, bytes);
    qel::AudioBlockHeader h = qel::MakeAudioHeader(qel::kKindSoundCard, "t", static_cast<std::int16_t>(global), 0,
                                                   8000, bits, 1);
    h.DurationMs = ms;
    h.DataSize = bytes;
    h.Level = 40;
    std::memcpy(b.get(), &h, sizeof h);
    for (std::uint32_t i = 0; i < samples; ++i) {
        const double v = std::sin(2 * M_PI * 500 * i / 8000.0);
        if (bits == 16) {
            const auto s = static_cast<std::int16_t>(8000 * v);
            std::memcpy(b.get() + qel::kAudioHeaderSize + 2 * i, &s, 2);
        } else {
            b[qel::kAudioHeaderSize + i] = static_cast<std::uint8_t>(128 + 60 * v);
        }
    }
    return b;
}

class Playback : public EngineFixture {
protected:
    // Hands a fresh block to the engine; gives the result and whether the caller still holds it.
    int Play(int global, std::uint32_t ms, bool* kept = nullptr) {
        AudioBlockPtr b = PcmBlock(global, ms);
        BlockMarks marks;
        marks.words[0] = 0x100 | 30;
        marks.words[1] = 40;
        const int r = engine->PlayData(b, marks);
        if (kept) *kept = b != nullptr;
        return r;
    }
};

TEST_F(Playback, PlayDataGivesThePlaybacksResult) {
    Machine("[soundcard]\nname = Out\nchannels = 1\n");
    StoreConfig({}, 0);
    Start();
    ASSERT_EQ(NoOutputCard, 0);
    ASSERT_NE(engine->play(), nullptr);
    EXPECT_FALSE(engine->play()->noCard());

    AudioBlockPtr none;
    BlockMarks marks;
    EXPECT_EQ(engine->PlayData(none, marks), -2);

    AudioBlockPtr bad = PcmBlock(1, 100);
    reinterpret_cast<qel::AudioBlockHeader*>(bad.get())->Pcm.BitsPerSample = 12;
    EXPECT_EQ(engine->PlayData(bad, marks), -1);
    EXPECT_EQ(bad, nullptr) << "a block that cannot be converted is freed";

    // The clock stands still: the card plays nothing back, so three buffers fill and the fourth
    // block stays with the caller.
    bool kept = true;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Play(1, 250, &kept), 1) << i;
        EXPECT_FALSE(kept);
    }
    EXPECT_EQ(Play(1, 250, &kept), 0);
    EXPECT_TRUE(kept);
    // A change of channel drops nothing: the queued buffers play out.
    EXPECT_EQ(Play(2, 250), 0);
    // Once the card has played the first buffer, a block is taken again.
    ASSERT_TRUE(AdvanceUntil(2000, [&] { return engine->play()->freeBuffers() > 0; }));
    EXPECT_EQ(Play(2, 250), 1);
    EXPECT_GE(engine->play()->writtenCount(), 3u);
}

// Without a playback card the playback keeps the pace of real time: a buffer is given back when
// its sound would have played, so blocks keep being taken at the speed they last.
TEST_F(Playback, WithoutACardBlocksAreTakenAtTheSpeedOfRealTime) {
    Machine("");
    StoreConfig({}, -1);
    Start();
    ASSERT_EQ(NoOutputCard, 1);
    ASSERT_NE(engine->play(), nullptr);
    EXPECT_TRUE(engine->play()->noCard());
    EXPECT_EQ(engine->outputDeviceId(), -1);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(Play(1, 200), 1) << i;
    EXPECT_EQ(Play(1, 200), 0) << "three buffers queued";
    // Half a block later nothing has played out yet.
    AdvanceUntil(90, [] { return false; });
    Settle();
    EXPECT_EQ(Play(1, 200), 0);
    // The first buffer is given back when its 200 ms have passed.
    ASSERT_TRUE(AdvanceUntil(5000, [&] { return engine->play()->freeBuffers() > 0; }));
    EXPECT_GE(clock.monotonicNs(), 200'000'000);
    EXPECT_EQ(Play(1, 200), 1);

    // Ten seconds of a monitor that offers a block every 10 ms: about 50 blocks of 200 ms taken.
    const std::int64_t from = clock.monotonicNs();
    int taken = 0;
    AdvanceUntil(10'000, [&] {
        taken += Play(1, 200) == 1;
        return false;
    });
    const double seconds = double(clock.monotonicNs() - from) / 1e9;
    EXPECT_LE(taken, seconds / 0.2 + 2.0) << "never faster than real time";
    // The playback thread may lag behind the clock on a busy machine: with the clock standing,
    // what it still owes comes back, and no more.
    WaitFor(10'000, [&] {
        taken += Play(1, 200) == 1;
        return taken >= seconds / 0.2 - 2.0;
    });
    EXPECT_NEAR(taken, seconds / 0.2, 2.0);
}

TEST_F(Playback, PauseAndResetDropTheQueuedBuffers) {
    Machine("[soundcard]\nname = Out\nchannels = 1\n");
    StoreConfig({}, 0);
    Start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Play(1, 250), 1);
    EXPECT_EQ(Play(1, 250), 0);
    engine->Pause();
    EXPECT_EQ(engine->play()->freeBuffers(), TPlay::kBuffers);
    EXPECT_EQ(Play(1, 250), 1);
    engine->Continue();
    EXPECT_EQ(Play(1, 250), 1);
    engine->ResetSound();
    EXPECT_EQ(engine->play()->freeBuffers(), TPlay::kBuffers);
}

// The oscilloscope gets each buffer as it goes out; a block longer than its 96000-byte area
// shows its first 96000 bytes and writes nothing past the area.
TEST_F(Playback, TheViewerAreaTakesAtMostItsSize) {
    EnsureApplication();
    Machine("");
    StoreConfig({}, -1);
    Start();
    SoundViewer viewer(nullptr, 600, 240, 680, 176);
    viewer.SetShown(true);
    std::uint8_t* areas = viewer.SampleAreas();
    ASSERT_NE(areas, nullptr);
    std::memset(areas, 0xEE, 3 * SoundViewer::kAreaBytes);
    engine->SetViewerBuffers(&viewer, areas);
    AudioBlockPtr b = PcmBlock(1, 6500);  // 104000 bytes of PCM
    std::vector<std::uint8_t> pcm(b.get() + qel::kAudioHeaderSize, b.get() + qel::kAudioHeaderSize + 104000);
    BlockMarks marks;
    ASSERT_EQ(engine->PlayData(b, marks), 1);
    ASSERT_TRUE(AdvanceUntil(100, [&] { return engine->play()->writtenCount() >= 1; }));
    Settle();
    EXPECT_EQ(0, std::memcmp(areas, pcm.data(), SoundViewer::kAreaBytes));
    EXPECT_EQ(areas[SoundViewer::kAreaBytes], 0xEE) << "the next area is untouched";
    engine->SetViewerBuffers(nullptr, nullptr);
}

TEST_F(Playback, VolumeIsKeptOnlyForASelectedCard) {
    Machine("[soundcard]\nname = Out\nchannels = 1\n");
    StoreConfig({}, 0, 60);
    Start();
    engine->SetVolume(35);
    SoundDevOutList stored;
    ASSERT_TRUE(LoadSoundDevOutList(&stored));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->Volume, 35);
    FreeParList(&stored);
    delete engine;
    engine = nullptr;

    // Without a card the list stays as it was, and the test sound does nothing.
    StoreConfig({}, -1);
    Start();
    engine->SetVolume(20);
    EXPECT_TRUE(engine->outputs().empty());
    std::vector<std::uint8_t> tone(TPlay::kToneBytes);
    MakeTestSound(tone.data());
    engine->PlayTestSound(tone.data());
    EXPECT_FALSE(engine->play()->toneOn());
}

// The test sound's frequency over a stretch of it, by sox's zero-crossing estimate.
double SoxFrequency(const std::string& wav, double from, double length) {
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "sox '%s' -n trim %.3f %.3f stat 2>&1", wav.c_str(), from, length);
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd, "r"), pclose);
    if (!p) return -1;
    char line[256];
    while (std::fgets(line, sizeof line, p.get())) {
        double f = 0;
        if (std::sscanf(line, "Rough frequency: %lf", &f) == 1) return f;
    }
    return -1;
}

TEST_F(Playback, TestSoundSweepsAndLoopsOnTheCard) {
    if (!qel::test::haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    // The sound itself: 16000 bytes around 127, at most 64 away.
    std::vector<std::uint8_t> tone(TPlay::kToneBytes);
    MakeTestSound(tone.data());
    EXPECT_EQ(tone[0], 127);
    EXPECT_GE(*std::min_element(tone.begin(), tone.end()), 127 - 64);
    EXPECT_LE(*std::max_element(tone.begin(), tone.end()), 127 + 64);

    Machine("[soundcard]\nname = Out\nchannels = 1\n");
    StoreConfig({}, 0, 100);  // full volume: the card plays the samples as they are
    Start();
    qel::sim::clearPlayedSound(0);
    engine->PlayTestSound(tone.data());
    ASSERT_TRUE(engine->play()->toneOn()) << engine->play()->lastResult();
    // Two and a half seconds played (the two-second sound and the start of its next loop),
    // however the card's thread keeps pace with the clock.
    ASSERT_TRUE(AdvanceUntil(20'000, [] {
        qel::sim::WavData sofar;
        return qel::sim::playedSound(0, sofar) && sofar.frames() >= 20'800u;
    }));
    engine->StopTestSound();
    EXPECT_FALSE(engine->play()->toneOn());

    qel::sim::WavData played;
    ASSERT_TRUE(qel::sim::playedSound(0, played));
    EXPECT_EQ(played.rate, 8000u);
    EXPECT_EQ(played.bits, 8);
    ASSERT_GE(played.frames(), 20000u) << "the sound loops past its two seconds";
    EXPECT_EQ(0, std::memcmp(played.data.data(), tone.data(), tone.size()));
    EXPECT_EQ(0, std::memcmp(played.data.data() + tone.size(), tone.data(), 4000)) << "the next loop";

    qel::test::TempDir dir;
    const std::string wav = (dir / "tone.wav").string();
    {
        qel::sim::WavWriter w;
        ASSERT_TRUE(w.open(wav, 1, 8000, 8));
        w.write(played.data.data(), played.data.size());
    }
    // Rising from 440 Hz to about 1320 Hz in each half second, falling back in the next.
    struct Point {
        double at, hz, tolerance;
    } points[] = {
        {0.000, 470, 40},   // just after the start (440 Hz rising)
        {0.480, 1300, 60},  // the top of the first rise
        {0.960, 470, 40},   // back down
        {1.480, 1300, 60},  // the second rise
        {2.000, 470, 40},   // the loop starts again
        {2.480, 1300, 60},
    };
    for (const Point& p : points) {
        SCOPED_TRACE("at " + std::to_string(p.at) + " s");
        EXPECT_NEAR(SoxFrequency(wav, p.at, 0.04), p.hz, p.tolerance);
    }
    const std::uint64_t before = played.frames();
    AdvanceUntil(300, [] { return false; });
    Settle();
    qel::sim::WavData after;
    ASSERT_TRUE(qel::sim::playedSound(0, after));
    EXPECT_EQ(after.frames(), before) << "stopped: nothing more is played";
}

}  // namespace
}  // namespace engine_test
