// Helpers of the AVI export tests: dates, sound blocks, test pictures, and ffprobe/ffmpeg as the
// oracle that reads what the writer wrote.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel_avi_write.h"
#include "qelavi/qelaviwrite.h"
#include "qelsound/audio_block.h"
#include "win/test_tools.h"
#include "win/test_root.h"

namespace avitest {

namespace fs = std::filesystem;

inline std::string Run(const std::string& cmd) { return qel::test::RunCommand(cmd); }

// Puts the path in single quotes so that a path with spaces reaches the shell as one word.
inline std::string Q(const fs::path& p) { return std::string("'").append(p.string()).append("'"); }

// "codec,width,height,frames,rate" of the video stream and the number of streams.
struct Probe {
    int streams = 0;
    std::string video;
};
inline Probe ProbeFile(const fs::path& f) {
    Probe p;
    // ffprobe prints one codec_type per stream, so counting "audio" and "video" in its output
    // counts the streams of those two kinds; streams of any other kind are not counted.
    std::string s = Run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + Q(f));
    for (std::size_t i = 0; (i = s.find("audio", i)) != std::string::npos; ++i) ++p.streams;
    for (std::size_t i = 0; (i = s.find("video", i)) != std::string::npos; ++i) ++p.streams;
    // -count_frames makes ffprobe decode the whole video stream, so nb_read_frames is the number
    // of frames actually read; csv=p=0 drops the section name and leaves one comma-separated line,
    // such as "<codec>,64,48,2,25/1".
    p.video = Run("ffprobe -v error -count_frames -select_streams v -show_entries "
                  "stream=codec_name,width,height,nb_read_frames,r_frame_rate -of csv=p=0 " + Q(f));
    // Only one trailing newline is removed, so the string can be compared with an exact expected
    // line.
    if (!p.video.empty() && p.video.back() == '\n') p.video.pop_back();
    return p;
}

// Decodes every stream into ffmpeg's null output without writing a file; the tests expect the
// returned text to be empty.
inline std::string DecodeErrors(const fs::path& f) { return Run("ffmpeg -v error -i " + Q(f) + " -f null -"); }

inline long SoundSamples(const fs::path& f) {
    // Counts the bytes of the audio decoded as signed 16-bit little-endian, two bytes a sample;
    // for example, 1 s at 8000 Hz gives 16000 bytes and 8000 samples. std::stol throws if the
    // output does not start with a number.
    return std::stol(Run("ffmpeg -v error -i " + Q(f) + " -map 0:a -f s16le - | wc -c")) / 2;
}

// All decoded frames as top-down RGB.
inline std::vector<std::uint8_t> DecodeRgb(const fs::path& f) {
    fs::path out = f;
    out += ".rgb";
    // The frames are written next to the input with ".rgb" appended, three bytes a pixel, one
    // frame after another; -y overwrites anything left there before.
    Run("ffmpeg -v error -y -i " + Q(f) + " -f rawvideo -pix_fmt rgb24 " + Q(out));
    std::ifstream in(out, std::ios::binary);
    std::vector<std::uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(out);
    return v;
}

inline std::vector<fs::path> AviFiles(const fs::path& dir) {
    std::vector<fs::path> v;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".avi") v.push_back(e.path());
    // Sorted by path, so the order does not depend on how the directory happens to be listed.
    std::sort(v.begin(), v.end());
    return v;
}

inline std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> v;
    for (auto& p : AviFiles(dir)) v.push_back(p.filename().string());
    return v;
}

// Local date-time value of a civil time.
inline double DateTime(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    using namespace std::chrono;
    // Whole days since 30 December 1899, plus the time as a fraction of a day: 3 March 2014 gives
    // 41701, and 12:00 adds 0.5.
    auto days = sys_days(year{y} / mo / d) - sys_days(year{1899} / 12 / 30);
    return days.count() + (h * 3600000.0 + mi * 60000.0 + s * 1000.0 + ms) / 86400000.0;
}
// A day has 86400000 ms, so AddMs(t, 40) adds 40 / 86400000 of a day.
inline double AddMs(double t, double ms) { return t + ms / 86400000.0; }

