#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sim/hardware.h"
#include "sim/soundcard.h"
#include "win/test_root.h"

namespace qel::sim {
namespace {

TEST(HardwareDescription, ReadsSectionsInOrderAndReportsBadLines) {
    auto hw = HardwareDescription::parse(
        "# machine\n[SoundCard]\nName = A\n  channels=1  \nno equals sign\n[soundcard]\n"
        "name = B\nname = C\n[phoneline]\nlines = 4\n= x\n[broken\nkey = outside\r\n");
    auto cards = hw.sections("soundcard");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0]->get("name", ""), "A");
    EXPECT_EQ(SectionReader(*cards[0], nullptr).getInt("CHANNELS", 2, 0, 65535), 1);
    EXPECT_EQ(cards[1]->get("name", ""), "C") << "the last occurrence of a key wins";
    EXPECT_EQ(hw.sections("phoneline").size(), 1u);
    ASSERT_EQ(hw.errors().size(), 3u);
    EXPECT_EQ(hw.errors()[0], "line 5: expected key = value");
    EXPECT_EQ(hw.errors()[1], "line 11: empty key");
    EXPECT_EQ(hw.errors()[2], "line 12: section header without ']'");
}

// Every reader of a machine's file goes through load(): its mistakes are reported there, each
// once per version of the file, with the file, the line and what is wrong.
TEST(HardwareDescription, LoadReportsEachMistakeOnceWithFileAndLine) {
    static std::vector<std::string> reports;
    reports.clear();
    setHardwareReportSink([](const std::string& m) { reports.push_back(m); });
    const auto dir = std::filesystem::temp_directory_path() / ("qel-hw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / kHardwareFileName;
    std::ofstream(file) << "[soundcard]\nname = A\ntone abc\n\x01\x02garbage\n";
    for (int reader = 0; reader < 3; ++reader) (void)HardwareDescription::load(file);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], file.string() + ":3: expected key = value");
    EXPECT_EQ(reports[1], file.string() + ":4: control character");
    // A changed file is a new version: its mistakes are reported again.
    std::ofstream(file) << "[soundcard]\ngarbage line\n";
    (void)HardwareDescription::load(file);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2], file.string() + ":2: expected key = value");
    // Parsing text alone reports nothing: only a file has somewhere to point at.
    (void)HardwareDescription::parse("garbage\n");
    EXPECT_EQ(reports.size(), 3u);
    setHardwareReportSink(nullptr);
    std::filesystem::remove_all(dir);
}

// A loaded file is checked against the sections and keys the device kinds read: a mistyped
// section or key is reported at its own line, keys numbered per channel only within the kind's
// channels, and the keys of an unknown section are not reported one by one.
TEST(HardwareDescription, UnknownSectionsAndKeysAreReportedAtTheirLines) {
    qel::test::TempMachineRoot root;
    const auto file = root.path() / kHardwareFileName;
    std::ofstream(file) << "[soundcard]\n"              // 1
                           "source7 = silence\n"        // 2
                           "source8 = silence\n"        // 3: a card has sources 0 to 7
                           "Sorce0 = silence\n"         // 4
                           "source01 = silence\n"       // 5
                           "MIXER.Capture = line\n"     // 6: keys are case-insensitive
                           "[BT-878]\n"                 // 7
                           "index = 0\n"                // 8
                           "[voicerecorder]\n"          // 9
                           "source11 = silence\n"       // 10
                           "[lineadapter]\n"            // 11
                           "hook7 = 10 offhook\n"       // 12
                           "hook8 = 10 offhook\n"       // 13
                           "[ipcamera]\n"               // 14
                           "source15 = silence\n"       // 15
                           "source16 = silence\n";      // 16
    const auto hw = HardwareDescription::load(file);
    const std::vector<std::string> want = {
        "line 3: [soundcard] unknown key source8",
        "line 4: [soundcard] unknown key sorce0",
        "line 5: [soundcard] unknown key source01",
        "line 7: unknown section [bt-878] (sections: machine, alsa, soundcard, lineadapter, voicerecorder, tw6816, "
        "bt878, ipcamera)",
        "line 13: [lineadapter] unknown key hook8",
        "line 16: [ipcamera] unknown key source16",
    };
    EXPECT_EQ(hw.errors(), want);
}

