// Sound blocks of every device kind with frames, written by the real writer: ffmpeg extracts the
// audio track as WAV and it must equal the decoded input (gaps filled by the rules); ffprobe's
// audio and video durations agree within one frame.
#include <algorithm>
#include <cmath>

extern "C" {
#include <spandsp.h>
}

#include "avi_recorder.h"
#include "avi_test_util.h"
#include "config/wave_formats.h"
#include "convert/sound_blaster_compress.h"

using namespace avitest;

namespace {

const double T0 = DateTime(2014, 3, 3, 10, 0, 0);
constexpr int W = 64, H = 48, kFps = 5;

std::vector<std::int16_t> Tone(std::size_t n, double freq, int rate, double amp, std::size_t from = 0) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(amp * std::sin(2 * M_PI * freq * static_cast<double>(i + from) / rate));
    return s;
}
std::vector<std::uint8_t> Bytes(const std::vector<std::int16_t>& s) {
    std::vector<std::uint8_t> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

std::vector<std::uint8_t> ReadAll(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The data chunk of a WAV file.
std::vector<std::uint8_t> WavData(const std::vector<std::uint8_t>& wav) {
    for (std::size_t p = 12; p + 8 <= wav.size();) {
        std::uint32_t size;
        std::memcpy(&size, &wav[p + 4], 4);
        if (std::memcmp(&wav[p], "data", 4) == 0)
            return {wav.begin() + static_cast<long>(p + 8),
                    wav.begin() + static_cast<long>(std::min<std::size_t>(wav.size(), p + 8 + size))};
        p += 8 + size + (size & 1);
    }
    return {};
}

// The audio track as ffmpeg extracts it into a WAV file (stream copy: the PCM as stored).
std::vector<std::uint8_t> ExtractWav(const fs::path& avi) {
    fs::path wav = avi;
    wav += ".wav";
    Run("ffmpeg -v error -y -i " + Q(avi) + " -map 0:a -c:a copy " + Q(wav));
    auto data = WavData(ReadAll(wav));
    fs::remove(wav);
    return data;
}

// Coded data wrapped in a WAV file of its format, decoded by ffmpeg to 16-bit samples.
std::vector<std::uint8_t> FfmpegDecode(const fs::path& dir, const WAVEFORMATEX* fmt, const std::vector<std::uint8_t>& data) {
    const std::uint32_t fmtSize = 18 + fmt->cbSize;
    std::vector<std::uint8_t> wav;
    auto put = [&](const void* p, std::size_t n) {
        auto* b = static_cast<const std::uint8_t*>(p);
        wav.insert(wav.end(), b, b + n);
    };
    const std::uint32_t riff = 4 + 8 + fmtSize + 8 + static_cast<std::uint32_t>(data.size());
    const std::uint32_t dataSize = static_cast<std::uint32_t>(data.size());
    put("RIFF", 4), put(&riff, 4), put("WAVE", 4), put("fmt ", 4), put(&fmtSize, 4), put(fmt, fmtSize);
    put("data", 4), put(&dataSize, 4), put(data.data(), data.size());
    // An MP3 block is an MP3 stream of its own: ffmpeg reads it as such, with its information frame.
    const bool mp3 = fmt->wFormatTag == WAVE_FORMAT_MPEGLAYER3;
    fs::path in = dir / (mp3 ? "coded.mp3" : "coded.wav"), out = dir / "decoded.raw";
    {
        std::ofstream o(in, std::ios::binary);
        if (mp3) {
            o.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        } else {
            o.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
        }
    }
    Run("ffmpeg -v error -y -i " + Q(in) + " -f s16le -ac 1 " + Q(out));
    auto pcm = ReadAll(out);
    fs::remove(in);
    fs::remove(out);
    return pcm;
}

struct Recording {
    void* h;
    explicit Recording(const std::string& prefix) {
        h = _QelAviWriteOpen(prefix.c_str(), 4);
        _QelAviWriteSetVideoQuality(h, 0x100 + 50);
        _QelAviWriteSetVideoRate(h, 1, kFps);
    }
    void Block(const std::vector<std::uint8_t>& b) { EXPECT_EQ(_QelAviWriteAudio(h, AsBlock(b)), 1); }
    // Frames over [0, ms) from T0.
    void Frames(int ms) {
        auto f = RawFrame(4, W, H);
        for (int t = 0; t < ms; t += 1000 / kFps)
            _QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), W, H, AddMs(T0, t), nullptr);
    }
    ~Recording() { _QelAviWriteClose(h); }
};

