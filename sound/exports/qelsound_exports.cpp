// The library's exported functions over its one engine.
#include "qelsound/qelsound.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <new>

#include "engine/service_sound.h"
#include "qelsound/audio_block.h"

namespace {

using qel::sound::ServiceSound;

// At most one engine per process: created by the first open, destroyed by close.
std::atomic<ServiceSound*> g_engine{nullptr};
// The channel count whose address open gives back; it outlives every engine.
int g_channelCount = 0;

ServiceSound* Engine() { return g_engine.load(std::memory_order_acquire); }

// No exception crosses the library's boundary: a call that fails inside (memory short) gives its
// failure result.
template <class R, class F>
R Guarded(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}
template <class F>
void Guarded(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

static_assert(sizeof(QelSoundBlockHeader) == sizeof(qel::AudioBlockHeader));
static_assert(offsetof(QelSoundBlockHeader, start_time) == offsetof(qel::AudioBlockHeader, StartTime));
static_assert(offsetof(QelSoundBlockHeader, u.record_count) == offsetof(qel::AudioBlockHeader, Phone.RecordCount));
static_assert(offsetof(QelSoundBlockHeader, u.pcm.format_tag) == offsetof(qel::AudioBlockHeader, Pcm.FormatTag));

extern "C" {

int* _QelSound_Open(void) {
    return Guarded(&g_channelCount, [&] {
        ServiceSound* e = Engine();
        if (!e) {
            e = new (std::nothrow) ServiceSound();
            if (!e) {
                g_channelCount = 0;
                return &g_channelCount;
            }
            g_engine.store(e, std::memory_order_release);
        }
        e->StartDevices();
        e->BuildChannelTable();
        // Host threads may be reading the count: it is written only when it changes.
        if (g_channelCount != e->table().count) g_channelCount = e->table().count;
        return &g_channelCount;
    });
}

void _QelSound_Close(void) {
    Guarded([&] {
        ServiceSound* e = g_engine.exchange(nullptr, std::memory_order_acq_rel);
        if (!e) return;
        delete e;
        g_channelCount = 0;
        // The device threads ended with the engine. What they allocated (sound blocks, the
        // phone-line adapters' voice pools) was freed into their malloc arenas, which give memory
        // back to the system only from an arena's top: a host that reopens the library after each
        // settings change would hold a little more after every close. Every free page goes back
        // now; malloc's settings stay as the host left them.
        malloc_trim(0);
    });
}

bool _QelSound_GetData(int idx, double* start, unsigned* seconds, void* dst, unsigned* size) {
    return Guarded(false, [&] {
        ServiceSound* e = Engine();
        if (!e || !dst || !e->started()) return false;
        const int global = e->GlobalOfIndex(idx);
        if (global == 0) return false;
        qel::sound::AudioBlockPtr block = e->GetData(global);
        if (!block) return false;
        qel::sound::CopyBlockOut(block.get(), start, seconds, dst, size);
        return true;
    });
}

char _QelSound_GetAlarm(int idx) {
    return Guarded(char(0), [&]() -> char {
        ServiceSound* e = Engine();
        if (!e) return 0;
        const int global = e->GlobalOfIndex(idx);
        if (global == 0) return 0;
        return e->TakeAlarm(global) ? 1 : 0;
    });
}

double _QelSound_GetPosition(void) {
    return Guarded(0.0, [&] {
        ServiceSound* e = Engine();
        return e ? e->GetPosition() : 0.0;
    });
}

void _QelSound_ChannelOn(int idx) {
    Guarded([&] {
        ServiceSound* e = Engine();
        if (!e) return;
        if (const int global = e->GlobalOfIndex(idx)) e->ChannelOn(global);
    });
}

void _QelSound_ChannelOff(int idx) {
    Guarded([&] {
        ServiceSound* e = Engine();
        if (!e) return;
        if (const int global = e->GlobalOfIndex(idx)) e->ChannelOff(global);
    });
}

int _QelSound_PlayData(const void* block) {
    return Guarded(int(QELSOUND_PLAY_NOT_PLAYED), [&]() -> int {
        ServiceSound* e = Engine();
        if (!e) return QELSOUND_PLAY_NOT_PLAYED;
        return e->PlayData(block);
    });
}

int _QelSound_PlayDataEX(const void* block, char* pcmOut) {
    return Guarded(int(QELSOUND_PLAY_NOT_PLAYED), [&]() -> int {
        ServiceSound* e = Engine();
        if (!e) return QELSOUND_PLAY_NOT_PLAYED;
        return e->PlayDataEX(block, pcmOut);
    });
}

int _QelSound_PlayAlarmMusic(const char* file, int mode, int value) {
    return Guarded(0, [&] {
        ServiceSound* e = Engine();
        return e ? e->PlayAlarmMusic(file, mode, value) : 0;
    });
}

void _QelSound_StopPlayAlarmMusic(void) {
    Guarded([&] {
        if (ServiceSound* e = Engine()) e->StopAlarmMusic();
    });
}

void _QelSound_GetGlobalChannelName(int idx, char* name) {
    Guarded([&] {
        ServiceSound* e = Engine();
        if (!e || !name) return;
        if (const int global = e->GlobalOfIndex(idx)) qel::sound::GlobalChannelName(global, name);
    });
}

void _QelSound_ResetSound(void) {
    Guarded([&] {
        if (ServiceSound* e = Engine()) e->ResetSound();
    });
}

void _QelSound_SetPlayVolume(int percent) {
    Guarded([&] {
        if (ServiceSound* e = Engine()) e->SetVolume(percent & 0xFFFF);
    });
}

void _QelSound_CapturePlay(int on) {
    Guarded([&] {
        if (ServiceSound* e = Engine()) e->CapturePlay(on);
    });
}

}  // extern "C"
