/*
 * Exercises SoundBlasterCompress: the error text for a missing codec, opening a conversion stream
 * from a raw device record, and converting blocks with reserved header room. Encoders are opened
 * from a Record, and decoders with the encoder's DestFormat and SourceFormat swapped, so each
 * block round-trips back to PCM and is measured by SNR or tone amplitude. The Compress fixture
 * gathers every text passed to the convcfg error observer, so tests can check exactly what was
 * reported and how often.
 */
#include "convert/sound_blaster_compress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert/conv_config.h"
#include "win/test_audio.h"
#include "win/test_tools.h"

namespace {

using qel::sound::SoundBlasterCompress;

using qel::test::Cp1251;

// A device record with the fields the conversion reads.
struct Record {
    // Zero-filled, so every field the constructor does not set reads as zero.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(900, 0);
    // Kind sits at byte 0, the rate as four bytes at 116, bits at 120, and the format tag at 122.
    // Only the tag's low byte is written, which is enough for the tags used here (1, 17, 34, 49,
    // 85).
    Record(int kind, std::uint32_t rate, int bits, int tag) {
        bytes[0] = static_cast<std::uint8_t>(kind);
        std::memcpy(&bytes[116], &rate, 4);
        bytes[120] = static_cast<std::uint8_t>(bits);
        bytes[122] = static_cast<std::uint8_t>(tag);
    }
    // A temporary Record(...) lives until the end of the full expression, so the pointer stays
    // valid for the duration of the OpenDeviceStream call it is passed to.
    const SoundDevPar* get() const { return reinterpret_cast<const SoundDevPar*>(bytes.data()); }
};

class Compress : public ::testing::Test {
protected:
    void SetUp() override {
        // Captures this, so every reported text lands in the current test's errors.
        qel::sound::convcfg::SetErrorObserver([this](const char* t) { errors.emplace_back(t); });
    }
    // Cleared so that no later report reaches this fixture's vector once the fixture is destroyed.
    void TearDown() override { qel::sound::convcfg::SetErrorObserver(nullptr); }
    std::vector<std::string> errors;
};

// The text is the prefix, the source codec's name, " в ", then the destination's name. It stops
// after the prefix when the source tag is unknown (99 to 1), and after " в " when only the
// destination is unknown (1 to 99).
TEST(CodecErrorText, NamesBothCodecsOrStopsWhereANameIsUnknown) {
    const std::string first = Cp1251("В системе нет кодека для преобразования аудиоформата ");
    const std::string into = Cp1251(" в ");
    struct Case {
        int src, dst;
        std::string expected;
    } cases[] = {
        {1, 34, first + "PCM" + into + "TrueSpeech"},
        {17, 1, first + "IMA ADCPCM" + into + "PCM"},
        {1, 49, first + "PCM" + into + "GSM 6.10"},
        {85, 1, first + "MPEG Layer-3" + into + "PCM"},
        {1, 99, first + "PCM" + into},
        {99, 1, first},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SoundBlasterCompress::CodecErrorText(c.src, c.dst), c.expected) << c.src << " " << c.dst;
}

TEST_F(Compress, TrueSpeechIsNotInstalledAndTheSinkIsTold) {
    SoundBlasterCompress c;
    // Tag 34 fails to open: the call returns 0 and exactly one error is reported, equal to
    // CodecErrorText(1, 34).
    EXPECT_EQ(c.OpenDeviceStream(Record(1, 8000, 16, 34).get()), 0);
    EXPECT_FALSE(c.IsOpen());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], SoundBlasterCompress::CodecErrorText(1, 34));
}

TEST_F(Compress, OpensForTheCaptureKindsOnly) {
    struct Case {
        int kind, tag, expected;
    } cases[] = {{1, 17, 1}, {3, 49, 1}, {4, 1, 1}, {5, 17, 1}, {6, 85, 1}, {2, 17, 0}, {1, 2, 0}};
    for (const auto& k : cases) {
        SoundBlasterCompress c;
        EXPECT_EQ(c.OpenDeviceStream(Record(k.kind, 8000, 16, k.tag).get()), k.expected) << k.kind << "/" << k.tag;
        EXPECT_EQ(c.IsOpen(), k.expected == 1);
    }
    SoundBlasterCompress c;
    EXPECT_EQ(c.OpenDeviceStream(nullptr), 0);
    // A phone-line record after a sound card's: the card's formats do not carry over.
    ASSERT_EQ(c.OpenDeviceStream(Record(1, 8000, 16, 17).get()), 1);
    // A failed reopen leaves the stream closed rather than keeping the earlier open formats.
    EXPECT_EQ(c.OpenDeviceStream(Record(2, 8000, 16, 17).get()), 0);
    EXPECT_FALSE(c.IsOpen());
}

