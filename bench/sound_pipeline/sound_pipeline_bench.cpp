// Per-block work of the capture pipeline on one-second blocks of 8 kHz 16-bit mono sound.
// The rate counters read as channel-seconds processed per CPU-second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "convert/sound_blaster_compress.h"

namespace {

constexpr std::uint32_t kRate = 8000;

std::vector<std::int16_t> OneSecond() {
    std::vector<std::int16_t> v(kRate);
    for (std::uint32_t i = 0; i < kRate; ++i)
        v[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * i / kRate) +
                                         3000 * std::sin(2 * M_PI * 1230 * i / kRate));
    return v;
}

// A record of the fields the conversion reads: sound card, 8000 Hz, 16 bits, IMA ADPCM.
std::vector<std::uint8_t> ImaRecord() {
    std::vector<std::uint8_t> r(900, 0);
    r[0] = 1;
    std::memcpy(&r[116], &kRate, 4);
    r[120] = 16;
    r[122] = WAVE_FORMAT_IMA_ADPCM;
    return r;
}

// Capture: PCM to IMA ADPCM into a new block with room for the 72-byte header.
void BM_ImaEncodeOneSecondBlock(benchmark::State& state) {
    auto rec = ImaRecord();
    qel::sound::SoundBlasterCompress c;
    if (!c.OpenDeviceStream(reinterpret_cast<const SoundDevPar*>(rec.data()))) {
        state.SkipWithError("no IMA ADPCM stream");
        return;
    }
    auto pcm = OneSecond();
    for (auto _ : state) {
        std::uint32_t size = 0;
        auto block = c.ConvertWithHeaderRoom(reinterpret_cast<const std::uint8_t*>(pcm.data()),
                                             kRate * 2, 72, size);
        benchmark::DoNotOptimize(block.get());
    }
    state.counters["channel_s_per_cpu_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImaEncodeOneSecondBlock);

// Playback: a one-second IMA ADPCM block back to PCM.
void BM_ImaDecodeOneSecondBlock(benchmark::State& state) {
    auto rec = ImaRecord();
    qel::sound::SoundBlasterCompress enc, dec;
    if (!enc.OpenDeviceStream(reinterpret_cast<const SoundDevPar*>(rec.data())) ||
        !dec.OpenStream(enc.DestFormat(), enc.SourceFormat())) {
        state.SkipWithError("no IMA ADPCM stream");
        return;
    }
    auto pcm = OneSecond();
    std::uint32_t codedLen = 0;
    auto coded = enc.Convert(1, pcm.data(), kRate * 2, 0, 0, &codedLen);
    for (auto _ : state) {
        std::uint32_t len = 0;
        auto out = dec.Convert(1, coded.get(), codedLen, 0, 0, &len);
        benchmark::DoNotOptimize(out.get());
    }
    state.counters["channel_s_per_cpu_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImaDecodeOneSecondBlock);

}  // namespace

BENCHMARK_MAIN();
