// How many channel-seconds of captured sound one CPU-second meters (and, for the whole completion,
// processes into queued blocks). The counter "channel_s_per_cpu_s" is the figure to read.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "block/capture_channel.h"
#include "block/level.h"
#include "block/sample_dsp.h"

namespace {

using namespace qel::sound;

constexpr std::uint32_t kBlockMs = 1010;

// A 1010 ms block of a sine stepping 0.07 rad a sample, amplitude 8000 offset by 300; at 16000 Hz
// that is 16160 samples.
std::vector<std::int16_t> Tone16(int rate) {
    std::vector<std::int16_t> s(std::size_t(rate) * kBlockMs / 1000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::int16_t(8000 * std::sin(double(i) * 0.07) + 300);
    return s;
}

// Counts 1.01 channel-seconds per iteration; kIsRate divides the total by the measured time to
// give channel-seconds per CPU-second.
void SetChannelSeconds(benchmark::State& state) {
    state.counters["channel_s_per_cpu_s"] =
        benchmark::Counter(double(state.iterations()) * kBlockMs / 1000.0, benchmark::Counter::kIsRate);
}

void BM_Level16(benchmark::State& state) {
    const auto samples = Tone16(int(state.range(0)));
    // A nonzero second argument selects the nineteen-window level; zero selects the single window.
    const auto windows = state.range(1) ? LevelWindows::Nineteen : LevelWindows::Single;
    for (auto _ : state) benchmark::DoNotOptimize(Level16(samples.data(), samples.size(), windows));
    SetChannelSeconds(state);
}
BENCHMARK(BM_Level16)->ArgNames({"rate", "nineteen"})->Args({8000, 1})->Args({16000, 1})->Args({16000, 0});

void BM_Level8(benchmark::State& state) {
    std::vector<std::uint8_t> samples(8000 * kBlockMs / 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint8_t(128 + 60 * std::sin(double(i) * 0.07));
    for (auto _ : state) benchmark::DoNotOptimize(Level8(samples.data(), samples.size(), LevelWindows::Nineteen));
    SetChannelSeconds(state);
}
BENCHMARK(BM_Level8);

// One sound-card buffer of one channel through DC offset, gain, level, PCM copy and the queue.
void BM_SoundCardCompletion(benchmark::State& state) {
    const auto source = Tone16(16000);
    std::vector<std::int16_t> work(source.size());
    ChannelSetup setup;
    // Format tag 1 together with CopyWithHeaderRoom as the converter, so the block is copied as
    // PCM rather than encoded.
    setup.header = qel::MakeAudioHeader(qel::kKindSoundCard, "bench", 1, 0, 16000, 16, 1);
    setup.queueBound = 4;
    setup.alarmOn = true;
    setup.threshold = 40;
    setup.windows = LevelWindows::Nineteen;
    CaptureChannel channel(setup);
    SoundCardDcState dc;
    // One fixed stamp is passed to every Complete; its second field is the block length kBlockMs.
    const BlockStamp stamp{46000.5, kBlockMs};
    for (auto _ : state) {
        // Refilled from source on each pass so every pass starts from the same samples.
        work = source;
        dc.Process16(work.data(), work.size(), true, 1.5f);
        // Byte count for Complete: 16160 samples of 2 bytes are 32320 bytes.
        benchmark::DoNotOptimize(channel.Complete(reinterpret_cast<const std::uint8_t*>(work.data()),
                                                  std::uint32_t(work.size() * 2), stamp, CopyWithHeaderRoom));
    }
    SetChannelSeconds(state);
}
BENCHMARK(BM_SoundCardCompletion);

}  // namespace

BENCHMARK_MAIN();