class SoundFilesTest : public AviTest {
protected:
    // The single file's audio track; its duration (bytesPerSecond) is `seconds`, and the video's
    // (frames counted by ffprobe) agrees within one frame, plus any drift the rules leave.
    std::vector<std::uint8_t> Track(double seconds, int bytesPerSecond, double drift = 0, std::size_t count = 1,
                                    std::size_t index = 0) {
        auto files = AviFiles(dir);
        EXPECT_EQ(files.size(), count);
        if (files.size() != count) return {};
        const fs::path& f = files[index];
        EXPECT_EQ(DecodeErrors(f), "");
        auto track = ExtractWav(f);
        const double a = static_cast<double>(track.size()) / bytesPerSecond;
        const std::string v = ProbeFile(f).video;
        const double video = std::atoi(v.substr(v.rfind(',') + 1).c_str()) / static_cast<double>(kFps);
        EXPECT_NEAR(a, seconds, 0.01);
        EXPECT_NEAR(a, video, 1.0 / kFps + drift + 1e-6) << v;
        return track;
    }
};

}  // namespace

TEST_F(SoundFilesTest, CodedBlocksOfEachKindBecomeTheirDecodedPcm) {
    struct Case {
        const char* what;
        std::uint8_t kind;
        int rate, bits, tag;
    } cases[] = {
        {"sound card, 16-bit PCM", 1, 8000, 16, WAVE_FORMAT_PCM},
        {"Bt878, 8-bit PCM", 4, 11025, 8, WAVE_FORMAT_PCM},
        {"voice recorder, IMA ADPCM", 3, 8000, 16, WAVE_FORMAT_IMA_ADPCM},
        {"TW6816, GSM 6.10", 5, 8000, 16, WAVE_FORMAT_GSM610},
        {"IP camera, MPEG Layer-3", 6, 16000, 16, WAVE_FORMAT_MPEGLAYER3},
        {"sound card, MPEG Layer-3 at 8 kHz", 1, 8000, 16, WAVE_FORMAT_MPEGLAYER3},
        {"Bt878, 8-bit MPEG Layer-3 at 11025 Hz", 4, 11025, 8, WAVE_FORMAT_MPEGLAYER3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        PcmFormat pcm;
        TargetFormat coded;
        int blockMs = 1000;
        MakePcmFormat(&pcm, 1, c.bits, static_cast<DWORD>(c.rate));
        MakeTargetFormat(c.bits, static_cast<DWORD>(c.rate), c.tag, &coded, &blockMs);
        qel::sound::SoundBlasterCompress encoder;
        ASSERT_EQ(encoder.OpenStream(&pcm.wfx, &coded.wfx), 1);
        const bool mp3 = c.tag == WAVE_FORMAT_MPEGLAYER3;
        // Each MP3 block is a stream of its own whose information frame gives the encoder's delay
        // and padding: ffmpeg decodes it to exactly the block's sound, which is what the track
        // holds.
        std::vector<std::uint8_t> expected;
        std::vector<std::int16_t> source;
        const std::size_t n = static_cast<std::size_t>(c.rate) * static_cast<std::size_t>(blockMs) / 1000;
        {
            Recording r(prefix);
            for (int b = 0; b < 3; ++b) {
                auto tone = Tone(n, 440, c.rate, 8000, n * static_cast<std::size_t>(b));
                source.insert(source.end(), tone.begin(), tone.end());
                std::vector<std::uint8_t> in = Bytes(tone);
                if (c.bits == 8) {
                    in.resize(n);
                    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(128 + tone[i] / 256);
                }
                std::uint32_t size = 0;
                auto data = encoder.ConvertWithHeaderRoom(in.data(), static_cast<std::uint32_t>(in.size()), 0, size);
                ASSERT_TRUE(data);
                std::vector<std::uint8_t> bytes(data.get(), data.get() + size);
                r.Block(Block72(c.kind, AddMs(T0, blockMs * b), static_cast<std::uint32_t>(blockMs),
                                static_cast<std::uint32_t>(c.rate), static_cast<std::uint16_t>(c.bits),
                                static_cast<std::uint8_t>(c.tag), bytes));
                if (c.tag == WAVE_FORMAT_PCM) {
                    expected.insert(expected.end(), bytes.begin(), bytes.end());
                    continue;
                }
                auto decoded = FfmpegDecode(root.path(), &coded.wfx, bytes);
                if (mp3) {
                    ASSERT_EQ(decoded.size(), n * 2);
                    if (c.bits == 8) {  // 16-bit samples to the nearest 8-bit step
                        for (std::size_t i = 0; i < n; ++i) {
                            const int v = (static_cast<std::int16_t>(decoded[2 * i] | decoded[2 * i + 1] << 8) + 128) >> 8;
                            decoded[i] = static_cast<std::uint8_t>(std::clamp(v, -128, 127) + 128);
                        }
                        decoded.resize(n);
                    }
                }
                expected.insert(expected.end(), decoded.begin(), decoded.end());
            }
            r.Frames(3 * blockMs);
        }
        const int bytesPerSecond = c.rate * c.bits / 8;
        ASSERT_EQ(expected.size(), 3 * n * static_cast<std::size_t>(c.bits / 8));
        auto track = Track(3 * blockMs / 1000.0, bytesPerSecond);
        ASSERT_EQ(track.size(), expected.size());
        if (!mp3) {
            EXPECT_TRUE(track == expected);
            continue;
        }
        // Two MP3 decoders agree to within rounding, not to the bit.
        auto value = [&](const std::vector<std::uint8_t>& b, std::size_t i) {
            return c.bits == 8 ? b[i] - 128 : static_cast<std::int16_t>(b[2 * i] | b[2 * i + 1] << 8);
        };
        int worst = 0;
        for (std::size_t i = 0; i < 3 * n; ++i) worst = std::max(worst, std::abs(value(track, i) - value(expected, i)));
        EXPECT_LE(worst, c.bits == 8 ? 1 : 4);
        // And the track lies on the tone that went in: no shift, and close to it.
        std::vector<std::int16_t> heard(3 * n);
        for (std::size_t i = 0; i < 3 * n; ++i)
            heard[i] = static_cast<std::int16_t>(c.bits == 8 ? value(track, i) * 256 : value(track, i));
        long best = 0;
        double top = -1e300;
        for (long lag = -10; lag <= 10; ++lag) {
            double sum = 0;
            for (std::size_t i = 10; i + 10 < 3 * n; ++i)
                sum += double(source[i]) * heard[static_cast<std::size_t>(static_cast<long>(i) + lag)];
            if (sum > top) top = sum, best = lag;
        }
        EXPECT_EQ(best, 0);
        double signal = 0, noise = 0;
        for (std::size_t i = 0; i < 3 * n; ++i) {
            signal += double(source[i]) * source[i];
            noise += (double(source[i]) - heard[i]) * (double(source[i]) - heard[i]);
        }
        EXPECT_GT(10 * std::log10(signal / std::max(noise, 1.0)), 18.0);
    }
}

TEST_F(SoundFilesTest, PhoneLineBlocksBecomeTheSoundSpandspDecodes) {
    // 3 s of tone, G.726 at 16 kbit/s as the adapters pack it, in 100 ms voice records.
    const auto tone = Tone(24000, 300, 8000, 5000);
    g726_state_t* enc = g726_init(nullptr, 16000, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    std::vector<std::uint8_t> coded(tone.size());
    coded.resize(static_cast<std::size_t>(g726_encode(enc, coded.data(), tone.data(), static_cast<int>(tone.size()))));
    g726_free(enc);
    ASSERT_EQ(coded.size(), 6000u);
    g726_state_t* dec = g726_init(nullptr, 16000, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    std::vector<std::int16_t> ref(coded.size() * 8);
    ref.resize(static_cast<std::size_t>(g726_decode(dec, ref.data(), coded.data(), static_cast<int>(coded.size()))));
    g726_free(dec);
    {
        Recording r(prefix);
        for (int b = 0; b < 3; ++b) {
            std::vector<VoiceRecord> records;
            for (int k = 0; k < 10; ++k) {
                auto from = coded.begin() + (b * 10 + k) * 200;
                records.push_back({2, std::vector<std::uint8_t>(from, from + 200)});
            }
            r.Block(PhoneBlock(AddMs(T0, 1000 * b), 1000, records));
        }
        r.Frames(3000);
    }
    auto track = Track(3.0, 16000);
    EXPECT_TRUE(track == Bytes(ref));
}

TEST_F(SoundFilesTest, PhoneLineSoundCarriesOnAcrossASegmentChange) {
    // 2 s, then 40 s after the expected time 2 s more: two files, the decoder's state running on.
    const auto tone = Tone(32000, 300, 8000, 5000);
    g726_state_t* enc = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    std::vector<std::uint8_t> coded(tone.size());
    coded.resize(static_cast<std::size_t>(g726_encode(enc, coded.data(), tone.data(), static_cast<int>(tone.size()))));
    g726_free(enc);
    g726_state_t* dec = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    std::vector<std::int16_t> ref(coded.size() * 2);
    ref.resize(static_cast<std::size_t>(g726_decode(dec, ref.data(), coded.data(), static_cast<int>(coded.size()))));
    g726_free(dec);
    const int starts[] = {0, 1000, 42000, 43000};
    {
        Recording r(prefix);
        for (int b = 0; b < 4; ++b) {
            auto from = coded.begin() + b * 4000;
            r.Block(PhoneBlock(AddMs(T0, starts[b]), 1000, {{4, std::vector<std::uint8_t>(from, from + 4000)}}));
        }
        auto f = RawFrame(4, W, H);
        for (int t : {0, 200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 42000, 42200, 42400, 42600, 42800, 43000,
                      43200, 43400, 43600, 43800})
            _QelAviWriteVideo(r.h, f.data(), static_cast<int>(f.size()), W, H, AddMs(T0, t), nullptr);
    }
    const auto all = Bytes(ref);
    const std::size_t half = all.size() / 2;
    EXPECT_TRUE(Track(2.0, 16000, 0, 2, 0) == std::vector<std::uint8_t>(all.begin(), all.begin() + static_cast<long>(half)));
    EXPECT_TRUE(Track(2.0, 16000, 0, 2, 1) == std::vector<std::uint8_t>(all.begin() + static_cast<long>(half), all.end()));
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"cam1_03032014_100000__100001_JPEG.avi",
                                                   "cam1_03032014_100042__100044_JPEG.avi"}));
}

