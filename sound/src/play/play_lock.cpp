#include "play/play_lock.h"

#include <new>

#include "win/clock.h"

namespace qel::sound {

PlayLock& ProcessPlayLock() {
    // Built once in static storage and never destroyed, so no thread still running at process
    // exit can find it gone.
    alignas(PlayLock) static unsigned char storage[sizeof(PlayLock)];
    static PlayLock* lock = new (storage) PlayLock;
    return *lock;
}

PlayLockHolder::PlayLockHolder() {
    while (!ProcessPlayLock().TryEnter()) Sleep(1);
}

PlayLockHolder::~PlayLockHolder() { ProcessPlayLock().Leave(); }

}  // namespace qel::sound
