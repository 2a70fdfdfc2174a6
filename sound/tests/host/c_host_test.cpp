// The C host against the built library, on a configuration stored in a fresh machine root.
#include <gtest/gtest.h>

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

}  // namespace
