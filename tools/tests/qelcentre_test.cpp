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
    std::string out = run("--demo --root '" + root.path().string() + "'", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* line : {"First global channel number: 1",
                             "  1 (1..2) : Simulated Sound Card 0\n",
                             "     Канал 1 [0]  Gate\n", "     Канал 2 [1]  Hall\n",
                             "  2 (3) : Simulated Sound Card 1\n",
                             "  3 : TW6816 board 0  (switched off)\n",
                             "     Канал 0 [0]\n", "     Канал  [1]\n",
                             "  OutputDevice0 : Simulated Sound Card 0  (selected)",
                             "Enabled channels: 3"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_TRUE(std::filesystem::exists(root.path() / "registry.db"));
}

TEST(QelCentre, UnknownArgumentsGiveUsage) {
    int status = -1;
    std::string out = run("--bogus", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("usage"), std::string::npos);
}
