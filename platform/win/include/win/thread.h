// Threads: the Windows calls the system's code makes (create, possibly suspended, resume,
// priority, identifier, exit code; a thread handle is signalled when the thread ends) and a small
// C++ thread with a stop request and a join. No thread is ever ended from outside.
#pragma once
#include <functional>
#include <stop_token>
#include <thread>

#include "win/sync.h"
#include "win/types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD STILL_ACTIVE = 259;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

extern "C" {
QEL_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, std::size_t dwStackSize,
                                     LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                     DWORD dwCreationFlags, LPDWORD lpThreadId);
// Gives the previous suspend count, or 0xFFFFFFFF for a bad handle.
QEL_PLATFORM_API DWORD ResumeThread(HANDLE hThread);
// The pseudo handle of the calling thread (no need to close it).
QEL_PLATFORM_API HANDLE GetCurrentThread();
QEL_PLATFORM_API DWORD GetCurrentThreadId();
QEL_PLATFORM_API DWORD GetThreadId(HANDLE hThread);
// Priorities are recorded and given back; the scheduler is not asked for real-time classes.
QEL_PLATFORM_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
QEL_PLATFORM_API int GetThreadPriority(HANDLE hThread);
QEL_PLATFORM_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
}

namespace qel {

// A thread that is asked to stop and then joined; the destructor does both. The body receives a
// stop token and must return soon after stop is requested.
class QEL_PLATFORM_API Thread {
public:
    using Body = std::function<void(std::stop_token)>;
    Thread() = default;
    explicit Thread(Body body) { start(std::move(body)); }
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the body; false when a body is already running.
    bool start(Body body);
    void requestStop();
    bool stopRequested() const;
    void join();
    bool running() const { return thread_.joinable(); }
    // The body's thread identifier as GetCurrentThreadId gives it inside the body (0 before start).
    DWORD id() const { return id_; }
    bool setPriority(int priority);
    int priority() const { return priority_; }

private:
    std::jthread thread_;
    DWORD id_ = 0;
    int priority_ = THREAD_PRIORITY_NORMAL;
};

}  // namespace qel
