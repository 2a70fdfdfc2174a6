/*
 * Tests the Windows-style synchronization calls: events, timed waits, multi-object waits, mutexes
 * (unnamed, named and held by another process), critical sections, and how named mutexes map to
 * lock files under the machine root. Each test holds a TempMachineRoot for its lifetime.
 * Cross-process cases re-run this same executable: an environment variable set by the parent turns
 * the child, during static initialization, into a process that only holds a named mutex. Forked
 * children run the checks whose environment or mount changes must not reach the test process.
 */
#include "win/sync.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "win/clock.h"
#include "win/machine_root.h"
#include "win/test_root.h"
#include "win/thread.h"

namespace {

// Set only in the child that startHolder starts; its value is the mutex name.
constexpr const char* kHolderEnv = "QEL_TEST_MUTEX_HOLDER";

// As the second process: takes the named mutex, says so on stdout and waits to be killed.
[[maybe_unused]] const int g_holderMode = [] {
    // Runs during static initialization, before any test, so the re-executed program never reaches
    // the tests.
    if (const char* name = std::getenv(kHolderEnv)) {
        HANDLE h = CreateMutexA(nullptr, TRUE, name);
        // 'Y' only when this process newly created the mutex (last error 0), so the parent knows
        // the child is its owner.
        char c = (h && GetLastError() == 0) ? 'Y' : 'N';
        if (write(1, &c, 1) != 1) std::_Exit(3);
        // Holds the mutex until the parent kills it; exiting would release it.
        for (;;) pause();
    }
    return 0;
}();

class Sync : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root;
};

// Starts this program as a process that holds the named mutex; gives its pid (0 on failure).
pid_t startHolder(const char* name) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout becomes the pipe, so the holder's one byte reaches the parent; the
        // exec that follows re-runs this binary as a holder.
        dup2(fds[1], 1);
        setenv(kHolderEnv, name, 1);
        execl("/proc/self/exe", "mutex-holder", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Closing the parent's write end lets the read end with EOF, rather than block, if the child
    // dies before writing.
    close(fds[1]);
    char c = 0;
    bool ok = read(fds[0], &c, 1) == 1 && c == 'Y';
    close(fds[0]);
    // A child that failed or never answered is reaped so no process is left behind.
    if (!ok) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid;
}

}  // namespace

TEST_F(Sync, AutoResetEventReleasesOneWaiterManualResetReleasesAll) {
    for (bool manual : {false, true}) {
        HANDLE ev = CreateEventA(nullptr, manual, FALSE, nullptr);
        std::atomic<int> woke{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 2; ++i)
            ts.emplace_back([&] {
                if (WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0) ++woke;
            });
        // The threads may not be waiting yet; the signal stays set until one of them takes it.
        ASSERT_TRUE(SetEvent(ev));
        if (!manual) {
            // Exactly one passes; the second needs another signal.
            while (woke.load() < 1) std::this_thread::yield();
            // The wake cleared the auto-reset event, so this zero-timeout poll times out; had it
            // still been set, this poll would have taken the signal.
            EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
            EXPECT_EQ(woke.load(), 1);
            SetEvent(ev);
        }
        for (auto& t : ts) t.join();
        EXPECT_EQ(woke.load(), 2);
        // After both wakes a manual-reset event stays signalled and an auto-reset one does not.
        EXPECT_EQ(WaitForSingleObject(ev, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        ResetEvent(ev);
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(ev));
    }
}

TEST_F(Sync, TimeOutsFollowTheProcessClock) {
    qel::ManualClock clk;
    qel::ScopedClock use(clk);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // 0xDEAD is a sentinel that no wait returns, showing the wait is still pending.
    std::atomic<DWORD> result{0xDEAD};
    std::thread t([&] { result = WaitForSingleObject(ev, 100); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), 0xDEADu);  // real time alone does not end the wait
    // At 99 of 100 ms on the manual clock the wait must still be pending; the real sleep gives the
    // waiter time to see the change.
    clk.advanceMs(99);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(result.load(), 0xDEADu);
    // The 100th millisecond ends the wait with WAIT_TIMEOUT, since the event is never set.
    clk.advanceMs(1);
    t.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    CloseHandle(ev);
}

TEST_F(Sync, WaitForMultipleObjectsAnyGivesLowestSignalledAllNeedsEvery) {
    HANDLE e[3];
    for (auto& h : e) h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetEvent(e[2]);
    SetEvent(e[1]);
    // With e[1] and e[2] set, wait-any reports the lowest index, 1.
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
    std::thread t([&] { SetEvent(e[0]); });
    // Blocks until the thread sets e[0]; only then does wait-all succeed.
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, INFINITE), WAIT_OBJECT_0);
    t.join();
    HANDLE bad[2] = {e[0], reinterpret_cast<HANDLE>(0x7777)};
    // e[0] is still set (manual reset), yet one handle no call gave out fails the whole call.
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (auto h : e) CloseHandle(h);
    // A handle already closed cannot be closed again.
    EXPECT_FALSE(CloseHandle(e[0]));
}

