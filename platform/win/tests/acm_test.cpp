#include "win/msacm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "win/acm_mp3.h"
#include "win/test_audio.h"
#include "win/test_tools.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A format record with room for codec extra bytes.
struct Format {
    alignas(4) std::uint8_t bytes[84] = {};
    WAVEFORMATEX* wfx() { return reinterpret_cast<WAVEFORMATEX*>(bytes); }
};

Format pcm(DWORD rate, WORD bits, WORD channels = 1) {
    Format f;
    auto* w = f.wfx();
    w->wFormatTag = WAVE_FORMAT_PCM;
    w->nChannels = channels;
    w->nSamplesPerSec = rate;
    w->nBlockAlign = static_cast<WORD>(channels * bits / 8);
    w->nAvgBytesPerSec = rate * w->nBlockAlign;
    w->wBitsPerSample = bits;
    return f;
}

Format ima(DWORD rate) {
    Format f;
    auto* w = reinterpret_cast<IMAADPCMWAVEFORMAT*>(f.bytes);
    w->wfx = {WAVE_FORMAT_IMA_ADPCM, 1, rate, rate == 16000 ? 8110u : 4055u, 256, 4, 2};
    w->wSamplesPerBlock = 505;
    return f;
}

Format gsm(DWORD rate) {
    Format f;
    auto* w = reinterpret_cast<GSM610WAVEFORMAT*>(f.bytes);
    w->wfx = {WAVE_FORMAT_GSM610, 1, rate, rate == 16000 ? 3250u : 1625u, 65, 0, 2};
    w->wSamplesPerBlock = 320;
    return f;
}

Format mp3(DWORD rate) {
    Format f;
    auto* w = reinterpret_cast<MPEGLAYER3WAVEFORMAT*>(f.bytes);
    w->wfx = {WAVE_FORMAT_MPEGLAYER3, 1, rate, rate == 16000 ? 2000u : 1000u, 1, 0, 12};
    w->wID = 1;
    w->fdwFlags = 2;
    w->nBlockSize = 72;
    w->nFramesPerBlock = 1;
    w->nCodecDelay = 1393;
    return f;
}

Format trueSpeech(DWORD rate) {
    Format f;
    auto* w = reinterpret_cast<TRUESPEECHWAVEFORMAT*>(f.bytes);
    w->wfx = {WAVE_FORMAT_DSPGROUP_TRUESPEECH, 1, rate, 1067, 32, 1, 32};
    w->wRevision = 1;
    w->nSamplesPerBlock = 240;
    return f;
}

