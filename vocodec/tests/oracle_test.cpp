// The decoder against outside references: spandsp's G.726 decoder and A-law table, and ffmpeg's
// A-law decoder.
#include <gtest/gtest.h>
#include <spandsp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "adpcm_decoder.h"
#include "test_util.h"

using vocodec::TAdpcmDecoder;
using vocodec::test::DecodeWithFilter;
using vocodec::test::FilterHandle;
using vocodec::test::RandomBytes;

namespace {

namespace fs = std::filesystem;

bool HaveCommand(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A fresh folder for one test's files.
fs::path ScratchDir(const std::string& name) {
    const fs::path dir =
        fs::path(testing::TempDir()) / ("vocodec_" + name + "_" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
}

struct Rate {
    std::uint32_t type;
    int bitRate;
};
constexpr Rate kRates[] = {{2, 16000}, {3, 24000}, {4, 32000}};

// A speech-like test signal at 8000 Hz: a voiced sound with a wandering pitch and moving
// formants, syllable envelopes, pauses, hiss, and a louder stretch.
std::vector<std::int16_t> SpeechLikeSignal(std::size_t n) {
    std::vector<double> v(n);
    std::vector<bool> loud(n);
    const double pi = std::numbers::pi;
    double phase = 0, peak = 1e-9;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        const double f0 = 150 + 60 * std::sin(2 * pi * 0.7 * t) + 20 * std::sin(2 * pi * 3.1 * t);
        phase += 2 * pi * f0 / 8000.0;
        const double f1 = 500 + 250 * std::sin(2 * pi * 1.3 * t);
        const double f2 = 1500 + 700 * std::sin(2 * pi * 0.9 * t + 1);
        double x = 0;
        for (int k = 1; k * f0 < 3800; ++k) {
            const double f = k * f0;
            x += (1.0 / (1 + std::pow((f - f1) / 120, 2)) +
                  0.5 / (1 + std::pow((f - f2) / 180, 2)) + 0.02) *
                 std::sin(k * phase);
        }
        const double syllable = std::pow(std::abs(std::sin(2 * pi * 2.2 * t)), 0.6);
        const bool pause = std::fmod(t, 2.5) > 2.1;
        v[i] = pause ? 0.0 : x * syllable;
        loud[i] = t > 6 && t < 7;
        peak = std::max(peak, std::abs(v[i]));
    }
    // Peaks at a third of full scale, the loud stretch at three quarters, over a little hiss.
    std::mt19937 rng(2024);
    std::normal_distribution<double> hiss(0.0, 40.0);
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i] / peak * (loud[i] ? 24000.0 : 11000.0) + hiss(rng);
        s[i] = static_cast<std::int16_t>(std::clamp(x, -32768.0, 32767.0));
    }
    return s;
}

std::vector<std::uint8_t> SpandspEncode(int bitRate, const std::vector<std::int16_t>& pcm) {
    g726_state_t* enc = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    std::vector<std::uint8_t> out(pcm.size());
    const int n = g726_encode(enc, out.data(), pcm.data(), static_cast<int>(pcm.size()));
    g726_free(enc);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// spandsp's decoder fed in random chunks of 0 to maxChunk bytes.
std::vector<std::int16_t> SpandspDecode(int bitRate, const std::vector<std::uint8_t>& data,
                                        std::size_t maxChunk, std::uint32_t seed) {
    g726_state_t* dec = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    std::mt19937 rng(seed);
    std::vector<std::int16_t> out(data.size() * 8 + 8);
    std::size_t pos = 0, samples = 0;
    while (pos < data.size()) {
        const std::size_t n = std::min<std::size_t>(data.size() - pos, rng() % (maxChunk + 1));
        samples += static_cast<std::size_t>(
            g726_decode(dec, out.data() + samples, data.data() + pos, static_cast<int>(n)));
        pos += n;
    }
    g726_free(dec);
    out.resize(samples);
    return out;
}

// Decodes `data` with spandsp, with the exported Filter and with a twin decoder that gives the
// reconstructed signal of every code, and checks that spandsp's linear output is that signal
// wrapped to 16 bits while ours is that signal limited to the sample range, so that the two
// differ exactly where limiting and wrapping give different values. Returns how many differ.
std::size_t CheckLimitedWhereSpandspWraps(const Rate& r, const std::vector<std::uint8_t>& data) {
    const auto ref = SpandspDecode(r.bitRate, data, 211, 8);
    FilterHandle f(r.type);
    const auto ours = DecodeWithFilter(f.h, r.type, data, 211, 9);
    EXPECT_EQ(ours.size(), ref.size());
    if (ours.size() != ref.size()) return 0;

    TAdpcmDecoder twin;
    twin.Init(static_cast<std::uint16_t>(r.type), TAdpcmDecoder::kOutputLinear16);
    std::size_t expectedDiffering = 0, differing = 0, wrong = 0;
    const std::size_t bits = data.size() * 8;
    for (std::size_t i = 0, bit = 0; bit + r.type <= bits; ++i, bit += r.type) {
        unsigned code = 0;
        for (std::size_t k = bit; k < bit + r.type; ++k) {
            code = (code << 1) | ((data[k / 8] >> (7 - k % 8)) & 1);
        }
        const int sr = twin.DecodeCodeReconstructed(code);
        const auto wrapped = static_cast<std::int16_t>(sr * 4);
        const int limited = std::clamp(sr, -8192, 8191) * 4;
        expectedDiffering += wrapped != limited;
        differing += ours[i] != ref[i];
        const bool ok = ref[i] == wrapped && ours[i] == limited;
        if (!ok && wrong++ < 5) {
            ADD_FAILURE() << r.bitRate << " sample " << i << ": signal " << sr << ", ours "
                          << ours[i] << ", spandsp " << ref[i];
        }
    }
    EXPECT_EQ(wrong, 0u) << r.bitRate;
    EXPECT_EQ(differing, expectedDiffering) << r.bitRate;
    return differing;
}

}  // namespace

