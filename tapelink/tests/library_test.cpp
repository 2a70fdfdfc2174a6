// libTapelink.so as a host loads it: every export resolves by name, nothing else is visible.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tapelink/tapelink.h"
#include "win/test_root.h"

namespace {

// Loads the built library by its path, checks that each export resolves and an internal symbol
// does not, then drives demo mode and the ring through the loaded copy's own state.
TEST(TapelinkLibrary, LoadsAndResolvesEveryExport) {
    qel::test::TempMachineRoot root;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here; RTLD_LOCAL keeps
    // the symbols out of the global scope, so they are reached only through this handle.
    void* lib = dlopen(TAPELINK_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* names[] = {"_LedLight",       "_PrepareRecBufs", "_FreeRecBufs",   "_GetRecordersCount",
                           "_SetRecordParams", "_StartRecording", "_GetRecordStatus", "_StopRecording",
                           "_ChangeSerNum",   "_SetDemoMode"};
    for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
    // The mangled name of qel::tapelink::ResetForTests must not be found.
    EXPECT_EQ(dlsym(lib, "_ZN3qel8tapelink13ResetForTestsEv"), nullptr);  // internals stay hidden

    // The library's own state: demo mode through the loaded copy.
    auto demo = reinterpret_cast<TapelinkSetDemoModeFn>(dlsym(lib, "_SetDemoMode"));
    auto count = reinterpret_cast<TapelinkGetRecordersCountFn>(dlsym(lib, "_GetRecordersCount"));
    auto prepare = reinterpret_cast<TapelinkPrepareRecBufsFn>(dlsym(lib, "_PrepareRecBufs"));
    auto release = reinterpret_cast<TapelinkFreeRecBufsFn>(dlsym(lib, "_FreeRecBufs"));
    ASSERT_TRUE(demo && count && prepare && release);
    char ids[TAPELINK_MAX_RECORDERS][TAPELINK_ID_ROOM] = {};
    // Before demo mode nothing is listed; in demo mode one fixed identifier appears.
    EXPECT_EQ(count(ids), 0);
    demo(1);
    EXPECT_EQ(count(ids), 1);
    EXPECT_STREQ(ids[0], "01234567890");
    demo(0);
    RecBufSet set{};
    // A ring of two 16-word buffers is prepared, and freeing it gives 0.
    EXPECT_EQ(prepare(&set, 16, 2), 1);
    EXPECT_EQ(release(&set), 0);
    dlclose(lib);
}

}  // namespace
