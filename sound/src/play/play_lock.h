// The play lock: one process-wide lock around every call into the playback object (host play
// calls, reset, alarm music). It lives for the whole process, so no caller can find it gone.
#pragma once
#include <mutex>

namespace qel::sound {

// Re-entrant on its owning thread, like the critical section it stands for.
class PlayLock {
public:
    bool TryEnter() { return mutex_.try_lock(); }
    void Leave() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// The one lock of the process (never destroyed).
PlayLock& ProcessPlayLock();

// Holds the play lock for a scope, entering it by repeated tries with a 1 ms sleep between them.
class PlayLockHolder {
public:
    PlayLockHolder();
    ~PlayLockHolder();
    PlayLockHolder(const PlayLockHolder&) = delete;
    PlayLockHolder& operator=(const PlayLockHolder&) = delete;
};

}  // namespace qel::sound