TEST_F(Compress, ConvertOnAClosedStreamGivesNullAndReportsNothing) {
    SoundBlasterCompress c;
    std::uint8_t pcm[100] = {};
    std::uint32_t len = 77;
    // len starts at 77 and must stay 77 through all three null results: a closed stream, a null
    // source, and a stream after CloseStream.
    EXPECT_EQ(c.Convert(0, pcm, sizeof pcm, 0, 72, &len), nullptr);
    ASSERT_EQ(c.OpenDeviceStream(Record(1, 8000, 16, 17).get()), 1);
    EXPECT_EQ(c.Convert(0, nullptr, 100, 0, 72, &len), nullptr);
    c.CloseStream();
    EXPECT_EQ(c.Convert(1, pcm, sizeof pcm, 0, 0, &len), nullptr);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(len, 77u);
}

TEST_F(Compress, CapturedImaBlockHasHeaderRoomAndDecodesToTheTone) {
    SoundBlasterCompress enc;
    ASSERT_EQ(enc.OpenDeviceStream(Record(1, 8000, 16, 17).get()), 1);
    auto tone = qel::test::tone(440, 8000, 8080);
    std::uint32_t dataSize = 0;
    auto block = enc.ConvertWithHeaderRoom(reinterpret_cast<const std::uint8_t*>(tone.data()), 8080 * 2, 72, dataSize);
    ASSERT_NE(block, nullptr);
    // 8080 samples are 16 IMA blocks of 256 bytes, each block holding 505 samples: one in the
    // 4-byte header plus 252 bytes at two samples per byte.
    EXPECT_EQ(dataSize, 16u * 256);
    for (int i = 0; i < 72; ++i) ASSERT_EQ(block[i], 0) << "header room byte " << i;
    // The first IMA block starts with the first sample and a step index in range.
    EXPECT_EQ(block[72 + 2] <= 88, true);

    SoundBlasterCompress dec;  // playback side: coded format to PCM, no header room
    ASSERT_EQ(dec.OpenStream(enc.DestFormat(), enc.SourceFormat()), 1);
    std::uint32_t pcmLen = 0;
    auto pcm = dec.Convert(1, block.get() + 72, dataSize, 0, 0, &pcmLen);
    ASSERT_NE(pcm, nullptr);
    ASSERT_EQ(pcmLen, 8080u * 2);
    std::vector<std::int16_t> out(8080);
    std::memcpy(out.data(), pcm.get(), pcmLen);
    EXPECT_GT(qel::test::snrDb(tone.data(), out.data(), 0, 8080), 25.0);
    EXPECT_TRUE(errors.empty());
}

