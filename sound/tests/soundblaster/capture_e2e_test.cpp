// The sound card seen from the host: configuration in the registry, a simulated machine, and
// the blocks, alarms and switches of the exported interface.
#include <iterator>

#include "config/sound_lists.h"
#include "config/wave_formats.h"
#include "convert/sound_blaster_compress.h"
#include "qelsound/qelsound.h"
#include "soundblaster_fixture.h"

namespace qel::sound::test {
namespace {

// Decodes coded block data with ffmpeg, an outside decoder: the data go into a WAV file whose
// format chunk is the block format's description. Empty when ffmpeg is not there.
std::vector<std::int16_t> FfmpegDecode(const std::filesystem::path& dir, const TargetFormat& f,
                                       const std::uint8_t* data, std::uint32_t size) {
    // The format chunk is the 18-byte fixed part of the wave format plus cbSize extra bytes; a
    // description with cbSize 2, say, gives a 20-byte chunk, and fmtLen is both the chunk's stated
    // length and the count of bytes copied from f.bytes.
    const std::uint32_t fmtLen = 18 + f.wfx.cbSize;
    std::vector<std::uint8_t> wav;
    // Writes v little-endian, lowest byte first, as RIFF lengths are stored: 0x12345678 goes out
    // as 78 56 34 12.
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) { wav.insert(wav.end(), t, t + 4); };
    tag("RIFF");
    // The RIFF length counts everything after itself: "WAVE", the 8-byte header and body of the
    // format chunk, and the 8-byte header and body of the data chunk; a 20-byte format and 1625
    // data bytes give 4 + 8 + 20 + 8 + 1625 = 1665.
    put32(4 + 8 + fmtLen + 8 + size);
    tag("WAVE");
    tag("fmt ");
    put32(fmtLen);
    wav.insert(wav.end(), f.bytes, f.bytes + fmtLen);
    tag("data");
    put32(size);
    wav.insert(wav.end(), data, data + size);
    const auto in = dir / "coded.wav", out = dir / "decoded.raw";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                              static_cast<std::streamsize>(wav.size()));
    // ffmpeg reads the WAV by its format chunk and writes headerless signed 16-bit little-endian
    // samples; the paths are single-quoted for the shell and ffmpeg's messages are discarded, so
    // only the exit status tells of failure.
    std::string cmd = "ffmpeg -v error -y -i '" + in.string() + "' -f s16le -acodec pcm_s16le '" +
                      out.string() + "' 2>/dev/null";
    // Both a missing ffmpeg and a failed decode give an empty vector, which the caller reports as
    // a failure.
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream r(out, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(r), std::istreambuf_iterator<char>()};
    // Two bytes per sample; an odd trailing byte is dropped.
    std::vector<std::int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// Signal-to-noise ratio in dB of the first n samples (fewer if pcm is shorter) against an ideal
// sine at phase zero on sample 0, so a decoder that shifts the tone scores low. The error is
// floored at 1, so an exact match gives a finite value; an error of one hundredth of the signal's
// energy gives 20 dB.
double SnrDb(const std::vector<std::int16_t>& pcm, std::size_t n, double freq, double peak, double rate) {
    double err = 0, sig = 0;
    for (std::size_t i = 0; i < n && i < pcm.size(); ++i) {
        const double want = peak * 32767.0 * std::sin(2 * std::numbers::pi * freq * i / rate);
        err += (pcm[i] - want) * (pcm[i] - want);
        sig += want * want;
    }
    return 10 * std::log10(sig / std::max(err, 1.0));
}

class HostCapture : public SoundCardTest {
protected:
    void TearDown() override {
        // The library is closed before the base class removes the error handler, so capture stops
        // while the handler is still installed.
        _QelSound_Close();
        SoundCardTest::TearDown();
    }
    // Stores the records as the configuration and opens the library; gives the channel count.
    int OpenWith(std::vector<SoundDevPar*> recs) {
        // The list is built from the given records and saved with an empty output list; a failed
        // save is recorded but does not stop the open.
        SoundDevList list(recs.begin(), recs.end());
        SoundDevOutList outs;
        EXPECT_TRUE(SaveSoundDevList(&list));
        EXPECT_TRUE(SaveSoundDevOutList(&outs));
        int* count = _QelSound_Open();
        // A null count from the open gives -1, so a caller's ASSERT_EQ against a channel count
        // fails instead of reading through null.
        return count ? *count : -1;
    }
    // Moves the clock on until channel idx has a block, and takes it.
    bool NextBlock(int idx, std::vector<std::uint8_t>& block, int stepMs, int maxSteps = 20) {
        // Room for the 72-byte header and up to 256 KiB of data; the vector is cut to the size the
        // library reports once a block is taken.
        block.assign(72 + 256 * 1024, 0);
        double start = 0;
        unsigned seconds = 0, size = 0;
        for (int i = 0; i < maxSteps; ++i) {
            // Each step first waits up to 100 ms of real time for a block already due and only
            // then moves the clock by stepMs, so a slow capture thread is not outrun; 20 steps of
            // 1000 ms allow up to 20 s of simulated time.
            if (WaitFor([&] { return _QelSound_GetData(idx, &start, &seconds, block.data(), &size); }, 100)) {
                block.resize(size);
                return true;
            }
            clock.advanceMs(stepMs);
        }
        return false;
    }
};

TEST_F(HostCapture, BlocksOfEveryFormatArriveWithTheirHeaderAndDecodeToTheSource) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 400 50\n");
    // Tag 1 at 8000 Hz for 1000 ms is 8000 two-byte samples, 16000 bytes; tag 17 at 16000 Hz for
    // 1010 ms is 16160 samples, 32 codec blocks of 505 samples in 256 bytes each; the last case is
    // 25 blocks of 65 bytes. The lowest accepted SNR is high for raw samples and low for the coded
    // formats.
    struct Case {
        int tag;
        DWORD rate;
        int blockMs;
        std::uint32_t dataSize;
        double minSnrDb;
    } cases[] = {{1, 8000, 1000, 16000, 60}, {17, 16000, 1010, 32 * 256, 12}, {49, 8000, 1000, 25 * 65, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.tag));
        // Channels are numbered from 40, so the header's global channel is 40; the tag MakeCard
        // gives is replaced by 77 on the next line.
        auto rec = MakeCard({.rate = c.rate, .formatTag = c.tag, .blockMs = c.blockMs, .firstNumber = 40});
        SoundDevPar::SetChanTag(rec->rec, 0, 77);
        ASSERT_EQ(OpenWith({rec->rec}), 1);
        std::vector<std::uint8_t> b;
        // One block's length of simulated time completes exactly one buffer; now is read after it,
        // so the block's start should lie blockMs before now.
        clock.advanceMs(c.blockMs);
        const double now = clock.localDateTime();
        // Library channel 1 is the card's channel 0, as the header's name "ch0" shows.
        ASSERT_TRUE(NextBlock(1, b, c.blockMs));
        QelSoundBlockHeader h;
        std::memcpy(&h, b.data(), sizeof h);
        EXPECT_EQ(h.header_size, 72);
        EXPECT_EQ(h.device_kind, 1);
        EXPECT_STREQ(h.channel_name, "ch0");
        EXPECT_EQ(h.global_channel, 40);
        EXPECT_EQ(h.channel_tag, 77);
        EXPECT_NEAR(h.level, ToneLevel(400, 0.5, c.rate), 2);
        EXPECT_NEAR((now - h.start_time) * kMsPerDay, c.blockMs, 2.0);
        EXPECT_EQ(h.duration_ms, static_cast<std::uint32_t>(c.blockMs));
        EXPECT_EQ(h.data_size, c.dataSize);
        EXPECT_EQ(b.size(), 72 + c.dataSize);
        EXPECT_EQ(h.u.pcm.sample_rate, c.rate);
        EXPECT_EQ(h.u.pcm.bits_per_sample, 16);
        EXPECT_EQ(h.u.pcm.format_tag, c.tag);

