// Every Windows-style function of this area is reachable by name in the platform library, as the
// deliverables that bind to it expect.
#include <dlfcn.h>
#include <gtest/gtest.h>

TEST(PlatformExports, WindowsFunctionsResolveByName) {
    // RTLD_NOLOAD returns a handle only if the library is already loaded into the test, as when it
    // is linked in; otherwise it is loaded here, with RTLD_NOW so that unresolved symbols make the
    // open fail.
    void* lib = dlopen("libqelplatform.so", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = dlopen("libqelplatform.so", RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* names[] = {
        "RegOpenKeyExA", "RegCreateKeyExA", "RegCloseKey", "RegQueryValueExA", "RegSetValueExA",
        "RegDeleteValueA", "RegDeleteKeyA", "RegDeleteTreeA", "RegEnumValueA", "RegEnumKeyExA",
        "RegOpenKeyTransactedA", "RegCreateKeyTransactedA", "CreateTransaction", "CommitTransaction",
        "RollbackTransaction",
        "CreateMutexA", "OpenMutexA", "ReleaseMutex", "CreateEventA", "SetEvent", "ResetEvent",
        "WaitForSingleObject", "WaitForMultipleObjects", "CloseHandle", "InitializeCriticalSection",
        "InitializeCriticalSectionAndSpinCount", "EnterCriticalSection", "TryEnterCriticalSection",
        "LeaveCriticalSection", "DeleteCriticalSection", "CreateThread", "ResumeThread",
        "GetCurrentThread", "GetCurrentThreadId", "GetThreadId", "SetThreadPriority",
        "GetThreadPriority", "GetExitCodeThread", "PostThreadMessageA", "GetMessageA", "PeekMessageA",
        "PostQuitMessage", "SetTimer", "KillTimer", "TranslateMessage", "DispatchMessageA",
        "GetTickCount", "GetTickCount64", "timeGetTime", "Sleep", "GetLastError", "SetLastError"};
    // Each name is looked up on its own, so a failure names every missing function instead of
    // stopping at the first.
    for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
    // Drops the reference this test took; a library that was already loaded stays loaded.
    dlclose(lib);
}
