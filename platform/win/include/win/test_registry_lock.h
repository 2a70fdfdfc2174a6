// For tests: another process that takes the registry's write lock (as a long save of another
// program does) and keeps it until it is released or the object ends.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "win/registry.h"

namespace qel::test {

// Another process, forked from this one, that takes something (take() gives true when it has
// it) and keeps it until it is released or the object ends.
class HoldingProcess {
public:
    // Returns once the other process holds it (or failed to take it: held() says which).
    template <class Take>
    explicit HoldingProcess(Take take) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const char held = take() ? 1 : 0;
            if (write(fds[1], &held, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(fds[1]);
        char held = 0;
        held_ = pid_ > 0 && read(fds[0], &held, 1) == 1 && held == 1;
        close(fds[0]);
    }
    ~HoldingProcess() { release(); }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    // The other process dies, and what it held with it.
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

class RegistryWriteLock : public HoldingProcess {
public:
    RegistryWriteLock()
        : HoldingProcess([] {
              HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
              HKEY k = nullptr;
              // A transaction that begins by writing takes the lock at once and keeps it.
              return RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Busy", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr, tx, nullptr) == ERROR_SUCCESS;
          }) {}
};

}  // namespace qel::test
