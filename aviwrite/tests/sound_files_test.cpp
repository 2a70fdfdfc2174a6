// Sound blocks of every device kind with frames, written by the real writer: ffmpeg extracts the
// audio track as WAV and it must equal the decoded input, each block at its start time; ffprobe's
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
#include "win/test_audio.h"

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

// Writes bytes to a file.
void WriteFile(const fs::path& f, const std::vector<std::uint8_t>& b) {
    std::ofstream o(f, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::int16_t> ReadS16(const fs::path& f) {
    auto b = ReadAll(f);
    std::vector<std::int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// One ffmpeg run that decodes every input (its options, its file) to mono 16-bit samples.
std::vector<std::vector<std::int16_t>> FfmpegDecodeAll(const fs::path& dir,
                                                       const std::vector<std::pair<std::string, fs::path>>& inputs) {
    std::string cmd = "ffmpeg -nostdin -v error -y";
    for (auto& [options, file] : inputs) cmd += " " + options + " -i " + Q(file);
    for (std::size_t i = 0; i < inputs.size(); ++i)
        cmd += " -map " + std::to_string(i) + ":a -f s16le -ac 1 " + Q(dir / ("out" + std::to_string(i) + ".raw"));
    Run(cmd);
    std::vector<std::vector<std::int16_t>> out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const fs::path f = dir / ("out" + std::to_string(i) + ".raw");
        out.push_back(ReadS16(f));
        fs::remove(f);
    }
    return out;
}

// Where `part` lies in `track` within `tolerance` of every sample, searching positions
// [from, to); -1 when nowhere.
long Find(const std::vector<std::int16_t>& track, const std::int16_t* part, std::size_t n, long from, long to,
          int tolerance) {
    from = std::max(from, 0L);
    to = std::min(to, static_cast<long>(track.size()) - static_cast<long>(n) + 1);
    long best = -1;
    for (long x = from; x < to; ++x) {
        std::size_t i = 0;
        while (i < n && std::abs(track[static_cast<std::size_t>(x) + i] - part[i]) <= tolerance) ++i;
        // The nearest of equal places wins (there is one: the sound is a sweep with noise).
        if (i == n) {
            best = x;
            break;
        }
    }
    return best;
}

// Coded data wrapped in a WAV file of its format, decoded by ffmpeg to 16-bit samples.
std::vector<std::uint8_t> FfmpegDecode(const fs::path& dir, const WAVEFORMATEX* fmt, const std::vector<std::uint8_t>& data) {
    // An MP3 block is an MP3 stream of its own: ffmpeg reads it as such, with its information frame.
    const bool mp3 = fmt->wFormatTag == WAVE_FORMAT_MPEGLAYER3;
    fs::path in = dir / (mp3 ? "coded.mp3" : "coded.wav"), out = dir / "decoded.raw";
    if (mp3) {
        std::ofstream o(in, std::ios::binary);
        o.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    } else {
        qel::test::writeWav(in, fmt, data.data(), data.size(), 0);
    }
    Run("ffmpeg -v error -y -i " + Q(in) + " -f s16le -ac 1 " + Q(out));
    auto pcm = ReadAll(out);
    fs::remove(in);
    fs::remove(out);
    return pcm;
}

// Sound blocks of a device kind in a format.
struct BlockFormat {
    const char* what;
    std::uint8_t kind;
    int rate, bits, tag;
};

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
    // The file's audio track; its duration (bytesPerSecond) is `seconds`, and the video's
    // (frames counted by ffprobe) agrees within one frame.
    std::vector<std::uint8_t> Track(double seconds, int bytesPerSecond, std::size_t count = 1, std::size_t index = 0) {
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
        EXPECT_NEAR(a, video, 1.0 / kFps + 1e-6) << v;
        return track;
    }
};

}  // namespace

