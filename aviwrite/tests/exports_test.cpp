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

// A handle that is not an open writer (closed, or never opened) is refused by every export
// without being read: under AddressSanitizer a read of the freed writer would end the test.
TEST_F(AviTest, HandlesThatAreNotOpenWritersGetTheFailureResult) {
    auto f = RawFrame(4, 64, 48);
    const double t = DateTime(2014, 3, 3, 14, 5, 10);
    void* closed = _QelAviWriteOpen(prefix.c_str(), 4);
    ASSERT_NE(closed, nullptr);
    _QelAviWriteClose(closed);
    int notAWriter[64] = {};
    for (void* h : {closed, static_cast<void*>(notAWriter)}) {
        std::vector<std::uint8_t> block(72 + 320, 0);
        EXPECT_EQ(_QelAviWriteAudio(h, reinterpret_cast<const AudioBlock*>(block.data())), -1);
        EXPECT_EQ(_QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), 64, 48, t, "x"), -1);
        _QelAviWriteDefVideoPar(h, 64, 48);
        _QelAviWriteSetVideoQuality(h, 0x100);
        _QelAviWriteSetVideoRate(h, 1, 10);
        _QelAviWriteSetFileMode(h, 1);
        _QelAviWriteClose(h);  // a second close, too, does nothing
    }
    // The writers that are open are still served beside the refused handles.
    void* open = _QelAviWriteOpen(prefix.c_str(), 4);
    EXPECT_EQ(_QelAviWriteVideo(open, f.data(), static_cast<int>(f.size()), 64, 48, t, nullptr), 0);
    _QelAviWriteClose(open);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"cam1_03032014_140510__140510_JPEG.avi"});
}
