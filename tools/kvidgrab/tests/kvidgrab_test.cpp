// kvidgrab captures from a simulated card through the video driver and writes an AVI file that
// ffprobe reads with the frames asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win/test_root.h"
#include "win/test_tools.h"

namespace {
using qel::test::RunCommand;
}  // namespace

struct ModeCase {
    int mode;
    const char* size;  // what ffprobe reads: codec, width, height
};

// Each field mode in an AVI: the pair woven into full frames, a single field as a picture of
// its own lines.
TEST(Kvidgrab, CapturesEachFieldModeIntoAnAviFile) {
    const ModeCase cases[] = {{0, "mjpeg,640,288\n"}, {1, "mjpeg,640,576\n"}, {2, "mjpeg,640,288\n"},
                              {3, "mjpeg,640,288\n"}};
    for (const auto& k : cases) {
        SCOPED_TRACE("mode " + std::to_string(k.mode));
        qel::test::TempMachineRoot root;
        std::ofstream(root.path() / "hardware.ini") << "[tw6816]\nkey = 5\n";
        const std::string out = (root.path() / "grab_").string();
        const std::string log =
            RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen " + std::string(KVIDGRAB_PATH) +
                       " --frames 6 --mode " + std::to_string(k.mode) + " --out '" + out + "' --root '" +
                       root.path().string() + "' 2>&1; echo rc=$?");
        ASSERT_NE(log.find("rc=0"), std::string::npos) << log;
        std::vector<std::filesystem::path> files;
        for (auto& e : std::filesystem::directory_iterator(root.path()))
            if (e.path().extension() == ".avi") files.push_back(e.path());
        ASSERT_EQ(files.size(), 1u) << log;
        const std::string f = "'" + files[0].string() + "'";
        EXPECT_EQ(RunCommand("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 " + f),
                  k.size);
        EXPECT_EQ(RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " + f),
                  "6\n");
    }
}

TEST(Kvidgrab, AModeOutsideTheFourIsAUsageError) {
    const std::string log = RunCommand(std::string(KVIDGRAB_PATH) + " --out x_ --mode 4 2>&1; echo rc=$?");
    EXPECT_NE(log.find("--mode"), std::string::npos) << log;
    EXPECT_NE(log.find("rc=2"), std::string::npos) << log;
}

TEST(Kvidgrab, NoCardIsAClearError) {
    qel::test::TempMachineRoot root;
    const std::string log = RunCommand(std::string(KVIDGRAB_PATH) + " --frames 1 --out '" +
                                       (root.path() / "x_").string() + "' --root '" + root.path().string() +
                                       "' 2>&1; echo rc=$?");
    EXPECT_NE(log.find("cannot open \\\\.\\KvidcapDevice0"), std::string::npos) << log;
    EXPECT_NE(log.find("rc=1"), std::string::npos) << log;
}