        // Samples expected in one block: 8000 * 1000 / 1000 = 8000, or 16000 * 1010 / 1000 =
        // 16160.
        std::vector<std::int16_t> pcm(c.rate * c.blockMs / 1000);
        if (c.tag == 1) {
            // Raw samples are taken straight from after the 72-byte header.
            std::memcpy(pcm.data(), b.data() + 72, pcm.size() * 2);
        } else {
            SoundBlasterCompress dec;
            PcmFormat p;
            TargetFormat coded;
            MakeConvFormats(16, c.rate, c.tag, &p, &coded);
            ASSERT_EQ(dec.OpenStream(&coded.wfx, &p.wfx), 1);
            std::uint32_t len = 0;
            // The whole block is decoded in one call; the output must hold at least as many
            // samples as the block's duration names.
            auto out = dec.Convert(1, b.data() + 72, h.data_size, 0, 0, &len);
            ASSERT_TRUE(out);
            ASSERT_GE(len, pcm.size() * 2);
            std::memcpy(pcm.data(), out.get(), pcm.size() * 2);
        }
        EXPECT_GT(SnrDb(pcm, pcm.size(), 400, 0.5, c.rate), c.minSnrDb);
        if (c.tag != 1) {
            // The same data through an outside decoder: the blocks are the standard format.
            PcmFormat p;
            TargetFormat coded;
            MakeConvFormats(16, c.rate, c.tag, &p, &coded);
            // The WAV and raw files go under the fixture's machine root and are overwritten by
            // each case.
            auto theirs = FfmpegDecode(root.path(), coded, b.data() + 72, h.data_size);
            if (theirs.empty()) {
                ADD_FAILURE() << "ffmpeg did not decode the block (is it installed?)";
            } else {
                EXPECT_GE(theirs.size(), pcm.size());
                EXPECT_GT(SnrDb(theirs, pcm.size(), 400, 0.5, c.rate), c.minSnrDb);
            }
        }
        // Closed here so that the next case's OpenWith stores its own record and opens afresh.
        _QelSound_Close();
    }
}