// A value a device kind cannot take is noted at the line of its key (the last one, which counts),
// with the value and what is used instead; a missing key is no mistake.
TEST(HardwareDescription, ValueMistakesAreNotedAtTheKeysLine) {
    const auto hw = HardwareDescription::parse(
        "[lineadapter]\n"   // 1
        "lines = 4\n"       // 2
        "vox = 250\n"       // 3
        "lines = many\n"    // 4
        "plugged = maybe\n" // 5
        "vox = -5\n"        // 6
        "hwid = a;b\n");    // 7
    std::vector<std::string> errors;
    const SectionReader s(*hw.sections("lineadapter")[0], &errors);
    EXPECT_EQ(s.getInt("lines", 4, 0, 255), 4);
    EXPECT_EQ(s.getInt("vox", 500, 0, 60000), 500);
    EXPECT_EQ(s.getInt("version", 7, 0, 9), 7);
    EXPECT_TRUE(s.getBool("plugged", true));
    EXPECT_FALSE(s.getBool("express", false));
    s.bad("hwid", "hwid refused");
    s.bad("source3", "no such line");
    const std::vector<std::string> want = {
        "line 4: [lineadapter] lines = many: takes a whole number from 0 to 255; 4 is used",
        "line 6: [lineadapter] vox = -5: takes a whole number from 0 to 60000; 500 is used",
        "line 5: [lineadapter] plugged = maybe: takes yes or no; yes is used",
        "line 7: [lineadapter] hwid refused",
        "line 1: [lineadapter] no such line",  // no such key: the section's line
    };
    EXPECT_EQ(errors, want);
}

// A mixer line the card's mixer has no line for is noted at its key and left out; the others stay
// in their order ("wave" is a playback line only).
TEST(HardwareDescription, MixerLinesTheMixerLacksAreNotedAndLeftOut) {
    const auto hw = HardwareDescription::parse(
        "[soundcard]\n"                              // 1
        "name = Mixed\n"                             // 2
        "mixer.capture = Line, mic, cd, wave\n"      // 3
        "mixer.playback = wave, synth, speakers\n"); // 4
    std::vector<std::string> errors;
    const auto cards = readSoundCards(hw, "/nonexistent", errors);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].captureLines, (std::vector<std::string>{"line", "cd"}));
    EXPECT_EQ(cards[0].playbackLines, (std::vector<std::string>{"wave", "synth"}));
    const std::vector<std::string> want = {
        "line 3: [soundcard] mixer.capture: no line mic (lines: microphone, line, cd, aux, analog, synth); left out",
        "line 3: [soundcard] mixer.capture: no line wave (lines: microphone, line, cd, aux, analog, synth); left out",
        "line 4: [soundcard] mixer.playback: no line speakers (lines: microphone, line, cd, aux, analog, synth, "
        "wave); left out",
    };
    EXPECT_EQ(errors, want);
}

TEST(HardwareDescription, MissingFileIsAnEmptyMachine) {
    auto hw = HardwareDescription::load("/nonexistent/hardware.ini");
    EXPECT_TRUE(hw.all().empty());
    EXPECT_TRUE(hw.errors().empty());
}

