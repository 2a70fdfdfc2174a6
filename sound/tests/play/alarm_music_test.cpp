// Alarm music: WAV and MP3 files made by sox and ffmpeg reach the simulated playback card as
// the expected PCM in every mode; the host's blocks wait while the music has priority; a stop
// ends the music within one block; broken and truncated files end the music without a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../engine/library_log_capture.h"
#include "../engine/stored_config.h"
#include "engine/service_sound.h"
#include "play/alarm_music.h"
#include "play/debug_log.h"
#include "play_fixture.h"
#include "sim/soundcard.h"
#include "sim/wav_file.h"
#include "win/test_audio.h"
#include "win/test_root.h"
#include "win/test_settle.h"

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
    std::string problem;
    int bits = 0;
    std::vector<std::size_t> pieces;
    WavMusicReader::Piece last = WavMusicReader::Piece::Broken;
    Bytes all;
};

Reading Read(const Bytes& file) {
    MemoryFile f(file);
    WavMusicReader r(f);
    Reading out;
    out.opened = r.Open();
    out.problem = r.problem();
    out.bits = r.bits();
    if (!out.opened) return out;
    Bytes piece;
    while ((out.last = r.Next(piece)) == WavMusicReader::Piece::Block) {
        out.pieces.push_back(piece.size());
        out.all.insert(out.all.end(), piece.begin(), piece.end());
    }
    return out;
}

