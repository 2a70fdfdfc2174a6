// The centre's export of a recording whose stamps follow a wall clock that was put back or
// forward: the pictures of the centre's camera follow the same clock, so every stretch of sound
// gets its pictures, whatever the clock did between the stretches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "avi_export.h"
#include "qelsound/qelsound.h"
#include "win/test_root.h"
#include "win/test_tools.h"

namespace {

constexpr double kDay = 86'400.0;

// A second of 16-bit PCM at 8 kHz stamped at `start`.
std::vector<std::uint8_t> Block(double start) {
    QelSoundBlockHeader h{};
    h.header_size = 72;
    h.version = 1;
    h.device_kind = 1;
    std::memcpy(h.channel_name, "Gate", 4);
    h.start_time = start;
    h.duration_ms = 1000;
    h.data_size = 16000;
    h.u.pcm.sample_rate = 8000;
    h.u.pcm.bits_per_sample = 16;
    h.u.pcm.format_tag = 1;
    std::vector<std::uint8_t> b(sizeof h + h.data_size);
    std::memcpy(b.data(), &h, sizeof h);
    for (std::size_t i = 0; i < h.data_size / 2; ++i) {
        const auto s = static_cast<std::int16_t>((i % 16) * 1000 - 8000);
        std::memcpy(b.data() + sizeof h + i * 2, &s, 2);
    }
    return b;
}

struct ClockStep {
    const char* name;
    double stepSeconds;  // where the clock went after the fourth second
    double fileSeconds;  // what the files play: a short step forward is kept as a gap
};

class CentreExportAcrossAClockStep : public ::testing::TestWithParam<ClockStep> {};

TEST_P(CentreExportAcrossAClockStep, EverySecondOfSoundHasItsPictures) {
    qel::test::TempMachineRoot root;
    unsetenv("DISPLAY");  // the stored answers serve
    unsetenv("WAYLAND_DISPLAY");
    qel::centre::AviExport::describeOverlay();
    qel::centre::AviExport e(1, root.path() / "avi");
    const double t0 = 46000.5;
    for (int s = 0; s < 8; ++s) {
        const double start = t0 + (s + (s >= 4 ? GetParam().stepSeconds : 0)) / kDay;
        const std::vector<std::uint8_t> b = Block(start);
        e.addBlock(b.data(), b.size());
    }
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    ASSERT_EQ(e.write(QEL_AVI_LIBRARY_PATH, out, 10), 0);
    std::fclose(out);
    long frames = 0;
    double sound = 0;
    for (const auto& f : std::filesystem::directory_iterator(root.path() / "avi")) {
        const std::string q = "'" + f.path().string() + "'";
        frames += std::stol(qel::test::RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries "
                                                  "stream=nb_read_frames -of csv=p=0 " + q));
        sound += std::stod(qel::test::RunCommand("ffmpeg -v error -i " + q + " -map 0:a -ac 1 -ar 8000 -f s16le - | wc -c")) /
                 16000.0;
    }
    EXPECT_NEAR(sound, GetParam().fileSeconds, 0.01);
    EXPECT_EQ(frames, std::lround(GetParam().fileSeconds * 10)) << "ten pictures for each second the files play";
}

INSTANTIATE_TEST_SUITE_P(Steps, CentreExportAcrossAClockStep,
                         ::testing::Values(ClockStep{"HourBack", -3600, 8}, ClockStep{"ThreeSecondsBack", -3, 8},
                                           ClockStep{"HourForward", 3600, 8},
                                           ClockStep{"ThreeSecondsForward", 3, 11}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