// The size the stream asks for is an upper bound for MP3; the block must say what the codec made.
TEST_F(Compress, DataSizeIsWhatTheCodecProduced) {
    SoundBlasterCompress enc;
    ASSERT_EQ(enc.OpenDeviceStream(Record(1, 8000, 16, 85).get()), 1);
    auto tone = qel::test::tone(440, 8000, 8000);
    DWORD asked = 0;
    std::uint32_t dataSize = 0;
    auto block = enc.ConvertWithHeaderRoom(reinterpret_cast<const std::uint8_t*>(tone.data()), 16000, 72, dataSize);
    ASSERT_NE(block, nullptr);
    HACMSTREAM probe = nullptr;
    ASSERT_EQ(acmStreamOpen(&probe, nullptr, enc.SourceFormat(), enc.DestFormat(), nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    // With ACM_STREAMSIZEF_SOURCE, acmStreamSize gives the output size a conversion of 16000
    // source bytes (one second) may need. The block's dataSize must come out below it.
    acmStreamSize(probe, 16000, &asked, ACM_STREAMSIZEF_SOURCE);
    acmStreamClose(probe, 0);
    EXPECT_LT(dataSize, asked);
    EXPECT_GT(dataSize, 900u);  // about one second at 8 kbit/s

    if (!qel::test::haveTool("ffmpeg")) return;
    qel::test::TempDir dir;
    auto path = dir / "block.mp3";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(block.get() + 72), dataSize);
    auto decoded = qel::test::ffmpegDecode(path);
    ASSERT_GE(decoded.size(), 7200u);
    EXPECT_NEAR(qel::test::componentAmplitude(decoded.data() + 2000, 4000, 440, 8000), 12000, 3000);
}

TEST_F(Compress, SizeAskedOfAnOldStreamIsForgottenOnReopen) {
    auto tone = qel::test::tone(440, 8000, 1000);
    const auto* pcm = reinterpret_cast<const std::uint8_t*>(tone.data());
    SoundBlasterCompress c;
    // GSM 6.10 packs 320 samples into 65 bytes, so 1000 samples round up to 4 blocks, or 260
    // bytes.
    ASSERT_EQ(c.OpenDeviceStream(Record(1, 8000, 16, 49).get()), 1);  // 1000 samples: 4 GSM blocks
    std::uint32_t size = 0;
    ASSERT_NE(c.ConvertWithHeaderRoom(pcm, 2000, 72, size), nullptr);
    EXPECT_EQ(size, 4u * 65);
    // Had the GSM size been kept, the size would read 260. A PCM-to-PCM conversion must instead
    // give 2000 bytes, identical to the input.
    ASSERT_EQ(c.OpenDeviceStream(Record(1, 8000, 16, 1).get()), 1);  // same length, PCM now
    auto block = c.ConvertWithHeaderRoom(pcm, 2000, 72, size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(size, 2000u);
    EXPECT_EQ(std::memcmp(block.get() + 72, pcm, 2000), 0);
}

TEST_F(Compress, AFailedSizeQueryIsReportedEachTimeAndNotKept) {
    SoundBlasterCompress c;
    ASSERT_EQ(c.OpenDeviceStream(Record(1, 8000, 16, 17).get()), 1);
    std::uint8_t half[1] = {0};
    std::uint32_t size = 0;
    // One byte is less than one 16-bit sample, so the size query fails. The failure is reported on
    // each call.
    EXPECT_EQ(c.ConvertWithHeaderRoom(half, 1, 72, size), nullptr);  // less than one sample
    EXPECT_EQ(c.ConvertWithHeaderRoom(half, 1, 72, size), nullptr);
    const std::string tooSmall = Cp1251("Исходный буфер слишком мал для преобразования");
    EXPECT_EQ(errors, (std::vector<std::string>{tooSmall, tooSmall}));
    auto tone = qel::test::tone(440, 8000, 505);
    // 505 samples (1010 bytes) make exactly one 256-byte IMA block, showing the earlier failures
    // left nothing behind.
    EXPECT_NE(c.ConvertWithHeaderRoom(reinterpret_cast<const std::uint8_t*>(tone.data()), 1010, 72, size), nullptr);
    EXPECT_EQ(size, 256u);
}

TEST_F(Compress, EightBitCaptureRoundTripsThroughGsm) {
    SoundBlasterCompress enc, dec;
    ASSERT_EQ(enc.OpenDeviceStream(Record(4, 8000, 8, 49).get()), 1);
    ASSERT_EQ(dec.OpenStream(enc.DestFormat(), enc.SourceFormat()), 1);
    auto tone = qel::test::tone(300, 8000, 8000, 8000);
    std::vector<std::uint8_t> in8(8000);
    // Turns 16-bit into unsigned 8-bit by taking the high byte and offsetting it by 128.
    for (std::size_t i = 0; i < 8000; ++i) in8[i] = static_cast<std::uint8_t>((tone[i] >> 8) + 128);
    std::uint32_t size = 0, pcmLen = 0;
    auto block = enc.ConvertWithHeaderRoom(in8.data(), 8000, 72, size);
    ASSERT_NE(block, nullptr);
    // 8000 samples divided by 320 per GSM block gives 25 blocks of 65 bytes, 1625 in all.
    EXPECT_EQ(size, 25u * 65);
    auto pcm = dec.Convert(1, block.get() + 72, size, 0, 0, &pcmLen);
    ASSERT_NE(pcm, nullptr);
    ASSERT_EQ(pcmLen, 8000u);
    std::vector<std::int16_t> y(8000);
    // Scales back to 16-bit. The measurement skips the first 800 samples (100 ms) and expects the
    // 300 Hz amplitude near the 8000 that was sent.
    for (std::size_t i = 0; i < 8000; ++i) y[i] = static_cast<std::int16_t>((pcm[i] - 128) * 256);
    EXPECT_NEAR(qel::test::componentAmplitude(y.data() + 800, 7200, 300, 8000), 8000, 1500);
}

}  // namespace
