// The kind table and the one dispatch: each kind reaches its own class, channel calls are
// addressed as the class says, shared kinds keep one object for all their records.
#include "engine/device_dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeinfo>

namespace qel::sound {
namespace {

// Expected facts for each kind: the class its table row names, whether ChannelArgument passes the
// device-local index (true) or the global channel number, and whether Acquire hands back one
// object per kind.
struct KindCase {
    int kind;
    const std::type_info* cls;
    bool localIndex;
    bool shared;
};

const KindCase kKinds[] = {
    {kKindSoundCard, &typeid(TSoundBlaster), true, false},
    {kKindPhoneLine, &typeid(TVostrelLine), false, true},
    {kKindVoiceRecorder, &typeid(TDalmentrix), true, false},
    {kKindBt878, &typeid(TBt878), true, false},
    {kKindTw6816, &typeid(TTw6816), true, false},
    {kKindIpCamera, &typeid(TIPCamera), false, true},
};

TEST(DeviceDispatch, EveryKindHasOneRowAndItsOwnClass) {
    std::set<int> kinds;
    // Folds every row of the kDeviceKinds tuple into a set, so equal sizes mean no kind appears in
    // two rows.
    std::apply([&](const auto&... row) { (kinds.insert(row.kind), ...); }, kDeviceKinds);
    EXPECT_EQ(kinds.size(), std::tuple_size_v<decltype(kDeviceKinds)>);
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.kind);
        // WithKind runs the lambda on the row matching the kind; the lambda returns that row's
        // Device type, and a null result means no row matched.
        const std::type_info* found = WithKind(c.kind, [](const auto& row) -> const std::type_info* {
            return &typeid(typename std::remove_cvref_t<decltype(row)>::Device);
        });
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, *c.cls);
        RunningDevice d{static_cast<std::uint8_t>(c.kind), nullptr, nullptr};
        // The kind alone picks the argument: with local index 3 and global number 17, a
        // local-index kind gets 3 and the others get 17.
        EXPECT_EQ(ChannelArgument(d, 3, 17), c.localIndex ? 3 : 17);
    }
}

TEST(DeviceDispatch, UnknownKindCallsNothing) {
    // None of these kinds has a row, so WithKind must return 0 without running the lambda, and
    // Acquire must return null.
    for (int kind : {0, 7, 255, -1}) {
        int calls = 0;
        EXPECT_EQ(WithKind(kind, [&](const auto&) { return ++calls; }), 0);
        EXPECT_EQ(calls, 0);
        DeviceSet set;
        EXPECT_EQ(set.Acquire(kind), nullptr);
    }
}

TEST(DeviceDispatch, SharedKindsKeepOneObjectUntilUnused) {
    DeviceSet set;
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.kind);
        void* a = set.Acquire(c.kind);
        void* b = set.Acquire(c.kind);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a == b, c.shared);
        const RunningDevice ra{static_cast<std::uint8_t>(c.kind), nullptr, a};
        const RunningDevice rb{static_cast<std::uint8_t>(c.kind), nullptr, b};
        set.Release(ra);
        // Non-shared kinds made two objects, so both are released; a shared kind's second acquire
        // gave back the same object.
        if (!c.shared) set.Release(rb);
        // A shared object stays while a running device uses it.
        set.DropUnusedShared({ra});
        EXPECT_EQ(set.shared(c.kind), c.shared ? a : nullptr);
        // With no running device left, the shared object goes and shared() turns null.
        set.DropUnusedShared({});
        EXPECT_EQ(set.shared(c.kind), nullptr);
    }
}

TEST(DeviceDispatch, ObjectsAreNumberedPerKindFromTheRowsFirstNumber) {
    DeviceSet set;
    auto* b1 = static_cast<TBt878*>(set.Acquire(kKindBt878));
    auto* b2 = static_cast<TBt878*>(set.Acquire(kKindBt878));
    auto* c1 = static_cast<TSoundBlaster*>(set.Acquire(kKindSoundCard));
    EXPECT_EQ(b1->number(), 1);
    EXPECT_EQ(b2->number(), 2);
    // Sound cards count from 0 but Bt878 objects from 1, each from its own row's first number.
    EXPECT_EQ(c1->cardNumber(), 0);
    for (void* p : {static_cast<void*>(b1), static_cast<void*>(b2)}) set.Release({kKindBt878, nullptr, p});
    set.Release({kKindSoundCard, nullptr, c1});
    // Only after every object is released does ResetNumbers start the count again at the row's
    // first number.
    set.ResetNumbers();
    auto* again = static_cast<TBt878*>(set.Acquire(kKindBt878));
    EXPECT_EQ(again->number(), 1);
    set.Release({kKindBt878, nullptr, again});
}

}  // namespace
}  // namespace qel::sound