TEST_F(Sync, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    // Created with initial ownership, so this wait takes a second level.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // second level
    std::atomic<DWORD> other{0};
    std::thread t([&] {
        // Another thread cannot release a mutex it does not own.
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
        other = WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    });
    EXPECT_TRUE(ReleaseMutex(m));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(other.load(), 0u);  // still held once
    // The second release frees it and the waiting thread takes it.
    EXPECT_TRUE(ReleaseMutex(m));
    t.join();
    EXPECT_EQ(other.load(), WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST_F(Sync, NamedMutexExistsWhileAnyProcessHoldsItAndIsFreedWhenItDies) {
    const char* name = "QEL :: QelTestSound";
    HANDLE first = CreateMutexA(nullptr, TRUE, name);
    ASSERT_NE(first, nullptr);
    // Last error 0 marks a newly created mutex; the second create finds the same one.
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE second = CreateMutexA(nullptr, TRUE, name);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(second);
    CloseHandle(first);
    // Gone once no handle is open: OpenMutexA fails and CreateMutexA creates it afresh.
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The child owns this name, so this process's create opens the existing mutex without taking
    // it.
    pid_t holder = startHolder("QEL_CENTER");
    ASSERT_GT(holder, 0);
    HANDLE mine = CreateMutexA(nullptr, TRUE, "QEL_CENTER");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);  // the other process owns it
    HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, "QEL_CENTER");
    EXPECT_NE(opened, nullptr);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // Killing the owner frees the mutex; the wait gets it within 5 seconds.
    EXPECT_EQ(WaitForSingleObject(mine, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mine));
    CloseHandle(opened);
    CloseHandle(mine);
}

TEST_F(Sync, MutexNamesCannotReachOutsideTheirFolder) {
    // Names with slashes, dot-dots, a backslash prefix and high bytes must all still succeed.
    const char* names[] = {"../../escape", "a/b", "..", "Global\\x", "\xCA\xE0\xED\xE0\xEB"};
    for (const char* n : names) {
        HANDLE h = CreateMutexA(nullptr, FALSE, n);
        ASSERT_NE(h, nullptr) << n;
        CloseHandle(h);
    }
    namespace fs = std::filesystem;
    size_t files = 0;
    // The lock files stay after their handles close: each name must leave exactly one file,
    // directly in run/mutex, so no two names share a file and none lands elsewhere; registry.db is
    // skipped.
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
        if (!e.is_regular_file() || e.path().filename() == "registry.db") continue;
        EXPECT_EQ(e.path().parent_path(), root.path() / "run" / "mutex") << e.path();
        ++files;
    }
    EXPECT_EQ(files, std::size(names));
    std::string tooLong(300, 'x');
    // A 300-character name is refused.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, tooLong.c_str()), nullptr);
}

TEST_F(Sync, CriticalSectionIsRecursiveAndTryEnterFailsForOthers) {
    CRITICAL_SECTION cs;
    // Entering twice on the owning thread nests; other threads' TryEnter fails until both levels
    // are left.
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    std::thread([&] {
        EXPECT_TRUE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);
    }).join();
    int counter = 0;
    std::vector<std::thread> ts;
    // Four threads of 1000 locked increments each must total 4000; an unlocked update could lose
    // counts.
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) {
                qel::CriticalSectionLock lock(cs);
                ++counter;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 4000);
    DeleteCriticalSection(&cs);
}

namespace {

// 0 when a named mutex cannot be made in the current machine root and says so: null with
// ERROR_WRITE_PROTECT, never taken for one that exists.
int checkLockFileRefused() {
    // Cleared first so a stale ERROR_WRITE_PROTECT cannot pass. Results 1, 2 and 3 tell which
    // expectation failed.
    SetLastError(0);
    HANDLE h = CreateMutexA(nullptr, TRUE, "QEL_CENTER");
    if (h) return 1;
    if (GetLastError() != static_cast<DWORD>(ERROR_WRITE_PROTECT)) return 2;
    // The lock file must be the path under the current machine root, so the refusal concerns that
    // root.
    if (qel::MutexLockFile("QEL_CENTER") != (qel::machineRoot() / "run" / "mutex" / "QEL_CENTER.lock").string())
        return 3;
    return 0;
}

template <class F>
int inChild(F f) {
    pid_t pid = fork();
    // _exit keeps the child from running exit handlers and the rest of the test program.
    if (pid == 0) _exit(f());
    int status = 0;
    // -1 when fork or waitpid fails or the child ends by a signal.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// On a read-only machine root the lock file of a named mutex cannot be made: the caller learns
// that (ERROR_WRITE_PROTECT), not that another process holds the mutex. Forced by
// QEL_MACHINE_ROOT_READONLY, and on a real read-only bind mount where one can be made.
TEST_F(Sync, LockFileThatCannotBeMadeIsNotAnExistingMutex) {
    EXPECT_EQ(inChild([] {
                  // Set in the child only, so later tests keep a writable root.
                  setenv(qel::kMachineRootReadOnlyEnv, "1", 1);
                  return checkLockFileRefused();
              }),
              0);
    const std::string dir = root.path().string();
    const int real = inChild([&] {
        // A private mount namespace keeps the read-only bind mount of the root inside this child;
        // any failing step gives 77.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 77;
        return checkLockFileRefused();
    });
    // 77 means the mount could not be made, so only the forced case was checked.
    if (real == 77) GTEST_SKIP() << "no read-only bind mount here; checked only as forced";
    EXPECT_EQ(real, 0);
}