// A sound block of 16-bit PCM at 8000 Hz (a ramp, so nothing is silent by accident).
inline std::vector<std::uint8_t> PcmBlock(double start, std::uint32_t ms, int rate = 8000, int bits = 16) {
    // The size is samples per millisecond times ms times bytes per sample: at 8000 Hz, 200 ms and
    // 16 bits, that is 8 * 200 * 2 = 3200 bytes.
    std::uint32_t bytes = static_cast<std::uint32_t>(rate) / 1000 * ms * static_cast<std::uint32_t>(bits / 8);
    // The header and the samples share one buffer, with the samples directly after the header.
    std::vector<std::uint8_t> b(sizeof(qel::AudioBlockHeader) + bytes);
    qel::AudioBlockHeader h{};
    h.HeaderSize = sizeof h;
    h.Version = 1;
    h.DevKind = qel::kKindSoundCard;
    h.StartTime = start;
    h.DurationMs = ms;
    h.DataSize = bytes;
    h.Pcm.SampleRate = static_cast<std::uint32_t>(rate);
    h.Pcm.BitsPerSample = static_cast<std::uint16_t>(bits);
    // Format tag 1 is the WAVE tag for integer PCM.
    h.Pcm.FormatTag = 1;
    std::memcpy(b.data(), &h, sizeof h);
    // i * 7 kept to 8 bits: because 7 and 256 share no factor, every 256 bytes run through all
    // byte values, and no two neighbouring bytes are equal.
    for (std::uint32_t i = 0; i < bytes; ++i) b[sizeof h + i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

inline const AudioBlock* AsBlock(const std::vector<std::uint8_t>& b) {
    // The pointer points into b, so b must outlive every use of it.
    return reinterpret_cast<const AudioBlock*>(b.data());
}

// Test pattern: four quadrants in display order (top-left, top-right, bottom-left, bottom-right).
struct Rgb {
    int r, g, b;
};
constexpr Rgb kColour[4] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 220}};
// Only the r member of the grey entries is used, as the single grey byte.
constexpr Rgb kGrey[4] = {{50, 50, 50}, {110, 110, 110}, {170, 170, 170}, {230, 230, 230}};

// Index 0 is top-left, 1 top-right, 2 bottom-left, 3 bottom-right. For example, at 64 × 48, x = 40
// and yTop = 30 give 2 + 1 = 3.
inline int Quadrant(int x, int yTop, int w, int h) { return (yTop < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1); }

inline void ToYCbCr(Rgb c, int& y, int& cb, int& cr) {
    // BT.601 studio-range conversion, with + 0.5 before the cast to round. For {200, 40, 40}, y =
    // 16 + 19236.96 / 255 = 91.44, which gives 91. After the 128 offset all values here are
    // positive, so the cast rounds rather than truncating toward zero.
    y = static_cast<int>(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255 + 0.5);
    cb = static_cast<int>(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255 + 0.5);
    cr = static_cast<int>(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255 + 0.5);
}

