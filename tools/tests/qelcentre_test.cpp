#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "win/test_root.h"

namespace {
std::string run(const std::string& args, int* status) {
    std::string out;
    FILE* p = popen((std::string(QELCENTRE_PATH) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}
}  // namespace

TEST(QelCentre, DemoWritesNumbersAndPrintsTheMachine) {
    qel::test::TempMachineRoot root;
    int status = -1;
    std::string out = run("--demo --seconds 0 --root '" + root.path().string() + "'", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* line : {"First global channel number: 1",
                             "  1 (1..2) : Simulated Sound Card 0\n",
                             "     Канал 1 [0]  Gate\n", "     Канал 2 [1]  Hall\n",
                             "  2 (3) : Simulated Sound Card 1\n",
                             "  3 : TW6816 board 0  (switched off)\n",
                             "     Канал 0 [0]\n", "     Канал  [1]\n",
                             "  4 (4) : Bt878 board 0\n", "     Канал 4 [0]  Dock\n",
                             "  5 (5..6) : Lobby camera\n", "     Канал 5 [0]  Lobby\n", "     Канал 6 [1]  Stairs\n",
                             "  OutputDevice0 : Simulated Sound Card 0  (selected)",
                             "Enabled channels: 6"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_TRUE(std::filesystem::exists(root.path() / "registry.db"));
}

TEST(QelCentre, UnknownArgumentsGiveUsage) {
    int status = -1;
    std::string out = run("--bogus", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("usage"), std::string::npos);
}

TEST(QelCentre, DemoCapturesShowsTheTableAndWritesWavFiles) {
    qel::test::TempMachineRoot root;
    int status = -1;
    std::string out = run("--demo --seconds 3 --root '" + root.path().string() + "'", &status);
    ASSERT_EQ(status, 0) << out;
    for (const char* text : {"ch  name", " 1  Gate ", " 2  Hall ", " 3  Yard ", " 4  Dock ", " 5  Lobby ", " 6  Stairs ", "IMA ADPCM 16000 Hz",
                             "GSM 6.10 8000 Hz", "off", "ALARM", "Sound received, written as WAV files:"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // sox reads every file back with the channel's rate and finds the tone the channel heard.
    struct Wav {
        const char* file;
        const char* rate;
        int freq;
    } wavs[] = {{"channel-1.wav", "16000", 440}, {"channel-2.wav", "16000", 1000}, {"channel-3.wav", "8000", 800},
                 {"channel-4.wav", "8000", 600},    {"channel-5.wav", "8000", 700},
                 {"channel-6.wav", "8000", 1200}};
    for (const auto& w : wavs) {
        auto path = root.path() / "wav" / w.file;
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_NE(out.find(path.string()), std::string::npos) << "the path is printed";
        int st = -1;
        std::string info = "";
        FILE* p = popen(("sox '" + path.string() + "' -n stat 2>&1; soxi -r '" + path.string() + "'").c_str(), "r");
        ASSERT_TRUE(p);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) info.append(buf, n);
        st = pclose(p);
        if (st != 0 && info.find("not found") != std::string::npos) GTEST_SKIP() << "sox is not installed";
        EXPECT_NE(info.find(std::string("\n") + w.rate + "\n"), std::string::npos) << info;
        auto at = info.find("Rough   frequency:");
        ASSERT_NE(at, std::string::npos) << info;
        EXPECT_NEAR(std::atoi(info.c_str() + at + 18), w.freq, w.freq / 20) << w.file;
    }
}
