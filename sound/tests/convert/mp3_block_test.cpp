#include "convert/mp3_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../block/block_checks.h"
#include "convert/conv_config.h"
#include "convert/sound_blaster_compress.h"
#include "qelsound/qelsound.h"
#include "win/acm_mp3.h"
#include "win/mp3_decoder.h"
#include "win/test_audio.h"

namespace {

using qel::sound::Mp3BlockSound;
using qel::sound::Mp3LeadIn;

// LAME's encoder delay at the system's settings plus the decoder's delay, the same at every rate.
constexpr std::uint32_t kLeadIn = 576 + 529;

// A decoded stream whose every sample tells its position.
std::vector<std::uint8_t> Numbered(std::size_t samples, int bits) {
    std::vector<std::uint8_t> b(samples * static_cast<std::size_t>(bits / 8));
    for (std::size_t i = 0; i < samples; ++i) {
        if (bits == 8) {
            b[i] = static_cast<std::uint8_t>(1 + i % 251);
        } else {
            const auto v = static_cast<std::int16_t>(static_cast<int>(i * 37 % 60000) - 30000);
            std::memcpy(&b[2 * i], &v, 2);
        }
    }
    return b;
}

TEST(Mp3LeadIn, IsTheCodecsLeadInAtEveryMp3Rate) {
    for (std::uint32_t rate : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u}) {
        EXPECT_EQ(Mp3LeadIn(rate), kLeadIn) << rate;
        alignas(4) std::uint8_t pcm[20], coded[84];
        qel::sound::convcfg::MakeConvFormats(16, rate, WAVE_FORMAT_MPEGLAYER3, reinterpret_cast<WAVEFORMATEX*>(pcm),
                                             reinterpret_cast<WAVEFORMATEX*>(coded));
        EXPECT_EQ(static_cast<int>(Mp3LeadIn(rate)), qel::acmMp3LeadIn(reinterpret_cast<WAVEFORMATEX*>(coded)));
    }
    EXPECT_EQ(Mp3LeadIn(9000), 0u);  // no MP3 at that rate: nothing to take off
}

TEST(Mp3BlockSound, DropsTheLeadInAndCutsOrPadsToTheBlocksDuration) {
    struct Case {
        const char* what;
        std::uint32_t rate;
        int bits;
        std::uint32_t durationMs, codedBytes;
        long after;              // samples decoded behind the lead-in (negative: fewer than it)
        std::size_t samples;     // samples of sound expected
        std::size_t kept;        // of them taken from behind the lead-in, the rest padding
    } cases[] = {
        {"1 s at 8 kHz, the padding cut off", 8000, 16, 1000, 1152, 8111, 8000, 8000},
        {"1 s at 16 kHz", 16000, 16, 1000, 2700, 16175, 16000, 16000},
        {"8-bit, 1 s at 11025 Hz", 11025, 8, 1000, 1152, 11567, 11025, 11025},
        {"1001 ms at 11025 Hz: the count truncated", 11025, 16, 1001, 1200, 11600, 11036, 11036},
        {"7 ms at 22050 Hz: the count truncated", 22050, 16, 7, 200, 500, 154, 154},
        {"short: padded with the last sample", 16000, 16, 100, 1000, 1000, 1600, 1000},
        {"8-bit short: padded with the last sample", 8000, 8, 100, 1000, 500, 800, 500},
        {"only the lead-in: silence", 16000, 16, 50, 1000, 0, 800, 0},
        {"8-bit, only part of the lead-in: silence", 8000, 8, 50, 1000, -300, 400, 0},
        {"a damaged block claiming an hour: as long as its bytes can carry", 8000, 16, 3600000, 100, 500, 800, 500},
        {"no coded data, no sound", 8000, 16, 1000, 0, 8111, 0, 0},
        {"no duration, no sound", 8000, 16, 0, 1152, 8111, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(static_cast<long>(c.kept), std::max(c.after, 0L));  // the table's own sense
        const std::size_t bps = static_cast<std::size_t>(c.bits / 8);
        const auto decoded = Numbered(static_cast<std::size_t>(static_cast<long>(kLeadIn) + c.after), c.bits);
        std::vector<std::uint8_t> out = {1, 2, 3};  // whatever it held goes
        EXPECT_EQ(Mp3BlockSound(decoded.data(), decoded.size(), c.bits, c.rate, c.durationMs, c.codedBytes, out),
                  c.samples * bps);
        ASSERT_EQ(out.size(), c.samples * bps);
        const auto front = decoded.begin() + static_cast<long>(kLeadIn * bps);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(c.kept * bps), front));
        std::vector<std::uint8_t> pad(bps, 0);
        if (c.bits == 8) pad[0] = 128;
        if (c.kept) std::copy(front + static_cast<long>((c.kept - 1) * bps), front + static_cast<long>(c.kept * bps), pad.begin());
        for (std::size_t i = c.kept; i < c.samples; ++i)
            ASSERT_TRUE(std::equal(pad.begin(), pad.end(), out.begin() + static_cast<long>(i * bps))) << i;
    }
}

