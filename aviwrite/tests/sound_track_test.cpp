// The sound track through a recording stand-in of the AVI file functions: blocks at their start
// times (gap ramps and dropped overlaps), segments, phone-line decoding, format changes and refused blocks.
#include <cmath>

#include "avi_recorder.h"
#include "avi_test_util.h"
#include "vocodec/vocodec.h"

using namespace avitest;

namespace {

const double T0 = DateTime(2014, 3, 3, 10, 0, 0);

// n samples of a tone, offset by `level` so blocks differ.
std::vector<std::uint8_t> Tone16(std::size_t n, int level = 0) {
    std::vector<std::uint8_t> b(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(6000 * std::sin(0.05 * static_cast<double>(i)) + level);
        b[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        b[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
    return b;
}
std::vector<std::uint8_t> Tone8(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(128 + 90 * std::sin(0.05 * static_cast<double>(i)));
    return b;
}

// A writer whose AVI calls go to a recorder.
class SoundTrackTest : public AviTest {
protected:
    AviRecorder rec;
    std::unique_ptr<qel::avi::QelAviWrite> w;

    void Open(int fileMode = 0, int inputFormat = 4) {
        w = std::make_unique<qel::avi::QelAviWrite>(prefix.c_str(), inputFormat);
        w->SetAviFiles(&rec);
        w->SetVideoQuality(0x100 + 50);
        if (fileMode) w->SetFileMode(fileMode);
    }
    int Write(const std::vector<std::uint8_t>& b) { return w->WriteAudio(Header(b)); }
    void TearDown() override {
        w.reset();
        EXPECT_EQ(rec.positionErrors, 0);
        AviTest::TearDown();
    }
};

}  // namespace

// Each block's samples lie at its start time, in samples from its segment's start: a gap is gap
// sound of its length, an overlap drops what lies before the end of the sound already written.
// Each case a run of blocks (start in ms from T0, duration in ms, 1000 when not given).
TEST_F(SoundTrackTest, BlocksLieAtTheirStartTimes) {
    struct Case {
        const char* what;
        int rate, bits;
        std::vector<int> starts;
        std::vector<std::vector<long>> writes;  // sound writes in bytes, per audio stream
        std::vector<int> durations = {};
        int fileMode = 0;
    };
    const Case cases[] = {
        {"back to back", 8000, 16, {0, 1000, 2000}, {{16000, 16000, 16000}}},
        {"600 ms early: its first 600 ms dropped", 8000, 16, {0, 400}, {{16000, 16000 - 9600}}},
        {"300 ms late twice", 8000, 16, {0, 1300, 2600}, {{16000, 4800, 16000, 4800, 16000}}},
        // Gap sound in pieces of a second.
        {"20 s late", 8000, 16, {0, 21000, 22000}, {{16000, 16000, 16000, 16000, 16000, 16000, 16000, 16000, 16000,
                                                     16000, 16000, 16000, 16000, 16000, 16000, 16000, 16000, 16000,
                                                     16000, 16000, 16000, 16000, 16000}}},
        {"40 s late opens a new file", 8000, 16, {0, 41000}, {{16000}, {16000}}},
        {"8-bit, 700 ms late", 8000, 8, {0, 1700}, {{8000, 5600, 8000}}},
        // 1001 ms at 11025 Hz: 11036.025 samples, of which 11036 are written.
        {"a gap that is no whole number of samples", 11025, 16, {0, 2001}, {{22050, 22050, 22, 22050}}},
        {"a block wholly before the end of the track", 8000, 16, {0, 0, 1000}, {{16000, 16000}}},
        // More than a second back the clock was put back: the sound after it is heard after the
        // sound before, in a segment of its own (with one file, on in the same stream).
        {"a clock put back 3 s", 8000, 16, {0, 1000, -1000, 0}, {{16000, 16000}, {16000, 16000}}},
        {"one file: a clock put back 3 s", 8000, 16, {0, 1000, -1000, 0}, {{16000, 16000, 16000, 16000}}, {}, 1},
        // The segment starts with 500 ms at T0; a block from 200 ms before it keeps its last 300 ms.
        {"a block that starts before the segment", 8000, 16, {0, -200}, {{8000, 4800}}, {500, 1000}},
        {"starts under 2 ms off continue the track", 8000, 16, {0, 1001, 1999, 3001},
         {{16000, 16000, 16000, 16000}}},
        {"2 ms late is a gap", 8000, 16, {0, 1002}, {{16000, 32, 16000}}},
        // With one file a later segment runs on in the stream and lays its blocks from its start.
        {"one file: a gap after a new segment", 8000, 16, {0, 41000, 42300},
         {{16000, 16000, 4800, 16000}}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec = AviRecorder();
        Open(c.fileMode);
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            const int ms = c.durations.empty() ? 1000 : c.durations[i];
            const std::size_t n = static_cast<std::size_t>(c.rate) * static_cast<std::size_t>(ms) / 1000;
            auto data = c.bits == 16 ? Tone16(n, 100 * static_cast<int>(i)) : Tone8(n);
            EXPECT_EQ(Write(Block72(1, AddMs(T0, c.starts[i]), static_cast<std::uint32_t>(ms),
                                    static_cast<std::uint32_t>(c.rate), static_cast<std::uint16_t>(c.bits), 1, data)),
                      1);
        }
        EXPECT_EQ(rec.SoundWrites(), c.writes);
        w.reset();
    }
}

TEST_F(SoundTrackTest, AnOverlapDropsOnlyWhatOverlaps) {
    Open();
    auto first = Tone16(8000), second = Tone16(8000, 300);
    Write(Block72(1, T0, 1000, 8000, 16, 1, first));
    Write(Block72(1, AddMs(T0, 400), 1000, 8000, 16, 1, second));
    auto s = Samples16(rec.AudioStreams().at(0)->sound);
    ASSERT_EQ(s.size(), 8000u + 3200);
    const auto a = Samples16(first), b = Samples16(second);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), s.begin())) << "the sound written stays";
    EXPECT_TRUE(std::equal(b.begin() + 4800, b.end(), s.begin() + 8000)) << "the rest at its own time";
}

