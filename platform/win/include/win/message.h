// Per-thread message queues and thread timers. A thread has a queue from its first call of a
// queue function (GetMessageA, PeekMessageA, SetTimer, PostQuitMessage); posting to a thread
// without one fails with ERROR_INVALID_THREAD_ID, and the queue goes away with its thread.
// Posting is safe from any thread. Timers are paced by qel::clock().
#pragma once
#include "win/types.h"

struct HWND__;
using HWND = HWND__*;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// Shortest timer interval; shorter ones are raised to it, as on Windows.
constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;
// Most messages one queue holds; a post beyond fails with ERROR_NOT_ENOUGH_QUOTA.
constexpr unsigned kMaxPostedMessages = 10000;

constexpr LONG ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr LONG ERROR_INVALID_THREAD_ID = 1444;
constexpr LONG ERROR_NOT_ENOUGH_QUOTA = 1816;

extern "C" {
QEL_PLATFORM_API BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Waits for a message in [wMsgFilterMin, wMsgFilterMax] (both 0: any). Gives 0 for WM_QUIT,
// -1 for a bad argument, otherwise nonzero. Posted messages come first, then the quit request,
// then due timers.
QEL_PLATFORM_API BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
QEL_PLATFORM_API BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                   UINT wRemoveMsg);
QEL_PLATFORM_API void PostQuitMessage(int nExitCode);
// Thread timers only (hWnd null): WM_TIMER with wParam = the timer id and lParam = lpTimerFunc
// reaches the calling thread's queue. An nIDEvent of this thread's timer changes that timer.
QEL_PLATFORM_API UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
QEL_PLATFORM_API BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);
QEL_PLATFORM_API BOOL TranslateMessage(const MSG* lpMsg);
// Calls the timer procedure of a WM_TIMER message that carries one.
QEL_PLATFORM_API LRESULT DispatchMessageA(const MSG* lpMsg);
}
