// The IP-camera class against the camera library stand-ins (cameras of the machine description),
// with a hand-driven clock: open rules, blocks decoded back to the tones sent, slots of enabled
// channels, the queue bound, alarms, a camera that drops off and returns, malformed data answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "../block/block_checks.h"
#include "../engine/library_log_capture.h"
#include "config/defaults.h"
#include "config/wave_formats.h"
#include "convert/sound_blaster_compress.h"
#include "devices/ipcamera.h"
#include "outside/lensgate.h"
#include "win/clock.h"
#include "win/module.h"
#include "win/test_audio.h"
#include "win/test_description.h"
#include "win/test_root.h"

namespace qel::sound::test {
namespace {

struct CameraSetup {
    int hwIndex = 0;
    int devNumber = 1;
    int channels = 2;
    int enabledMask = 0b11;
    int firstNumber = 1;
    int codec = 1;
    DWORD rate = 8000;
    int bits = 16;
    int blockMs = 500;
    int queueDepth = 4;
    bool switchedOn = true;
    bool alarm = false;
    int threshold = 0;
};

struct Record {
    SoundDevPar* rec;
    explicit Record(const CameraSetup& s) {
        SoundDevDefaults d;
        d.kind = kKindIpCamera;
        d.hwIndex = s.hwIndex;
        d.devNumber = s.devNumber;
        d.channels = s.channels;
        d.caption = "camera";
        rec = MakeDefaultSoundDevPar(d);
        SoundDevPar::SetUseFlags(rec, s.switchedOn ? USE_ENABLED : 0);
        SoundDevPar::SetCamCodec(rec, s.codec);
        SoundDevPar::SetRate(rec, s.rate);
        SoundDevPar::SetBits(rec, s.bits);
        SoundDevPar::SetFormatTag(rec, 1);
        SoundDevPar::SetBlockMs(rec, s.blockMs);
        SoundDevPar::SetQueueDepth(rec, s.queueDepth);
        for (int i = 0; i < s.channels; ++i) {
            SoundDevPar::SetChanEnabled(rec, i, (s.enabledMask >> i) & 1);
            SoundDevPar::SetChanNumber(rec, i, s.firstNumber + i);
            SoundDevPar::SetChanName(rec, i, ("cam" + std::to_string(s.hwIndex) + "." + std::to_string(i)).c_str());
            SoundDevPar::SetChanTag(rec, i, 200 + i);
            SoundDevPar::SetChanAlarmOn(rec, i, s.alarm);
            SoundDevPar::SetChanThreshold(rec, i, s.threshold);
        }
    }
    ~Record() { SoundDevPar::Free(rec); }
};

bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

struct Block {
    AudioBlockHeader h{};
    std::vector<std::int16_t> x;  // 16-bit view of the samples
};

Block Unpack(const AudioBlockPtr& b) {
    Block out;
    std::memcpy(&out.h, b.get(), sizeof out.h);
    if (out.h.Pcm.BitsPerSample == 16)
        for (std::uint32_t i = 0; i + 1 < out.h.DataSize; i += 2)
            out.x.push_back(static_cast<std::int16_t>(b[72 + i] | b[72 + i + 1] << 8));
    else
        for (std::uint32_t i = 0; i < out.h.DataSize; ++i) out.x.push_back(static_cast<std::int16_t>((b[72 + i] - 128) * 256));
    return out;
}

double Amplitude(const Block& b, double freq) {
    return qel::test::componentAmplitude(b.x.data(), b.x.size(), freq, b.h.Pcm.SampleRate) / 32767;
}

// The stand-in's own switches, reached as any user of the library reaches them.
struct CameraSwitches {
    HMODULE h = LoadLibraryA("Lensgate");
    IPCamSimSetOnlineFn setOnline = reinterpret_cast<IPCamSimSetOnlineFn>(GetProcAddress(h, "IPCamSimSetOnline"));
    IPCamSimFaultFn fault = reinterpret_cast<IPCamSimFaultFn>(GetProcAddress(h, "IPCamSimFault"));
    ~CameraSwitches() {
        if (h) FreeLibrary(h);
    }
};

class IPCamera : public ::testing::Test {
protected:
    void Describe(const std::string& text) { std::ofstream(root.path() / "hardware.ini") << text; }
    // Moves the clock by ms and waits until the poll thread has polled once more.
    void Advance(TIPCamera& cam, int ms) {
        WaitFor([&] { return cam.wakeAtNs() >= 0; });
        const std::uint64_t n = cam.polls();
        clock.advanceMs(ms);
        WaitFor([&] { return cam.polls() > n && cam.wakeAtNs() >= 0; });
    }

