// For tests: a paced ALSA capture card in a machine root. The card is an ALSA plugin module built
// beside the tests (its path in QEL_ALSA_PACED_PLUGIN): it runs at a real card's pace on the
// monotonic clock, overruns when left unread, and hears a sine of its own time, so that the time
// each sample was heard follows from the sound. A test can hold every reader of the card inside
// its wait for data.
#pragma once
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace qel::test {

#ifdef QEL_ALSA_PACED_PLUGIN
class PacedAlsaCard {
public:
    // Writes alsa.conf and hardware.ini into root: one ALSA card named "Paced card" (device 0),
    // of `channels` channels, hearing a sine of freq Hz at the given peak (a fraction of full scale).
    PacedAlsaCard(const std::filesystem::path& root, double freq = 4, double peak = 0.5, int channels = 1)
        : freq_(freq), peak_(peak) {
        std::ofstream(root / "alsa.conf") << "pcm_type.qelpaced { lib \"" QEL_ALSA_PACED_PLUGIN "\" }\n"
                                          << "pcm.qelpaced { type qelpaced freq " << freq << " amplitude " << peak
                                          << " }\n";
        std::ofstream(root / "hardware.ini")
            << "[machine]\nreal-cards = no\n[alsa]\npcm = qelpaced\nconfig = alsa.conf\nname = Paced card\n"
            << "channels = " << channels << "\noutput = no\n";
        module_ = dlopen(QEL_ALSA_PACED_PLUGIN, RTLD_NOW);
        if (module_) {
            hold_ = reinterpret_cast<void (*)(int)>(dlsym(module_, "qel_paced_hold"));
            parked_ = reinterpret_cast<int (*)(int, int)>(dlsym(module_, "qel_paced_wait_parked"));
            origin_ = reinterpret_cast<std::int64_t (*)()>(dlsym(module_, "qel_paced_origin_ns"));
        }
    }
    ~PacedAlsaCard() {
        if (hold_) hold_(0);
        if (module_) dlclose(module_);
    }
    PacedAlsaCard(const PacedAlsaCard&) = delete;
    PacedAlsaCard& operator=(const PacedAlsaCard&) = delete;

    bool loaded() const { return hold_ && parked_ && origin_; }
    // Holds every reader inside its wait (the card's poll woke and is being handled), or lets
    // them go.
    void hold(bool on) { hold_(on ? 1 : 0); }
    // Waits up to timeoutMs until n readers are held; gives how many are.
    int waitHeld(int n, int timeoutMs = 10000) { return parked_(n, timeoutMs); }

    // The monotonic time (CLOCK_MONOTONIC, ns) at which the card heard its frame `frame`.
    std::int64_t heardNs(double frame, double rate) const {
        return origin_() + static_cast<std::int64_t>(std::llround(frame * 1e9 / rate));
    }
    // The card's sample (fraction of full scale) of device frame k.
    double sample(double k, double rate) const { return peak_ * std::sin(2 * std::numbers::pi * freq_ * k / rate); }
    // The phase (radians) of the card's sine at the first of samples x taken at rate, fitted by
    // least squares with a constant beside it (an offset taken off), so a stretch of any length
    // tells it.
    double phaseAtFirst(const std::vector<double>& x, double rate) const {
        const double w = 2 * std::numbers::pi * freq_ / rate;
        double m[3][4] = {};  // normal equations of x = a sin + b cos + c
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double f[3] = {std::sin(w * double(i)), std::cos(w * double(i)), 1.0};
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) m[r][c] += f[r] * f[c];
                m[r][3] += f[r] * x[i];
            }
        }
        for (int r = 0; r < 3; ++r)  // Gauss-Jordan
            for (int q = 0; q < 3; ++q) {
                if (q == r) continue;
                const double k = m[q][r] / m[r][r];
                for (int c = r; c < 4; ++c) m[q][c] -= k * m[r][c];
            }
        return std::atan2(m[1][3] / m[1][1], m[0][3] / m[0][0]);
    }
    // The device frame (fractional) whose tone phase is `phase` (radians, sine phase) nearest to
    // the frame `near`.
    double frameOfPhase(double phase, double near, double rate) const {
        const double period = rate / freq_;
        const double base = phase / (2 * std::numbers::pi) * period;
        return base + std::round((near - base) / period) * period;
    }
    double freq() const { return freq_; }

    static std::int64_t monotonicNs() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }

private:
    double freq_, peak_;
    void* module_ = nullptr;
    void (*hold_)(int) = nullptr;
    int (*parked_)(int, int) = nullptr;
    std::int64_t (*origin_)() = nullptr;
};
#endif

}  // namespace qel::test