TEST_F(SoundTrackTest, GapRampRunsFromTheLastSampleTowardsTheNextBlock) {
    Open();
    auto first = Tone16(8000), second = Tone16(8000, 2000);
    Write(Block72(1, T0, 1000, 8000, 16, 1, first));
    Write(Block72(1, AddMs(T0, 1700), 1000, 8000, 16, 1, second));  // 700 ms of ramp
    auto s = Samples16(rec.AudioStreams().at(0)->sound);
    ASSERT_EQ(s.size(), 8000u + 5600 + 8000);
    const int last = Samples16(first).back(), next = Samples16(second).front();
    EXPECT_EQ(s[8000], last);
    EXPECT_NEAR(s[8000 + 5599], next, std::abs(next - last) / 5600.0 + 1);
    for (int k = 1; k < 5600; ++k)
        EXPECT_TRUE(next >= last ? s[8000 + k] >= s[8000 + k - 1] : s[8000 + k] <= s[8000 + k - 1]) << k;
}

TEST_F(SoundTrackTest, ABlockThatGivesNoSoundStillSpansItsTime) {
    Open();
    const auto linear = Tone16(8000);
    const std::vector<std::uint8_t> unknown(1000, 0x55);  // a voice format without a decoder
    EXPECT_EQ(Write(PhoneBlock(T0, 1000, {{9, linear}})), 1);
    EXPECT_EQ(Write(PhoneBlock(AddMs(T0, 1000), 1000, {{5, unknown}})), 1);
    EXPECT_EQ(Write(PhoneBlock(AddMs(T0, 2000), 1000, {{9, linear}})), 1);
    const auto s = Samples16(rec.AudioStreams().at(0)->sound);
    ASSERT_EQ(s.size(), 24000u) << "three seconds of timeline";
    const auto a = Samples16(linear);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), s.begin() + 16000)) << "the third block where it belongs";
    EXPECT_EQ(s[15999], 0) << "the silent second ramps to silence";
}