// Encodes `pcm` with spandsp at every rate and expects our decoder, fed in random pieces, to give
// spandsp's samples exactly.
static void ExpectDecodesLikeSpandsp(const std::vector<std::int16_t>& pcm, const char* what) {
    for (const auto& r : kRates) {
        SCOPED_TRACE(testing::Message() << what << " at " << r.bitRate);
        const auto coded = SpandspEncode(r.bitRate, pcm);
        ASSERT_EQ(coded.size(), pcm.size() * r.type / 8);
        const auto ref = SpandspDecode(r.bitRate, coded, 97, 5);
        FilterHandle f(r.type);
        const auto ours = DecodeWithFilter(f.h, r.type, coded, 97, 6);
        ASSERT_EQ(ours.size(), ref.size());
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) mismatches += ours[i] != ref[i];
        EXPECT_EQ(mismatches, 0u);

        // The decoded sound follows the signal (a sanity check of the test itself).
        double err = 0, sig = 0;
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            err += std::pow(double(ours[i]) - pcm[i], 2);
            sig += std::pow(double(pcm[i]), 2);
        }
        EXPECT_GT(10 * std::log10(sig / err), r.type == 2 ? 3.0 : 8.0);
    }
}

TEST(SpandspOracle, EncodedSpeechLikeSignalDecodesSampleForSampleAtEveryRate) {
    ExpectDecodesLikeSpandsp(SpeechLikeSignal(80000), "tone mix");
}

TEST(SpandspOracle, EncodedSpokenSentenceDecodesSampleForSampleAtEveryRate) {
    if (!HaveCommand("espeak-ng") || !HaveCommand("sox")) GTEST_SKIP() << "no espeak-ng or sox";
    const fs::path dir = ScratchDir("speech");
    const fs::path wav = dir / "speech.wav", raw = dir / "speech.raw";
    const std::string cmd =
        "espeak-ng -v en -s 150 -w '" + wav.string() +
        "' 'Recording on line seven has started. The caller asked for the duty officer.' && "
        "sox '" + wav.string() + "' -r 8000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() +
        "' vol 0.6";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream rd(raw, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(rd)), {});
    fs::remove_all(dir);
    auto pcm = vocodec::test::ToSamples(bytes.data(), bytes.size());
    ASSERT_GT(pcm.size(), 8000u);
    pcm.resize(pcm.size() / 8 * 8);  // whole bytes at 24 kbit/s
    ExpectDecodesLikeSpandsp(pcm, "spoken sentence");
}

// On arbitrary bytes the reconstructed signal can leave the 14-bit sample range: there this
// decoder limits it while spandsp's linear output wraps; everywhere else the two agree.
TEST(SpandspOracle, RandomBytesDifferOnlyWhereTheSignalIsLimitedInsteadOfWrapped) {
    for (const auto& r : kRates) {
        EXPECT_GT(CheckLimitedWhereSpandspWraps(r, RandomBytes(300000, 100 + r.type)), 0u)
            << r.bitRate;
    }
}

// Runs of one byte value drive the predictor to its extremes, where its 16-bit sums and
// coefficients wrap as the fixed-point arithmetic prescribes.
TEST(SpandspOracle, ConstantAndPatternedStreamsAgreeTheSameWay) {
    for (const auto& r : kRates) {
        std::vector<std::uint8_t> data;
        for (int v = 0; v < 256; ++v) {
            data.insert(data.end(), 600, static_cast<std::uint8_t>(v));
            for (int k = 0; k < 300; ++k) {
                data.push_back(static_cast<std::uint8_t>(k % 2 ? v : 255 - v));
            }
        }
        CheckLimitedWhereSpandspWraps(r, data);
    }
}

TEST(ALawOracle, EveryCodeMatchesSpandsp) {
    FilterHandle f(8);
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const auto ours = DecodeWithFilter(f.h, 8, all);
    ASSERT_EQ(ours.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(ours[i], alaw_to_linear(static_cast<std::uint8_t>(i))) << "code " << i;
    }
}

TEST(ALawOracle, EveryCodeMatchesFfmpeg) {
    if (!HaveCommand("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    const fs::path dir = ScratchDir("alaw");
    const fs::path in = dir / "in.alaw", out = dir / "out.raw";
    std::vector<char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    std::ofstream(in, std::ios::binary).write(all.data(), all.size());
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f alaw -ar 8000 -ac 1 -i '" +
        in.string() + "' -f s16le -acodec pcm_s16le '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream rd(out, std::ios::binary);
    const std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(rd)), {});
    fs::remove_all(dir);
    ASSERT_EQ(raw.size(), 512u);
    const auto ref = vocodec::test::ToSamples(raw.data(), raw.size());

    FilterHandle f(8);
    std::vector<std::uint8_t> codes(all.begin(), all.end());
    EXPECT_EQ(DecodeWithFilter(f.h, 8, codes), ref);
}