TEST_F(HostCapture, AlarmLatchesAboveTheThresholdAndNotBelow) {
    WriteHardware("[soundcard]\nname = A\nchannels = 2\nsource0 = script 100 tone 800 80; 900 silence\n"
                  "source1 = script 100 tone 800 20; 900 silence\n");
    // Both channels play a 100 ms burst in each second, at 80 % and 20 % of full scale, and each
    // has its alarm on with threshold 60.
    auto rec = MakeCard({.channels = 2});
    for (int i = 0; i < 2; ++i) {
        SoundDevPar::SetChanAlarmOn(rec->rec, i, 1);
        SoundDevPar::SetChanThreshold(rec->rec, i, 60);
    }
    ASSERT_EQ(OpenWith({rec->rec}), 2);
    std::vector<std::uint8_t> b;
    // One block from each channel, the clock moving 1000 ms at a time, before any latch is read.
    ASSERT_TRUE(NextBlock(1, b, 1000));
    ASSERT_TRUE(NextBlock(2, b, 1000));
    // The latch is set just after its block is queued.
    EXPECT_TRUE(WaitFor([] { return _QelSound_GetAlarm(1) == 1; })) << "a burst of 80 % reaches 60 % of 255";
    // Read and cleared: set again only by a block that came since.
    std::vector<std::uint8_t> since(72 + 256 * 1024);
    double start = 0;
    unsigned seconds = 0, size = 0;
    // Draining takes every block that came before the latch was read.
    while (_QelSound_GetData(1, &start, &seconds, since.data(), &size)) {
    }
    // A latch seen now can only come from a block queued after the drain, so such a block must be
    // waiting.
    if (_QelSound_GetAlarm(1) != 0) {
        EXPECT_TRUE(_QelSound_GetData(1, &start, &seconds, since.data(), &size)) << "set again without a block";
    }
    EXPECT_EQ(_QelSound_GetAlarm(2), 0) << "a burst of 20 % does not";
}

TEST_F(HostCapture, ChannelOffKeepsTheQueuedBlocksAndTheQueueBoundHolds) {
    WriteHardware("[soundcard]\nname = A\nsource0 = tone 400 50\n");
    auto rec = MakeCard({.queueDepth = 3});
    // The alarm latch, set just after each block (also while the channel is off), tells when the
    // capture thread has finished the buffer the clock gave it, whatever its pace.
    SoundDevPar::SetChanAlarmOn(rec->rec, 0, 1);
    SoundDevPar::SetChanThreshold(rec->rec, 0, 5);
    ASSERT_EQ(OpenWith({rec->rec}), 1);
    // Reading the latch clears it, so each call waits for its own block rather than one that is
    // already latched.
    const auto oneBlock = [&] {
        clock.advanceMs(1000);
        return WaitFor([] { return _QelSound_GetAlarm(1) == 1; });
    };
    // Nobody polls for six blocks: the queue holds the newest three.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(oneBlock()) << "block " << i + 1;
    // Start of the sixth block, one second before the clock after six steps, in days.
    const double sixth = clock.localDateTime() - 1000 / kMsPerDay;
    _QelSound_ChannelOff(1);
    // These three blocks set the latch but are not queued, so the queue still holds blocks 4 to 6.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(oneBlock()) << "block " << i + 7 << " while off";
    // 16000 bytes holds a 1 s block of 8000 Hz 16-bit samples.
    std::vector<std::uint8_t> buf(72 + 16000);
    double start = 0;
    unsigned seconds = 0, size = 0;
    std::vector<double> starts;
    while (_QelSound_GetData(1, &start, &seconds, buf.data(), &size)) starts.push_back(start);
    ASSERT_EQ(starts.size(), 3u) << "the bound held and the switch-off kept what was queued";
    EXPECT_NEAR((sixth - starts.back()) * kMsPerDay, 0, 2) << "the newest block is the sixth";
    EXPECT_EQ(seconds, 1u);
    // Switched back on, the channel queues a fresh block with the next clock steps.
    _QelSound_ChannelOn(1);
    std::vector<std::uint8_t> b;
    EXPECT_TRUE(NextBlock(1, b, 1000));
}

}  // namespace
}  // namespace qel::sound::test