TEST(Mp3BlockSound, RefusesWhatIsNoPcmItKnows) {
    const auto decoded = Numbered(kLeadIn + 8000, 16);
    std::vector<std::uint8_t> out(5);
    EXPECT_EQ(Mp3BlockSound(decoded.data(), decoded.size(), 12, 8000, 1000, 1152, out), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Mp3BlockSound(decoded.data(), decoded.size(), 16, 0, 1000, 1152, out), 0u);
    // No decoded data at all: the block's time in silence.
    EXPECT_EQ(Mp3BlockSound(nullptr, 0, 16, 8000, 100, 1152, out), 1600u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(1600, 0));
    // A half sample at the end of the decoded bytes is not sound.
    EXPECT_EQ(Mp3BlockSound(decoded.data(), (kLeadIn + 10) * 2 + 1, 16, 8000, 100, 1152, out), 1600u);
    EXPECT_EQ(std::memcmp(out.data(), decoded.data() + kLeadIn * 2, 20), 0);
    EXPECT_EQ(std::memcmp(out.data() + 1598, decoded.data() + (kLeadIn + 9) * 2, 2), 0);
}

// Blocks encoded and decoded by the compression manager as the system does it: the sound of each
// is as long as the block and lies exactly on the input.
TEST(Mp3BlockSound, ABlockThroughTheCodecComesBackOnItsInput) {
    struct Case {
        std::uint32_t rate;
        int bits;
    } cases[] = {{8000, 16}, {11025, 16}, {12000, 16}, {16000, 16}, {22050, 16}, {24000, 16}, {16000, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bits << " bits");
        const std::size_t n = c.rate * 6 / 10;  // 600 ms
        std::vector<std::int16_t> in(n);
        for (std::size_t i = 0; i < n; ++i) {  // a chirp from 200 Hz upwards, starting at once
            const double t = static_cast<double>(i) / c.rate;
            in[i] = static_cast<std::int16_t>(std::lround(10000 * std::sin(2 * M_PI * (200 * t + 500 * t * t))));
        }
        std::vector<std::uint8_t> pcm;
        for (std::int16_t v : in) {
            if (c.bits == 8) {
                pcm.push_back(static_cast<std::uint8_t>((v >> 8) + 128));
            } else {
                pcm.push_back(static_cast<std::uint8_t>(v & 0xFF));
                pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
            }
        }
        alignas(4) std::uint8_t pcmFormat[20], coded[84];
        auto* pf = reinterpret_cast<WAVEFORMATEX*>(pcmFormat);
        auto* cf = reinterpret_cast<WAVEFORMATEX*>(coded);
        qel::sound::convcfg::MakeConvFormats(c.bits, c.rate, WAVE_FORMAT_MPEGLAYER3, pf, cf);
        qel::sound::SoundBlasterCompress enc, dec;
        ASSERT_EQ(enc.OpenStream(pf, cf), 1);
        ASSERT_EQ(dec.OpenStream(cf, pf), 1);
        std::uint32_t codedSize = 0, decodedSize = 0;
        auto block = enc.ConvertWithHeaderRoom(pcm.data(), static_cast<std::uint32_t>(pcm.size()), 72, codedSize);
        ASSERT_TRUE(block);
        auto decoded = dec.Convert(1, block.get() + 72, codedSize, 0, 0, &decodedSize);
        ASSERT_TRUE(decoded);
        auto h = qel::MakeAudioHeader(qel::kKindIpCamera, "cam", 0, 0, c.rate, static_cast<std::uint16_t>(c.bits),
                                      WAVE_FORMAT_MPEGLAYER3);
        h.DurationMs = 600;
        h.DataSize = codedSize;
        std::vector<std::uint8_t> out;
        ASSERT_EQ(Mp3BlockSound(h, decoded.get(), decodedSize, out), pcm.size());
        std::vector<std::int16_t> y(n);
        for (std::size_t i = 0; i < n; ++i)
            y[i] = c.bits == 8 ? static_cast<std::int16_t>((out[i] - 128) * 256)
                               : static_cast<std::int16_t>(out[2 * i] | out[2 * i + 1] << 8);
        // Lined up: the best match with the input is at no shift, and close.
        long best = 0;
        double top = -1e300;
        for (long lag = -40; lag <= 40; ++lag) {
            double s = 0;
            for (long i = 50; i + 50 < static_cast<long>(n); ++i) s += double(in[static_cast<std::size_t>(i)]) * y[static_cast<std::size_t>(i + lag)];
            if (s > top) top = s, best = lag;
        }
        EXPECT_EQ(best, 0);
        EXPECT_GT(qel::test::snrDb(in.data(), y.data(), 0, n), 18.0);
    }
}


