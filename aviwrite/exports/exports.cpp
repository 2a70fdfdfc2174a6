// The eight exported functions of libQelAviWriteDll.so. A handle is the writer's address; every
// export checks it against the writers that are open, so a handle that was never opened or has
// been closed gets the failure result and nothing is read through it. No exception leaves the
// library.
#include <mutex>
#include <new>
#include <unordered_set>

#include "qel_avi_write.h"
#include "qelavi/qelaviwrite.h"

#define QEL_AVI_EXPORT extern "C" __attribute__((visibility("default")))

using qel::avi::QelAviWrite;

namespace {

// The writers that are open. One writer is used from one thread at a time, but different
// writers may live on different threads, so the set has its own lock.
std::mutex g_openLock;
std::unordered_set<const void*>& OpenWriters() {
    static std::unordered_set<const void*> set;
    return set;
}

QelAviWrite* Find(void* h) {
    if (!h) return nullptr;
    std::lock_guard lock(g_openLock);
    return OpenWriters().count(h) ? static_cast<QelAviWrite*>(h) : nullptr;
}

}  // namespace

QEL_AVI_EXPORT void* _QelAviWriteOpen(const char* pathPrefix, int inputFormat) {
    try {
        auto* w = new QelAviWrite(pathPrefix, inputFormat);
        std::lock_guard lock(g_openLock);
        OpenWriters().insert(w);
        return w;
    } catch (...) {
        return nullptr;
    }
}

QEL_AVI_EXPORT int _QelAviWriteAudio(void* handle, const AudioBlock* block) {
    QelAviWrite* w = Find(handle);
    if (!w) return -1;
    try {
        return w->WriteAudio(reinterpret_cast<const qel::AudioBlockHeader*>(block));
    } catch (...) {
        return 1;
    }
}

QEL_AVI_EXPORT void _QelAviWriteDefVideoPar(void* handle, int width, int height) {
    if (QelAviWrite* w = Find(handle)) w->DefVideoPar(width, height);
}

QEL_AVI_EXPORT int _QelAviWriteVideo(void* handle, const unsigned char* frame, int length, int width, int height,
                                     double time, const char* text) {
    QelAviWrite* w = Find(handle);
    if (!w || w->Cancelled()) return -1;
    try {
        return w->AddFrame(frame, length, width, height, time, text);
    } catch (...) {
        return 0;
    }
}

QEL_AVI_EXPORT void _QelAviWriteSetVideoQuality(void* handle, int quality) {
    if (QelAviWrite* w = Find(handle)) w->SetVideoQuality(quality);
}

QEL_AVI_EXPORT void _QelAviWriteSetVideoRate(void* handle, int scale, int rate) {
    if (QelAviWrite* w = Find(handle)) w->SetVideoRate(scale, rate);
}

QEL_AVI_EXPORT void _QelAviWriteSetFileMode(void* handle, int mode) {
    if (QelAviWrite* w = Find(handle)) w->SetFileMode(mode);
}

QEL_AVI_EXPORT void _QelAviWriteClose(void* handle) {
    QelAviWrite* w = nullptr;
    {
        // Taken out of the set first: a second close of the same handle finds nothing.
        std::lock_guard lock(g_openLock);
        if (handle && OpenWriters().erase(handle)) w = static_cast<QelAviWrite*>(handle);
    }
    try {
        delete w;
    } catch (...) {
    }
}
