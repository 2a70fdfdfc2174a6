// The ALSA backend, run through ALSA's own "file" plugin over a "null" device so that it needs
// no sound card: capture reads a file that sox made, playback writes a file.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "wave_fixture.h"

namespace qel::test {
namespace {

// Reads the whole file as raw bytes through stream iterators; a file that cannot be opened gives
// an empty vector, because a failed stream yields no characters.
std::vector<std::uint8_t> readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh machine root holding an ALSA configuration and a hardware description,
// written in SetUp before any wave call lists or opens a device.
class AlsaFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto in = root.path() / "in.raw";
        // Half a second of a 440 Hz sine as raw signed 16-bit mono at 8000 Hz: 0.5 s × 8000 frames
        // × 2 bytes = 8000 bytes, the size checked below.
        std::string cmd = "sox -n -r 8000 -b 16 -c 1 -e signed-integer -t raw '" + in.string() +
                          "' synth 0.5 sine 440 vol 0.5 2>/dev/null";
        // A failing sox skips the test from SetUp, so its body never runs without an input file.
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "sox is not installed";
        source = readAll(in);
        ASSERT_EQ(source.size(), 8000u);
        // Both PCMs pass their sound to a null device: the capture one takes its samples from the
        // sox file (infile) and discards its output in /dev/null, while the playback one writes
        // what it plays into out.raw in raw form.
        std::ofstream(root.path() / "alsa.conf")
            << "pcm.qelcapture {\n type file\n slave.pcm { type null }\n file \"/dev/null\"\n"
            << " infile \"" << in.string() << "\"\n format \"raw\"\n}\n"
            << "pcm.qelplayback {\n type file\n slave.pcm { type null }\n file \""
            << (root.path() / "out.raw").string() << "\"\n format \"raw\"\n}\n";
        // The capture section sets output = no and the playback section input = no, so each PCM is
        // offered in one direction only.
        std::ofstream(root.path() / "hardware.ini")
            << "[machine]\nreal-cards = no\n"
            << "[alsa]\npcm = qelcapture\nconfig = alsa.conf\nname = File capture\n"
               "channels = 1\noutput = no\n"
            << "[alsa]\npcm = qelplayback\nconfig = alsa.conf\nname = File playback\ninput = no\n";
    }
    TempMachineRoot root;
    std::vector<std::uint8_t> source;
    Collector events;
};

TEST_F(AlsaFile, ListsTheConfiguredDevices) {
    ASSERT_EQ(waveInGetNumDevs(), 2u);
    WAVEINCAPSA in{};
    ASSERT_EQ(waveInGetDevCapsA(0, &in, sizeof in), MMSYSERR_NOERROR);
    EXPECT_STREQ(in.szPname, "File capture");
    EXPECT_EQ(in.wChannels, 1);
    // Capture is input device 0 and playback is output device 1, so input index 1 names no device
    // even though the playback section exists.
    EXPECT_EQ(waveInGetDevCapsA(1, &in, sizeof in), MMSYSERR_BADDEVICEID);
    WAVEOUTCAPSA out{};
    ASSERT_EQ(waveOutGetDevCapsA(1, &out, sizeof out), MMSYSERR_NOERROR);
    EXPECT_STREQ(out.szPname, "File playback");
}

TEST_F(AlsaFile, CapturesTheFileThroughWaveIn) {
    auto f = pcm(8000, 1, 16);
    HWAVEIN h = nullptr;
    ASSERT_EQ(waveInOpen(&h, 0, &f, reinterpret_cast<DWORD_PTR>(&Collector::CALLBACK_inProc),
                         events.inst(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Two buffers of 4000 bytes, 2000 samples or 250 ms each, together hold the 8000-byte source
    // exactly.
    Buffer a(4000), b(4000);
    for (Buffer* x : {&a, &b}) {
        ASSERT_EQ(waveInPrepareHeader(h, &x->hdr, sizeof x->hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(h, &x->hdr, sizeof x->hdr), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    ASSERT_TRUE(events.waitFor(WIM_DATA, 2));
    std::vector<std::uint8_t> got(a.data);
    got.insert(got.end(), b.data.begin(), b.data.end());
    EXPECT_EQ(got, source);
    // The card's count: each buffer starts where the one before it ended, and the position
    // covers what was read.
    std::uint64_t first = 1;
    ASSERT_EQ(qel::waveInBufferPosition(h, &a.hdr, &first), MMSYSERR_NOERROR);
    EXPECT_EQ(first, 0u);
    ASSERT_EQ(qel::waveInBufferPosition(h, &b.hdr, &first), MMSYSERR_NOERROR);
    // The first buffer held 4000 bytes of 16-bit mono, 2000 samples, so the second begins at
    // sample 2000.
    EXPECT_EQ(first, 2000u);
    MMTIME t{TIME_SAMPLES, {}};
    ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    // At least the 4000 samples already delivered; the card may have read further.
    EXPECT_GE(t.u.sample, 4000u);
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// A stop gives back the buffer being filled with what the card already held, read without
// waiting, before the card's buffer is dropped.
TEST_F(AlsaFile, StopKeepsWhatTheCardAlreadyHeld) {
    auto f = pcm(8000, 1, 16);
    HWAVEIN h = nullptr;
    ASSERT_EQ(waveInOpen(&h, 0, &f, reinterpret_cast<DWORD_PTR>(&Collector::CALLBACK_inProc),
                         events.inst(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Starting before any buffer is queued lets the card gather sound with nothing to fill, so the
    // stop has to hand that sound to the buffer queued afterwards.
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    Buffer a(8000);
    ASSERT_EQ(waveInPrepareHeader(h, &a.hdr, sizeof a.hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(h, &a.hdr, sizeof a.hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStop(h), MMSYSERR_NOERROR);
    // Only the stopped buffer comes back, and only because the card already held sound.
    ASSERT_EQ(events.count(WIM_DATA), 1u) << "the card held sound when the device stopped";
    ASSERT_GT(a.hdr.dwBytesRecorded, 0u);
    // The partial buffer must match the start of the source, with nothing lost or reordered before
    // the stop.
    EXPECT_TRUE(std::equal(a.data.begin(), a.data.begin() + a.hdr.dwBytesRecorded, source.begin()));
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(AlsaFile, PlaysIntoTheFileThroughWaveOut) {
    auto f = pcm(8000, 1, 16);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, 1, &f, reinterpret_cast<DWORD_PTR>(&Collector::CALLBACK_outProc),
                          events.inst(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    Buffer a(4000), b(4000);
    // The source is split into halves so that the played file should equal it byte for byte.
    std::copy(source.begin(), source.begin() + 4000, a.data.begin());
    std::copy(source.begin() + 4000, source.end(), b.data.begin());
    for (Buffer* x : {&a, &b}) {
        ASSERT_EQ(waveOutPrepareHeader(h, &x->hdr, sizeof x->hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &x->hdr, sizeof x->hdr), MMSYSERR_NOERROR);
    }
    ASSERT_TRUE(events.waitFor(WOM_DONE, 2));
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(readAll(root.path() / "out.raw"), source);
}

TEST_F(AlsaFile, UnreadableConfigurationNamesNoDevice) {
    // A truncated ALSA configuration; appending to hardware.ini changes that file as well, and the
    // count that follows, read with the broken configuration, must list no capture device.
    std::ofstream(root.path() / "alsa.conf") << "pcm.qelcapture { type file slave.pcm {";
    std::ofstream(root.path() / "hardware.ini", std::ios::app) << "# changed\n";
    EXPECT_EQ(waveInGetNumDevs(), 0u);
}

}  // namespace
}  // namespace qel::test