Bytes asBytes(const std::vector<std::int16_t>& s) {
    Bytes b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

std::vector<std::int16_t> asSamples(const Bytes& b) {
    std::vector<std::int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// One open stream; converts whole buffers the way the capture code does.
class Stream {
public:
    Stream(Format src, Format dst) : src_(src), dst_(dst) {
        result = acmStreamOpen(&h_, nullptr, src_.wfx(), dst_.wfx(), nullptr, 0, 0, 0);
    }
    ~Stream() {
        if (h_) acmStreamClose(h_, 0);
    }
    HACMSTREAM handle() const { return h_; }

    DWORD sizeFor(DWORD srcBytes) {
        DWORD out = 0;
        EXPECT_EQ(acmStreamSize(h_, srcBytes, &out, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
        return out;
    }

    Bytes convert(Bytes src, DWORD flags = ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END,
                  DWORD* srcUsed = nullptr) {
        Bytes dst(std::max<DWORD>(sizeFor(static_cast<DWORD>(src.size())), 1));
        ACMSTREAMHEADER h{};
        h.cbStruct = sizeof h;
        h.pbSrc = src.data();
        h.cbSrcLength = static_cast<DWORD>(src.size());
        h.pbDst = dst.data();
        h.cbDstLength = static_cast<DWORD>(dst.size());
        EXPECT_EQ(acmStreamPrepareHeader(h_, &h, 0), MMSYSERR_NOERROR);
        EXPECT_EQ(acmStreamConvert(h_, &h, flags), MMSYSERR_NOERROR);
        EXPECT_TRUE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
        EXPECT_EQ(acmStreamUnprepareHeader(h_, &h, 0), MMSYSERR_NOERROR);
        EXPECT_LE(h.cbDstLengthUsed, dst.size());
        if (srcUsed) *srcUsed = h.cbSrcLengthUsed;
        dst.resize(h.cbDstLengthUsed);
        return dst;
    }

    MMRESULT result = 0;

private:
    Format src_, dst_;
    HACMSTREAM h_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Opening

struct OpenCase {
    const char* name;
    Format src, dst;
    MMRESULT expected;
};

TEST(AcmStreamOpen, ChoosesACodecOrRefusesTheConversion) {
    Format stereoIma = ima(8000);
    stereoIma.wfx()->nChannels = 2;
    Format oddGsm = gsm(8000);
    oddGsm.wfx()->nBlockAlign = 64;
    const OpenCase cases[] = {
        {"pcm 16 to 8 bits", pcm(8000, 16), pcm(8000, 8), MMSYSERR_NOERROR},
        {"pcm rate change", pcm(8000, 16), pcm(22050, 16), MMSYSERR_NOERROR},
        {"pcm channel change", pcm(8000, 16, 1), pcm(8000, 16, 2), ACMERR_NOTPOSSIBLE},
        {"ima encode 16 bits", pcm(8000, 16), ima(8000), MMSYSERR_NOERROR},
        {"ima encode 8 bits", pcm(16000, 8), ima(16000), MMSYSERR_NOERROR},
        {"ima decode", ima(8000), pcm(8000, 16), MMSYSERR_NOERROR},
        {"ima rate differs", pcm(16000, 16), ima(8000), ACMERR_NOTPOSSIBLE},
        {"ima stereo", pcm(8000, 16), stereoIma, ACMERR_NOTPOSSIBLE},
        {"gsm encode", pcm(8000, 16), gsm(8000), MMSYSERR_NOERROR},
        {"gsm decode", gsm(8000), pcm(8000, 16), MMSYSERR_NOERROR},
        {"gsm odd block", pcm(8000, 16), oddGsm, ACMERR_NOTPOSSIBLE},
        {"mp3 encode 8 kHz", pcm(8000, 16), mp3(8000), MMSYSERR_NOERROR},
        {"mp3 encode 16 kHz", pcm(16000, 16), mp3(16000), MMSYSERR_NOERROR},
        {"mp3 decode", mp3(8000), pcm(8000, 16), MMSYSERR_NOERROR},
        {"mp3 rate unknown to mpeg", pcm(9000, 16), mp3(9000), ACMERR_NOTPOSSIBLE},
        {"truespeech encode", pcm(8000, 16), trueSpeech(8000), ACMERR_NOTPOSSIBLE},
        {"truespeech decode", trueSpeech(8000), pcm(8000, 16), ACMERR_NOTPOSSIBLE},
        {"coded to coded", ima(8000), gsm(8000), ACMERR_NOTPOSSIBLE},
    };
    for (const auto& c : cases) {
        Stream s(c.src, c.dst);
        EXPECT_EQ(s.result, c.expected) << c.name;
        EXPECT_EQ(s.handle() != nullptr, c.expected == MMSYSERR_NOERROR) << c.name;
    }
}

TEST(AcmStreamOpen, QueryOpensNothingAndCallbacksAreRefused) {
    Format s = pcm(8000, 16), d = ima(8000);
    HACMSTREAM h = reinterpret_cast<HACMSTREAM>(1);
    EXPECT_EQ(acmStreamOpen(&h, nullptr, s.wfx(), d.wfx(), nullptr, 0, 0, ACM_STREAMOPENF_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(acmStreamOpen(nullptr, nullptr, s.wfx(), d.wfx(), nullptr, 0, 0, ACM_STREAMOPENF_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamOpen(&h, nullptr, s.wfx(), d.wfx(), nullptr, 1234, 0, 0), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(acmStreamOpen(&h, nullptr, nullptr, d.wfx(), nullptr, 0, 0, 0), MMSYSERR_INVALPARAM);
    // Non-real-time is accepted (the capture code asks for it with TrueSpeech).
    EXPECT_EQ(acmStreamOpen(&h, nullptr, s.wfx(), d.wfx(), nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamClose(h, 0), MMSYSERR_NOERROR);
}

TEST(AcmStreamHeaders, MisuseGivesErrorsNotCrashes) {
    Stream s(pcm(8000, 16), ima(8000));
    Bytes src(1010 * 2), dst(256);
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof h;
    h.pbSrc = src.data();
    h.cbSrcLength = 1010;
    h.pbDst = dst.data();
    h.cbDstLength = 256;
    EXPECT_EQ(acmStreamConvert(s.handle(), &h, ACM_STREAMCONVERTF_END), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamUnprepareHeader(s.handle(), &h, 0), ACMERR_UNPREPARED);
    ASSERT_EQ(acmStreamPrepareHeader(s.handle(), &h, 0), MMSYSERR_NOERROR);
    h.cbDstLength = 512;  // longer than the prepared buffer
    EXPECT_EQ(acmStreamConvert(s.handle(), &h, ACM_STREAMCONVERTF_END), MMSYSERR_INVALPARAM);
    h.cbDstLength = 256;
    EXPECT_EQ(acmStreamConvert(s.handle(), &h, 0x1000), MMSYSERR_INVALFLAG);
    EXPECT_EQ(acmStreamConvert(s.handle(), &h, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END), MMSYSERR_NOERROR);
    EXPECT_EQ(h.cbDstLengthUsed, 256u);  // 505 samples fill the one block that fits
    EXPECT_EQ(h.cbSrcLengthUsed, 1010u);
    EXPECT_EQ(acmStreamUnprepareHeader(s.handle(), &h, 0), MMSYSERR_NOERROR);

    DWORD size = 0;
    HACMSTREAM bogus = reinterpret_cast<HACMSTREAM>(&size);
    EXPECT_EQ(acmStreamSize(bogus, 100, &size, ACM_STREAMSIZEF_SOURCE), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamConvert(bogus, &h, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamClose(bogus, 0), MMSYSERR_INVALHANDLE);

    HACMSTREAM closed = nullptr;
    Format a = pcm(8000, 16), b = gsm(8000);
    ASSERT_EQ(acmStreamOpen(&closed, nullptr, a.wfx(), b.wfx(), nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(acmStreamClose(closed, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamSize(closed, 640, &size, ACM_STREAMSIZEF_SOURCE), MMSYSERR_INVALHANDLE);
}

// ---------------------------------------------------------------------------------------------
// Sizes: a captured block of the usual durations is a whole number of codec blocks.

struct SizeCase {
    const char* name;
    Format src, dst;
    DWORD srcBytes, dstBytes;
};

TEST(AcmStreamSize, CapturedBlocksAreWholeCodecBlocks) {
    const SizeCase cases[] = {
        {"ima 1010 ms at 8 kHz", pcm(8000, 16), ima(8000), 8080 * 2, 16 * 256},
        {"ima 1010 ms at 16 kHz", pcm(16000, 16), ima(16000), 16160 * 2, 32 * 256},
        {"ima 8-bit source", pcm(8000, 8), ima(8000), 8080, 16 * 256},
        {"ima partial block rounds up", pcm(8000, 16), ima(8000), 506 * 2, 2 * 256},
        {"ima decode", ima(8000), pcm(8000, 16), 16 * 256, 8080 * 2},
        {"gsm 1000 ms at 8 kHz", pcm(8000, 16), gsm(8000), 8000 * 2, 25 * 65},
        {"gsm 1000 ms at 16 kHz", pcm(16000, 16), gsm(16000), 16000 * 2, 50 * 65},
        {"gsm decode", gsm(8000), pcm(8000, 16), 25 * 65, 8000 * 2},
        {"pcm same rate to 8 bits", pcm(8000, 16), pcm(8000, 8), 8000 * 2, 8000},
        {"nothing to convert", pcm(8000, 16), ima(8000), 0, 0},
    };
    for (const auto& c : cases) {
        Stream s(c.src, c.dst);
        ASSERT_EQ(s.result, MMSYSERR_NOERROR) << c.name;
        EXPECT_EQ(s.sizeFor(c.srcBytes), c.dstBytes) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Codecs against ffmpeg and against the input tone.

class AcmCodec : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qel::test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }
    qel::test::TempDir dir;
};

TEST_F(AcmCodec, ImaAdpcmBlocksDecodeInFfmpegExactlyAsOurDecoderDoes) {
    for (DWORD rate : {8000u, 16000u}) {
        const std::size_t n = rate * 1010 / 1000;
        auto in = qel::test::tone(440, rate, n);
        Stream enc(pcm(rate, 16), ima(rate));
        Bytes coded = enc.convert(asBytes(in));
        ASSERT_EQ(coded.size(), n / 505 * 256);

        Format f = ima(rate);
        auto path = dir / ("ima" + std::to_string(rate) + ".wav");
        qel::test::writeWav(path, f.wfx(), coded.data(), coded.size(), static_cast<std::uint32_t>(n));
        auto ref = qel::test::ffmpegDecode(path);
        ASSERT_EQ(ref.size(), n);

        Stream dec(ima(rate), pcm(rate, 16));
        auto ours = asSamples(dec.convert(coded));
        ASSERT_EQ(ours.size(), n);
        EXPECT_EQ(ours, ref) << "rate " << rate;
        EXPECT_GT(qel::test::snrDb(in.data(), ours.data(), 0, n), 25.0) << "rate " << rate;
    }
}

TEST_F(AcmCodec, GsmBlocksDecodeInFfmpegNearTheInputTone) {
    const std::size_t n = 8000;
    auto in = qel::test::tone(500, 8000, n, 10000);
    Stream enc(pcm(8000, 16), gsm(8000));
    Bytes coded = enc.convert(asBytes(in));
    ASSERT_EQ(coded.size(), 25u * 65);
    Format f = gsm(8000);
    auto path = dir / "gsm.wav";
    qel::test::writeWav(path, f.wfx(), coded.data(), coded.size(), n);
    auto ref = qel::test::ffmpegDecode(path);
    ASSERT_EQ(ref.size(), n);

    Stream dec(gsm(8000), pcm(8000, 16));
    auto ours = asSamples(dec.convert(coded));
    ASSERT_EQ(ours.size(), n);
    for (const auto* y : {&ref, &ours}) {
        // GSM keeps the tone, not the waveform: compare the tone's amplitude and the noise
        // around it after the codec has settled.
        double a = qel::test::componentAmplitude(y->data() + 800, n - 800, 500, 8000);
        EXPECT_NEAR(a, 10000, 2500);
        EXPECT_LT(qel::test::componentAmplitude(y->data() + 800, n - 800, 1700, 8000), 500);
    }
    // Both decoders are the same GSM 06.10 algorithm: within a step of rounding.
    int worst = 0;
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(ours[i] - ref[i]));
    EXPECT_LE(worst, 8);
}

// A loud tone cut off in mid-block, as the demo's "Yard" channel hears it, coded and decoded as the
// capture library and the centre do (one block with its own codec state). What follows the burst
// is the GSM 06.10 codec's own: a slow wander of some 0.25 s that a sox round trip of the same
// signal shows alike, sample for sample; nothing of it comes from the streams around the codec.
TEST_F(AcmCodec, GsmSilenceAfterABurstIsTheCodecsOwn) {
    if (!qel::test::haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    const std::size_t n = 8000, burst = 5600;  // 700 ms of 800 Hz at 90 %, then silence
    auto in = qel::test::tone(800, 8000, burst, 0.9 * 32767);
    in.resize(n, 0);
    Stream enc(pcm(8000, 16), gsm(8000));
    Stream dec(gsm(8000), pcm(8000, 16));
    auto ours = asSamples(dec.convert(enc.convert(asBytes(in))));
    ASSERT_EQ(ours.size(), n);

    Format f = pcm(8000, 16);
    const auto wav = dir / "burst.wav", coded = dir / "burst.gsm", back = dir / "burst-sox.wav";
    qel::test::writeWav(wav, f.wfx(), in.data(), n * 2, static_cast<std::uint32_t>(n));
    qel::test::RunCommand("sox '" + wav.string() + "' -t gsm '" + coded.string() + "' && sox -t gsm -r 8000 -c 1 '" +
                          coded.string() + "' -b 16 '" + back.string() + "'");
    auto sox = qel::test::ffmpegDecode(back);
    ASSERT_GE(sox.size(), n);

    int worst = 0;
    for (std::size_t i = burst; i < n; ++i) worst = std::max(worst, std::abs(ours[i] - sox[i]));
    EXPECT_LE(worst, 8) << "the silence after the burst differs from sox's";
    // From 250 ms after the burst the codec is back to near silence.
    const std::size_t settled = burst + 2000;
    for (const auto* y : {&ours, &sox}) {
        int loudest = 0;
        for (std::size_t i = settled; i < n; ++i) loudest = std::max(loudest, std::abs(int((*y)[i])));
        EXPECT_LT(loudest, 400);
    }
}

TEST_F(AcmCodec, Mp3BlocksDecodeInFfmpegAndThroughOurStream) {
    for (DWORD rate : {8000u, 16000u}) {
        const std::size_t n = rate;
        auto in = qel::test::tone(440, rate, n, 12000);
        Stream enc(pcm(rate, 16), mp3(rate));
        ASSERT_EQ(enc.result, MMSYSERR_NOERROR);
        DWORD asked = enc.sizeFor(static_cast<DWORD>(n * 2));
        Bytes coded = enc.convert(asBytes(in));
        ASSERT_GT(coded.size(), 0u);
        EXPECT_LT(coded.size(), asked);  // the conversion tells how much it made
        // Constant bit rate: about one second's worth of bytes plus the codec delay, behind an
        // information frame ("Info" after the header and 9 bytes of side information) of the
        // lowest bit rate that holds it: 24 kbit/s (216 bytes) at 8 kHz, 40 kbit/s (180) at 16 kHz.
        ASSERT_GT(coded.size(), 17u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(coded.data()) + 13, 4), "Info");
        const double info = rate == 8000 ? 216 : 180;
        EXPECT_NEAR(double(coded.size()) - info, rate / 8.0, rate / 8.0 * 0.35);

        auto path = dir / ("mp3" + std::to_string(rate) + ".mp3");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(coded.data()), coded.size());
        auto ref = qel::test::ffmpegDecode(path);
        ASSERT_GE(ref.size(), n * 9 / 10) << rate;
        Stream dec(mp3(rate), pcm(rate, 16));
        auto ours = asSamples(dec.convert(coded));
        ASSERT_GE(ours.size(), n * 9 / 10) << rate;
        for (const auto* y : {&ref, &ours}) {
            std::size_t m = std::min(y->size(), n);
            double a = qel::test::componentAmplitude(y->data() + m / 4, m / 2, 440, rate);
            EXPECT_NEAR(a, 12000, 3000) << rate;
        }
    }
}

// Silence, then a chirp that starts at full strength: a signal that lines up with itself at
// one offset only.
std::vector<std::int16_t> onsetAt(std::size_t onset, std::size_t n, double rate) {
    std::vector<std::int16_t> v(n, 0);
    for (std::size_t i = onset; i < n; ++i) {
        const double t = static_cast<double>(i - onset) / rate;
        v[i] = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * M_PI * (200 * t + 600 * t * t))));
    }
    return v;
}

// The offset (0 to maxLag) at which y lines up best with x.
std::size_t bestLag(const std::vector<std::int16_t>& x, const std::vector<std::int16_t>& y, std::size_t maxLag) {
    std::size_t best = 0;
    double top = -1e300;
    for (std::size_t lag = 0; lag <= maxLag && lag < y.size(); ++lag) {
        double s = 0;
        for (std::size_t i = 0; i < x.size() && i + lag < y.size(); ++i) s += double(x[i]) * y[i + lag];
        if (s > top) top = s, best = lag;
    }
    return best;
}

// Every MP3 stream converted in one call decodes in our decoder to the encoder's and the
// decoder's delay before its first sample: the lead-in the codec reports is where the sound
// really starts. Its information frame tells a gapless decoder (ffmpeg's) both delays and the
// padding, so there the sound starts at once and ends with the last sample encoded. At the
// MPEG-2 and MPEG-2.5 rates the system records and at MPEG-1 rates.
TEST_F(AcmCodec, Mp3LeadInIsWhereTheDecodedSoundStarts) {
    auto mpeg1 = [](DWORD rate) {
        Format f = mp3(rate);
        f.wfx()->nAvgBytesPerSec = 4000;  // 32 kbit/s, the lowest MPEG-1 bit rate
        return f;
    };
    const struct {
        const char* what;
        Format coded;
    } cases[] = {
        {"MPEG-2.5, 8 kHz", mp3(8000)},   {"MPEG-2.5, 11025 Hz", mp3(11025)}, {"MPEG-2.5, 12 kHz", mp3(12000)},
        {"MPEG-2, 16 kHz", mp3(16000)},   {"MPEG-2, 22050 Hz", mp3(22050)},   {"MPEG-2, 24 kHz", mp3(24000)},
        {"MPEG-1, 32 kHz", mpeg1(32000)}, {"MPEG-1, 44100 Hz", mpeg1(44100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Format coded = c.coded;
        const DWORD rate = coded.wfx()->nSamplesPerSec;
        const int leadIn = qel::acmMp3LeadIn(coded.wfx());
        // LAME's delay at these settings and mpg123's synthesis delay.
        EXPECT_EQ(leadIn, 576 + qel::kMp3DecoderDelay);
        const std::size_t n = rate / 2, onset = n / 5;
        auto in = onsetAt(onset, n, rate);
        Stream enc(pcm(rate, 16), coded);
        ASSERT_EQ(enc.result, MMSYSERR_NOERROR);
        Bytes stream = enc.convert(asBytes(in));
        Stream dec(coded, pcm(rate, 16));
        auto ours = asSamples(dec.convert(stream));
        auto path = dir / ("onset" + std::to_string(rate) + ".mp3");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
        auto ref = qel::test::ffmpegDecode(path);
        EXPECT_EQ(bestLag(in, ours, 2000), static_cast<std::size_t>(leadIn));
        // Everything encoded comes out after the lead-in, and less than a frame behind it.
        const std::size_t frame = rate >= 32000 ? 1152 : 576;
        EXPECT_GE(ours.size(), leadIn + n);
        EXPECT_LT(ours.size(), leadIn + n + frame);
        EXPECT_EQ(bestLag(in, ref, 2000), 0u) << "ffmpeg";
        EXPECT_EQ(ref.size(), n) << "ffmpeg";
    }
}

TEST(AcmMp3LeadIn, IsUnknownForFormatsTheCodecDoesNotEncode) {
    Format stereo = mp3(8000);
    stereo.wfx()->nChannels = 2;
    Format oddRate = mp3(9000);
    Format lowMpeg1 = mp3(44100);  // 8 kbit/s is below every MPEG-1 bit rate
    Format noRate = mp3(8000);
    noRate.wfx()->nAvgBytesPerSec = 0;
    Format linear = pcm(8000, 16);
    for (Format* f : {&stereo, &oddRate, &lowMpeg1, &noRate, &linear}) EXPECT_EQ(qel::acmMp3LeadIn(f->wfx()), -1);
    EXPECT_EQ(qel::acmMp3LeadIn(nullptr), -1);
}

// ---------------------------------------------------------------------------------------------
// Round trips through our own decoders and PCM conversions against sox.

TEST(AcmRoundTrip, EightBitSourcesEncodeAndDecode) {
    auto in16 = qel::test::tone(300, 8000, 8080, 8000);
    Bytes in8(in16.size());
    for (std::size_t i = 0; i < in16.size(); ++i) in8[i] = static_cast<std::uint8_t>((in16[i] >> 8) + 128);
    for (Format coded : {ima(8000), gsm(8000)}) {
        Stream enc(pcm(8000, 8), coded);
        Stream dec(coded, pcm(8000, 8));
        Bytes out = dec.convert(enc.convert(in8));
        ASSERT_GE(out.size(), 8000u);
        std::vector<std::int16_t> y(8000);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::int16_t>((out[i] - 128) * 256);
        EXPECT_NEAR(qel::test::componentAmplitude(y.data() + 800, 7200, 300, 8000), 8000, 1500)
            << coded.wfx()->wFormatTag;
    }
}

TEST(AcmRoundTrip, StreamingInPiecesMatchesOneWholeConversion) {
    auto in = asBytes(qel::test::tone(700, 8000, 8080));
    Stream whole(pcm(8000, 16), ima(8000));
    Bytes all = whole.convert(in);

    Stream pieces(pcm(8000, 16), ima(8000));
    Bytes joined;
    std::size_t pos = 0;
    DWORD flags = ACM_STREAMCONVERTF_START;
    while (pos < in.size()) {
        std::size_t len = std::min<std::size_t>(1500, in.size() - pos);
        Bytes part(in.begin() + pos, in.begin() + pos + len);
        DWORD used = 0;
        bool last = pos + len == in.size();
        Bytes out = pieces.convert(part, flags | (last ? ACM_STREAMCONVERTF_END : 0), &used);
        joined.insert(joined.end(), out.begin(), out.end());
        EXPECT_EQ(used % 1010, last ? used % 1010 : 0u);  // only whole blocks until the end
        pos += used ? used : len;
        flags = 0;
        if (!used) break;
    }
    EXPECT_EQ(joined, all);
}

TEST(AcmRoundTrip, PcmConversionsAgreeWithSox) {
    if (!qel::test::haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    qel::test::TempDir dir;
    auto in = qel::test::tone(440, 8000, 8000, 20000);
    auto inPath = dir / "in.raw";
    std::ofstream(inPath, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size() * 2);

    // 16 to 8 bits: sox without dither rounds to the nearest step as we do.
    auto out8 = dir / "out8.raw";
    std::string cmd = "sox -D -t raw -r 8000 -e signed -b 16 -c 1 '" + inPath.string() +
                      "' -t raw -e unsigned -b 8 '" + out8.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto ref8 = qel::test::readFile(out8);
    Stream to8(pcm(8000, 16), pcm(8000, 8));
    Bytes ours8 = to8.convert(asBytes(in));
    ASSERT_EQ(ours8.size(), ref8.size());
    int worst = 0;
    for (std::size_t i = 0; i < ours8.size(); ++i) worst = std::max(worst, std::abs(ours8[i] - ref8[i]));
    EXPECT_LE(worst, 1);

    // 8000 to 11025 Hz: sox's band-limited resampler against our interpolation.
    auto out11 = dir / "out11.raw";
    cmd = "sox -D -t raw -r 8000 -e signed -b 16 -c 1 '" + inPath.string() + "' -t raw -r 11025 -e signed -b 16 '" +
          out11.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto b = qel::test::readFile(out11);
    std::vector<std::int16_t> ref(b.size() / 2);
    std::memcpy(ref.data(), b.data(), ref.size() * 2);
    Stream up(pcm(8000, 16), pcm(11025, 16));
    auto ours = asSamples(up.convert(asBytes(in)));
    ASSERT_NEAR(double(ours.size()), double(ref.size()), 2);
    std::size_t m = std::min(ours.size(), ref.size());
    EXPECT_GT(qel::test::snrDb(ref.data(), ours.data(), 200, m - 200), 30.0);
}

}  // namespace

namespace {

// Coded blocks come from outside (the host hands them back for playback): damaged or random
// data decodes to something or fails, never past the buffers (the sanitizers watch).
TEST(AcmDecoders, RandomAndTruncatedDataNeverOverrun) {
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    const Format coded[] = {ima(8000), gsm(8000), mp3(8000), ima(16000)};
    for (Format f : coded) {
        const DWORD rate = f.wfx()->nSamplesPerSec;
        for (std::size_t len : {1u, 3u, 4u, 5u, 64u, 65u, 66u, 255u, 256u, 257u, 1000u, 4096u}) {
            Bytes junk(len);
            for (auto& b : junk) b = static_cast<std::uint8_t>(next() >> 24);
            for (WORD bits : {WORD{16}, WORD{8}}) {
                Stream dec(f, pcm(rate, bits));
                ASSERT_EQ(dec.result, MMSYSERR_NOERROR);
                DWORD size = dec.sizeFor(static_cast<DWORD>(len));
                Bytes dst(size + 1);
                ACMSTREAMHEADER h{};
                h.cbStruct = sizeof h;
                h.pbSrc = junk.data();
                h.cbSrcLength = static_cast<DWORD>(len);
                h.pbDst = dst.data();
                h.cbDstLength = size;
                ASSERT_EQ(acmStreamPrepareHeader(dec.handle(), &h, 0), MMSYSERR_NOERROR);
                MMRESULT r = acmStreamConvert(dec.handle(), &h, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END);
                EXPECT_TRUE(r == MMSYSERR_NOERROR || r == MMSYSERR_ERROR) << r;
                EXPECT_LE(h.cbDstLengthUsed, size);
                EXPECT_LE(h.cbSrcLengthUsed, len);
                acmStreamUnprepareHeader(dec.handle(), &h, 0);
            }
        }
    }
}

}  // namespace