// Only a regular file is a description: a directory, a FIFO (opened without waiting for a
// writer) or a device in its place is an empty machine, reported once with the file's path.
TEST(HardwareDescription, OnlyARegularFileIsReadAnythingElseIsReported) {
    static std::vector<std::string> reports;
    reports.clear();
    setHardwareReportSink([](const std::string& m) { reports.push_back(m); });
    struct Case {
        const char* kind;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"a directory", [](const auto& f) { std::filesystem::create_directory(f); }},
        {"a FIFO", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a character device", [](const auto& f) { std::filesystem::create_symlink("/dev/zero", f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        qel::test::TempMachineRoot root;
        const auto file = root.path() / kHardwareFileName;
        c.make(file);
        reports.clear();
        for (int reader = 0; reader < 2; ++reader) {
            const auto hw = HardwareDescription::load(file);
            EXPECT_TRUE(hw.all().empty());
            ASSERT_EQ(hw.errors().size(), 1u);
            EXPECT_EQ(hw.errors()[0], std::string("not a regular file (") + c.kind + "): no simulated device is described");
        }
        EXPECT_EQ(reports, std::vector<std::string>{file.string() + ": not a regular file (" + c.kind +
                                                    "): no simulated device is described"});
    }
    setHardwareReportSink(nullptr);
}

// A key given twice in a section: the last one counts and is reported at its line, with the
// lines of the ones before; the same key in another section is no mistake.
TEST(HardwareDescription, AKeyGivenTwiceInASectionIsReportedAtTheLineThatCounts) {
    qel::test::TempMachineRoot root;
    const auto file = root.path() / kHardwareFileName;
    std::ofstream(file) << "[soundcard]\n"     // 1
                           "name = A\n"        // 2
                           "channels = 1\n"    // 3
                           "Name = B\n"        // 4
                           "name = C\n"        // 5
                           "[soundcard]\n"     // 6
                           "name = D\n"        // 7
                           "[tw6816]\n"        // 8
                           "key = 1\n"         // 9
                           "key = 2\n";        // 10
    const auto hw = HardwareDescription::load(file);
    const std::vector<std::string> want = {
        "line 5: [soundcard] name given again (also at line 2, 4); this one is used",
        "line 10: [tw6816] key given again (also at line 9); this one is used",
    };
    EXPECT_EQ(hw.errors(), want);
    EXPECT_EQ(hw.sections("soundcard")[0]->get("name", ""), "C");
}

TEST(HardwareDescription, RandomBytesNeverCrashTheReaders) {
    std::mt19937 rng(7);
    const std::string alphabet = "[]=#;\n\r\t abcsoundcardtonewavscript0123456789x,.-";
    for (int round = 0; round < 300; ++round) {
        std::string text = "[soundcard]\n";
        int n = static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i)
            text += (rng() % 8 == 0) ? static_cast<char>(rng() % 256)
                                     : alphabet[rng() % alphabet.size()];
        auto hw = HardwareDescription::parse(text);
        std::vector<std::string> errors;
        auto cards = readSoundCards(hw, "/nonexistent", errors);
        for (const auto& c : cards) {
            EXPECT_LE(c.name.size(), 31u);
            EXPECT_GE(c.maxCaptureChannels(), 1);
            for (unsigned ch = 0; ch < 3; ++ch) (void)c.source(ch).sample(12345, 8000);
        }
    }
}

// A tone is looked up over its repeating cycle: every sample, early or hours into a run, is the
// sine at that frame (within the rounding of one sample), tones of other frequencies, levels and
// rates never share a cycle, and a rate of 0 gives silence.
TEST(SignalSource, TonesAreTheSineAtEveryFrameWhateverTheirCycle) {
    struct Case {
        double freq, level;
        std::uint32_t rate;
    } cases[] = {{440, 30, 8000},   {1000, 12, 16000}, {613.7, 50, 8000}, {600, 40, 128000},
                 {700, 35, 48000},  {440, 31, 8000},   {441, 30, 8000},   {3, 100, 44100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.freq) + " Hz at " + std::to_string(c.rate));
        const SignalSource s = SignalSource::tone(c.freq, c.level);
        const SignalSource copy = s;
        for (std::uint64_t base : {std::uint64_t{0}, std::uint64_t{123456789}, std::uint64_t{c.rate} * 3600 * 5}) {
            for (std::uint64_t k = 0; k < 2000; k += 7) {
                const std::uint64_t frame = base + k;
                const double period = c.rate / c.freq;
                const double want = c.level / 100.0 * 32767.0 *
                                    std::sin(2 * std::numbers::pi * std::fmod(double(frame), period) / period);
                ASSERT_NEAR(s.sample(frame, c.rate), want, 1.01) << "frame " << frame;
                ASSERT_EQ(copy.sample(frame, c.rate), s.sample(frame, c.rate));
            }
        }
        EXPECT_EQ(s.sample(100, 0), 0) << "no rate, no sound";
    }
}

