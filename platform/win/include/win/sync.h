// Kernel objects of the process: events, mutexes (named ones are shared by every process of the
// machine root and let go when the holding process dies), waits with time-outs on qel::clock(),
// and critical sections (recursive locks with try-enter).
#pragma once
#include <string>

#include "win/types.h"

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;

constexpr LONG ERROR_INVALID_NAME = 123;
constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
constexpr LONG ERROR_NOT_OWNER = 288;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Windows keeps more in it; ours holds the lock it stands for.
struct CRITICAL_SECTION {
    void* lock;
    DWORD spinCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

extern "C" {
// A named mutex lives as long as some process holds a handle to it. When it already existed the
// handle refers to it, GetLastError() gives ERROR_ALREADY_EXISTS and bInitialOwner is ignored;
// otherwise GetLastError() gives 0. Names are case-sensitive. A named mutex is a lock file of the
// machine root (qel::MutexLockFile): when that cannot be made, the result is null with
// ERROR_WRITE_PROTECT (read-only file system) or ERROR_ACCESS_DENIED, never ERROR_ALREADY_EXISTS.
QEL_PLATFORM_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                     LPCSTR lpName);
// Null with ERROR_FILE_NOT_FOUND when no process holds a mutex of that name.
QEL_PLATFORM_API HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
QEL_PLATFORM_API BOOL ReleaseMutex(HANDLE hMutex);

// Named events are shared within the process only.
QEL_PLATFORM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                     BOOL bInitialState, LPCSTR lpName);
QEL_PLATFORM_API BOOL SetEvent(HANDLE hEvent);
QEL_PLATFORM_API BOOL ResetEvent(HANDLE hEvent);

// Works on events, mutexes and threads. Time-outs are counted on qel::clock().
QEL_PLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
QEL_PLATFORM_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                              DWORD dwMilliseconds);
QEL_PLATFORM_API BOOL CloseHandle(HANDLE hObject);

QEL_PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
QEL_PLATFORM_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
QEL_PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
QEL_PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
QEL_PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
QEL_PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);
}

namespace qel {

// The lock file that stands for the named mutex name (for messages that name it).
QEL_PLATFORM_API std::string MutexLockFile(const char* name);
// Holds a critical section for a scope.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
    ~CriticalSectionLock() { LeaveCriticalSection(&cs_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION& cs_;
};
}  // namespace qel
