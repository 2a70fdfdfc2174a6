// The wave-in position of an ALSA capture card, read as the sound-card device reads it: on every
// buffer the card hands back, the clock is read right before and right after waveInGetPosition,
// up to 4 times until the two readings lie within 2 ms. Prints the time one position call takes
// (median, 90th percentile, largest), the calls each buffer cost and the share of buffers whose
// reading came out paired.
//
//   wave_position_bench [--seconds S] [--rate R] [--buffer-ms M] [--buffers N]
//
// The card is the paced test card (an ALSA plugin module that runs at a real card's pace), in a
// machine root of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/test_alsa_paced.h"
#include "win/clock.h"
#include "win/message.h"
#include "win/thread.h"
#include "win/wave.h"

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    DWORD rate = 8000;
    int bufferMs = 100, buffers = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--rate") rate = static_cast<DWORD>(std::atoi(argv[i + 1]));
        else if (a == "--buffer-ms") bufferMs = std::atoi(argv[i + 1]);
        else if (a == "--buffers") buffers = std::atoi(argv[i + 1]);
    }
    char tmpl[] = "/tmp/wave_position_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path root = tmpl;
    setenv("QEL_MACHINE_ROOT", tmpl, 1);
    int rc = 0;
    {
        qel::test::PacedAlsaCard card(root);
        if (!card.loaded()) {
            std::fprintf(stderr, "the paced card module did not load\n");
            return 1;
        }
        WAVEFORMATEX f{WAVE_FORMAT_PCM, 1, rate, rate * 2, 2, 16, 0};
        MSG m;
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
        HWAVEIN h = nullptr;
        if (waveInOpen(&h, 0, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD) != MMSYSERR_NOERROR) {
            std::fprintf(stderr, "waveInOpen failed\n");
            return 1;
        }
        const DWORD bytes = rate * 2 * static_cast<DWORD>(bufferMs) / 1000;
        std::vector<std::vector<char>> data(static_cast<std::size_t>(buffers), std::vector<char>(bytes));
        std::vector<WAVEHDR> hdr(static_cast<std::size_t>(buffers));
        for (int i = 0; i < buffers; ++i) {
            hdr[i].lpData = data[i].data();
            hdr[i].dwBufferLength = bytes;
            waveInPrepareHeader(h, &hdr[i], sizeof(WAVEHDR));
            waveInAddBuffer(h, &hdr[i], sizeof(WAVEHDR));
        }
        std::vector<double> callMs;
        std::vector<int> callsPerBuffer;
        int paired = 0;
        waveInStart(h);
        const double end = nowMs() + seconds * 1000;
        while (nowMs() < end && GetMessageA(&m, nullptr, 0, 0) > 0) {
            if (m.message != MM_WIM_DATA) continue;
            auto* b = reinterpret_cast<WAVEHDR*>(m.lParam);
            int calls = 0;
            for (int t = 0; t < 4; ++t) {
                MMTIME mt{TIME_SAMPLES, {}};
                const double before = nowMs();
                waveInGetPosition(h, &mt, sizeof mt);
                const double after = nowMs();
                ++calls;
                callMs.push_back(after - before);
                if (after - before <= 2) {
                    ++paired;
                    break;
                }
            }
            callsPerBuffer.push_back(calls);
            waveInAddBuffer(h, b, sizeof(WAVEHDR));
        }
        waveInReset(h);
        for (auto& x : hdr) waveInUnprepareHeader(h, &x, sizeof(WAVEHDR));
        waveInClose(h);
        if (callMs.empty()) {
            std::fprintf(stderr, "no buffer came back\n");
            rc = 1;
        } else {
            std::sort(callMs.begin(), callMs.end());
            auto at = [&](double q) { return callMs[std::min(callMs.size() - 1, std::size_t(q * callMs.size()))]; };
            double sum = 0;
            for (int c : callsPerBuffer) sum += c;
            std::printf("buffers %zu, position calls %zu\n", callsPerBuffer.size(), callMs.size());
            std::printf("call ms: median %.3f  p90 %.3f  max %.3f\n", at(0.5), at(0.9), callMs.back());
            std::printf("calls per buffer %.2f, paired readings %.1f %%\n", sum / double(callsPerBuffer.size()),
                        100.0 * paired / double(callsPerBuffer.size()));
        }
    }
    std::filesystem::remove_all(root);
    return rc;
}
