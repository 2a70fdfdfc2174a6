// Frames per second that the AVI writer encodes and writes from 720 × 576 frames, in the default
// mode (resized to 768 × 576) and keeping the size, beside ffmpeg (libavcodec, one thread)
// encoding the same frames with the same codec settings and, in the default mode, the same
// bilinear resize to 768 × 576. ffmpeg's side is timed by ffmpeg itself (-benchmark: its
// transcode, without the process start and option parsing), so both sides count the same work.
// At the end the ratio of the two is printed per codec and mode.
// Run: aviwrite_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "qel_avi_write.h"

namespace {

namespace fs = std::filesystem;
constexpr int kW = 720, kH = 576, kDistinct = 50;

// Moving content: gradients, a moving box and some noise, as packed YCbCr 4:2:2.
const std::vector<std::vector<std::uint8_t>>& Frames() {
    static std::vector<std::vector<std::uint8_t>> frames = [] {
        std::vector<std::vector<std::uint8_t>> v(kDistinct);
        std::uint32_t seed = 12345;
        for (int f = 0; f < kDistinct; ++f) {
            auto& p = v[static_cast<std::size_t>(f)];
            p.resize(static_cast<std::size_t>(kW) * kH * 2);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; x += 2) {
                    seed = seed * 1664525u + 1013904223u;
                    bool box = x > 100 + 8 * f && x < 260 + 8 * f && y > 150 && y < 330;
                    int lum = box ? 200 : 40 + (x + y + 3 * f) % 160;
                    std::uint8_t* d = &p[(static_cast<std::size_t>(y) * kW + x) * 2];
                    d[0] = static_cast<std::uint8_t>(lum + (seed >> 28));
                    d[1] = static_cast<std::uint8_t>(box ? 90 : 128 + (x - kW / 2) / 8);
                    d[2] = static_cast<std::uint8_t>(lum + ((seed >> 24) & 15));
                    d[3] = static_cast<std::uint8_t>(box ? 200 : 128 + (y - kH / 2) / 8);
                }
        }
        return v;
    }();
    return frames;
}

fs::path WorkDir() {
    static fs::path dir = [] {
        std::string t = (fs::temp_directory_path() / "qelavibench-XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        return fs::path(t);
    }();
    return dir;
}

void BM_QelAviWrite(benchmark::State& state) {
    const int codec = static_cast<int>(state.range(0));
    const bool keep = state.range(1) != 0;
    qel::avi::SetFormatDialogAnswer([codec](qel::avi::FormatDialogResult& r) { r.codecChoice = codec; });
    const auto& frames = Frames();
    std::int64_t written = 0;
    {
        qel::avi::QelAviWrite w((WorkDir() / "bench_").c_str(), 3);
        if (keep) w.SetVideoQuality(0x100 + 50);  // keep 720 × 576; the default mode writes 768 × 576
        const double t0 = 45000.5;
        for (auto _ : state) {
            const auto& f = frames[static_cast<std::size_t>(written % kDistinct)];
            w.AddFrame(f.data(), static_cast<int>(f.size()), kW, kH, t0 + written * 40.0 / 86400000.0, nullptr);
            ++written;
        }
    }
    qel::avi::SetFormatDialogAnswer(nullptr);
    for (auto& e : fs::directory_iterator(WorkDir()))
        if (e.path().extension() == ".avi") fs::remove(e.path());
    state.SetItemsProcessed(written);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}
// Codec (1 MJPEG, 2 H.264) and size mode (0 the default 768 × 576, 1 kept 720 × 576).
BENCHMARK(BM_QelAviWrite)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->ArgNames({"codec", "keep"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ffmpeg's own time for its transcode ("rtime" of -benchmark), in seconds; negative on failure.
double FfmpegTranscodeSeconds(const std::string& cmd) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    double rtime = -1;
    char line[512];
    while (std::fgets(line, sizeof line, p))
        if (const char* r = std::strstr(line, "rtime=")) rtime = std::atof(r + 6);
    return pclose(p) == 0 ? rtime : -1;
}

void BM_Ffmpeg(benchmark::State& state) {
    const int codec = static_cast<int>(state.range(0));
    const bool keep = state.range(1) != 0;
    const int loops = 4;  // 250 frames a run
    fs::path raw = WorkDir() / "frames.yuyv";
    if (!fs::exists(raw)) {
        std::ofstream o(raw, std::ios::binary);
        for (const auto& f : Frames()) o.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    fs::path out = WorkDir() / "ffmpeg.avi";
    // The writer's settings: JPEG quality 85 in 4:2:2; x264 ultrafast, zerolatency, baseline,
    // CRF 25, a key frame every 25 pictures, headers repeated, Annex B.
    const std::string settings =
        codec == 1 ? "-c:v mjpeg -pix_fmt yuvj422p -q:v 3"
                   : "-c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -crf 25 -g 25 "
                     "-x264-params repeat-headers=1:annexb=1 -pix_fmt yuv420p";
    // The default mode resizes to 768 × 576 as the writer does (bilinear).
    const std::string resize = keep ? "" : "-vf scale=768:576:flags=bilinear ";
    const std::string cmd = "ffmpeg -hide_banner -nostats -loglevel info -benchmark -y -threads 1 -filter_threads 1 "
                            "-f rawvideo -pix_fmt yuyv422 -s 720x576 -r 25 -stream_loop " + std::to_string(loops) +
                            " -i '" + raw.string() + "' -threads 1 " + resize + settings + " '" + out.string() + "'";
    std::int64_t frames = 0;
    for (auto _ : state) {
        const double seconds = FfmpegTranscodeSeconds(cmd);
        if (seconds <= 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.SetIterationTime(seconds);
        frames += static_cast<std::int64_t>(kDistinct) * (loops + 1);
    }
    fs::remove(out);
    state.SetItemsProcessed(frames);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ffmpeg)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->ArgNames({"codec", "keep"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Keeps each run's frames per second, so that the ratio of the two sides can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> fps;  // by codec and output size
    std::map<std::string, double> ffmpegFps;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const std::string name = r.benchmark_name();
            const auto codec = name.find("codec:"), keep = name.find("keep:");
            const auto c = r.counters.find("fps");
            if (codec == std::string::npos || keep == std::string::npos || c == r.counters.end()) continue;
            const std::string args = std::string(name[codec + 6] == '1' ? "MJPEG" : "H.264") +
                                     (name[keep + 5] == '1' ? ", 720x576" : ", 768x576");
            // The counter is already a rate: frames per second of the run's own time.
            (name.rfind("BM_Ffmpeg", 0) == 0 ? ffmpegFps : fps)[args] = c->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nFrames per second, the writer against ffmpeg doing the same work (its own transcode time):\n");
    for (const auto& [args, ours] : reporter.fps) {
        const auto f = reporter.ffmpegFps.find(args);
        if (f == reporter.ffmpegFps.end() || f->second <= 0) continue;
        std::printf("  %-16s writer %8.1f  ffmpeg %8.1f  ratio %.2f\n", args.c_str(), ours, f->second, ours / f->second);
    }
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(WorkDir(), ec);
    return 0;
}