// Consecutive MP3 blocks of one channel, as the capture makes them (each a stream of its own):
// every gapless decoder (ffmpeg; mpg123 as the MP3 library decodes) gives exactly each block's
// samples, so the blocks decoded one after the other are the sound that was captured, without a
// break at a join; the system's own decoding (the compression manager and Mp3BlockSound, as
// playback and the AVI export decode) gives the same. A block with its information frame stays
// within the room a host gives a block of its device.
TEST(Mp3BlockSound, ConsecutiveBlocksDecodeToExactlyTheirSamplesInEveryDecoder) {
    if (!qel::test::haveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    constexpr std::uint32_t kBlockMs = 1010;
    constexpr int kBlocks = 3;
    for (std::uint32_t rate : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        const std::size_t n = static_cast<std::size_t>(qel::sound::BlockSampleCount(kBlockMs, rate));
        const auto in = qel::test::tone(440, rate, n * kBlocks, 12000);
        alignas(4) std::uint8_t pcmFormat[20], coded[84];
        auto* pf = reinterpret_cast<WAVEFORMATEX*>(pcmFormat);
        auto* cf = reinterpret_cast<WAVEFORMATEX*>(coded);
        qel::sound::convcfg::MakeConvFormats(16, rate, WAVE_FORMAT_MPEGLAYER3, pf, cf);
        qel::sound::SoundBlasterCompress enc, dec;
        ASSERT_EQ(enc.OpenStream(pf, cf), 1);
        ASSERT_EQ(dec.OpenStream(cf, pf), 1);
        qel::test::TempDir dir;
        std::vector<std::filesystem::path> files;
        std::vector<std::int16_t> ours, gapless;
        for (int k = 0; k < kBlocks; ++k) {
            std::uint32_t codedSize = 0, decodedSize = 0;
            auto block = enc.ConvertWithHeaderRoom(reinterpret_cast<const std::uint8_t*>(in.data() + k * n),
                                                  static_cast<std::uint32_t>(n * 2), 72, codedSize);
            ASSERT_TRUE(block);
            EXPECT_LE(72 + codedSize, QelSound_BlockRoom(rate, kBlockMs));
            const std::uint8_t* data = block.get() + 72;
            files.push_back(dir / ("block" + std::to_string(k) + ".mp3"));
            std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(data), codedSize);
            // The system's decoding of the block.
            auto decoded = dec.Convert(1, data, codedSize, 0, 0, &decodedSize);
            ASSERT_TRUE(decoded);
            auto h = qel::MakeAudioHeader(qel::kKindIpCamera, "cam", 0, 0, rate, 16, WAVE_FORMAT_MPEGLAYER3);
            h.DurationMs = kBlockMs;
            h.DataSize = codedSize;
            std::vector<std::uint8_t> sound;
            ASSERT_EQ(Mp3BlockSound(h, decoded.get(), decodedSize, sound), n * 2);
            for (std::size_t i = 0; i < n; ++i) ours.push_back(static_cast<std::int16_t>(sound[2 * i] | sound[2 * i + 1] << 8));
            // mpg123, gapless, as the MP3 library decodes a file.
            qel::Mp3Decoder mpg;
            ASSERT_TRUE(mpg.open(static_cast<long>(rate)));
            ASSERT_TRUE(mpg.feed(data, codedSize));
            std::vector<std::int16_t> y(n * 2);
            std::size_t got = 0, total = 0;
            while (mpg.read(y.data() + total, y.size() - total, got) == qel::Mp3Decoder::Status::Samples && got) total += got;
            total += got;
            EXPECT_EQ(total, n) << "mpg123, block " << k;
            gapless.insert(gapless.end(), y.begin(), y.begin() + static_cast<long>(std::min(total, n)));
        }
        const auto byFfmpeg = qel::sound::test::FfmpegDecodeEach(files);
        std::vector<std::int16_t> ffmpeg;
        for (int k = 0; k < kBlocks; ++k) {
            EXPECT_EQ(byFfmpeg[static_cast<std::size_t>(k)].size(), n) << "ffmpeg, block " << k;
            ffmpeg.insert(ffmpeg.end(), byFfmpeg[static_cast<std::size_t>(k)].begin(), byFfmpeg[static_cast<std::size_t>(k)].end());
        }
        // The tone across each join (60 ms either side) and over the whole: where it was sent.
        const std::size_t w = rate * 6 / 100;
        for (const auto* y : {&ffmpeg, &gapless, &ours}) {
            const char* who = y == &ffmpeg ? "ffmpeg" : y == &gapless ? "mpg123" : "ours";
            if (y->size() != in.size()) {
                ADD_FAILURE() << who << ": " << y->size() << " samples for " << in.size();
                continue;
            }
            for (int k = 1; k < kBlocks; ++k)
                EXPECT_GT(qel::test::snrDb(in.data(), y->data(), k * n - w, k * n + w), 10.0) << who << ", join " << k;
            EXPECT_GT(qel::test::snrDb(in.data(), y->data(), w, in.size() - w), 12.0) << who;
        }
    }
}

}  // namespace
