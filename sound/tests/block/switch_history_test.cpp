#include "block/switch_history.h"

#include <gtest/gtest.h>

namespace qel::sound {
namespace {

// A host that repeats its call changes nothing: the history holds only the changes, so however
// many calls come, the state at any earlier time stays what it was, and the bound is spent on
// real switches only.
TEST(SwitchHistory, RepeatedCallsChangeNothing) {
    SwitchHistory h;
    EXPECT_FALSE(h.Set(true, 1.0)) << "on while on";
    EXPECT_TRUE(h.Set(false, 2.0));
    for (int k = 0; k < 1000; ++k) EXPECT_FALSE(h.Set(false, 2.0 + k * 0.001));
    EXPECT_TRUE(h.Set(true, 4.0));
    for (int k = 0; k < 1000; ++k) h.Set(true, 4.0 + k * 0.001);
    EXPECT_TRUE(h.At(0.5));
    EXPECT_TRUE(h.At(1.99));
    EXPECT_FALSE(h.At(2.0));
    EXPECT_FALSE(h.At(3.99));
    EXPECT_TRUE(h.At(4.0));
    EXPECT_TRUE(h.At(100.0));
    EXPECT_TRUE(h.Latest());
    EXPECT_TRUE(h.OffWithin(1.0, 2.0));
    EXPECT_FALSE(h.OffWithin(2.0, 10.0));
    bool off = false;
    EXPECT_TRUE(h.At(5.0, 1.5, &off));
    EXPECT_TRUE(off) << "the pause between";
    ASSERT_TRUE(h.After(2.0));
    EXPECT_EQ(h.After(2.0)->time, 4.0);
    EXPECT_FALSE(h.After(4.0));
}

// Past the bound, and once forgotten, the oldest switches count as made before all sound to come.
TEST(SwitchHistory, TheOldestSwitchesFoldIntoTheStateBefore) {
    SwitchHistory h(false);
    const int n = static_cast<int>(SwitchHistory::kBound) + 3;  // on, off, on, ...: ends on
    for (int k = 0; k < n; ++k) h.Set(k % 2 == 0, 10.0 + k);
    EXPECT_TRUE(h.At(0.0)) << "before the oldest kept (k = 3, off): the one dropped before it (k = 2, on)";
    EXPECT_FALSE(h.At(13.0));
    EXPECT_EQ(h.At(10.0 + n - 1), (n - 1) % 2 == 0);
    h.ForgetUpTo(10.0 + n - 2);
    EXPECT_EQ(h.At(0.0), (n - 2) % 2 == 0);
    EXPECT_EQ(h.At(10.0 + n - 1), (n - 1) % 2 == 0);
    h.Reset(true);
    EXPECT_TRUE(h.At(10.0 + n));
    EXPECT_FALSE(h.OffWithin(0.0, 1000.0));
}

}  // namespace
}  // namespace qel::sound
