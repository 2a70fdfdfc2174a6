// Per-block level and a sound-card channel's whole block completion (DC offset, gain, 19-window
// level, IMA ADPCM conversion with header room, queueing with its bound), on 1010 ms blocks.
// The rate counter "channel_s_per_cpu_s" reads as channel-seconds processed per CPU-second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "block/capture_channel.h"
#include "block/compress_converter.h"
#include "block/level.h"
#include "block/sample_dsp.h"

namespace {

using namespace qel::sound;

// Each block is 1010 ms of sound, so at 8000 Hz it holds 8000 * 1010 / 1000 = 8080 samples, and at
// 16000 Hz it holds 16160.
constexpr std::uint32_t kBlockMs = 1010;

// Builds one block at the given rate from a sine that steps 0.07 rad a sample, with amplitude 8000
// around an offset of 300, so values stay within -7700..8300 and fit int16.
std::vector<std::int16_t> Tone16(std::uint32_t rate) {
    std::vector<std::int16_t> s(std::size_t(rate) * kBlockMs / 1000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::int16_t(8000 * std::sin(double(i) * 0.07) + 300);
    return s;
}

// Each iteration is one 1.01 s block, and kIsRate divides the total by the measured time, so 1000
// iterations in 0.5 s read as 2020 channel-seconds per CPU-second.
void SetChannelSeconds(benchmark::State& state) {
    state.counters["channel_s_per_cpu_s"] =
        benchmark::Counter(double(state.iterations()) * kBlockMs / 1000.0, benchmark::Counter::kIsRate);
}

void BM_BlockLevel16(benchmark::State& state) {
    const auto samples = Tone16(std::uint32_t(state.range(0)));
    const auto windows = state.range(1) ? LevelWindows::Nineteen : LevelWindows::Single;
    for (auto _ : state) benchmark::DoNotOptimize(Level16(samples.data(), samples.size(), windows));
    SetChannelSeconds(state);
}
// The two 16000 Hz runs differ only in windows, which isolates what nineteen windows cost; the two
// nineteen-window runs show how cost grows with block size.
BENCHMARK(BM_BlockLevel16)->ArgNames({"rate", "nineteen"})->Args({8000, 1})->Args({16000, 1})->Args({16000, 0});

void BM_BlockLevel8(benchmark::State& state) {
    std::vector<std::uint8_t> samples(8000 * kBlockMs / 1000);
    // Unsigned 8-bit samples centred on 128; the swing of 60 keeps them within 68..188.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint8_t(128 + 60 * std::sin(double(i) * 0.07));
    for (auto _ : state) benchmark::DoNotOptimize(Level8(samples.data(), samples.size(), LevelWindows::Nineteen));
    SetChannelSeconds(state);
}
BENCHMARK(BM_BlockLevel8);

// One sound-card buffer of one channel, 8000 Hz 16-bit, through the whole completion.
void BM_SoundCardBlockCompletion(benchmark::State& state) {
    constexpr std::uint32_t kRate = 8000;
    std::vector<std::uint8_t> rec(900, 0);  // the fields the conversion reads: 8000 Hz, 16 bits, IMA ADPCM
    rec[0] = 1;
    std::memcpy(&rec[116], &kRate, 4);
    rec[120] = 16;
    rec[122] = WAVE_FORMAT_IMA_ADPCM;
    SoundBlasterCompress stream;
    // On failure the run is marked skipped and returns before the loop, so nothing uses an
    // unopened stream.
    if (!stream.OpenDeviceStream(reinterpret_cast<const SoundDevPar*>(rec.data()))) {
        state.SkipWithError("no IMA ADPCM stream");
        return;
    }
    const BlockConverter convert = ConverterOf(stream);
    const auto source = Tone16(kRate);
    std::vector<std::int16_t> work(source.size());
    ChannelSetup setup;
    setup.header = qel::MakeAudioHeader(qel::kKindSoundCard, "bench", 1, 0, kRate, 16, WAVE_FORMAT_IMA_ADPCM);
    setup.queueBound = 4;
    setup.alarmOn = true;
    setup.threshold = 40;
    setup.windows = LevelWindows::Nineteen;
    CaptureChannel channel(setup);
    SoundCardDcState dc;
    for (auto _ : state) {
        // Refilling work from the untouched tone means every pass processes the same samples; the
        // copy's cost falls inside the timed loop.
        work = source;
        dc.Process16(work.data(), work.size(), true, 1.5f);
        // Complete takes bytes: 8080 samples of 2 bytes give 16160.
        benchmark::DoNotOptimize(channel.Complete(reinterpret_cast<const std::uint8_t*>(work.data()),
                                                  std::uint32_t(work.size() * 2), convert));
    }
    SetChannelSeconds(state);
}
BENCHMARK(BM_SoundCardBlockCompletion);

}  // namespace