TEST_F(SoundFilesTest, CodedBlocksOfEachKindBecomeTheirDecodedPcm) {
    const BlockFormat cases[] = {
        {"sound card, 16-bit PCM", 1, 8000, 16, WAVE_FORMAT_PCM},
        {"Bt878, 8-bit PCM", 4, 11025, 8, WAVE_FORMAT_PCM},
        {"voice recorder, IMA ADPCM", 3, 8000, 16, WAVE_FORMAT_IMA_ADPCM},
        {"TW6816, GSM 6.10", 5, 8000, 16, WAVE_FORMAT_GSM610},
        {"IP camera, MPEG Layer-3", 6, 16000, 16, WAVE_FORMAT_MPEGLAYER3},
        {"sound card, MPEG Layer-3 at 8 kHz", 1, 8000, 16, WAVE_FORMAT_MPEGLAYER3},
        {"Bt878, 8-bit MPEG Layer-3 at 11025 Hz", 4, 11025, 8, WAVE_FORMAT_MPEGLAYER3},
    };
    for (const BlockFormat& c : cases) {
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
    EXPECT_TRUE(Track(2.0, 16000, 2, 0) == std::vector<std::uint8_t>(all.begin(), all.begin() + static_cast<long>(half)));
    EXPECT_TRUE(Track(2.0, 16000, 2, 1) == std::vector<std::uint8_t>(all.begin() + static_cast<long>(half), all.end()));
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"cam1_03032014_100000__100001_JPEG.avi",
                                                   "cam1_03032014_100042__100044_JPEG.avi"}));
}

TEST_F(SoundFilesTest, GapsAndOverlapsAreMendedInTheFile) {
    // Blocks at 0, 1000 and 2700 ms (700 ms of ramp), then one at 2800 ms, which overlaps the
    // sound written by 900 ms: its last 100 ms follow.
    std::vector<std::vector<std::int16_t>> blocks;
    for (int b = 0; b < 4; ++b) blocks.push_back(Tone(8000, 200 + 100 * b, 8000, 7000));
    const int starts[] = {0, 1000, 2700, 2800};
    {
        Recording r(prefix);
        for (int b = 0; b < 4; ++b) r.Block(Block72(1, AddMs(T0, starts[b]), 1000, 8000, 16, 1, Bytes(blocks[b])));
        r.Frames(3800);
    }
    std::vector<std::int16_t> expected;
    expected.insert(expected.end(), blocks[0].begin(), blocks[0].end());
    expected.insert(expected.end(), blocks[1].begin(), blocks[1].end());
    const int from = blocks[1].back(), to = blocks[2].front();
    for (int k = 0; k < 5600; ++k) expected.push_back(static_cast<std::int16_t>(from + k * ((to - from) / 5600.0)));
    expected.insert(expected.end(), blocks[2].begin(), blocks[2].end());
    expected.insert(expected.end(), blocks[3].begin() + 7200, blocks[3].end());
    // The sound ends where the last block's stamp says, with the pictures.
    auto track = Track(3.8, 16000);
    EXPECT_TRUE(track == Bytes(expected));
}

