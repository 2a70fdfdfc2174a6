#include "play/play_lock.h"

#include "win/clock.h"

namespace qel::sound {

PlayLock& ProcessPlayLock() {
    static PlayLock* lock = new PlayLock;  // outlives every thread, also at process exit
    return *lock;
}

PlayLockHolder::PlayLockHolder() {
    while (!ProcessPlayLock().TryEnter()) Sleep(1);
}

PlayLockHolder::~PlayLockHolder() { ProcessPlayLock().Leave(); }

}  // namespace qel::sound
