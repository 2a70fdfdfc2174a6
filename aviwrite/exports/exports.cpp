// The eight exported functions of libQelAviWriteDll.so. A handle is the writer's address; no
// exception leaves the library.
#include <new>

#include "qel_avi_write.h"
#include "qelavi/qelaviwrite.h"

#define QEL_AVI_EXPORT extern "C" __attribute__((visibility("default")))

using qel::avi::QelAviWrite;

namespace {
QelAviWrite* W(void* h) { return static_cast<QelAviWrite*>(h); }
}  // namespace

QEL_AVI_EXPORT void* _QelAviWriteOpen(const char* pathPrefix, int inputFormat) {
    try {
        return new QelAviWrite(pathPrefix, inputFormat);
    } catch (...) {
        return nullptr;
    }
}

QEL_AVI_EXPORT int _QelAviWriteAudio(void* handle, const AudioBlock* block) {
    if (!handle) return -1;
    try {
        return W(handle)->WriteAudio(reinterpret_cast<const qel::AudioBlockHeader*>(block));
    } catch (...) {
        return 1;
    }
}

QEL_AVI_EXPORT void _QelAviWriteDefVideoPar(void* handle, int width, int height) {
    if (handle) W(handle)->DefVideoPar(width, height);
}

QEL_AVI_EXPORT int _QelAviWriteVideo(void* handle, const unsigned char* frame, int length, int width, int height,
                                     double time, const char* text) {
    if (!handle || W(handle)->Cancelled()) return -1;
    try {
        return W(handle)->AddFrame(frame, length, width, height, time, text);
    } catch (...) {
        return 0;
    }
}

QEL_AVI_EXPORT void _QelAviWriteSetVideoQuality(void* handle, int quality) {
    if (handle) W(handle)->SetVideoQuality(quality);
}

QEL_AVI_EXPORT void _QelAviWriteSetVideoRate(void* handle, int scale, int rate) {
    if (handle) W(handle)->SetVideoRate(scale, rate);
}

QEL_AVI_EXPORT void _QelAviWriteSetFileMode(void* handle, int mode) {
    if (handle) W(handle)->SetFileMode(mode);
}

QEL_AVI_EXPORT void _QelAviWriteClose(void* handle) {
    try {
        delete W(handle);
    } catch (...) {
    }
}