    qel::test::TempMachineRoot root;
    ManualClock clock{46000.5};
    ScopedClock scoped{clock};
};

TEST_F(IPCamera, OpenRules) {
    Describe("[ipcamera]\nchannels = 2\ncodec = 1\n");
    struct Case {
        const char* what;
        CameraSetup setup;
        int want;
    } cases[] = {
        {"camera with two channels", {}, 1},
        {"switched off", {.switchedOn = false}, 0},
        {"no enabled channel", {.enabledMask = 0}, 0},
        {"no decoder for the codec (of a camera the library reports nothing for)", {.hwIndex = 5, .codec = 70}, 0},
        {"rate 0", {.rate = 0}, 0},
        {"a rate no sound has: 200000 Hz", {.rate = 200000}, 0},
        {"the highest rate: 192000 Hz (of a camera the library reports nothing for)", {.hwIndex = 5, .rate = 192000}, 1},
        {"BlockMs 0", {.blockMs = 0}, 0},
        {"bits 12", {.bits = 12}, 0},
        {"G.726 at 8 bits", {.codec = 52, .bits = 8}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record r(c.setup);
        TIPCamera cam;
        EXPECT_TRUE(TIPCamera::LibraryLoaded());
        EXPECT_EQ(cam.Open(r.rec), c.want);
        EXPECT_EQ(cam.cameraCount(), c.want == 1 ? 1u : 0u);
    }
    // The same DevNumber again is the same camera; nothing new is made.
    Record a({.devNumber = 3}), b({.hwIndex = 1, .devNumber = 3, .firstNumber = 7});
    TIPCamera cam;
    ASSERT_EQ(cam.Open(a.rec), 1);
    EXPECT_EQ(cam.Open(b.rec), 1);
    EXPECT_EQ(cam.cameraCount(), 1u);
    EXPECT_EQ(cam.queued(7), 0u);
    EXPECT_FALSE(cam.PopBlock(7)) << "the second record's channels were not made";
}

TEST_F(IPCamera, TwoCamerasDeliverTheirTonesDecoded) {
    Describe(
        "[ipcamera]\nname = Gate\nchannels = 3\ncodec = 21\n"
        "source0 = tone 1000 50\nsource1 = tone 600 40\nsource2 = tone 1500 30\n\n"
        "[ipcamera]\nname = Yard\nchannels = 2\ncodec = 53\nsource0 = tone 400 60\nsource1 = tone 900 50\n");
    // Camera 0 (u-law, 16 bits): channels 0 and 2 enabled, so slot 1 is channel 2 and hears the
    // camera's second source. Camera 1 (G.726 at 32 kbit/s, 8 bits): both channels.
    Record gate({.hwIndex = 0, .devNumber = 1, .channels = 3, .enabledMask = 0b101, .firstNumber = 1, .codec = 21});
    Record yard({.hwIndex = 1, .devNumber = 2, .channels = 2, .firstNumber = 4, .codec = 53, .bits = 8});
    TIPCamera cam;
    ASSERT_EQ(cam.Open(gate.rec), 1);
    ASSERT_EQ(cam.Open(yard.rec), 1);
    for (int i = 0; i < 6; ++i) Advance(cam, 250);
    struct Case {
        int global;
        const char* name;
        int tag, bits;
        double freq, amp, tolerance;
    } cases[] = {{1, "cam0.0", 200, 16, 1000, 0.5, 0.02}, {3, "cam0.2", 202, 16, 600, 0.4, 0.02},
                 {4, "cam1.0", 200, 8, 400, 0.6, 0.05},   {5, "cam1.1", 201, 8, 900, 0.5, 0.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitFor([&] { return cam.queued(c.global) >= 2; }));
        cam.PopBlock(c.global);
        const Block b = Unpack(cam.PopBlock(c.global));
        EXPECT_EQ(b.h.HeaderSize, 72);
        EXPECT_EQ(b.h.DevKind, 6);
        EXPECT_STREQ(b.h.ChanName, c.name);
        EXPECT_EQ(b.h.GlobalChannel, c.global);
        EXPECT_EQ(b.h.ChanTag, c.tag);
        EXPECT_EQ(b.h.DurationMs, 500u);
        EXPECT_EQ(b.h.DataSize, 500u * 8000 * c.bits / 8000);
        EXPECT_EQ(b.h.Pcm.BitsPerSample, c.bits);
        EXPECT_NEAR(Amplitude(b, c.freq), c.amp, c.tolerance);
        double mean = 0;
        for (int i = 0; i < 8000; ++i) mean += std::abs(c.amp * std::sin(2 * std::numbers::pi * c.freq * i / 8000));
        EXPECT_NEAR(b.h.Level, 255.0 * std::log10(1 + 9 * mean / 8000), 4) << "single window";
    }
    EXPECT_EQ(cam.queued(2), 0u) << "channel 1 of camera 0 is not enabled";
    EXPECT_FALSE(cam.PopBlock(2));
    EXPECT_FALSE(cam.PopBlock(0));
}

TEST_F(IPCamera, QueueBoundAlarmsAndRecordingSwitch) {
    Describe("[ipcamera]\nchannels = 1\ncodec = 1\nsource0 = tone 1000 80\n");
    Record r({.channels = 1, .firstNumber = 9, .blockMs = 100, .queueDepth = 4, .alarm = true, .threshold = 40});
    TIPCamera cam;
    ASSERT_EQ(cam.Open(r.rec), 1);
    EXPECT_EQ(cam.GetAlarm(9), 0) << "a latch that was never set answers 0";
    for (int i = 0; i < 10; ++i) Advance(cam, 100);
    ASSERT_TRUE(WaitFor([&] { return cam.queued(9) == 5; })) << "QueueDepth + 1 blocks";
    const Block first = Unpack(cam.PopBlock(9));
    EXPECT_NEAR((clock.localDateTime() - first.h.StartTime) * kMsPerDay, 500, 1) << "the newest five are kept";
    EXPECT_EQ(cam.GetAlarm(9), 1);
    EXPECT_EQ(cam.GetAlarm(9), 1) << "reading leaves the latch";
    EXPECT_EQ(cam.TakeAlarm(9), 1);
    EXPECT_EQ(cam.TakeAlarm(9), 0);
    EXPECT_EQ(cam.TakeAlarm(10), 0) << "unknown numbers";
    cam.ChannelOff(10);

    cam.ChannelOff(9);
    while (cam.PopBlock(9)) {
    }
    Advance(cam, 300);
    EXPECT_EQ(cam.queued(9), 0u);
    EXPECT_EQ(cam.TakeAlarm(9), 1) << "a channel that does not record still alarms";
    cam.ChannelOn(9);
    Advance(cam, 200);
    EXPECT_TRUE(WaitFor([&] { return cam.queued(9) == 2; }));
}

TEST_F(IPCamera, ACameraThatDropsOffAndReturns) {
    Describe("[ipcamera]\nchannels = 1\ncodec = 20\nsource0 = tone 800 50\n");
    CameraSwitches sw;
    ASSERT_TRUE(sw.setOnline);
    Record r({.channels = 1, .codec = 20, .blockMs = 200});
    TIPCamera cam;
    ASSERT_EQ(cam.Open(r.rec), 1);
    Advance(cam, 1000);
    ASSERT_TRUE(WaitFor([&] { return cam.queued(1) == 5; }));
    while (cam.PopBlock(1)) {
    }
    sw.setOnline(0, 0);
    for (int i = 0; i < 5; ++i) Advance(cam, 200);
    EXPECT_EQ(cam.queued(1), 0u) << "nothing while the camera is away";
    sw.setOnline(0, 1);
    Advance(cam, 400);
    ASSERT_TRUE(WaitFor([&] { return cam.queued(1) == 2; }));
    const Block b = Unpack(cam.PopBlock(1));
    EXPECT_NEAR(Amplitude(b, 800), 0.5, 0.02) << "the sound goes on where the camera picks up";
}

TEST_F(IPCamera, MalformedDataAnswersNeverReachTheHost) {
    Describe("[ipcamera]\nchannels = 1\ncodec = 1\nbits = 16\nsource0 = tone 500 50\n");
    CameraSwitches sw;
    ASSERT_TRUE(sw.fault);
    Record r({.channels = 1, .codec = 1, .blockMs = 1000});
    TIPCamera cam;
    ASSERT_EQ(cam.Open(r.rec), 1);
    // Odd byte counts, negative and empty answers: the block holds only whole samples of the
    // tone, in order.
    for (int fault : {kLensgateFaultOddLength, kLensgateFaultNegativeLength, kLensgateFaultEmptyData,
                      kLensgateFaultOddLength}) {
        sw.fault(0, fault);
        Advance(cam, 100);
    }
    for (int i = 0; i < 10; ++i) Advance(cam, 100);
    ASSERT_TRUE(WaitFor([&] { return cam.queued(1) >= 1; }));
    // The first buffer's samples: a block for each stretch between the answers that lost their
    // 100 ms each (no block runs across a loss); the rest is the tone.
    Block b = Unpack(cam.PopBlock(1));
    while (AudioBlockPtr more = cam.PopBlock(1)) {
        const Block m = Unpack(more);
        b.x.insert(b.x.end(), m.x.begin(), m.x.end());
    }
    ASSERT_EQ(b.x.size(), 8000u);
    EXPECT_NEAR(Amplitude(b, 500), 0.5, 0.03);
    // A length above the buffer is refused: no read or write past it, and capture goes on.
    sw.fault(0, kLensgateFaultLengthTooLarge);
    Advance(cam, 100);
    for (int i = 0; i < 12; ++i) Advance(cam, 100);
    EXPECT_TRUE(WaitFor([&] { return cam.queued(1) >= 1; }));
}

// A camera at 22050 Hz whose record asks for IMA ADPCM: each block decodes (by ffmpeg) to exactly
// the samples of its duration, though 1010 ms there is no whole number of IMA blocks. Blocks are
// stamped by their sample count, each answer telling when its samples were heard: a poll held up
// 0.9 s (the camera kept it all) changes nothing; one held up 2.5 s (the camera keeps a second)
// shows the 1.5 s lost as a gap of that length, with the sound after it where its stamp says.
TEST_F(IPCamera, BlocksHoldTheirOwnSamplesAndFollowTheirCountThroughAStallAndALoss) {
    if (!qel::test::haveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    Describe("[ipcamera]\nchannels = 1\ncodec = 1\nrate = 22050\nbits = 16\nsource0 = tone 440 50\n");
    Record r({.channels = 1, .rate = 22050, .blockMs = 1010, .queueDepth = 30});
    SoundDevPar::SetFormatTag(r.rec, WAVE_FORMAT_IMA_ADPCM);
    TIPCamera cam;
    ASSERT_EQ(cam.Open(r.rec), 1);
    for (int i = 0; i < 30; ++i) Advance(cam, 100);
    Advance(cam, 900);
    for (int i = 0; i < 30; ++i) Advance(cam, 100);
    Advance(cam, 2500);
    for (int i = 0; i < 40; ++i) Advance(cam, 100);

    PcmFormat pcm;
    TargetFormat coded;
    MakeConvFormats(16, 22050, WAVE_FORMAT_IMA_ADPCM, &pcm, &coded);
    qel::test::TempDir dir;
    std::vector<TakenBlock> blocks;
    std::vector<std::filesystem::path> files;
    while (AudioBlockPtr b = cam.PopBlock(1)) {
        blocks.push_back({*HeaderOf(b.get()), {}});
        files.push_back(dir / ("block" + std::to_string(files.size()) + ".wav"));
        qel::test::writeWav(files.back(), &coded.wfx, b.get() + 72, HeaderOf(b.get())->DataSize, 0);
    }
    // 13.4 s polled, 1.5 s of it lost inside a block: the block is cut there.
    ASSERT_EQ(blocks.size(), 12u) << "13.4 s polled, 1.5 s of it lost";
    const auto decoded = FfmpegDecodeEach(files);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        blocks[k].x = decoded[k];
        const std::size_t n = blocks[k].x.size();
        EXPECT_EQ((n * 1000 + 11025) / 22050, blocks[k].h.DurationMs) << "block " << k << ": " << n << " samples";
    }
    std::size_t gapAt = 0;
    // The samples before the loss that fill no IMA ADPCM block go with it: the gap may be longer
    // by under one codec block.
    const double codecMs = SoundBlasterCompress::CodecBlockSamples(16, 22050, WAVE_FORMAT_IMA_ADPCM) * 1000.0 / 22050;
    ASSERT_TRUE(OneGap(JoinsMs(blocks), 1500 + codecMs / 2, codecMs / 2 + 0.05, 0.01, &gapAt))
        << "the 1500 ms lost, and nothing else";
    for (std::size_t k = 1; k < blocks.size(); ++k) {
        if (k != gapAt) {
            EXPECT_NEAR(PhaseOffStamp(blocks, k, 440, 1000), 0.0, 0.1) << "block " << k;
        }
    }
}

}  // namespace
}  // namespace qel::sound::test

namespace qel::sound::test {
namespace {

TEST_F(IPCamera, PollsOfAFewSamplesMeasureTheOffsetOverATenthOfASecond) {
    // Polled every 20 ms, a camera delivers 160 samples a poll, fifteen and a half periods of a
    // 775 Hz tone: an offset taken from one such piece would be the mean of half a period, not
    // the tone's, and would shift all later sound.
    static_assert(TIPCamera::kPollMs == 20, "the tone is chosen for the poll period");
    Describe("[ipcamera]\nchannels = 1\ncodec = 1\nbits = 16\nsource0 = tone 775 50\n");
    Record r({.channels = 1, .codec = 1, .blockMs = 100});
    TIPCamera cam;
    ASSERT_EQ(cam.Open(r.rec), 1);
    for (int ms = 0; ms < 520; ms += TIPCamera::kPollMs) Advance(cam, TIPCamera::kPollMs);
    ASSERT_TRUE(WaitFor([&] { return cam.queued(1) == 5; }));
    while (auto b = cam.PopBlock(1)) {
        const Block blk = Unpack(b);
        double mean = 0;
        for (std::int16_t v : blk.x) mean += v;
        EXPECT_LT(std::abs(mean / blk.x.size()), 150.0);
        EXPECT_NEAR(Amplitude(blk, 775), 0.5, 0.02);
    }
}

// The record as the settings program's discovery makes it from the camera's sound parameters:
// PCM takes Rate and Bits from the camera's first format; codecs 5, 10, 20 and 21 get 8000 Hz and
// 16 bits; every other codec 8000 Hz and 8 bits.
void AsDiscoveryMakesIt(SoundDevPar* rec, int camera) {
    CameraSwitches sw;
    auto soundPar = reinterpret_cast<IPCamGetSoundParFn>(GetProcAddress(sw.h, "IPCamGetSoundPar"));
    ASSERT_TRUE(soundPar);
    LensgateSoundPar p{};
    soundPar(camera, &p);
    const LensgateFormat& f = p.Formats[0];
    SoundDevPar::SetCamCodec(rec, f.Codec);
    if (f.Codec == 1) {
        SoundDevPar::SetRate(rec, f.Rates[0]);
        SoundDevPar::SetBits(rec, f.Bits[0]);
    } else {
        SoundDevPar::SetRate(rec, 8000);
        SoundDevPar::SetBits(rec, f.Codec == 5 || f.Codec == 10 || f.Codec == 20 || f.Codec == 21 ? 16 : 8);
    }
}

TEST_F(IPCamera, EveryCodecGivesItsToneAtItsLevelWithTheDiscoveredRecord) {
    // Blocks of 1000 ms must hold one second of the 700 Hz tone sent at half scale, in the
    // record's sample size, whatever the camera's codec.
    struct Case {
        int codec, cameraBits;
        double minAmp;
    } cases[] = {{1, 16, 0.49}, {1, 8, 0.48},  {10, 16, 0.48}, {11, 16, 0.48}, {20, 16, 0.48}, {21, 16, 0.48},
                 {50, 8, 0.45}, {51, 8, 0.33}, {52, 8, 0.42},  {53, 8, 0.45},  {54, 8, 0.46}};
    for (const auto& c : cases) {
        const std::string name = "codec " + std::to_string(c.codec) + " bits " + std::to_string(c.cameraBits);
        SCOPED_TRACE(name);
        Describe("[ipcamera]\nchannels = 1\ncodec = " + std::to_string(c.codec) + "\nbits = " +
                 std::to_string(c.cameraBits) + "\nsource0 = tone 700 50\n# " + name + "\n");
        CameraSwitches sw;  // holds the library across the case; its close makes it read the description
        Record r({.channels = 1, .blockMs = 1000, .queueDepth = 8});
        AsDiscoveryMakesIt(r.rec, 0);
        const int bits = SoundDevPar::GetBits(r.rec);
        {
            TIPCamera cam;
            ASSERT_EQ(cam.Open(r.rec), 1);
            for (int i = 0; i < 12; ++i) Advance(cam, 250);
            ASSERT_TRUE(WaitFor([&] { return cam.queued(1) >= 3; }));
            EXPECT_EQ(cam.queued(1), 3u) << "three seconds are three blocks";
            while (auto p = cam.PopBlock(1)) {
                const Block b = Unpack(p);
                EXPECT_EQ(b.h.DurationMs, 1000u);
                EXPECT_EQ(b.h.Pcm.BitsPerSample, bits);
                EXPECT_EQ(b.h.DataSize, 8000u * bits / 8);
                const double amp = qel::test::componentAmplitude(b.x.data() + 100, b.x.size() - 100, 700, 8000) / 32767;
                EXPECT_GT(amp, c.minAmp);
                EXPECT_LT(amp, 0.52);
            }
        }
        auto close = reinterpret_cast<IPCamCloseLibraryFn>(GetProcAddress(sw.h, "_IPCamCloseLibrary"));
        ASSERT_TRUE(close);
        close();
    }
}

// A camera reconfigured after its record was made: what it sends is held against the record when
// it is opened. It is decoded as it really sends, into blocks of the record's rate and sample
// size, when that can be done; otherwise the camera is not opened and one line says why. Never
// the record's decoder on another codec's data (3 s of A-law read as G.726 made 6 s of noise).
TEST_F(IPCamera, ACameraSendingOtherThanItsRecordSaysIsDecodedAsItSendsOrNotOpened) {
    struct Side {
        int codec;
        DWORD rate;
        int bits;
    };
    struct Case {
        Side record;  // as discovery made it
        Side camera;  // what the camera sends now (its rate and bits: PCM only)
        int opens;
        double minAmp;       // of the 0.5 sent, when decoded
        const char* reason;  // the line about it, when the codec, rate or bits differ
    } cases[] = {
        {{21, 8000, 16}, {21, 8000, 16}, 1, 0.48, nullptr},
        {{50, 8000, 8}, {10, 8000, 16}, 1, 0.48, "camera 0 \"camera\": it sends codec 10 at 8000 Hz, 16 bits; its record says codec 50 at 8000 Hz, 8 bits: taken as it sends"},
        {{21, 8000, 16}, {50, 8000, 8}, 1, 0.45, "it sends codec 50 at 8000 Hz, 8 bits; its record says codec 21 at 8000 Hz, 16 bits: taken as it sends"},
        {{11, 8000, 8}, {21, 8000, 16}, 1, 0.48, "it sends codec 21"},
        {{52, 8000, 8}, {54, 8000, 8}, 1, 0.46, "it sends codec 54"},
        {{53, 8000, 8}, {51, 8000, 8}, 1, 0.33, "it sends codec 51"},
        {{1, 8000, 16}, {1, 8000, 8}, 1, 0.48, "it sends codec 1 at 8000 Hz, 8 bits"},
        {{1, 8000, 8}, {20, 8000, 16}, 1, 0.48, "it sends codec 20"},
        {{1, 8000, 16}, {1, 16000, 16}, 0, 0, "it sends codec 1 at 16000 Hz, 16 bits; its record says codec 1 at 8000 Hz, 16 bits: not captured, the record's rate is not the camera's"},
        {{21, 8000, 16}, {1, 11025, 16}, 0, 0, "not captured, the record's rate is not the camera's"},
        {{21, 8000, 16}, {70, 8000, 16}, 0, 0, "it sends codec 70 at 8000 Hz, 8 bits; its record says codec 21 at 8000 Hz, 16 bits: not captured, no decoder reads codec 70"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "record codec " + std::to_string(c.record.codec) + " " + std::to_string(c.record.rate) +
                                 "/" + std::to_string(c.record.bits) + ", camera codec " + std::to_string(c.camera.codec) +
                                 " " + std::to_string(c.camera.rate) + "/" + std::to_string(c.camera.bits);
        SCOPED_TRACE(name);
        Describe("[ipcamera]\nchannels = 1\ncodec = " + std::to_string(c.camera.codec) + "\nrate = " +
                 std::to_string(c.camera.rate) + "\nbits = " + std::to_string(c.camera.bits) +
                 "\nsource0 = tone 700 50\n# case " + std::to_string(n++) + "\n");
        CameraSwitches sw;  // holds the library across the case; its close makes it read the description
        LibraryLogCapture log;
        Record r({.channels = 1, .codec = c.record.codec, .rate = c.record.rate, .bits = c.record.bits,
                  .blockMs = 1000, .queueDepth = 8});
        {
            TIPCamera cam;
            const int opened = cam.Open(r.rec);
            EXPECT_EQ(opened, c.opens);
            const auto lines = log.with("camera ");
            EXPECT_EQ(lines.size(), c.reason ? 1u : 0u);
            if (c.reason && !lines.empty()) {
                EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
            }
            if (opened) {
                for (int i = 0; i < 12; ++i) Advance(cam, 250);
                WaitFor([&] { return cam.queued(1) >= 3; });
                EXPECT_EQ(cam.queued(1), 3u) << "three seconds are three blocks";
                while (auto p = cam.PopBlock(1)) {
                    const Block b = Unpack(p);
                    EXPECT_EQ(b.h.DurationMs, 1000u);
                    EXPECT_EQ(b.h.Pcm.SampleRate, c.record.rate);
                    EXPECT_EQ(b.h.Pcm.BitsPerSample, c.record.bits);
                    EXPECT_EQ(b.h.DataSize, 8000u * c.record.bits / 8);
                    const double amp = qel::test::componentAmplitude(b.x.data() + 100, b.x.size() - 100, 700, 8000) / 32767;
                    EXPECT_GT(amp, c.minAmp);
                    EXPECT_LT(amp, 0.52);
                }
            } else {
                EXPECT_EQ(cam.cameraCount(), 0u);
                EXPECT_EQ(cam.queued(1), 0u);
            }
            EXPECT_EQ(log.with("camera ").size(), c.reason ? 1u : 0u) << "said once";
        }
        auto close = reinterpret_cast<IPCamCloseLibraryFn>(GetProcAddress(sw.h, "_IPCamCloseLibrary"));
        ASSERT_TRUE(close);
        close();
    }
}

TEST_F(IPCamera, ACameraUnpluggedAndPluggedInAgainResumes) {
    // The camera library looks at the machine description again within a few seconds, not at
    // every data call; a camera taken out of it goes quiet and, put back, delivers again.
    const std::string camera = "[ipcamera]\nchannels = 1\ncodec = 1\nbits = 16\nsource0 = tone 600 50\n";
    Describe(camera);
    Record r({.channels = 1, .codec = 1, .blockMs = 200});
    TIPCamera cam;
    ASSERT_EQ(cam.Open(r.rec), 1);
    for (int i = 0; i < 5; ++i) Advance(cam, 200);
    ASSERT_TRUE(WaitFor([&] { return cam.queued(1) == 5; }));
    while (cam.PopBlock(1)) {
    }
    Describe("# the camera is gone\n");
    for (int i = 0; i < 10; ++i) Advance(cam, 200);
    while (cam.PopBlock(1)) {
    }
    for (int i = 0; i < 5; ++i) Advance(cam, 200);
    EXPECT_EQ(cam.queued(1), 0u) << "nothing from a camera that is not there";
    Describe(camera + "# back\n");
    for (int i = 0; i < 20; ++i) Advance(cam, 200);
    ASSERT_TRUE(WaitFor([&] { return cam.queued(1) == 5; }));
    const Block b = Unpack(cam.PopBlock(1));
    EXPECT_NEAR(Amplitude(b, 600), 0.5, 0.02);
}

// The machine's description changed, but not where the camera is described (the file touched, a
// comment, another device's section): the camera is not made again and delivers on, block after
// block, each starting where the one before ended.
TEST_F(IPCamera, ACameraDescribedAsBeforeDeliversOnWhenTheFileChanges) {
    const auto file = root.path() / "hardware.ini";
    Describe("[ipcamera]\nchannels = 1\ncodec = 1\nbits = 16\nsource0 = tone 600 50\n");
    Record r({.channels = 1, .codec = 1, .blockMs = 200, .queueDepth = 20});
    TIPCamera cam;
    ASSERT_EQ(cam.Open(r.rec), 1);
    for (int i = 0; i < 5; ++i) Advance(cam, 200);
    ASSERT_TRUE(WaitFor([&] { return cam.queued(1) == 5; }));
    double lastStart = 0;
    while (cam.queued(1) > 0) lastStart = Unpack(cam.PopBlock(1)).h.StartTime;
    for (const auto& change : qel::test::ChangesElsewhere(file, "[bt878]\nindex = 0\n")) {
        change.apply();
        for (int i = 0; i < 10; ++i) Advance(cam, 200);
        EXPECT_TRUE(WaitFor([&] { return cam.queued(1) >= 10; }, 2000)) << change.what << ": " << cam.queued(1) << " blocks";
        while (cam.queued(1) > 0) {
            const Block b = Unpack(cam.PopBlock(1));
            EXPECT_NEAR((b.h.StartTime - lastStart) * kMsPerDay, 200, 1) << change.what;
            lastStart = b.h.StartTime;
        }
    }
}

TEST_F(IPCamera, AnAnswerLongerThanTheBufferIsRefusedWhole) {
    // A G.726 camera reports a length beyond the data buffer once: that answer must not reach the
    // host at all (no stale bytes of the reused buffer decoded into extra blocks); the sound
    // before and after it does.
    Describe("[ipcamera]\nchannels = 1\ncodec = 53\nsource0 = tone 700 50\n");
    CameraSwitches sw;
    ASSERT_TRUE(sw.fault);
    Record r({.channels = 1, .codec = 53, .bits = 8, .blockMs = 100, .queueDepth = 40});
    TIPCamera cam;
    ASSERT_EQ(cam.Open(r.rec), 1);
    for (int i = 0; i < 5; ++i) Advance(cam, 100);
    sw.fault(0, kLensgateFaultLengthTooLarge);
    Advance(cam, 100);
    for (int i = 0; i < 4; ++i) Advance(cam, 100);
    ASSERT_TRUE(WaitFor([&] { return cam.queued(1) >= 9; }));
    EXPECT_EQ(cam.queued(1), 9u) << "five blocks before the answer and four after, nothing of it";
    int n = 0;
    while (auto p = cam.PopBlock(1)) {
        const Block b = Unpack(p);
        SCOPED_TRACE("block " + std::to_string(n++));
        EXPECT_GT(b.h.Level, 100) << "the tone, not stale bytes";
        EXPECT_GT(Amplitude(b, 700), 0.35);
    }
}

// A camera reconfigured while it captures (its description rewritten, as a camera's settings page
// would change its codec): the running capture notices it as an opening does. Another codec at
// the record's rate is decoded as it is sent from then on; another rate, or a codec no decoder
// reads, stops the camera's channels. Either way one line says so. Never the old decoder on the
// new codec's data (A-law read as G.726 made full-scale noise and blocks that overlapped).
TEST_F(IPCamera, ACameraReconfiguredWhileItCapturesIsDecodedAsItSendsOrStopped) {
    struct Sends {
        int codec;
        DWORD rate;
        int bits;
    };
    struct Case {
        Sends before, after;  // the record is made from `before`
        bool goesOn;          // decoded after the change, or stopped
        double minAmp;        // of the 0.5 sent, in every block away from the change
        const char* reason;
    } cases[] = {
        {{20, 8000, 16}, {53, 8000, 8}, true, 0.45, "now sends codec 53 at 8000 Hz, 8 bits; it sent codec 20 at 8000 Hz, 16 bits: taken as it sends"},
        {{20, 8000, 16}, {21, 8000, 16}, true, 0.48, "now sends codec 21"},
        {{20, 8000, 16}, {51, 8000, 8}, true, 0.33, "now sends codec 51"},
        {{53, 8000, 8}, {20, 8000, 16}, true, 0.45, "now sends codec 20"},
        {{53, 8000, 8}, {52, 8000, 8}, true, 0.42, "now sends codec 52"},
        {{20, 8000, 16}, {1, 8000, 16}, true, 0.48, "now sends codec 1 at 8000 Hz, 16 bits"},
        {{20, 8000, 16}, {1, 16000, 16}, false, 0.48, "now sends codec 1 at 16000 Hz, 16 bits; it sent codec 20 at 8000 Hz, 16 bits: not captured any more, the record's rate is not the camera's"},
        {{53, 8000, 8}, {70, 8000, 16}, false, 0.45, "now sends codec 70 at 8000 Hz, 8 bits; it sent codec 53 at 8000 Hz, 8 bits: not captured any more, no decoder reads codec 70"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "codec " + std::to_string(c.before.codec) + " to codec " + std::to_string(c.after.codec) +
                                 " at " + std::to_string(c.after.rate) + " Hz";
        SCOPED_TRACE(name);
        auto describe = [&](const Sends& s, const char* when) {
            Describe("[ipcamera]\nchannels = 1\ncodec = " + std::to_string(s.codec) + "\nrate = " +
                     std::to_string(s.rate) + "\nbits = " + std::to_string(s.bits) + "\nsource0 = tone 700 50\n# " +
                     std::to_string(n) + when + "\n");
        };
        describe(c.before, " before");
        ++n;
        CameraSwitches sw;  // holds the library across the case; its close makes it read the description
        LibraryLogCapture log;
        Record r({.channels = 1, .codec = c.before.codec, .rate = c.before.rate, .bits = c.before.bits,
                  .blockMs = 250, .queueDepth = 60});
        std::vector<TakenBlock> blocks;
        double changedAt = 0;
        {
            TIPCamera cam;
            ASSERT_EQ(cam.Open(r.rec), 1);
            for (int i = 0; i < 40; ++i) Advance(cam, 50);
            describe(c.after, " after");
            changedAt = clock.localDateTime();
            for (int i = 0; i < 80; ++i) Advance(cam, 50);
            while (AudioBlockPtr b = cam.PopBlock(1)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
            const auto lines = log.with("camera ");
            EXPECT_EQ(lines.size(), 1u) << "said once";
            if (!lines.empty()) {
                EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
            }
            if (!c.goesOn) {
                // Set back to what the record says, the camera is captured again.
                describe(c.before, " back");
                const double backAt = clock.localDateTime();
                for (int i = 0; i < 60; ++i) Advance(cam, 50);
                std::vector<TakenBlock> after;
                while (AudioBlockPtr b = cam.PopBlock(1)) after.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
                ASSERT_GE(after.size(), 6u);
                EXPECT_GT(after.back().h.StartTime, backAt + 1.5 / 86400);
                for (const auto& b : after) {
                    EXPECT_GT(qel::test::componentAmplitude(b.x.data(), b.x.size(), 700, 8000) / 32767, c.minAmp);
                }
                // The block begun before the stop ends where the sound stopped; the pause shows
                // as one gap behind it, and nothing overlaps.
                int gaps = 0;
                for (double j : JoinsMs(after)) {
                    EXPECT_GT(j, -1.0);
                    if (j > 1.0) {
                        ++gaps;
                        EXPECT_GT(j, 2000.0);
                    }
                }
                EXPECT_EQ(gaps, 1);
                const auto more = log.with("camera ");
                ASSERT_EQ(more.size(), 2u);
                EXPECT_NE(more[1].find("taken as it sends"), std::string::npos) << more[1];
            }
        }
        ASSERT_GE(blocks.size(), 7u);
        const auto joins = JoinsMs(blocks);
        double lastEnd = 0;
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            SCOPED_TRACE("block " + std::to_string(k));
            const TakenBlock& b = blocks[k];
            EXPECT_EQ(b.h.Pcm.SampleRate, c.before.rate);
            EXPECT_EQ(b.h.Pcm.BitsPerSample, c.before.bits);
            int peak = 0;
            for (std::int16_t v : b.x) peak = std::max(peak, std::abs(int(v)));
            EXPECT_LT(peak, 0.7 * 32768) << "the tone (coded at 16 kbit/s up to 0.62), no noise (0.95 and more)";
            if (k > 0) {
                EXPECT_GT(joins[k - 1], -1.0) << "no overlap";
            }
            // A block beside the change may hold the jump where the sound went on; the others hold
            // the tone as it was sent.
            const bool besideTheChange = (k > 0 && joins[k - 1] > 1.0) || (k + 1 < blocks.size() && joins[k] > 1.0) ||
                                         std::abs(b.h.StartTime - changedAt) * kMsPerDay < 600;
            if (!besideTheChange) {
                EXPECT_GT(qel::test::componentAmplitude(b.x.data(), b.x.size(), 700, 8000) / 32767, c.minAmp);
            }
            lastEnd = b.h.StartTime + double(b.x.size()) / 8000 / 86400;
        }
        if (c.goesOn) {
            EXPECT_GT(lastEnd, changedAt + 3.5 / 86400) << "the sound goes on after the change";
        } else {
            EXPECT_LT(lastEnd, changedAt + 1.3 / 86400) << "nothing after the change was noticed";
        }
        auto close = reinterpret_cast<IPCamCloseLibraryFn>(GetProcAddress(sw.h, "_IPCamCloseLibrary"));
        ASSERT_TRUE(close);
        close();
    }
}

}  // namespace

// A program that loaded the camera library itself hands it over: camera objects use that handle
// (here a module without the camera entry points, so the camera finds no data call), never load
// one by name, and leave it loaded when they go. Without a handle they load "Lensgate" again.
TEST(IPCameraLibrary, AHandedOverLibraryIsUsedAndLeftLoaded) {
    HMODULE other = LoadLibraryA("Camvoice");
    ASSERT_NE(other, nullptr);
    TIPCamera::UseLibrary(other);
    {
        TIPCamera cam;
        EXPECT_FALSE(TIPCamera::LibraryLoaded());
    }
    TIPCamera::UseLibrary(nullptr);
    {
        TIPCamera cam;
        EXPECT_TRUE(TIPCamera::LibraryLoaded());
    }
    EXPECT_NE(GetProcAddress(other, "CamvoiceRelease"), nullptr);
    EXPECT_TRUE(FreeLibrary(other));
}

}  // namespace qel::sound::test

namespace qel::sound::test {
namespace {

// The operator changes a camera's codec four times while the centre captures: each time the
// camera is remade, and the sound of the time that takes (here one poll, 20 ms) is lost. After
// every change the blocks are stamped at their sound (a 4 Hz tone that starts anew with each
// remade camera tells to a fraction of a millisecond), and the time lost is one gap of its length
// at the change; no other join, and none that overlaps.
TEST_F(IPCamera, EachCodecChangeIsOneGapOfTheTimeLostAndTheStampsStayAtTheSound) {
    constexpr int kStepMs = 20;
    const int codecs[] = {1, 20, 21, 1, 20};
    auto describe = [&](int codec, int k) {
        Describe("[ipcamera]\nchannels = 1\ncodec = " + std::to_string(codec) +
                 "\nrate = 8000\nbits = 16\nsource0 = tone 4 50\n# " + std::to_string(k) + "\n");
    };
    describe(codecs[0], 0);
    CameraSwitches sw;
    auto getNumb = reinterpret_cast<IPCamGetNumbFn>(GetProcAddress(sw.h, "IPCamGetNumb"));
    ASSERT_TRUE(getNumb);
    Record r({.channels = 1, .codec = codecs[0], .rate = 8000, .bits = 16, .blockMs = 250, .queueDepth = 200});
    std::vector<double> remadeAt;  // when each remade camera's stream began: its first data call
    std::vector<TakenBlock> blocks;
    {
        TIPCamera cam;
        ASSERT_EQ(cam.Open(r.rec), 1);
        for (int i = 0; i < 50; ++i) Advance(cam, kStepMs);
        for (int k = 1; k < 5; ++k) {
            describe(codecs[k], k);
            getNumb();  // the library takes the description now: the camera is remade
            remadeAt.push_back(clock.localDateTime() + kStepMs / kMsPerDay);
            for (int i = 0; i < 50; ++i) Advance(cam, kStepMs);
        }
        while (AudioBlockPtr b = cam.PopBlock(1)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
    }
    ASSERT_GE(blocks.size(), 18u);
    const auto joins = JoinsMs(blocks);
    int gaps = 0;
    for (std::size_t k = 0; k < joins.size(); ++k) {
        EXPECT_GE(joins[k], -0.01) << "join " << k << " overlaps";
        if (std::abs(joins[k]) <= 0.01) continue;
        ++gaps;
        EXPECT_NEAR(joins[k], kStepMs, 1.0) << "join " << k << ": the time a remade camera lost";
    }
    EXPECT_EQ(gaps, 4) << "one gap at each change";
    // Every whole block of a remade camera holds the tone where its stamp says.
    int judged = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const double start = blocks[k].h.StartTime;
        const double end = start + double(blocks[k].x.size()) / 8000 / 86400;
        for (std::size_t c = 0; c < remadeAt.size(); ++c) {
            const double next = c + 1 < remadeAt.size() ? remadeAt[c + 1] - kStepMs / kMsPerDay : 1e9;
            if (start < remadeAt[c] - 1e-9 || end > next + 1e-9 || blocks[k].x.size() != 2000) continue;
            const double sinceMs = (start - remadeAt[c]) * kMsPerDay;
            const double off = std::remainder(PhaseAtStart(blocks[k].x, 4, 8000) - 2 * std::numbers::pi * 4 * sinceMs / 1000,
                                              2 * std::numbers::pi);
            EXPECT_NEAR(off / (2 * std::numbers::pi * 4) * 1000, 0.0, 5.0) << "block " << k << ", camera " << c + 1;
            ++judged;
        }
    }
    EXPECT_GE(judged, 12);
    auto close = reinterpret_cast<IPCamCloseLibraryFn>(GetProcAddress(sw.h, "_IPCamCloseLibrary"));
    ASSERT_TRUE(close);
    close();
}

}  // namespace
}  // namespace qel::sound::test
