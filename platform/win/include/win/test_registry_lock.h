// For tests: another process that takes the registry's write lock (as a long save of another
// program does) and keeps it until it is released or the object ends.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "win/registry.h"

namespace qel::test {

class RegistryWriteLock {
public:
    // Returns once the other process holds the lock (or failed to take it: held() says which).
    RegistryWriteLock() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
            HKEY k = nullptr;
            // A transaction that begins by writing takes the lock at once and keeps it.
            const char held = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Busy", 0, nullptr, 0,
                                                      KEY_ALL_ACCESS, nullptr, &k, nullptr, tx,
                                                      nullptr) == ERROR_SUCCESS;
            if (write(fds[1], &held, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(fds[1]);
        char held = 0;
        held_ = pid_ > 0 && read(fds[0], &held, 1) == 1 && held == 1;
        close(fds[0]);
    }
    ~RegistryWriteLock() { release(); }
    RegistryWriteLock(const RegistryWriteLock&) = delete;
    RegistryWriteLock& operator=(const RegistryWriteLock&) = delete;
    bool held() const { return held_; }
    // The other process dies, and the lock with it.
    void release() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace qel::test
