// Decoding speed of libVocodec.so and of spandsp's decoder on the same coded sound: one second
// of a tone mix, encoded by spandsp, decoded in 800-byte voice records. Items are samples.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "vocodec/vocodec.h"

namespace {

constexpr std::size_t kSamples = 8000 * 8;  // 8 seconds at 8000 Hz
constexpr std::size_t kRecord = 800;        // bytes per call

// Mixes 210, 730 and 1930 Hz tones under an envelope between 0.3 and 1.0 that peaks four times a
// second; the largest sum, 5000 + 3000 + 1500 = 9500, stays within int16.
std::vector<std::int16_t> ToneMix() {
    std::vector<std::int16_t> s(kSamples);
    const double pi = std::numbers::pi;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        const double env = 0.3 + 0.7 * std::abs(std::sin(2 * pi * 2.0 * t));
        s[i] = static_cast<std::int16_t>(
            env * (5000 * std::sin(2 * pi * 210 * t) + 3000 * std::sin(2 * pi * 730 * t) +
                   1500 * std::sin(2 * pi * 1930 * t)));
    }
    return s;
}

// G.726 bit rate from type: 2, 3 and 4 give 16000, 24000 and 32000 bit/s.
int BitRate(std::uint32_t type) { return static_cast<int>(type) * 8000; }

// Encodes the mix once per type into a static slot indexed by type, so type must be 0..8 and both
// benchmarks decode the same bytes; type 8 is A-law, one byte per sample.
const std::vector<std::uint8_t>& Coded(std::uint32_t type) {
    static std::vector<std::uint8_t> coded[9];
    auto& c = coded[type];
    if (c.empty()) {
        const auto pcm = ToneMix();
        if (type == 8) {
            for (auto x : pcm) c.push_back(linear_to_alaw(x));
        } else {
            g726_state_t* enc =
                g726_init(nullptr, BitRate(type), G726_ENCODING_LINEAR, G726_PACKING_LEFT);
            // pcm.size() bytes is ample at 4 bits a sample or fewer; the buffer is then cut to the
            // count g726_encode returns, e.g. 64000 samples at 4 bits give 32000 bytes.
            c.resize(pcm.size());
            c.resize(static_cast<std::size_t>(
                g726_encode(enc, c.data(), pcm.data(), static_cast<int>(pcm.size()))));
            g726_free(enc);
        }
    }
    return c;
}

void BM_Vocodec(benchmark::State& state) {
    const auto type = static_cast<std::uint32_t>(state.range(0));
    const auto& data = Coded(type);
    std::vector<std::uint8_t> out(vocodec::FilterMaxOutput(type, kRecord));
    void* h = CreateFilter(type);
    std::size_t samples = 0;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < data.size(); pos += kRecord) {
            const std::size_t n = std::min(kRecord, data.size() - pos);
            std::uint16_t len = 0;
            Filter(h, data.data() + pos, static_cast<std::uint16_t>(n), out.data(), &len);
            // len counts bytes of 16-bit output, so halving it gives samples; the total over all
            // passes becomes items, read as samples per second.
            samples += len / 2;
            benchmark::DoNotOptimize(out.data());
        }
    }
    DestroyFilter(h);
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
}

void BM_Spandsp(benchmark::State& state) {
    const auto type = static_cast<std::uint32_t>(state.range(0));
    const auto& data = Coded(type);
    // Room for one record: 800 A-law bytes decode to 800 samples, and 800 G.726 bytes at 2 bits
    // decode to 3200.
    std::vector<std::int16_t> out(8 * kRecord);
    g726_state_t* dec = g726_init(nullptr, BitRate(type), G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    std::size_t samples = 0;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < data.size(); pos += kRecord) {
            const std::size_t n = std::min(kRecord, data.size() - pos);
            if (type == 8) {
                for (std::size_t i = 0; i < n; ++i) out[i] = alaw_to_linear(data[pos + i]);
                samples += n;
            } else {
                samples += static_cast<std::size_t>(
                    g726_decode(dec, out.data(), data.data() + pos, static_cast<int>(n)));
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    g726_free(dec);
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
}

}  // namespace

// Both benchmarks run the same four types, so each type's rows compare the two decoders directly.
BENCHMARK(BM_Vocodec)->Arg(2)->Arg(3)->Arg(4)->Arg(8)->ArgName("type");
BENCHMARK(BM_Spandsp)->Arg(2)->Arg(3)->Arg(4)->Arg(8)->ArgName("type");

BENCHMARK_MAIN();
