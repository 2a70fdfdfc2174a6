// For tests: how a channel's blocks lie in time, and whether their sound agrees with their start
// times.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

#include "qelsound/audio_block.h"
#include "win/test_audio.h"

namespace qel::sound::test {

// One block as a channel queued it: its header and its samples (16-bit, decoded when coded).
struct TakenBlock {
    AudioBlockHeader h{};
    std::vector<std::int16_t> x;
};

// The samples of a PCM block, 8-bit ones widened to 16 bits.
inline std::vector<std::int16_t> PcmSamples(const std::uint8_t* block) {
    AudioBlockHeader h;
    std::memcpy(&h, block, sizeof h);
    std::vector<std::int16_t> x;
    const std::uint8_t* d = block + h.HeaderSize;
    if (h.Pcm.BitsPerSample == 8) {
        for (std::uint32_t i = 0; i < h.DataSize; ++i) x.push_back(static_cast<std::int16_t>((d[i] - 128) * 256));
    } else {
        for (std::uint32_t i = 0; i + 1 < h.DataSize; i += 2)
            x.push_back(static_cast<std::int16_t>(d[i] | d[i + 1] << 8));
    }
    return x;
}

// Where each block starts against the end of the block before it (its start plus its samples at
// the rate), in milliseconds: 0 where it follows exactly, positive for a gap, negative for an
// overlap. One entry per block after the first.
inline std::vector<double> JoinsMs(const std::vector<TakenBlock>& blocks) {
    std::vector<double> joins;
    for (std::size_t k = 1; k < blocks.size(); ++k) {
        const double rate = blocks[k - 1].h.Pcm.SampleRate;
        const double end = blocks[k - 1].h.StartTime + double(blocks[k - 1].x.size()) / rate / 86400.0;
        joins.push_back((blocks[k].h.StartTime - end) * 86400000.0);
    }
    return joins;
}

// Joins (JoinsMs) of blocks that run on but for one loss: every join within joinTolMs of 0 but
// one, a gap within gapTolMs of gapMs, whose index goes to *at.
inline ::testing::AssertionResult OneGap(const std::vector<double>& joins, double gapMs, double gapTolMs,
                                         double joinTolMs, std::size_t* at) {
    std::size_t found = joins.size();
    for (std::size_t k = 0; k < joins.size(); ++k) {
        if (std::abs(joins[k]) <= joinTolMs) continue;
        if (found != joins.size() || std::abs(joins[k] - gapMs) > gapTolMs)
            return ::testing::AssertionFailure() << "join " << k << " is " << joins[k] << " ms";
        found = k;
    }
    if (found == joins.size()) return ::testing::AssertionFailure() << "no gap of " << gapMs << " ms";
    *at = found;
    return ::testing::AssertionSuccess();
}

// The phase, at the block's first sample, of a sine of freq in its samples (a least-squares fit,
// past the first `skip` samples).
inline double PhaseAtStart(const std::vector<std::int16_t>& x, double freq, double rate, std::size_t skip = 0) {
    double s = 0, c = 0;
    for (std::size_t i = skip; i < x.size(); ++i) {
        const double w = 2 * std::numbers::pi * freq * double(i) / rate;
        s += x[i] * std::sin(w);
        c += x[i] * std::cos(w);
    }
    return std::atan2(c, s);
}

// How far (in radians, -pi..pi) block k's tone is from where the first block's tone and the time
// between their start times put it: 0 when the sound agrees with the stamps.
inline double PhaseOffStamp(const std::vector<TakenBlock>& blocks, std::size_t k, double freq, std::size_t skip = 0) {
    const double rate = blocks[0].h.Pcm.SampleRate;
    const double since = (blocks[k].h.StartTime - blocks[0].h.StartTime) * 86400.0;
    const double off = PhaseAtStart(blocks[k].x, freq, rate, skip) - PhaseAtStart(blocks[0].x, freq, rate, skip) -
                       2 * std::numbers::pi * freq * since;
    return std::remainder(off, 2 * std::numbers::pi);
}

// Decodes each file on its own, all in one run of ffmpeg (it starts slowly), to mono 16-bit
// samples; an empty result for a file it could not decode.
inline std::vector<std::vector<std::int16_t>> FfmpegDecodeEach(const std::vector<std::filesystem::path>& files) {
    std::string cmd = "ffmpeg -nostdin -v error -y";
    for (const auto& f : files) cmd += " -i '" + f.string() + "'";
    for (std::size_t i = 0; i < files.size(); ++i)
        cmd += " -map " + std::to_string(i) + ":a -f s16le -acodec pcm_s16le -ac 1 '" + files[i].string() + ".s16'";
    std::vector<std::vector<std::int16_t>> out(files.size());
    if (files.empty() || std::system(cmd.c_str()) != 0) return out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto bytes = qel::test::readFile(files[i].string() + ".s16");
        out[i].resize(bytes.size() / 2);
        std::memcpy(out[i].data(), bytes.data(), out[i].size() * 2);
    }
    return out;
}

}  // namespace qel::sound::test
