// The C host against the built library, on a configuration stored in a fresh machine root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "c_host.h"
#include "stored_config.h"
#include "win/test_root.h"

namespace {

TEST(CHost, EmptyConfigurationListsNothing) {
    qel::test::TempMachineRoot root;
    CHostReport r;
    ASSERT_EQ(c_host_run(QELSOUND_LIB_PATH, &r), 0) << "missing export: " << r.missing;
    EXPECT_EQ(r.resolved, 15);
    EXPECT_EQ(r.wrongBeforeOpen, 0);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.sameAddress);
    EXPECT_EQ(r.wrongOutOfRange, 0);
    EXPECT_EQ(r.playNull, -2);
    EXPECT_EQ(r.wrongAfterClose, 0);
    EXPECT_TRUE(r.closed);
}

TEST(CHost, StoredConfigurationInCallingOrder) {
    using qel::sound::test::Device;
    using qel::sound::test::Output;
    qel::test::TempMachineRoot root;
    // A half-duplex card that is also the playback card: listed, not started.
    qel::sound::test::StoreConfig(
        {Device(1, 0, 1, true, {{true, 1, "\xCC\xE8\xEA\xF0\xEE\xF4\xEE\xED"}, {true, 2, "line"}}, false),
         Device(4, 0, 2, true, {{true, 3, "bt"}}),
         Device(3, 0, 3, false, {{true, 9, "off"}}),
         Device(5, 0, 4, true, {{true, 4, "tw a"}, {false, 0, "tw -"}, {true, 5, "tw b"}, {false, 0, ""}})},
        {Output(0, true, 40)});
    CHostReport r;
    ASSERT_EQ(c_host_run(QELSOUND_LIB_PATH, &r), 0) << "missing export: " << r.missing;
    EXPECT_EQ(r.resolved, 15);
    EXPECT_EQ(r.wrongBeforeOpen, 0);
    EXPECT_EQ(r.count, 5);
    EXPECT_TRUE(r.sameAddress);
    const char* names[] = {"\xCC\xE8\xEA\xF0\xEE\xF4\xEE\xED", "line", "bt", "tw a", "tw b"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(std::string(r.names[i]), names[i]) << i;
    EXPECT_EQ(r.dataForListed, 0) << "no device of this machine opened";
    EXPECT_EQ(r.alarmsForListed, 0);
    EXPECT_EQ(r.wrongOutOfRange, 0) << "idx 0, -1 and count + 1";
    EXPECT_EQ(r.playNull, -2);
    EXPECT_EQ(r.wrongAfterClose, 0);
    EXPECT_TRUE(r.closed);
    // The volume the host set is kept with the selected card.
    EXPECT_EQ(qel::sound::test::OutputVolume(qel::sound::test::StoredOutputs()[0]), 60);
}

// A centre whose machine root is mistyped (or whose default root was never made) opens the real
// library, whose sound-card list is read at open: nothing is made there, and the library's line
// says the folder is not there rather than that it holds no store.
TEST(CHost, AMistypedMachineRootIsNotMadeAndIsSaidToBeMissing) {
    struct Case {
        const char* what;
        const char* named;  // QEL_MACHINE_ROOT below the test's folder; null: unset (the default root)
    } cases[] = {{"mistyped root", "nmaed"}, {"mistyped root two folders down", "rel/nmaed"},
                 {"default root not made yet", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel::test::TempMachineRoot home;  // its folder stands for the user's data folder
        const std::string oldXdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        const std::filesystem::path opened = c.named ? home.path() / c.named : home.path() / "qel-machine";
        if (c.named) setenv("QEL_MACHINE_ROOT", opened.c_str(), 1);
        else unsetenv("QEL_MACHINE_ROOT");
        testing::internal::CaptureStderr();
        CHostReport r;
        const int ran = c_host_run(QELSOUND_LIB_PATH, &r);
        const std::string err = testing::internal::GetCapturedStderr();
        if (oldXdg.empty()) unsetenv("XDG_DATA_HOME");
        else setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
        ASSERT_EQ(ran, 0) << "missing export: " << r.missing;
        EXPECT_EQ(r.count, 0);
        EXPECT_FALSE(std::filesystem::exists(opened)) << "the host made the machine root";
        EXPECT_NE(err.find("qelsound: the machine root " + opened.string() +
                           " holds no configuration (no channels): no such folder"),
                  std::string::npos)
            << err;
    }
}

}  // namespace
