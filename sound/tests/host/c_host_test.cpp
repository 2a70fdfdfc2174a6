// The C host against the built library, on a configuration stored in a fresh machine root.
#include <gtest/gtest.h>

#include "c_host.h"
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

}  // namespace