// A run filled at once (one channel of interleaved frames, from any frame, at a rate other than
// the one last asked for) holds exactly what sample() gives frame by frame, and nothing between.
TEST(SignalSource, ARunFilledAtOnceIsTheSamplesOneByOne) {
    std::string error;
    const SignalSource sources[] = {SignalSource::tone(440, 30), SignalSource::tone(613.7, 50),
                                    SignalSource::parse("script 30 tone 1000 50, 20 silence", "/", error),
                                    SignalSource::silence()};
    ASSERT_EQ(sources[2].kind(), SignalSource::Kind::Script) << error;
    for (const SignalSource& s : sources) {
        for (std::uint32_t rate : {8000u, 16000u, 8000u}) {
            for (std::uint64_t from : {std::uint64_t{0}, std::uint64_t{95}, std::uint64_t{rate} * 3600 * 7 + 13}) {
                for (std::size_t stride : {std::size_t{1}, std::size_t{3}}) {
                    SCOPED_TRACE(std::to_string(rate) + " Hz from " + std::to_string(from) + " stride " + std::to_string(stride));
                    const std::size_t n = 1000;
                    std::vector<std::int16_t> out(n * stride, 12345);
                    s.fill(from, rate, out.data(), n, stride);
                    for (std::size_t i = 0; i < out.size(); ++i) {
                        if (i % stride) ASSERT_EQ(out[i], 12345) << "place " << i << " is not the channel's";
                        else ASSERT_EQ(out[i], s.sample(from + i / stride, rate)) << "frame " << from + i / stride;
                    }
                }
            }
        }
    }
}

TEST(SoundCardDescription, BadValuesFallBackToDefaultsAndAreReported) {
    auto hw = HardwareDescription::parse(
        "[soundcard]\nname = 0123456789012345678901234567890123456789\nchannels = 70000\n"
        "rates = 8000, fast\nbits = 12\nduplex = maybe\nsource0 = tone -5 50\n"
        "source1 = wav missing.wav\nsource2 = script 100 tone 1000\n");
    std::vector<std::string> errors;
    auto cards = readSoundCards(hw, "/nonexistent", errors);
    ASSERT_EQ(cards.size(), 1u);
    const auto& c = cards[0];
    EXPECT_EQ(c.name.size(), 31u);
    EXPECT_EQ(c.reportedChannels, 2);
    EXPECT_EQ(c.rates, std::vector<std::uint32_t>{8000});
    EXPECT_TRUE(c.bits.empty());
    EXPECT_TRUE(c.fullDuplex);
    for (unsigned ch = 0; ch < 3; ++ch) EXPECT_EQ(c.source(ch).kind(), SignalSource::Kind::Silence);
    EXPECT_EQ(errors.size(), 8u);
}

TEST(SoundCardDescription, ChannelCountsZeroAndAllOnesCaptureMonoOrStereo) {
    struct Case {
        const char* channels;
        std::uint16_t reported, capture;
    } cases[] = {{"0", 0, 2}, {"65535", 0xFFFF, 2}, {"1", 1, 1}, {"2", 2, 2}, {"4", 4, 4}};
    for (const auto& c : cases) {
        auto hw = HardwareDescription::parse(std::string("[soundcard]\nchannels = ") + c.channels);
        std::vector<std::string> errors;
        auto cards = readSoundCards(hw, "/", errors);
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].reportedChannels, c.reported) << c.channels;
        EXPECT_EQ(cards[0].maxCaptureChannels(), c.capture) << c.channels;
    }
}

}  // namespace
}  // namespace qel::sim