TEST_F(SoundFilesTest, GapsAndOverlapsAreMendedInTheFile) {
    // Blocks at 0, 1000 and 2700 ms (350 ms of ramp, the drift 350), then one 900 ms early (the
    // drift -550: a skip of 275 + 4 ms).
    std::vector<std::vector<std::int16_t>> blocks;
    for (int b = 0; b < 4; ++b) blocks.push_back(Tone(8000, 200 + 100 * b, 8000, 7000));
    const int starts[] = {0, 1000, 2700, 2800};
    {
        Recording r(prefix);
        for (int b = 0; b < 4; ++b) r.Block(Block72(1, AddMs(T0, starts[b]), 1000, 8000, 16, 1, Bytes(blocks[b])));
        r.Frames(3800);
    }
    std::vector<std::int16_t> expected;
    auto ramp = [&](int from, int to, int samples, int n) {
        const double step = (to - from) / static_cast<double>(n);
        for (int k = 0; k < samples; ++k) expected.push_back(static_cast<std::int16_t>(from + k * step));
    };
    expected.insert(expected.end(), blocks[0].begin(), blocks[0].end());
    expected.insert(expected.end(), blocks[1].begin(), blocks[1].end());
    ramp(blocks[1].back(), blocks[2].front(), 2800, 2800);
    expected.insert(expected.end(), blocks[2].begin(), blocks[2].end());
    ramp(blocks[2].back(), blocks[3][2231], 32, 32);
    expected.insert(expected.end(), blocks[3].begin() + 2232, blocks[3].end());
    // The sound runs 275 ms longer than its time stamps: the drift that the rules leave.
    auto track = Track(expected.size() / 8000.0, 16000, 0.275);
    EXPECT_TRUE(track == Bytes(expected));
}
