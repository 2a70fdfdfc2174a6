// kvidgrab captures from a simulated card through the video driver and writes an AVI file that
// ffprobe reads with the frames asked for, and says what it lost and which file it wrote.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>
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
        EXPECT_NE(log.find("kvidgrab: wrote " + files[0].string() + "\n"), std::string::npos) << log;
        // "... N fields lost (M missed by a late interrupt, K with no buffer free)"
        const std::string head = "kvidgrab: 6 frames from \\\\.\\KvidcapDevice0; ";
        const auto at = log.find(head);
        ASSERT_NE(at, std::string::npos) << log;
        unsigned lost = 99, missed = 99, dropped = 99;
        char end = 0;
        EXPECT_EQ(std::sscanf(log.c_str() + at + head.size(),
                              "%u fields lost (%u missed by a late interrupt, %u with no buffer free%c", &lost, &missed,
                              &dropped, &end),
                  4)
            << log;
        EXPECT_EQ(end, ')');
        EXPECT_EQ(lost, missed + dropped);
        const std::string f = "'" + files[0].string() + "'";
        EXPECT_EQ(RunCommand("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 " + f),
                  k.size);
        EXPECT_EQ(RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " + f),
                  "6\n");
    }
}

struct ArgsCase {
    const char* args;
    int rc;
    const char* said;  // the start of what it writes, stdout and stderr apart
    const char* stdoutStart;
};

// Asked for its usage, it prints it and succeeds; a mistake in the arguments gets one line that
// names it, then a hint, on stderr, and exit code 2.
TEST(Kvidgrab, HelpAndUsageMistakes) {
    const ArgsCase cases[] = {
        {"--help", 0, "", "usage: kvidgrab --out <path prefix>"},
        {"-h", 0, "", "usage: kvidgrab --out <path prefix>"},
        {"--out x_ --mode 4", 2, "kvidgrab: --mode must be 0 to 3, not '4'\n", ""},
        {"--out x_ --frames many", 2, "kvidgrab: --frames must be 1 to 1000, not 'many'\n", ""},
        {"--out x_ --frames", 2, "kvidgrab: --frames needs a value\n", ""},
        {"--out x_ --speed 3", 2, "kvidgrab: unknown option '--speed'\n", ""},
        {"--frames 2", 2, "kvidgrab: --out is missing\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string cmd = std::string(KVIDGRAB_PATH) + " " + c.args;
        const std::string err = RunCommand(cmd + " 2>&1 >/dev/null; echo rc=$?");
        const std::string out = RunCommand("(" + cmd + " 2>/dev/null)");
        EXPECT_NE(err.find("rc=" + std::to_string(c.rc)), std::string::npos) << err;
        if (c.rc == 0) {
            EXPECT_EQ(out.rfind(c.stdoutStart, 0), 0u) << out;
            EXPECT_NE(out.find("--mode"), std::string::npos) << out;
            EXPECT_EQ(err, "rc=0\n") << "nothing on stderr";
        } else {
            EXPECT_EQ(err, std::string(c.said) + "Try 'kvidgrab --help' for more information.\nrc=2\n");
            EXPECT_EQ(out, "") << "nothing on stdout";
        }
    }
}

// The writer names a file by its first and last second, so a run in the same seconds as an
// earlier one with the same prefix writes over that run's file: it is still the file this run
// wrote. (Every name the next seconds can give is there already, empty.)
TEST(Kvidgrab, AFileWrittenOverUnderTheSameNameIsReported) {
    qel::test::TempMachineRoot root;
    std::ofstream(root.path() / "hardware.ini") << "[tw6816]\nkey = 5\n";
    const std::string prefix = (root.path() / "grab_").string();
    const std::time_t now = std::time(nullptr);
    std::set<std::string> names;
    for (std::time_t start = now - 1; start <= now + 30; ++start)
        for (std::time_t end = start - 1; end <= start + 3; ++end) {
            std::tm s{}, e{};
            localtime_r(&start, &s);
            localtime_r(&end, &e);
            char name[128];
            std::snprintf(name, sizeof name, "%.2d%.2d%.4d_%.2d%.2d%.2d__%.2d%.2d%.2d_JPEG.avi", s.tm_mday, s.tm_mon + 1,
                          s.tm_year + 1900, s.tm_hour, s.tm_min, s.tm_sec, e.tm_hour, e.tm_min, e.tm_sec);
            names.insert(prefix + name);
            std::ofstream(prefix + name);
        }
    const std::string log =
        RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen " + std::string(KVIDGRAB_PATH) +
                   " --frames 2 --out '" + prefix + "' --root '" + root.path().string() + "' 2>&1; echo rc=$?");
    EXPECT_NE(log.find("rc=0"), std::string::npos) << log;
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(root.path()))
        if (e.path().extension() == ".avi" && std::filesystem::file_size(e.path()) > 0) written.push_back(e.path());
    ASSERT_EQ(written.size(), 1u) << log;
    EXPECT_TRUE(names.count(written[0])) << written[0] << " is not one of the names made ready";
    EXPECT_NE(log.find("kvidgrab: wrote " + written[0] + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("no file was written"), std::string::npos) << log;
}

TEST(Kvidgrab, NoCardIsAClearError) {
    qel::test::TempMachineRoot root;
    const std::string log = RunCommand(std::string(KVIDGRAB_PATH) + " --frames 1 --out '" +
                                       (root.path() / "x_").string() + "' --root '" + root.path().string() +
                                       "' 2>&1; echo rc=$?");
    EXPECT_NE(log.find("cannot open \\\\.\\KvidcapDevice0"), std::string::npos) << log;
    EXPECT_NE(log.find("rc=1"), std::string::npos) << log;
}

// A mistyped --root is a mistake in the arguments: said as one, and no machine root is made there.
TEST(Kvidgrab, AMachineRootThatIsNotThereIsAMistakeAndIsNotMade) {
    qel::test::TempMachineRoot base;
    std::ofstream(base.path() / "hardware.ini") << "[tw6816]\nkey = 5\n";
    const auto typo = base.path() / "mahcine";
    const std::string err = RunCommand(std::string(KVIDGRAB_PATH) + " --frames 1 --out '" + (base.path() / "x_").string() +
                                       "' --root '" + typo.string() + "' 2>&1 >/dev/null; echo rc=$?");
    EXPECT_EQ(err, "kvidgrab: --root " + typo.string() + ": no such folder, so no machine root\n" +
                       "Try 'kvidgrab --help' for more information.\nrc=2\n");
    EXPECT_FALSE(std::filesystem::exists(typo)) << "a mistyped root is not made";
}