// Capture blocks stamped where their sound was heard, with sound lost between them, stamps that
// overlap the sound written, a short last block and stamps that jitter by less than 2 ms: every
// sample of every block lies in the track at its own start time, as ffmpeg reads the files back.
// Each run of blocks is a segment of its own (a file each), so one ffmpeg run reads them all.
TEST_F(SoundFilesTest, EveryBlockLiesAtItsOwnStartTime) {
    // Tag 0: phone-line A-law records.
    const BlockFormat formats[] = {
        {"sound card, 16-bit PCM, 8000 Hz", 1, 8000, 16, WAVE_FORMAT_PCM},
        {"Bt878, 8-bit PCM, 11025 Hz", 4, 11025, 8, WAVE_FORMAT_PCM},
        {"sound card, 16-bit PCM, 44100 Hz", 1, 44100, 16, WAVE_FORMAT_PCM},
        {"voice recorder, IMA ADPCM, 22050 Hz", 3, 22050, 16, WAVE_FORMAT_IMA_ADPCM},
        {"Bt878, IMA ADPCM, 11025 Hz", 4, 11025, 16, WAVE_FORMAT_IMA_ADPCM},
        {"TW6816, GSM 6.10, 8000 Hz", 5, 8000, 16, WAVE_FORMAT_GSM610},
        {"IP camera, MPEG Layer-3, 16000 Hz", 6, 16000, 16, WAVE_FORMAT_MPEGLAYER3},
        {"phone line, A-law records, 8000 Hz", 2, 8000, 16, 0},
    };
    // A run of blocks: the block (0 to 7 of the sound, 8 the short one) and how its stamp lies
    // against the end of the block before it, in milliseconds (positive: sound lost before it;
    // negative: it overlaps).
    struct Step {
        int block;
        double shiftMs;
    };
    struct Run {
        const char* what;
        std::vector<Step> steps;
        bool backToBack = false;  // the blocks follow one another in the track, nothing between
    } runs[] = {
        {"continuous", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, true},
        {"300 ms lost", {{0, 0}, {1, 0}, {2, 300}, {3, 0}, {4, 0}}},
        {"1500 ms lost", {{0, 0}, {1, 0}, {2, 1500}, {3, 0}, {4, 0}}},
        {"one block lost", {{0, 0}, {1, 0}, {3, -1}, {4, 0}, {5, 0}}},  // -1: the missing block's length
        {"300 ms overlap", {{0, 0}, {1, 0}, {2, -300}, {3, 0}, {4, 0}}},
        {"overlap, then a short last block", {{0, 0}, {1, 0}, {2, -300}, {3, 0}, {8, 0}}},
        {"stamps jitter by under 2 ms", {{0, 0}, {1, 1.5}, {2, -1.5}, {3, 0.9}, {4, -0.4}}, true},
    };
    std::string figures;
    for (const BlockFormat& c : formats) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const bool phone = c.kind == 2;
        // Blocks as the capture side makes them: whole codec blocks (about a second), the short
        // one of about 870 ms; DurationMs is the sample count in milliseconds, rounded.
        const std::uint32_t codecBlock =
            phone ? 1 : qel::sound::SoundBlasterCompress::CodecBlockSamples(c.bits, static_cast<std::uint32_t>(c.rate), c.tag);
        auto whole = [&](std::size_t ms) {
            const std::size_t samples = static_cast<std::size_t>(c.rate) * ms / 1000;
            return codecBlock > 1 ? samples / codecBlock * codecBlock : samples;
        };
        std::vector<std::size_t> length(9, whole(1000));
        length[8] = whole(870);
        // The sound: a sweep with noise, so that no stretch of it looks like another.
        std::vector<std::int16_t> sound;
        std::uint32_t noise = 12345;
        for (std::size_t b = 0; b < 9; ++b)
            for (std::size_t i = 0; i < length[b]; ++i) {
                const double t = static_cast<double>(sound.size()) / c.rate;
                noise = noise * 1103515245u + 12345u;
                const double v = 7000 * std::sin(2 * M_PI * (150 * t + 40 * t * t)) + static_cast<int>(noise >> 22) - 512;
                sound.push_back(static_cast<std::int16_t>(v));
            }
        // Each block's data and, read by ffmpeg (or as it stands for PCM), its samples.
        std::vector<std::vector<std::uint8_t>> data(9);
        std::vector<std::vector<std::int16_t>> heard(9);
        std::vector<std::pair<std::string, fs::path>> inputs;
        PcmFormat pcm;
        TargetFormat coded;
        int blockMs = 1000;
        MakePcmFormat(&pcm, 1, c.bits, static_cast<DWORD>(c.rate));
        if (!phone) MakeTargetFormat(c.bits, static_cast<DWORD>(c.rate), c.tag, &coded, &blockMs);
        qel::sound::SoundBlasterCompress encoder;
        if (!phone && c.tag != WAVE_FORMAT_PCM) {
            ASSERT_EQ(encoder.OpenStream(&pcm.wfx, &coded.wfx), 1);
        }
        std::size_t at = 0;
        for (std::size_t b = 0; b < 9; ++b) {
            const std::int16_t* s = sound.data() + at;
            at += length[b];
            std::vector<std::uint8_t> in = Bytes(std::vector<std::int16_t>(s, s + length[b]));
            if (phone) {
                for (std::size_t i = 0; i < length[b]; ++i) data[b].push_back(linear_to_alaw(s[i]));
                const fs::path f = root.path() / ("block" + std::to_string(b) + ".alaw");
                WriteFile(f, data[b]);
                inputs.emplace_back("-f alaw -ar 8000 -ac 1", f);
            } else if (c.tag == WAVE_FORMAT_PCM && c.bits == 8) {
                for (std::size_t i = 0; i < length[b]; ++i) {
                    data[b].push_back(static_cast<std::uint8_t>(128 + s[i] / 256));
                    heard[b].push_back(static_cast<std::int16_t>((data[b].back() - 128) * 256));
                }
            } else if (c.tag == WAVE_FORMAT_PCM) {
                data[b] = in;
                heard[b].assign(s, s + length[b]);
            } else {
                std::uint32_t size = 0;
                auto out = encoder.ConvertWithHeaderRoom(in.data(), static_cast<std::uint32_t>(in.size()), 0, size);
                ASSERT_TRUE(out);
                data[b].assign(out.get(), out.get() + size);
                // An MP3 block is an MP3 stream of its own, read as such (its information frame
                // gives the encoder's delay and padding, so ffmpeg gives exactly its samples).
                if (c.tag == WAVE_FORMAT_MPEGLAYER3) {
                    const fs::path f = root.path() / ("block" + std::to_string(b) + ".mp3");
                    WriteFile(f, data[b]);
                    inputs.emplace_back("", f);
                } else {
                    const fs::path f = root.path() / ("block" + std::to_string(b) + ".wav");
                    qel::test::writeWav(f, &coded.wfx, data[b].data(), data[b].size(),
                                        static_cast<std::uint32_t>(length[b]));
                    inputs.emplace_back("", f);
                }
            }
        }
        if (!inputs.empty()) {
            auto decoded = FfmpegDecodeAll(root.path(), inputs);
            ASSERT_EQ(decoded.size(), 9u);
            for (std::size_t b = 0; b < 9; ++b) {
                ASSERT_GE(decoded[b].size(), length[b]);
                heard[b].assign(decoded[b].begin(), decoded[b].begin() + static_cast<long>(length[b]));
            }
            for (auto& [options, f] : inputs) fs::remove(f);
        }
        auto block = [&](std::size_t b, double start) {
            const auto ms = static_cast<std::uint32_t>((length[b] * 1000 + static_cast<std::size_t>(c.rate) / 2) /
                                                       static_cast<std::size_t>(c.rate));
            if (!phone)
                return Block72(c.kind, start, ms, static_cast<std::uint32_t>(c.rate), static_cast<std::uint16_t>(c.bits),
                               static_cast<std::uint8_t>(c.tag), data[b]);
            // Voice records of 100 ms.
            std::vector<VoiceRecord> records;
            for (std::size_t i = 0; i < data[b].size(); i += 800)
                records.push_back({8, std::vector<std::uint8_t>(data[b].begin() + static_cast<long>(i),
                                                                data[b].begin() + static_cast<long>(std::min(i + 800, data[b].size())))});
            return PhoneBlock(start, ms, records);
        };
        // Every run in a segment (and a file) of its own, 100 s after the run before; each
        // block's stamp in samples from the segment's start.
        std::vector<std::vector<double>> stamps;
        {
            void* h = _QelAviWriteOpen(prefix.c_str(), 4);
            for (std::size_t r = 0; r < std::size(runs); ++r) {
                const double segment = AddMs(T0, 100000.0 * static_cast<double>(r));
                std::vector<double> at;
                double end = 0;
                for (const Step& s : runs[r].steps) {
                    const auto b = static_cast<std::size_t>(s.block);
                    // On a whole sample, so that which samples overlap is plain.
                    const double shift = s.shiftMs == -1 ? static_cast<double>(length[b - 1])
                                                         : std::round(s.shiftMs * c.rate / 1000.0);
                    const double start = at.empty() ? 0 : end + shift;
                    at.push_back(start);
                    end = start + static_cast<double>(length[b]);
                    auto bytes = block(b, AddMs(segment, start * 1000.0 / c.rate));
                    EXPECT_EQ(_QelAviWriteAudio(h, AsBlock(bytes)), 1);
                }
                stamps.push_back(at);
            }
            _QelAviWriteClose(h);
        }
        auto files = AviFiles(dir);
        ASSERT_EQ(files.size(), std::size(runs));
        std::vector<std::pair<std::string, fs::path>> avis;
        for (auto& f : files) avis.emplace_back("", f);
        auto tracks = FfmpegDecodeAll(root.path(), avis);
        const int tolerance = c.tag == WAVE_FORMAT_MPEGLAYER3 ? 4 : 0;
        const long twoMs = c.rate / 500;
        figures += std::string(c.what) + ":\n";
        for (std::size_t r = 0; r < std::size(runs); ++r) {
            SCOPED_TRACE(runs[r].what);
            const auto& track = tracks[r];
            // Each block's samples from the first that no earlier block covers: where its head
            // and its tail lie against its stamp.
            double worst = 0;
            int missing = 0;
            double end = 0;
            const long window = 3 * c.rate;
            const std::size_t part = std::max<std::size_t>(32, static_cast<std::size_t>(c.rate) / 100);
            for (std::size_t i = 0; i < runs[r].steps.size(); ++i) {
                const auto b = static_cast<std::size_t>(runs[r].steps[i].block);
                const double start = stamps[r][i];
                const auto first = static_cast<std::size_t>(std::max(0.0, std::ceil(end - start - 0.5)));
                end = std::max(end, start + static_cast<double>(length[b]));
                if (first + part > length[b]) continue;
                for (std::size_t k : {first, length[b] - part}) {
                    const long want = std::lround(start) + static_cast<long>(k);
                    const long got = Find(track, heard[b].data() + k, part, want - window, want + window, tolerance);
                    if (got < 0) {
                        ++missing;
                        ADD_FAILURE() << "block " << i << ", sample " << k << ": not in the track";
                        continue;
                    }
                    const double ms = static_cast<double>(got - want) * 1000.0 / c.rate;
                    if (std::fabs(ms) > std::fabs(worst)) worst = ms;
                    EXPECT_LE(std::labs(got - want), twoMs) << "block " << i << ", sample " << k << ": " << ms << " ms";
                }
            }
            if (runs[r].backToBack) {
                std::vector<std::int16_t> joined;
                for (const Step& s : runs[r].steps) {
                    const auto& h = heard[static_cast<std::size_t>(s.block)];
                    joined.insert(joined.end(), h.begin(), h.end());
                }
                ASSERT_EQ(track.size(), joined.size());
                int unlike = 0;
                for (std::size_t i = 0; i < joined.size(); ++i) unlike = std::max(unlike, std::abs(track[i] - joined[i]));
                EXPECT_LE(unlike, tolerance);
            }
            // The track ends where the last sound ends.
            const double endMs = (static_cast<double>(track.size()) - end) * 1000.0 / c.rate;
            EXPECT_LE(std::fabs(endMs), 2.0) << "track end against the sound's end";
            char line[200];
            std::snprintf(line, sizeof line, "  %-34s worst %+8.1f ms, %d missing, track end %+8.1f ms\n",
                          runs[r].what, worst, missing, endMs);
            figures += line;
        }
    }
    std::printf("%s", figures.c_str());
}