// A frame of the pattern in one of the writer's raw input formats (bottom row first).
inline std::vector<std::uint8_t> RawFrame(int format, int w, int h) {
    std::vector<std::uint8_t> f;
    if (format == 2) {
        // 24-bit BGR rows padded to a multiple of 4 bytes; for example, w = 10 gives 30 bytes,
        // stored as 32.
        int step = (w * 3 + 3) & ~3;
        f.assign(static_cast<std::size_t>(step) * h, 0);
        for (int m = 0; m < h; ++m)
            for (int x = 0; x < w; ++x) {
                // Stored row m counts from the bottom, so its display row is h - 1 - m.
                Rgb c = kColour[Quadrant(x, h - 1 - m, w, h)];
                std::uint8_t* p = &f[static_cast<std::size_t>(m) * step + 3 * x];
                p[0] = static_cast<std::uint8_t>(c.b);
                p[1] = static_cast<std::uint8_t>(c.g);
                p[2] = static_cast<std::uint8_t>(c.r);
            }
    } else if (format == 3 || format == 5) {
        f.assign(static_cast<std::size_t>(w) * h * 2, 0);
        for (int m = 0; m < h; ++m)
            for (int x = 0; x + 1 < w; x += 2) {
                int y, cb, cr;
                ToYCbCr(kColour[Quadrant(x, h - 1 - m, w, h)], y, cb, cr);
                std::uint8_t* p = &f[(static_cast<std::size_t>(m) * w + x) * 2];
                p[0] = p[2] = static_cast<std::uint8_t>(y);
                // Format 3 is ordered Y, Cb, Y, Cr, and format 5 is ordered Y, Cr, Y, Cb.
                p[1] = static_cast<std::uint8_t>(format == 3 ? cb : cr);
                p[3] = static_cast<std::uint8_t>(format == 3 ? cr : cb);
            }
    } else if (format == 4) {
        f.assign(static_cast<std::size_t>(w) * h, 0);
        for (int m = 0; m < h; ++m)
            for (int x = 0; x < w; ++x)
                f[static_cast<std::size_t>(m) * w + x] = static_cast<std::uint8_t>(kGrey[Quadrant(x, h - 1 - m, w, h)].r);
    }
    // Any other format number yields an empty frame.
    return f;
}

// A JPEG of the pattern made by ffmpeg (pixFmt yuvj422p, yuvj420p or gray).
inline std::vector<std::uint8_t> JpegFrame(const fs::path& dir, int w, int h, const std::string& pixFmt) {
    bool grey = pixFmt == "gray";
    // Top row first, as ffmpeg's rawvideo input expects, unlike RawFrame.
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(w) * h * (grey ? 1 : 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int q = Quadrant(x, y, w, h);
            if (grey) {
                raw[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(kGrey[q].r);
            } else {
                std::uint8_t* p = &raw[(static_cast<std::size_t>(y) * w + x) * 3];
                p[0] = static_cast<std::uint8_t>(kColour[q].r);
                p[1] = static_cast<std::uint8_t>(kColour[q].g);
                p[2] = static_cast<std::uint8_t>(kColour[q].b);
            }
        }
    fs::path in = dir / "pattern.raw", out = dir / "pattern.jpg";
    {
        std::ofstream o(in, std::ios::binary);
        o.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    }
    Run("ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(grey ? "gray" : "rgb24") + " -s " +
        std::to_string(w) + "x" + std::to_string(h) + " -i " + Q(in) + " -pix_fmt " + pixFmt + " -q:v 2 " + Q(out));
    std::ifstream i(out, std::ios::binary);
    std::vector<std::uint8_t> v((std::istreambuf_iterator<char>(i)), std::istreambuf_iterator<char>());
    fs::remove(in);
    fs::remove(out);
    return v;
}

// Each test case gets a fresh machine root and a folder for its files; the dialog answers as set.
class AviTest : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root;
    fs::path dir;
    std::string prefix;

    // Runs before each test, so every test starts with an empty export folder and the callback
    // reset to its default answer.
    void SetUp() override {
        dir = root.path() / "export";
        fs::create_directories(dir);
        // Every file name a test expects begins with "cam1_" in this folder.
        prefix = (dir / "cam1_").string();
        // The stored (here: default) answers, whether or not this machine has a display.
        qel::avi::SetFormatDialogAnswer([](qel::avi::FormatDialogResult&) {});
    }
    void TearDown() override {
        // Undoes what a test may have set through these calls, so none of it carries over to the
        // next test.
        qel::avi::SetFormatDialogAnswer(nullptr);
        qel::SetAviRiffPieceLimit(0);
    }
    static void Answer(int codecChoice, int orientation, bool continued = true) {
        // The callback captures by value because it is called after Answer returns.
        qel::avi::SetFormatDialogAnswer([=](qel::avi::FormatDialogResult& r) {
            r.codecChoice = codecChoice;
            r.orientation = orientation;
            r.continued = continued;
        });
    }
};

}  // namespace avitest