TEST_F(SoundTrackTest, PhoneLineBlocksDecodeThroughTheDecoderLibrary) {
    // Reference: one filter per format, fed in calls that respect its output limit.
    auto reference = [](void* f, std::uint16_t type, const std::vector<std::uint8_t>& in) {
        std::vector<std::uint8_t> out(vocodec::FilterMaxOutput(type, in.size()));
        std::size_t used = 0;
        for (std::size_t pos = 0; pos < in.size(); pos += 1000) {
            std::uint16_t got = 0;
            Filter(f, in.data() + pos, static_cast<std::uint16_t>(std::min<std::size_t>(1000, in.size() - pos)),
                   out.data() + used, &got);
            used += got;
        }
        out.resize(used);
        return out;
    };
    std::vector<std::uint8_t> g16(2000), g32(3200), big(65535), linear = Tone16(8000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 37 + i / 7);
    for (std::size_t i = 0; i < g16.size(); ++i) g16[i] = static_cast<std::uint8_t>(i * 11);
    for (std::size_t i = 0; i < g32.size(); ++i) g32[i] = static_cast<std::uint8_t>(i * 5 + 3);

    struct Case {
        const char* what;
        std::vector<VoiceRecord> records;
        int rate;
    } cases[] = {
        {"G.726 at 16 kbit/s", {{2, g16}}, 8000},
        {"format 9 is copied at 8000 Hz", {{9, linear}}, 8000},
        // Far more than the 32000-byte buffer: 8 x 65535 bytes out of one record, in several calls.
        {"a record that decodes to half a megabyte", {{2, big}, {2, g16}}, 8000},
        {"format changes inside a block", {{2, g16}, {4, g32}, {9, linear}, {4, g32}}, 8000},
        {"wideband formats at 16000 Hz (no decoder)", {{18, g32}}, 16000},
        {"A-law", {{8, g16}}, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec = AviRecorder();
        Open();
        EXPECT_EQ(Write(PhoneBlock(T0, 1000, c.records)), 1);
        std::vector<std::uint8_t> expected;
        void* f = nullptr;
        int current = -1;
        for (auto& r : c.records) {
            if (r.format != current) DestroyFilter(f), f = CreateFilter(r.format), current = r.format;
            auto part = r.format == 9 ? r.data : reference(f, r.format, r.data);
            expected.insert(expected.end(), part.begin(), part.end());
        }
        DestroyFilter(f);
        // Formats without a decoder give no sound: the block's second is silence in the track.
        if (expected.empty()) expected.assign(static_cast<std::size_t>(c.rate) * 2, 0);
        auto audio = rec.AudioStreams();
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0]->sound, expected);
        WAVEFORMATEX wf;
        std::memcpy(&wf, audio[0]->format.data(), sizeof wf);
        EXPECT_EQ(wf.nSamplesPerSec, static_cast<DWORD>(c.rate));
        EXPECT_EQ(wf.wBitsPerSample, 16);
        w.reset();
    }
}

TEST_F(SoundTrackTest, AnotherPcmFormatIsConvertedToTheTrackFormatInBothFileModes) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        rec = AviRecorder();
        Open(mode);
        Write(Block72(1, T0, 1000, 8000, 16, 1, Tone16(8000)));
        Write(Block72(1, AddMs(T0, 1000), 1000, 16000, 16, 1, Tone16(16000)));
        std::vector<std::uint8_t> eight(8000, 0xC0);
        Write(Block72(4, AddMs(T0, 2000), 1000, 8000, 8, 1, eight));
        auto audio = rec.AudioStreams();
        ASSERT_EQ(audio.size(), 1u);  // one stream of one format
        EXPECT_EQ(rec.SoundWrites(), (std::vector<std::vector<long>>{{16000, 16000, 16000}}));
        auto s = Samples16(audio[0]->sound);
        EXPECT_EQ(s[16000 + 100], (0xC0 - 128) << 8);
        EXPECT_EQ(s.back(), (0xC0 - 128) << 8);
        // The 16000 Hz tone at half the rate: every second sample, give or take the filter.
        auto tone = Samples16(Tone16(16000));
        EXPECT_NEAR(s[8000 + 1000], tone[2000], 700);
        w.reset();
    }
}