TEST(WavMusicReader, TakesEveryPcmKindMixedDownInSecondsAndTrustsNoSize) {
    using P = WavMusicReader::Piece;
    const Bytes fmt2 = FmtBody(1, 2, 100, 4, 16);      // stereo 16-bit, 100 frames a second
    const Bytes fmt1 = FmtBody(1, 1, 100, 2, 16);
    Bytes fmt18 = fmt2;
    Le(fmt18, 0, 2);                                   // cbSize
    // The extensible form: cbSize 22, valid bits, channel mask, the sub-format's GUID.
    auto extensible = [](std::uint16_t kind, std::uint16_t channels, std::uint16_t align, std::uint16_t bits,
                         std::uint8_t guidLast = 0x71) {
        Bytes b = FmtBody(0xFFFE, channels, 100, align, bits);
        Le(b, 22, 2);
        Le(b, bits, 2);
        Le(b, 0, 4);
        Le(b, kind, 2);
        for (std::uint8_t g : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B}) b.push_back(g);
        b.push_back(guidLast);
        return b;
    };
    struct Case {
        const char* name;
        Bytes file;
        bool opens;
        std::vector<std::size_t> pieces;  // bytes of mono samples
        P last;
        const char* why = "";             // when it does not open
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
        // Every PCM kind, as 16-bit samples (8-bit files as 8-bit ones).
        {"24-bit samples", Riff({{"fmt ", FmtBody(1, 1, 100, 3, 24)}, {"data", Bytes(9)}}), true, {6}, P::EndOfFile},
        {"32-bit samples, 3 channels", Riff({{"fmt ", FmtBody(1, 3, 100, 12, 32)}, {"data", Bytes(24)}}), true, {4},
         P::EndOfFile},
        {"float samples", Riff({{"fmt ", FmtBody(3, 1, 100, 4, 32)}, {"data", Bytes(20)}}), true, {10}, P::EndOfFile},
        {"double samples", Riff({{"fmt ", FmtBody(3, 2, 100, 16, 64)}, {"data", Bytes(32)}}), true, {4}, P::EndOfFile},
        {"8-bit stereo", Riff({{"fmt ", FmtBody(1, 2, 100, 2, 8)}, {"data", Bytes(10, 128)}}), true, {5}, P::EndOfFile},
        {"extensible, 4 channels of 24 bits", Riff({{"fmt ", extensible(1, 4, 12, 24)}, {"data", Bytes(36)}}), true, {6},
         P::EndOfFile},
        {"extensible float", Riff({{"fmt ", extensible(3, 1, 4, 32)}, {"data", Bytes(8)}}), true, {4}, P::EndOfFile},
        // What is no PCM, or no sound the reader can take.
        {"A-law", Riff({{"fmt ", FmtBody(6, 1, 100, 1, 8)}, {"data", Bytes(9)}}), false, {}, P::Broken,
         "it holds A-law sound (format tag 6), not PCM"},
        {"extensible A-law", Riff({{"fmt ", extensible(6, 1, 1, 8)}, {"data", Bytes(9)}}), false, {}, P::Broken,
         "it holds A-law sound (format tag 6), not PCM"},
        {"extensible of a GUID of its own", Riff({{"fmt ", extensible(1, 1, 2, 16, 0x72)}, {"data", Bytes(4)}}), false,
         {}, P::Broken, "its extensible format names a sample kind of its own, not PCM"},
        {"extensible, too short", Riff({{"fmt ", FmtBody(0xFFFE, 1, 100, 2, 16)}, {"data", Bytes(4)}}), false, {},
         P::Broken, "its extensible format chunk is too short"},
        {"16-bit float", Riff({{"fmt ", FmtBody(3, 1, 100, 2, 16)}, {"data", Bytes(4)}}), false, {}, P::Broken,
         "its samples are 16-bit floating-point numbers"},
        {"40-bit samples", Riff({{"fmt ", FmtBody(1, 1, 100, 5, 40)}, {"data", Bytes(5)}}), false, {}, P::Broken,
         "its samples are 40-bit integers"},
        {"no channels", Riff({{"fmt ", FmtBody(1, 0, 100, 2, 16)}, {"data", Bytes(4)}}), false, {}, P::Broken,
         "its format names no channels"},
        {"block align not whole samples per channel", Riff({{"fmt ", FmtBody(1, 2, 100, 3, 16)}}), false, {}, P::Broken,
         "its block align is not a whole number of samples of its channels"},
        {"rate 0", Riff({{"fmt ", FmtBody(1, 1, 0, 2, 16)}}), false, {}, P::Broken, "its sample rate is 0"},
        {"format chunk too short", Riff({{"fmt ", Bytes(8)}, {"data", Bytes(4)}}), false, {}, P::Broken,
         "its format chunk is too short"},
        {"format chunk past the end", Riff({{"fmt ", Bytes(6), 16}}), false, {}, P::Broken,
         "its format chunk is cut short"},
        {"RIFF size 0", Riff({{"fmt ", fmt1}, {"data", Bytes(4)}}, 0), false, {}, P::Broken, "its RIFF size is 0"},
        {"data before the format", Riff({{"data", Bytes(4)}, {"fmt ", fmt1}}), false, {}, P::Broken,
         "its format chunk is missing"},
        {"not RIFF", Bytes{'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, {}, P::Broken,
         "it is not a WAV file (no RIFF header)"},
        {"RIFF of another kind", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, false, {}, P::Broken,
         "it is a RIFF file of another kind"},
        {"empty file", Bytes{}, false, {}, P::Broken, "it is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reading r = Read(c.file);
        ASSERT_EQ(r.opened, c.opens);
        EXPECT_EQ(r.problem, c.why);
        if (!c.opens) continue;
        EXPECT_EQ(r.pieces, c.pieces);
        EXPECT_EQ(r.last, c.last);
    }
}

// A frame's samples become one: the mean of its channels at full scale, whatever their kind.
TEST(WavMusicReader, MixesEachFrameDownToTheMeanOfItsChannels) {
    // Little-endian samples, each value in its number of bytes.
    auto le = [](std::initializer_list<std::pair<std::uint64_t, int>> values) {
        Bytes b;
        for (auto [v, n] : values)
            for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return b;
    };
    auto floatBits = [](float f) { std::uint32_t u; std::memcpy(&u, &f, 4); return std::uint64_t(u); };
    auto doubleBits = [](double d) { std::uint64_t u; std::memcpy(&u, &d, 8); return u; };
    struct Case {
        const char* name;
        Bytes fmt;
        Bytes frame;
        std::vector<int> want;  // the samples of the piece (16-bit signed, or 8-bit unsigned)
    } cases[] = {
        {"16-bit mono as it is", FmtBody(1, 1, 100, 2, 16), le({{0x8001, 2}}), {-32767}},
        {"16-bit stereo", FmtBody(1, 2, 100, 4, 16), le({{1000, 2}, {3000, 2}}), {2000}},
        {"8-bit stereo", FmtBody(1, 2, 100, 2, 8), le({{0x80 + 40, 1}, {0x80 - 20, 1}}), {0x80 + 10}},
        {"24-bit, rounded to 16", FmtBody(1, 1, 100, 3, 24), le({{0x123480, 3}}), {0x1235}},
        {"24-bit negative", FmtBody(1, 1, 100, 3, 24), le({{0x800000, 3}}), {-32768}},
        {"32-bit, 4 channels", FmtBody(1, 4, 100, 16, 32),
         le({{0x40000000, 4}, {0xC0000000, 4}, {0x20000000, 4}, {0x20000000, 4}}), {0x1000}},
        {"float, clipped at full scale", FmtBody(3, 2, 100, 8, 32), le({{floatBits(3.0f), 4}, {floatBits(0.5f), 4}}),
         {24576}},
        {"float that is no number counts as silence", FmtBody(3, 2, 100, 8, 32),
         le({{0x7FC00000, 4}, {floatBits(-0.5f), 4}}), {-8192}},
        {"double", FmtBody(3, 1, 100, 8, 64), le({{doubleBits(-0.25), 8}}), {-8192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reading r = Read(Riff({{"fmt ", c.fmt}, {"data", c.frame}}));
        ASSERT_TRUE(r.opened) << r.problem;
        std::vector<int> got;
        if (r.bits == 8) {
            for (std::uint8_t v : r.all) got.push_back(v);
        } else {
            for (std::size_t i = 0; i + 1 < r.all.size(); i += 2) got.push_back(std::int16_t(r.all[i] | r.all[i + 1] << 8));
        }
        EXPECT_EQ(got, c.want);
    }
    // A long stereo stretch: frame f is the mean of 1000 * c + f over both channels.
    const Reading r = Read(Riff({{"fmt ", FmtBody(1, 2, 100, 4, 16)}, {"data", Frames16(2, 250)}}));
    ASSERT_EQ(r.all.size(), 500u);
    for (int f = 0; f < 250; ++f) ASSERT_EQ(r.all[2 * f] | (r.all[2 * f + 1] << 8), f + 500) << f;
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

// A card that gives its buffers back later than the music's own length (a driver returns a
// buffer some time after its sound, its play thread is late on a loaded machine): the music's
// last blocks are played out, never dropped, while the card goes on freeing buffers; only a card
// that frees none for longer than the queued sound lasts and a second more is given up on, and
// what it holds is dropped.
TEST(AlarmMusicOutput, TheLastBlocksPlayOutHoweverLateTheCardFreesThem) {
    struct LateCard final : MusicOutput {
        std::mutex m;
        int queued = 0;
        int dropped = -1;  // what DropQueued found queued
        int TryPlay(const std::uint8_t*) override {
            std::lock_guard lk(m);
            if (queued == 3) return 1;
            ++queued;
            return 0;
        }
        void SetPriority() override {}
        void ClearPriority() override {}
        int FreeBuffers() override {
            std::lock_guard lk(m);
            return 3 - queued;
        }
        void DropQueued() override {
            std::lock_guard lk(m);
            dropped = queued;
            queued = 0;
        }
        void Free() {
            std::lock_guard lk(m);
            queued = std::max(queued - 1, 0);
        }
        int Queued() {
            std::lock_guard lk(m);
            return queued;
        }
    };
    struct Case {
        const char* what;
        std::vector<int> freedAtMs;  // after the second block was queued; one entry per buffer
        int runMs;
        int dropped;
    } cases[] = {
        {"on time", {1000, 2000}, 2500, 0},
        {"half a second late", {1500, 2500}, 3000, 0},
        {"a second and more late", {2200, 3300}, 3800, 0},
        {"the first freed, the second never", {1000}, 6000, 1},
        {"none freed", {}, 6000, 2},
    };
    qel::test::TempMachineRoot root;
    const auto file = root.path() / "two-seconds.wav";
    const Bytes wav = Riff({{"fmt ", FmtBody(1, 1, 8000, 2, 16)}, {"data", Pcm16Bytes(qel::test::tone(440, 8000, 16000))}});
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        ScopedClock scoped(clock);
        qel::test::ThreadSettler settler;
        LateCard card;
        AlarmMusic music(card);
        ASSERT_EQ(music.Start(file.c_str(), 0, 0), 1);
        // Both blocks handed over, each after its wait.
        for (int i = 0; i < 1000 && card.Queued() < 2; ++i) {
            clock.advanceMs(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            settler.Settle();
        }
        ASSERT_EQ(card.Queued(), 2);
        std::size_t next = 0;
        for (int ms = 10; ms <= c.runMs && music.playing(); ms += 10) {
            clock.advanceMs(10);
            if (next < c.freedAtMs.size() && ms >= c.freedAtMs[next]) card.Free(), ++next;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            settler.Settle();
        }
        ASSERT_TRUE(Eventually([&] { return !music.playing(); })) << "the music has ended";
        EXPECT_EQ(card.dropped, c.dropped) << "blocks dropped at the end";
    }
}

class AlarmMusicTest : public testing::Test {
protected:
    AlarmMusicTest() {
        std::ofstream(root_.path() / "hardware.ini")
            << "[machine]\nreal-cards = no\n[soundcard]\nname = Speaker\nrates = 8000, 16000, 22050\n"
               "mixer.playback = wave, cd\n";
        DebugLogResetForTest();
        StoreConfig({}, {});
        // The clock moves on only once every thread that has work (the music thread, the card's
        // play thread) is done with it: a thread starved on a loaded machine is late in real
        // time only, never in the clock's.
        ticker_ = std::jthread([this](std::stop_token st) {
            qel::test::ThreadSettler settler;
            while (!st.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                settler.Settle();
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
    // The file as sox mixes it down to one channel of 16-bit samples (without dither).
    Samples MixedDown(const std::filesystem::path& wav) {
        const auto ref = Path("mixed-down.wav");
        Run("sox -D '" + wav.string() + "' -b 16 -e signed-integer -c 1 '" + ref.string() + "'");
        return FirstChannel(ref);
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

TEST_F(AlarmMusicTest, WavMusicPlaysMixedDownInEveryMode) {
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
        const Samples want = Repeated(MixedDown(Path(c.file)), c.passes, std::size_t(c.moreSeconds * c.rate));
        const Samples got = Played();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_GT(FitSnrDb(got, want), c.rate == 16000 ? 25 : 40);
        EXPECT_GT(qel::test::componentAmplitude(got.data(), got.size(), 440, c.rate), 0.1);
    }
}

// The files a user makes with sox and tries first (sox writes 32-bit samples unless told
// otherwise): every kind of PCM plays, mixed down to one channel as sox mixes it; what is no PCM
// or holds no sound answers 0, plays nothing, leaves the host's output as it was, and one line
// says why, once.
TEST_F(AlarmMusicTest, EveryPcmKindPlaysAndWhatCannotBePlayedAnswersZeroWithItsReason) {
    if (!Tools()) GTEST_SKIP() << "sox or ffmpeg missing";
    Bytes noise(3000);
    std::uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
    struct Case {
        const char* name;
        const char* sox;    // sox's options for the file (null: the bytes below), and its tones
        const char* tones;
        Bytes bytes;
        const char* why;    // null: it plays
    } cases[] = {
        {"s32.wav", "-c 1", "sine 440", {}, nullptr},
        {"s24.wav", "-b 24 -c 1", "sine 440", {}, nullptr},
        {"f32.wav", "-b 32 -e floating-point -c 1", "sine 440", {}, nullptr},
        {"f64.wav", "-b 64 -e floating-point -c 1", "sine 440", {}, nullptr},
        {"c4.wav", "-b 16 -c 4", "sine 440 sine 660 sine 880 sine 1100", {}, nullptr},
        {"c6.wav", "-b 24 -c 6", "sine 440 sine 660 sine 880 sine 1100 sine 300 sine 500", {}, nullptr},
        {"st8.wav", "-b 8 -c 2", "sine 440 sine 660", {}, nullptr},
        {"alaw.wav", "-e a-law -c 1", "sine 440", {}, "it holds A-law sound (format tag 6), not PCM"},
        {"ulaw.wav", "-e u-law -c 1", "sine 440", {}, "it holds u-law sound (format tag 7), not PCM"},
        {"empty.wav", nullptr, nullptr, {}, "it is empty"},
        {"noise.wav", nullptr, nullptr, noise, "it is not a WAV file (no RIFF header)"},
        {"silent.wav", nullptr, nullptr, Riff({{"fmt ", FmtBody(1, 1, 8000, 2, 16)}, {"data", Bytes{}}}),
         "it holds no sound"},
        {"noise.mp3", nullptr, nullptr, noise, "it holds no MPEG audio that decodes"},
    };
    const Samples hostTone = qel::test::tone(1500, 8000, 8000, 8000);
    const Bytes host = PcmKindBlock(kKindSoundCard, 5, 46000.5, 1000, 8000, 16, 1, Pcm16Bytes(hostTone));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = Path(c.name);
        if (c.sox)
            Run("sox -n -r 8000 " + std::string(c.sox) + " '" + file.string() + "' synth 2 " + c.tones + " vol 0.5");
        else
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        sim::clearPlayedSound(0);
        LibraryLogCapture log;
        ServiceSound e;
        if (!c.why) {
            EXPECT_EQ(e.PlayAlarmMusic(file.c_str(), 0, 0), 1);
            ASSERT_TRUE(Ends(e));
            const Samples want = MixedDown(file), got = Played();
            EXPECT_EQ(got.size(), want.size());
            if (got.size() == want.size()) {
                EXPECT_GT(FitSnrDb(got, want), std::strstr(c.name, "8") ? 30 : 40);
            }
            EXPECT_TRUE(log.with("alarm music").empty());
            continue;
        }
        // The host's second of sound is queued; the music is refused and leaves it there.
        ASSERT_EQ(e.PlayData(host.data()), 0);
        EXPECT_EQ(e.PlayAlarmMusic(file.c_str(), 0, 0), 0);
        EXPECT_FALSE(e.alarmMusicPlaying());
        EXPECT_EQ(e.PlayAlarmMusic(file.c_str(), 2, 60), 0) << "asked again";
        EXPECT_EQ(log.with("alarm music"), std::vector<std::string>{"alarm music " + file.string() + " is not played: " + c.why});
        ASSERT_TRUE(Eventually([&] { return Played().size() >= hostTone.size(); }));
        const Samples got = Played();
        EXPECT_EQ(got.size(), hostTone.size());
        EXPECT_GT(FitSnrDb(got, hostTone), 40) << "the host's block, whole";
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
    Run("sox -n -r 48000 -b 8 -c 2 '" + Path("hi8.wav").string() + "' synth 5 sine 440 sine 440 vol 0.5");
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
            // The conversion against sox's own of the file mixed down.
            Run("sox '" + Path(c.file).string() + "' -b 16 -r 44100 -c 1 '" + Path("ref.wav").string() + "'");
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
        {"x.wav", Riff({{"fmt ", FmtBody(6, 1, 8000, 1, 8)}, {"data", second}}), 0, 0, 0, 0, 0},  // not PCM
        {"x.wav", Riff({{"fmt ", Bytes(8)}, {"data", second}}), 0, 0, 0, 0, 0},
        {"x.wav", Riff({{"fmt ", FmtBody(1, 0, 8000, 2, 16)}, {"data", second}}), 0, 0, 0, 0, 0},
        {"x.wav", Bytes{}, 1, 3, 0, 0, 0},
        // Truncated inside the data: what is there plays once, without repetition.
        {"x.wav", Riff({{"fmt ", fmt}, {"data", Bytes(second.begin(), second.begin() + 6000), 16000}}, 16036), 1, 3, 1,
         3000, 3000},
        // Would repeat for ever: a file without sound in mode 2.
        {"x.wav", Riff({{"fmt ", fmt}, {"data", Bytes{}}}), 2, 100000, 0, 0, 0},
        {"x.wav", Riff({{"fmt ", fmt}, {"LIST", Bytes{}, 0x7FFFFFF0u}, {"data", second}}), 2, 100000, 0, 0, 0},
        {"x.mp3", Bytes(text.begin(), text.end()), 2, 100000, 0, 0, 0},
        {"x.mp3", Bytes{}, 2, 100000, 0, 0, 0},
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
