// Alarm music: WAV and MP3 files made by sox and ffmpeg reach the simulated playback card as
// the expected PCM in every mode; the host's blocks wait while the music has priority; a stop
// ends the music within one block; broken and truncated files end the music without a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../engine/stored_config.h"
#include "engine/service_sound.h"
#include "play/alarm_music.h"
#include "play/debug_log.h"
#include "play_fixture.h"
#include "sim/soundcard.h"
#include "sim/wav_file.h"
#include "win/test_audio.h"
#include "win/test_root.h"

namespace qel::sound::test {
namespace {

using Samples = std::vector<std::int16_t>;

// ---- RIFF files built byte by byte ----

void Le(Bytes& b, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Chunk {
    Chunk(const char* i, Bytes b, std::optional<std::uint32_t> s = {}) : id(i), body(std::move(b)), size(s) {}
    const char* id;
    Bytes body;
    std::optional<std::uint32_t> size;  // the size written, when it is not the body's
};

Bytes FmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t align, std::uint16_t bits) {
    Bytes b;
    Le(b, tag, 2);
    Le(b, channels, 2);
    Le(b, rate, 4);
    Le(b, rate * align, 4);
    Le(b, align, 2);
    Le(b, bits, 2);
    return b;
}

// "RIFF", its size (the body's unless given), "WAVE" and the chunks, each padded to even size.
Bytes Riff(const std::vector<Chunk>& chunks, std::optional<std::uint32_t> riffSize = {}) {
    Bytes body{'W', 'A', 'V', 'E'};
    for (const Chunk& c : chunks) {
        body.insert(body.end(), c.id, c.id + 4);
        Le(body, c.size.value_or(static_cast<std::uint32_t>(c.body.size())), 4);
        body.insert(body.end(), c.body.begin(), c.body.end());
        if (c.body.size() % 2) body.push_back(0);
    }
    Bytes f{'R', 'I', 'F', 'F'};
    Le(f, riffSize.value_or(static_cast<std::uint32_t>(body.size())), 4);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Frames of n channels whose channel c holds value 100 * c + frame index (16-bit).
Bytes Frames16(int channels, int frames) {
    Bytes b;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) Le(b, static_cast<std::uint16_t>(1000 * c + f), 2);
    return b;
}

class MemoryFile final : public MusicFile {
public:
    explicit MemoryFile(Bytes b) : b_(std::move(b)) {}
    std::size_t Read(void* dst, std::size_t n) override {
        const std::size_t k = std::min(n, b_.size() - pos_);
        if (k) std::memcpy(dst, b_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    void Skip(std::uint64_t n) override { pos_ = n >= b_.size() - pos_ ? b_.size() : pos_ + std::size_t(n); }

private:
    Bytes b_;
    std::size_t pos_ = 0;
};

// What the reader gives: the piece sizes in bytes and how it ended.
struct Reading {
    bool opened = false;
    std::vector<std::size_t> pieces;
    WavMusicReader::Piece last = WavMusicReader::Piece::Broken;
    Bytes all;
};

Reading Read(const Bytes& file) {
    MemoryFile f(file);
    WavMusicReader r(f);
    Reading out;
    out.opened = r.Open();
    if (!out.opened) return out;
    Bytes piece;
    while ((out.last = r.Next(piece)) == WavMusicReader::Piece::Block) {
        out.pieces.push_back(piece.size());
        out.all.insert(out.all.end(), piece.begin(), piece.end());
    }
    return out;
}

TEST(WavMusicReader, TakesTheFirstChannelInSecondsAndTrustsNoSize) {
    using P = WavMusicReader::Piece;
    const Bytes fmt2 = FmtBody(1, 2, 100, 4, 16);      // stereo 16-bit, 100 frames a second
    const Bytes fmt1 = FmtBody(1, 1, 100, 2, 16);
    Bytes fmt18 = fmt2;
    Le(fmt18, 0, 2);                                   // cbSize
    struct Case {
        const char* name;
        Bytes file;
        bool opens;
        std::vector<std::size_t> pieces;
        P last;
    } cases[] = {
        {"stereo, 2.5 seconds", Riff({{"fmt ", fmt2}, {"data", Frames16(2, 250)}}), true, {200, 200, 100}, P::EndOfFile},
        {"format of 18 bytes", Riff({{"fmt ", fmt18}, {"data", Frames16(2, 10)}}), true, {20}, P::EndOfFile},
        {"odd chunk before the data, padded", Riff({{"fmt ", fmt1}, {"LIST", Bytes{1, 2, 3}}, {"data", Frames16(1, 5)}}),
         true, {10}, P::EndOfFile},
        {"data past the RIFF size is cut there",
         Riff({{"fmt ", fmt1}, {"data", Frames16(1, 50), 100}}, 4 + 24 + 8 + 40), true, {40}, P::EndOfFile},
        {"data past the end of the file", Riff({{"fmt ", fmt1}, {"data", Frames16(1, 30), 2000}}, 5000), true, {60},
         P::Broken},
        {"chunk past the end of the file",
         Riff({{"fmt ", fmt1}, {"LIST", Bytes{}, 0x7FFFFFF0u}, {"data", Frames16(1, 5)}}, 0xFFFFFFF0u), true, {},
         P::Broken},
        {"chunk past the RIFF size", Riff({{"fmt ", fmt1}, {"LIST", Bytes{}, 0x7FFFFFF0u}, {"data", Frames16(1, 5)}}),
         true, {}, P::EndOfFile},
        {"RIFF size leaves a few bytes", Riff({{"fmt ", fmt1}, {"data", Frames16(1, 5)}}, 4 + 24 + 8 + 10 + 3), true, {10},
         P::Broken},
        {"empty data", Riff({{"fmt ", fmt1}, {"data", Bytes{}}}), true, {}, P::EndOfFile},
        {"float samples", Riff({{"fmt ", FmtBody(3, 1, 100, 4, 32)}, {"data", Frames16(1, 5)}}), false, {}, P::Broken},
        {"24-bit samples", Riff({{"fmt ", FmtBody(1, 1, 100, 3, 24)}, {"data", Bytes(9)}}), false, {}, P::Broken},
        {"no channels", Riff({{"fmt ", FmtBody(1, 0, 100, 2, 16)}, {"data", Bytes(4)}}), false, {}, P::Broken},
        {"block align not whole samples per channel", Riff({{"fmt ", FmtBody(1, 2, 100, 3, 16)}}), false, {}, P::Broken},
        {"rate 0", Riff({{"fmt ", FmtBody(1, 1, 0, 2, 16)}}), false, {}, P::Broken},
        {"format chunk too short", Riff({{"fmt ", Bytes(8)}, {"data", Bytes(4)}}), false, {}, P::Broken},
        {"format chunk past the end", Riff({{"fmt ", Bytes(6), 16}}), false, {}, P::Broken},
        {"RIFF size 0", Riff({{"fmt ", fmt1}, {"data", Bytes(4)}}, 0), false, {}, P::Broken},
        {"data before the format", Riff({{"data", Bytes(4)}, {"fmt ", fmt1}}), false, {}, P::Broken},
        {"not RIFF", Bytes{'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, {}, P::Broken},
        {"empty file", Bytes{}, false, {}, P::Broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reading r = Read(c.file);
        ASSERT_EQ(r.opened, c.opens);
        if (!c.opens) continue;
        EXPECT_EQ(r.pieces, c.pieces);
        EXPECT_EQ(r.last, c.last);
    }
    // The samples are the first channel's, in order.
    const Reading r = Read(Riff({{"fmt ", fmt2}, {"data", Frames16(2, 250)}}));
    ASSERT_EQ(r.all.size(), 500u);
    for (int f = 0; f < 250; ++f) ASSERT_EQ(r.all[2 * f] | (r.all[2 * f + 1] << 8), f) << f;
}

// ---- Music on the simulated card ----

// One simulated card plays at the rates of the test files; the clock moves 10 ms for every
// real millisecond, so the music thread's waits and the card's playing run ten times as fast.
// Converting a stream block by block gives the samples that converting it whole gives: the
// position and the last sample carry over the joins.
TEST(RateConverter, BlocksJoinAsTheWholeStream) {
    const Samples tone = qel::test::tone(440, 48000, 48000, 12000);
    Bytes pcm16 = Pcm16Bytes(tone);
    Bytes pcm8;
    for (std::int16_t v : tone) pcm8.push_back(static_cast<std::uint8_t>((v >> 8) + 128));
    struct Case {
        std::uint32_t from, to;
        int bits;
        std::size_t piece;  // samples a block
    } cases[] = {
        {48000, 44100, 16, 48000}, {48000, 44100, 16, 4801}, {48000, 22050, 8, 1000},
        {8000, 11025, 16, 333},    {44100, 8000, 16, 1},     {48000, 44100, 8, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + ", " + std::to_string(c.bits) +
                     " bits, pieces of " + std::to_string(c.piece));
        const Bytes& in = c.bits == 16 ? pcm16 : pcm8;
        const std::size_t step = c.piece * (c.bits / 8);
        Bytes whole, pieces, out;
        RateConverter(c.from, c.to, c.bits).Convert(in.data(), in.size(), whole);
        RateConverter conv(c.from, c.to, c.bits);
        for (std::size_t at = 0; at < in.size(); at += step) {
            conv.Convert(in.data() + at, std::min(step, in.size() - at), out);
            pieces.insert(pieces.end(), out.begin(), out.end());
        }
        EXPECT_EQ(pieces, whole);
        const double want = double(tone.size()) * c.to / c.from;
        EXPECT_NEAR(double(whole.size()) / (c.bits / 8), want, 2.0);
    }
}

// An output that refuses every rate never receives the music, which ends at once.
TEST(AlarmMusicOutput, MusicNoRateOfWhichTheCardTakesEndsAtOnce) {
    struct Refusing final : MusicOutput {
        std::atomic<int> tries{0}, asked{0}, priority{0};
        int TryPlay(const std::uint8_t*) override { return ++tries, 1; }
        void SetPriority() override { ++priority; }
        void ClearPriority() override { priority = 0; }
        int FreeBuffers() override { return 3; }
        void DropQueued() override {}
        bool TakesFormat(std::uint32_t, int) override { return ++asked, false; }
    } out;
    qel::test::TempMachineRoot root;
    const auto file = root.path() / "m.wav";
    const Bytes wav = Riff({{"fmt ", FmtBody(1, 1, 48000, 2, 16)}, {"data", Pcm16Bytes(qel::test::tone(440, 48000, 96000))}});
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    AlarmMusic music(out);
    ASSERT_EQ(music.Start(file.c_str(), 2, 600), 1);
    ASSERT_TRUE(Eventually([&] { return !music.playing(); }));
    EXPECT_GT(out.asked.load(), 0);
    EXPECT_EQ(out.tries.load(), 0);
    EXPECT_EQ(out.priority.load(), 0);
}

class AlarmMusicTest : public testing::Test {
protected:
    AlarmMusicTest() {
        std::ofstream(root_.path() / "hardware.ini")
            << "[machine]\nreal-cards = no\n[soundcard]\nname = Speaker\nrates = 8000, 16000, 22050\n"
               "mixer.playback = wave, cd\n";
        DebugLogResetForTest();
        StoreConfig({}, {});
        ticker_ = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                clock_.advanceMs(10);
            }
        });
    }

    std::filesystem::path Path(const std::string& name) const { return root_.path() / name; }
    bool Tools() { return qel::test::haveTool("sox") && qel::test::haveTool("ffmpeg"); }
    static void Run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd; }

    // What the card played, as signed 16-bit samples of its first channel.
    Samples Played() {
        sim::WavData w;
        Samples s;
        if (!sim::playedSound(0, w)) return s;
        for (std::size_t f = 0; f < w.frames(); ++f) s.push_back(w.sample16(f, 0));
        return s;
    }
    static Samples FirstChannel(const std::filesystem::path& wav) {
        sim::WavData w;
        std::string error;
        EXPECT_TRUE(sim::readWav(wav, w, error)) << error;
        Samples s;
        for (std::size_t f = 0; f < w.frames(); ++f) s.push_back(w.sample16(f, 0));
        return s;
    }
    static bool Ends(ServiceSound& e) { return Eventually([&] { return !e.alarmMusicPlaying(); }, 30000); }

    qel::test::TempMachineRoot root_;
    ManualClock clock_{46000.25};
    ScopedClock scoped_{clock_};
    std::jthread ticker_;  // stopped first: declared last
};

// SNR in dB of played against the reference at the gain that fits best (the card's volume).
double FitSnrDb(const Samples& played, const Samples& ref) {
    double pr = 0, rr = 0;
    for (std::size_t i = 0; i < ref.size() && i < played.size(); ++i) pr += double(played[i]) * ref[i], rr += double(ref[i]) * ref[i];
    const double g = rr > 0 ? pr / rr : 0;
    double sig = 0, err = 0;
    for (std::size_t i = 0; i < ref.size() && i < played.size(); ++i) {
        const double want = g * ref[i];
        sig += want * want;
        err += (played[i] - want) * (played[i] - want);
    }
    return 10 * std::log10(sig / std::max(err, 1e-9));
}

// The reference played `passes` whole times and then its first `more` samples.
Samples Repeated(const Samples& one, int passes, std::size_t more) {
    Samples s;
    for (int i = 0; i < passes; ++i) s.insert(s.end(), one.begin(), one.end());
    s.insert(s.end(), one.begin(), one.begin() + std::min(more, one.size()));
    return s;
}

TEST_F(AlarmMusicTest, WavMusicPlaysItsFirstChannelInEveryMode) {
    if (!Tools()) GTEST_SKIP() << "sox or ffmpeg missing";
    // 2.5 s: three blocks a pass (1 s, 1 s, 0.5 s). The right channel holds another tone.
    Run("sox -n -r 8000 -b 16 -c 2 '" + Path("stereo.wav").string() + "' synth 2.5 sine 440 sine 1000 vol 0.5");
    Run("sox -n -r 16000 -b 8 -c 1 '" + Path("mono8.wav").string() + "' synth 2.5 sine 440 vol 0.5");
    struct Case {
        const char* file;
        std::uint32_t rate;
        int mode, value;
        int passes;
        double moreSeconds;  // of a last, partial pass
    } cases[] = {
        {"stereo.wav", 8000, 0, 0, 1, 0},
        {"stereo.wav", 8000, 1, 3, 3, 0},
        {"stereo.wav", 8000, 1, 0, 1, 0},  // no plays asked: once
        {"stereo.wav", 8000, 2, 4, 1, 1},  // 2.5 s, then the first block of a second pass
        {"stereo.wav", 8000, 2, 3, 1, 0},  // the limit falls on the end of the pass
        {"stereo.wav", 8000, 9, 5, 1, 0},  // an unknown mode plays once
        {"mono8.wav", 16000, 1, 2, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " mode " + std::to_string(c.mode) + " value " + std::to_string(c.value));
        sim::clearPlayedSound(0);
        ServiceSound e;
        ASSERT_EQ(e.PlayAlarmMusic(Path(c.file).c_str(), c.mode, c.value), 1);
        ASSERT_TRUE(Ends(e));
        const Samples want = Repeated(FirstChannel(Path(c.file)), c.passes, std::size_t(c.moreSeconds * c.rate));
        const Samples got = Played();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_GT(FitSnrDb(got, want), c.rate == 16000 ? 25 : 40);
        EXPECT_GT(qel::test::componentAmplitude(got.data(), got.size(), 440, c.rate), 0.1);
    }
}

TEST_F(AlarmMusicTest, Mp3MusicPlaysAtItsOwnRateAndRepeats) {
    if (!Tools()) GTEST_SKIP() << "sox or ffmpeg missing";
    const auto mp3 = Path("tone.mp3");
    Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=2.5 -ac 1 "
        "-c:a libmp3lame -b:a 64k '" + mp3.string() + "'");
    const Samples ref = qel::test::ffmpegDecode(mp3);
    ASSERT_NEAR(double(ref.size()), 2.5 * 22050, 1152);
    for (int passes : {1, 2}) {
        SCOPED_TRACE(passes);
        sim::clearPlayedSound(0);
        ServiceSound e;
        ASSERT_EQ(e.PlayAlarmMusic(mp3.c_str(), passes == 1 ? 0 : 1, passes), 2);
        ASSERT_TRUE(Ends(e));
        sim::WavData w;
        ASSERT_TRUE(sim::playedSound(0, w));
        EXPECT_EQ(w.rate, 22050u);
        const Samples got = Played();
        // Each pass is the file's sound (the decoders agree to within a frame).
        EXPECT_NEAR(double(got.size()), double(passes * ref.size()), passes * 1152.0);
        const double at440 = qel::test::componentAmplitude(got.data(), got.size(), 440, 22050);
        EXPECT_GT(at440, 0.1);
        EXPECT_LT(qel::test::componentAmplitude(got.data(), got.size(), 1000, 22050), at440 / 10);
    }
}

// A card that takes 8000, 11025, 16000, 22050 and 44100 Hz, as the demo machine's. Music longer
// than the playback's three buffers shows whether the output ever opened.
class AlarmMusicOnDemoCardTest : public AlarmMusicTest {
protected:
    AlarmMusicOnDemoCardTest() {
        std::ofstream(root_.path() / "hardware.ini")
            << "[machine]\nreal-cards = no\n[soundcard]\nname = Speaker\n"
               "rates = 8000, 11025, 16000, 22050, 44100\nmixer.playback = wave, cd\n";
    }
};

// Music at a rate the card refuses (48 kHz, the usual MP3 rate) is converted to the nearest rate
// below that the card takes; it ends by itself and the host's blocks play again.
TEST_F(AlarmMusicOnDemoCardTest, MusicAtARateTheCardRefusesIsConvertedAndEnds) {
    if (!Tools()) GTEST_SKIP() << "sox or ffmpeg missing";
    Run("sox -n -r 48000 -b 16 -c 1 '" + Path("hi.wav").string() + "' synth 5 sine 440 vol 0.5");
    Run("sox -n -r 48000 -b 8 -c 2 '" + Path("hi8.wav").string() + "' synth 5 sine 440 sine 1000 vol 0.5");
    Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 -ac 1 "
        "-c:a libmp3lame -b:a 64k '" + Path("hi.mp3").string() + "'");
    const Bytes host = PcmKindBlock(kKindSoundCard, 5, 46000.5, 100, 8000, 16, 1, Bytes(1600));
    struct Case {
        const char* file;
        int kind;
        double slack;  // samples: an MP3 pass may hold a frame more or less
    } cases[] = {{"hi.wav", 1, 2}, {"hi8.wav", 1, 2}, {"hi.mp3", 2, 2 * 1152}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        sim::clearPlayedSound(0);
        ServiceSound e;
        ASSERT_EQ(e.PlayAlarmMusic(Path(c.file).c_str(), 0, 0), c.kind);
        ASSERT_TRUE(Ends(e)) << "the music ends by itself";
        sim::WavData w;
        ASSERT_TRUE(sim::playedSound(0, w));
        EXPECT_EQ(w.rate, 44100u);
        const Samples got = Played();
        EXPECT_NEAR(double(got.size()), 5 * 44100.0, c.slack);
        const double at440 = qel::test::componentAmplitude(got.data(), got.size(), 440, 44100);
        EXPECT_GT(at440, 0.1);
        EXPECT_LT(qel::test::componentAmplitude(got.data(), got.size(), 1000, 44100), at440 / 10);
        if (c.kind == 1) {
            // The conversion against sox's own of the file's first channel.
            Run("sox '" + Path(c.file).string() + "' -b 16 -r 44100 '" + Path("ref.wav").string() + "' remix 1");
            EXPECT_GT(FitSnrDb(got, FirstChannel(Path("ref.wav"))), std::strstr(c.file, "8") ? 25 : 35);
        }
        EXPECT_EQ(e.PlayData(host.data()), 0) << "the host's blocks play again";
    }
}

TEST_F(AlarmMusicTest, HostBlocksWaitForTheMusicAndStopEndsItWithinOneBlock) {
    if (!Tools()) GTEST_SKIP() << "sox or ffmpeg missing";
    Run("sox -n -r 8000 -b 16 -c 1 '" + Path("alarm.wav").string() + "' synth 2.5 sine 440 vol 0.5");
    Run("sox -n -r 8000 -b 16 -c 1 '" + Path("other.wav").string() + "' synth 1 sine 700 vol 0.5");
    const Samples music = FirstChannel(Path("alarm.wav"));
    const Samples hostTone = qel::test::tone(1500, 8000, 8000, 8000);
    const Bytes host = PcmKindBlock(kKindSoundCard, 5, 46000.5, 1000, 8000, 16, 1, Pcm16Bytes(hostTone));

    // The host's block waits (1) while the music has priority and follows it once it ends.
    {
        sim::clearPlayedSound(0);
        ServiceSound e;
        ASSERT_EQ(e.PlayAlarmMusic(Path("alarm.wav").c_str(), 0, 0), 1);
        EXPECT_EQ(e.PlayAlarmMusic(Path("other.wav").c_str(), 0, 0), 0) << "music plays already";
        ASSERT_TRUE(Eventually([&] { return !Played().empty(); })) << "the music has begun";
        int refused = 0;
        while (e.PlayData(host.data()) == 1) {
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GT(refused, 10);
        ASSERT_TRUE(Eventually([&] { return Played().size() >= music.size() + hostTone.size(); }));
        const Samples got = Played();
        ASSERT_EQ(got.size(), music.size() + hostTone.size());
        EXPECT_GT(FitSnrDb(got, Repeated(music, 1, 0)), 40) << "the music whole and undisturbed";
        const Samples tail(got.end() - hostTone.size(), got.end());
        EXPECT_GT(FitSnrDb(tail, hostTone), 40) << "then the host's block";
        ASSERT_TRUE(Ends(e));
    }
    // A stop ends music that would play for minutes within one block.
    {
        sim::clearPlayedSound(0);
        ServiceSound e;
        ASSERT_EQ(e.PlayAlarmMusic(Path("alarm.wav").c_str(), 2, 600), 1);
        ASSERT_TRUE(Eventually([&] { return Played().size() >= 12000; }));
        EXPECT_EQ(e.PlayData(host.data()), 1);
        const std::size_t atStop = Played().size();
        e.StopAlarmMusic();
        ASSERT_TRUE(Ends(e));
        const std::size_t after = Played().size();
        EXPECT_LE(after - atStop, 8000u);
        EXPECT_EQ(e.PlayData(host.data()), 0) << "the priority ends with the music";
        // The next music starts with a clear stop flag.
        ASSERT_EQ(e.PlayAlarmMusic(Path("other.wav").c_str(), 0, 0), 1);
        ASSERT_TRUE(Ends(e));
        EXPECT_GE(Played().size(), after + 8000);
    }
}

TEST_F(AlarmMusicTest, BrokenFilesEndTheMusicWithoutAHang) {
    if (!Tools()) GTEST_SKIP() << "sox or ffmpeg missing";
    const Bytes fmt = FmtBody(1, 1, 8000, 2, 16);
    const Bytes second = Pcm16Bytes(qel::test::tone(440, 8000, 8000, 6000));
    Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=3 -ac 1 "
        "-c:a libmp3lame -b:a 64k '" + Path("good.mp3").string() + "'");
    const Bytes goodMp3 = qel::test::readFile(Path("good.mp3"));
    std::string text;
    for (int i = 0; i < 300; ++i) text += "not an mp3 at all ";
    struct Case {
        const char* name;
        Bytes file;
        int mode, value;
        int result;
        std::size_t minPlayed, maxPlayed;  // samples
    } cases[] = {
        {"x.wav", Riff({{"fmt ", FmtBody(3, 1, 8000, 4, 32)}, {"data", second}}), 0, 0, 1, 0, 0},  // not PCM
        {"x.wav", Riff({{"fmt ", Bytes(8)}, {"data", second}}), 0, 0, 1, 0, 0},
        {"x.wav", Riff({{"fmt ", FmtBody(1, 0, 8000, 2, 16)}, {"data", second}}), 0, 0, 1, 0, 0},
        {"x.wav", Bytes{}, 1, 3, 1, 0, 0},
        // Truncated inside the data: what is there plays once, without repetition.
        {"x.wav", Riff({{"fmt ", fmt}, {"data", Bytes(second.begin(), second.begin() + 6000), 16000}}, 16036), 1, 3, 1,
         3000, 3000},
        // Would repeat for ever: a file without sound in mode 2.
        {"x.wav", Riff({{"fmt ", fmt}, {"data", Bytes{}}}), 2, 100000, 1, 0, 0},
        {"x.wav", Riff({{"fmt ", fmt}, {"LIST", Bytes{}, 0x7FFFFFF0u}, {"data", second}}), 2, 100000, 1, 0, 0},
        {"x.mp3", Bytes(text.begin(), text.end()), 2, 100000, 2, 0, 0},
        {"x.mp3", Bytes{}, 2, 100000, 2, 0, 0},
        {"x.mp3", Bytes(goodMp3.begin(), goodMp3.begin() + goodMp3.size() / 3), 0, 0, 2, 15000, 30000},
    };
    const Bytes host = PcmKindBlock(kKindSoundCard, 5, 46000.5, 100, 8000, 16, 1, Bytes(1600));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.file.size()) + " bytes, mode " +
                     std::to_string(c.mode));
        std::ofstream(Path(c.name), std::ios::binary).write(reinterpret_cast<const char*>(c.file.data()), c.file.size());
        sim::clearPlayedSound(0);
        ServiceSound e;
        ASSERT_EQ(e.PlayAlarmMusic(Path(c.name).c_str(), c.mode, c.value), c.result);
        ASSERT_TRUE(Ends(e));
        const std::size_t played = Played().size();
        EXPECT_GE(played, c.minPlayed);
        EXPECT_LE(played, c.maxPlayed);
        EXPECT_EQ(e.PlayData(host.data()), 0) << "the priority is cleared";
    }
}

}  // namespace
}  // namespace qel::sound::test
