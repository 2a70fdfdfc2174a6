// The shared library exports exactly the eight functions, and they work when loaded by name.
#include <dlfcn.h>

#include "avi_test_util.h"

using namespace avitest;

TEST_F(AviTest, SharedLibraryResolvesEveryExportAndRunsAnExport) {
    void* lib = dlopen(QEL_AVI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* names[] = {"_QelAviWriteOpen",         "_QelAviWriteAudio",           "_QelAviWriteDefVideoPar",
                           "_QelAviWriteVideo",        "_QelAviWriteSetVideoQuality", "_QelAviWriteSetVideoRate",
                           "_QelAviWriteSetFileMode", "_QelAviWriteClose"};
    for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
    // The writer's own code stays hidden.
    EXPECT_EQ(dlsym(lib, "_ZN3qel3avi11QelAviWriteC1EPKci"), nullptr);

    auto open = reinterpret_cast<void* (*)(const char*, int)>(dlsym(lib, "_QelAviWriteOpen"));
    auto video = reinterpret_cast<int (*)(void*, const unsigned char*, int, int, int, double, const char*)>(
        dlsym(lib, "_QelAviWriteVideo"));
    auto close = reinterpret_cast<void (*)(void*)>(dlsym(lib, "_QelAviWriteClose"));
    void* h = open(prefix.c_str(), 4);
    ASSERT_NE(h, nullptr);
    auto f = RawFrame(4, 64, 48);
    EXPECT_EQ(video(h, f.data(), static_cast<int>(f.size()), 64, 48, DateTime(2014, 3, 3, 14, 5, 10), "text"), 0);
    close(h);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"cam1_03032014_140510__140510_JPEG.avi"});
    dlclose(lib);
}