TEST_F(SoundTrackTest, MalformedBlocksAreRefusedAndChangeNothing) {
    auto pcm = Tone16(8000);
    auto good = [&](double start) { return Block72(1, start, 1000, 8000, 16, 1, pcm); };
    auto with = [&](auto change) {
        auto b = good(AddMs(T0, 1000));
        auto* h = reinterpret_cast<qel::AudioBlockHeader*>(b.data());
        change(*h);
        return b;
    };
    std::vector<std::uint8_t> g16(400, 0x5A);
    auto phone = [&](std::vector<VoiceRecord> records, auto change) {
        auto b = PhoneBlock(AddMs(T0, 1000), 1000, records);
        change(b);
        return b;
    };
    auto setU16 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> block;
    };
    const Case cases[] = {
        {"header size 66 on a sound card block", with([](auto& h) { h.HeaderSize = 66; })},
        {"header size 0", with([](auto& h) { h.HeaderSize = 0; })},
        {"unknown device kind 0", with([](auto& h) { h.DevKind = 0; })},
        {"unknown device kind 7", with([](auto& h) { h.DevKind = 7; })},
        {"zero rate", with([](auto& h) { h.Pcm.SampleRate = 0; })},
        {"12 bits", with([](auto& h) { h.Pcm.BitsPerSample = 12; })},
        {"unknown format tag", with([](auto& h) { h.Pcm.FormatTag = 2; })},
        {"TrueSpeech has no codec", with([](auto& h) { h.Pcm.FormatTag = 34; })},
        {"start time not a date", with([](auto& h) { h.StartTime = std::nan(""); })},
        {"phone block of the 72-byte form", with([](auto& h) { h.DevKind = 2; })},
        {"more records than the data holds", phone({{2, g16}}, [&](auto& b) { setU16(b, 64, 3); })},
        {"record length past the data", phone({{2, g16}}, [&](auto& b) { setU16(b, 66 + 15, 401); })},
        {"data longer than its records", phone({{2, g16}, {2, g16}}, [&](auto& b) { setU16(b, 64, 1); })},
        {"record header cut short", phone({}, [&](auto& b) {
             b.resize(b.size() + 10);
             setU16(b, 64, 1);
             std::uint32_t size = 10;
             std::memcpy(&b[60], &size, 4);
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec = AviRecorder();
        Open();
        // As the first block: nothing starts.
        EXPECT_EQ(Write(c.block), 1);
        EXPECT_TRUE(rec.calls.empty());
        // After a good block: nothing is written and the timeline stays.
        Write(good(T0));
        EXPECT_EQ(Write(c.block), 1);
        Write(good(AddMs(T0, 1000)));
        EXPECT_EQ(rec.SoundWrites(), (std::vector<std::vector<long>>{{16000, 16000}}));
        w.reset();
    }
}

TEST_F(SoundTrackTest, LateSoundBlockLeavesThePictureFileAlone) {
    Open();
    w->SetVideoRate(1, 5);
    auto frame = RawFrame(4, 64, 48);
    for (int i = 0; i < 3; ++i) Write(Block72(1, AddMs(T0, 1000 * i), 1000, 8000, 16, 1, Tone16(8000)));
    for (int ms = 0; ms <= 2000; ms += 200) w->AddFrame(frame.data(), static_cast<int>(frame.size()), 64, 48, AddMs(T0, ms), nullptr);
    const std::size_t before = rec.calls.size();
    auto video = rec.VideoStreams();
    ASSERT_EQ(video.size(), 1u);
    const int pictureFile = video[0]->file;
    Write(Block72(1, AddMs(T0, 43000), 1000, 8000, 16, 1, Tone16(8000)));
    // Every call of the late block concerns a new file of its own, which it closes again.
    ASSERT_GT(rec.calls.size(), before);
    int lateFile = 0;
    for (std::size_t i = before; i < rec.calls.size(); ++i) {
        const AviCall& c = rec.calls[i];
        EXPECT_NE(c.file, pictureFile) << c.op;
        if (c.op == "open") lateFile = c.file;
    }
    EXPECT_NE(lateFile, 0);
    EXPECT_TRUE(std::any_of(rec.calls.begin() + static_cast<long>(before), rec.calls.end(),
                            [&](const AviCall& c) { return c.op == "filerelease" && c.file == lateFile; }));
    EXPECT_FALSE(rec.VideoStreams()[0]->released);
    // The pictures go on in their stream.
    const int frames = rec.VideoStreams()[0]->frames;
    for (int ms = 2200; ms <= 2800; ms += 200) w->AddFrame(frame.data(), static_cast<int>(frame.size()), 64, 48, AddMs(T0, ms), nullptr);
    EXPECT_GT(rec.VideoStreams()[0]->frames, frames);
    EXPECT_EQ(rec.AudioStreams().back()->sound.size(), 16000u);
}

