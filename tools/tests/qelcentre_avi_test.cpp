// The demo ends with an export as a centre makes one: what channel 1 captured, with generated
// pictures carrying the overlay, in an AVI file that ffprobe and ffmpeg read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "win/test_root.h"
#include "win/test_tools.h"

namespace {
using qel::test::RunCommand;
}  // namespace

TEST(QelCentre, DemoExportsChannelOneAsAnAviFileWithTheOverlay) {
    qel::test::TempMachineRoot root;
    const std::string r = std::string("'").append(root.path().string()).append("'");
    // No display: the export takes the codec answers stored in the demo machine.
    std::string out = RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY " +
                                 std::string(QELCENTRE_PATH) + " --demo --seconds 3 --root " + r + " 2>&1; echo rc=$?");
    ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
    ASSERT_NE(out.find("AVI export of channel 1"), std::string::npos) << out;
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(root.path() / "avi")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u) << out;
    const std::string f = "'" + files[0].string() + "'";
    EXPECT_NE(out.find(files[0].string()), std::string::npos) << "the path is printed";
    EXPECT_EQ(files[0].filename().string().substr(0, 2), "1_");
    EXPECT_NE(files[0].filename().string().find("_JPEG.avi"), std::string::npos);

    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of csv=p=0 " + f),
              "pcm_s16le,16000\nmjpeg,320,240\n");  // the sound came first
    EXPECT_EQ(RunCommand("ffmpeg -v error -i " + f + " -f null - 2>&1"), "");
    const double video = std::stod(RunCommand("ffprobe -v error -select_streams v -show_entries format=duration "
                                              "-of csv=p=0 " + f));
    const int frames = std::stoi(RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 " + f));
    EXPECT_GT(frames, 15);  // about 10 a second for the seconds captured
    EXPECT_NEAR(frames / 10.0, video, 0.5);

    // The overlay: the channel name in white letters outlined in black at the top left, where
    // the generated picture has neither.
    const std::string rgb = (root.path() / "first.rgb").string();
    RunCommand("ffmpeg -v error -i " + f + " -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + rgb + "'");
    FILE* in = std::fopen(rgb.c_str(), "rb");
    ASSERT_TRUE(in);
    std::vector<unsigned char> px(320 * 240 * 3);
    ASSERT_EQ(std::fread(px.data(), 1, px.size(), in), px.size());
    std::fclose(in);
    int white = 0, black = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 40; x < 160; ++x) {
            const unsigned char* p = &px[(static_cast<std::size_t>(y) * 320 + x) * 3];
            white += p[0] > 215 && p[1] > 215 && p[2] > 215;
            black += p[0] < 40 && p[1] < 40 && p[2] < 40;
        }
    EXPECT_GT(white, 30);
    EXPECT_GT(black, 30);
}

// A disk that fills up during the export (here: the files may grow to 300 KiB, room for the
// machine's registry and the sound but not the pictures): the centre does not report the
// sound-only file as exported, it tells what the file lacks and ends with exit code 1, and the
// library's log says what could not be written.
TEST(QelCentre, ExportOnAFullDiskTellsWhatTheFileLacks) {
    qel::test::TempMachineRoot root;
    const std::string r = std::string("'").append(root.path().string()).append("'");
    std::string out = RunCommand("bash -c \"trap '' XFSZ; ulimit -f 300; exec env -u DISPLAY -u WAYLAND_DISPLAY " +
                                 std::string(QELCENTRE_PATH) + " --demo --seconds 10 --root " + r +
                                 "\" 2>&1; echo rc=$?");
    ASSERT_NE(out.find("AVI export of channel 1"), std::string::npos) << out;
    EXPECT_NE(out.find("lacks the pictures"), std::string::npos) << out;
    EXPECT_EQ(out.find("lacks the sound"), std::string::npos) << out;
    EXPECT_NE(out.find("QelAviWrite: "), std::string::npos) << out;
    EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
}
