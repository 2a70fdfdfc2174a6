// MP3 library stand-in: files made by ffmpeg decode to what ffmpeg decodes, in chunks of the
// size asked, at the file's own rate; files that are not MP3 are refused at opening.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "outside/mp3pack.h"
#include "win/test_audio.h"

namespace {

using Samples = std::vector<std::int16_t>;

// Returns 10·log10 of the energy of ref over [from, to) divided by the energy of its difference
// from got shifted by lag. For example, lag 3 compares ref[i] with got[i+3]. Pairs whose shifted
// index falls outside got are skipped. The error is floored at 1e-9, so identical stretches give a
// large finite value.
double SnrDb(const Samples& got, const Samples& ref, int lag, std::size_t from, std::size_t to) {
    double sig = 0, err = 0;
    for (std::size_t i = from; i < to && i < ref.size(); ++i) {
        // The index is signed because a negative lag can push it below zero.
        const long j = long(i) + lag;
        if (j < 0 || std::size_t(j) >= got.size()) continue;
        sig += double(ref[i]) * ref[i];
        err += double(got[std::size_t(j)] - ref[i]) * (got[std::size_t(j)] - ref[i]);
    }
    return 10 * std::log10(sig / std::max(err, 1e-9));
}

// SNR in dB of got against ref over the whole sound, at the lag (within -maxLag..maxLag) where a
// stretch of them agrees best: the two decoders may trim the codec's delay differently.
double BestSnrDb(const Samples& got, const Samples& ref, int maxLag) {
    int best = 0;
    double bestSnr = -1000;
    // This tries 2·maxLag+1 lags, 2401 for 1200, each over the short stretch 2000..4000 only. The
    // strict > keeps the earliest lag on a tie.
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        const double snr = SnrDb(got, ref, lag, 2000, 4000);
        if (snr > bestSnr) bestSnr = snr, best = lag;
    }
    // The final measure leaves out 2000 samples at each end. For 1.7 s at 8000 Hz (about 13600
    // samples), it covers 2000..11600.
    return SnrDb(got, ref, best, 2000, ref.size() - 2000);
}

// Returns every sample of the file, read chunk samples at a time, or nothing when opening fails. a
// and b start at -5, so the checks fail unless _Mp3Init writes 0 to both.
Samples DecodeAll(const std::string& file, int chunk, int& rate) {
    int a = -5, b = -5;
    rate = 0;
    Samples all;
    if (_Mp3Init(file.c_str(), &rate, &a, &b) == -1) return all;
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    Samples buf(static_cast<std::size_t>(chunk));
    // Reading ends at the first call that returns 0 or less, and only the n samples returned are
    // kept.
    for (int n; (n = _GetM3Mono(buf.data(), chunk)) > 0;) {
        EXPECT_LE(n, chunk);
        all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    // The file is closed so that the next DecodeAll can open one.
    _Mp3Close();
    return all;
}

// For each rate, a 1.7 s 440 Hz tone is encoded by ffmpeg and decoded by ffmpeg and by the
// library. The rate must match, the length must be within 1152 samples, and the SNR must exceed 30
// dB at the best lag.
TEST(Mp3Pack, DecodesFilesAsFfmpegDoesAtTheirOwnRate) {
    if (!qel::test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    qel::test::TempDir dir;
    struct Case {
        int rate, channels;
        const char* bitrate;
    } cases[] = {{44100, 2, "128k"}, {22050, 1, "64k"}, {8000, 1, "16k"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto file = dir / ("tone" + std::to_string(c.rate) + ".mp3");
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                                std::to_string(c.rate) + ":duration=1.7 -ac " + std::to_string(c.channels) +
                                " -c:a libmp3lame -b:a " + c.bitrate + " '" + file.string() + "'";
        // The path is single-quoted in the command so the shell keeps it whole.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const Samples ref = qel::test::ffmpegDecode(file);
        int rate = 0;
        const Samples got = DecodeAll(file.string(), 1152, rate);
        EXPECT_EQ(rate, c.rate);
        EXPECT_NEAR(double(got.size()), double(ref.size()), 1152);
        EXPECT_GT(BestSnrDb(got, ref, 1200), 30);
        // Chunks of another size give the same samples.
        EXPECT_EQ(DecodeAll(file.string(), 4000, rate), got);
    }
}

// A missing file, 5000 'x' bytes, an empty file and a null path must all be refused with null a/b
// pointers. Reading or closing with nothing open must be harmless.
TEST(Mp3Pack, RefusesWhatIsNotMp3AndCallsOutOfOrder) {
    qel::test::TempDir dir;
    const auto text = dir / "text.mp3";
    std::ofstream(text) << std::string(5000, 'x');
    const auto empty = dir / "empty.mp3";
    std::ofstream{empty};
    int rate = 7;
    EXPECT_EQ(_Mp3Init((dir / "missing.mp3").c_str(), &rate, nullptr, nullptr), -1);
    EXPECT_EQ(_Mp3Init(text.c_str(), &rate, nullptr, nullptr), -1);
    EXPECT_EQ(_Mp3Init(empty.c_str(), &rate, nullptr, nullptr), -1);
    EXPECT_EQ(_Mp3Init(nullptr, &rate, nullptr, nullptr), -1);
    std::int16_t buf[16];
    EXPECT_EQ(_GetM3Mono(buf, 16), 0) << "nothing open";
    _Mp3Close();
    _Mp3Close();
    // Without ffmpeg the rest is left out and the test still passes.
    if (!qel::test::haveTool("ffmpeg")) return;
    const auto file = dir / "tone.mp3";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=0.5 "
                           "-c:a libmp3lame '" + file.string() + "'").c_str()),
              0);
    // A null rate pointer is accepted once a real file opens.
    ASSERT_EQ(_Mp3Init(file.c_str(), nullptr, nullptr, nullptr), 0);
    // A null buffer or a zero count gives 0 samples, while 16 asked of a 0.5 s file gives 16.
    EXPECT_EQ(_GetM3Mono(nullptr, 16), 0);
    EXPECT_EQ(_GetM3Mono(buf, 0), 0);
    EXPECT_EQ(_GetM3Mono(buf, 16), 16);
    _Mp3Close();
    EXPECT_EQ(_GetM3Mono(buf, 16), 0) << "closed";
}

}  // namespace
