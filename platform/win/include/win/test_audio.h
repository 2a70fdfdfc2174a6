// For tests: tones, measures of likeness, WAV files around coded data, and runs of ffmpeg and
// sox as outside references.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win/mmreg.h"

namespace qel::test {

inline std::vector<std::int16_t> tone(double freq, double rate, std::size_t n, double amp = 12000.0) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>(std::lround(amp * std::sin(2 * M_PI * freq * i / rate)));
    return v;
}

// Amplitude of the component at freq (Goertzel), as a fraction of a full-amplitude sine's.
inline double componentAmplitude(const std::int16_t* x, std::size_t n, double freq, double rate) {
    double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

inline double rms(const std::int16_t* x, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
    return n ? std::sqrt(s / n) : 0;
}

// Signal-to-noise ratio in dB of y against the reference x over [from, to).
inline double snrDb(const std::int16_t* x, const std::int16_t* y, std::size_t from, std::size_t to) {
    double sig = 0, err = 0;
    for (std::size_t i = from; i < to; ++i) {
        sig += double(x[i]) * x[i];
        err += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
    }
    return 10 * std::log10(sig / std::max(err, 1e-9));
}

inline bool haveTool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "qelaudio-XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void putLe(std::vector<std::uint8_t>& v, std::uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// A RIFF WAVE file: the format record as given (WAVEFORMATEX with cbSize extra bytes), a fact
// chunk with the sample count for coded formats, and the data.
inline void writeWav(const std::filesystem::path& p, const WAVEFORMATEX* fmt, const void* data,
                     std::size_t size, std::uint32_t samples) {
    std::vector<std::uint8_t> f;
    const std::size_t fmtLen = fmt->wFormatTag == WAVE_FORMAT_PCM ? 16 : sizeof(WAVEFORMATEX) + fmt->cbSize;
    std::vector<std::uint8_t> body;
    body.insert(body.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLe(body, static_cast<std::uint32_t>(fmtLen), 4);
    auto* fb = reinterpret_cast<const std::uint8_t*>(fmt);
    body.insert(body.end(), fb, fb + fmtLen);
    if (fmt->wFormatTag != WAVE_FORMAT_PCM) {
        body.insert(body.end(), {'f', 'a', 'c', 't'});
        putLe(body, 4, 4);
        putLe(body, samples, 4);
    }
    body.insert(body.end(), {'d', 'a', 't', 'a'});
    putLe(body, static_cast<std::uint32_t>(size), 4);
    auto* db = static_cast<const std::uint8_t*>(data);
    body.insert(body.end(), db, db + size);
    if (size % 2) body.push_back(0);
    f.insert(f.end(), {'R', 'I', 'F', 'F'});
    putLe(f, static_cast<std::uint32_t>(body.size()), 4);
    f.insert(f.end(), body.begin(), body.end());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes a file with ffmpeg to mono signed 16-bit samples at its own rate; empty on failure.
inline std::vector<std::int16_t> ffmpegDecode(const std::filesystem::path& in, const std::string& inputOpts = "") {
    auto out = in.string() + ".s16";
    std::string cmd = "ffmpeg -nostdin -v error -y " + inputOpts + " -i '" + in.string() +
                      "' -f s16le -acodec pcm_s16le -ac 1 '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    auto b = readFile(out);
    std::vector<std::int16_t> v(b.size() / 2);
    std::memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

}  // namespace qel::test
