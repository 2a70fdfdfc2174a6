/*
 * Loads the built library with dlopen and checks that each of the three exports resolves by name.
 * It then calls them through function pointers: a type 8 filter decodes one byte, the output is
 * checked, and the handle is destroyed before the library is unloaded.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

TEST(VocodecLibrary, LoadsAndResolvesEveryExport) {
    void* lib = dlopen(VOCODEC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"DestroyFilter", "Filter", "CreateFilter"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }

    // The resolved entry points work: A-law 0xD5 decodes to +8.
    using CreateFn = void* (*)(std::uint32_t);
    using FilterFn = std::int32_t (*)(void*, const std::uint8_t*, std::uint16_t, std::uint8_t*,
                                      std::uint16_t*);
    using DestroyFn = void (*)(void*);
    auto create = reinterpret_cast<CreateFn>(dlsym(lib, "CreateFilter"));
    auto filter = reinterpret_cast<FilterFn>(dlsym(lib, "Filter"));
    auto destroy = reinterpret_cast<DestroyFn>(dlsym(lib, "DestroyFilter"));
    // Stops the test before a null entry point could be called.
    ASSERT_TRUE(create && filter && destroy);
    void* h = create(8);
    ASSERT_NE(h, nullptr);
    const std::uint8_t in = 0xD5;
    std::uint8_t out[2] = {};
    std::uint16_t len = 0;
    filter(h, &in, 1, out, &len);
    EXPECT_EQ(len, 2);
    // The low byte comes first because samples are little-endian.
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[1], 0);
    destroy(h);
    dlclose(lib);
}
