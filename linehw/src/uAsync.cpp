/*
 * Runs one overlapped read or write on a handle with an event of its own and waits at most the
 * given milliseconds. On time-out it cancels the transfer and waits for it to end, so no later
 * completion touches the caller's buffer. Both entry points share one helper that leaves the
 * transfer's error, or kTransferTimedOut, as the last error. SystemErrorText maps a few error
 * numbers to fixed texts.
 */
#include "uAsync.h"

#include "win/devio.h"
#include "win/sync.h"

namespace qel::linehw {

namespace {
// count is in and out: the bytes wanted on entry, the bytes transferred on return.
bool Transfer(bool isRead, HANDLE h, void* readBuf, const void* writeBuf, DWORD& count, DWORD ms) {
    const DWORD want = count;
    // Zeroed first so that every early return reports no bytes.
    count = 0;
    if (!h || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return false;
    DWORD n = 0;
    DWORD error = 0;
    bool ok = isRead ? ReadFile(h, readBuf, want, &n, &ov) : WriteFile(h, writeBuf, want, &n, &ov);
    if (!ok) {
        error = GetLastError();
        // Only a pending transfer is waited for; any other error from ReadFile or WriteFile is
        // returned as it stands.
        if (error == static_cast<DWORD>(ERROR_IO_PENDING)) {
            if (WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0) {
                ok = GetOverlappedResult(h, &ov, &n, FALSE);
                error = ok ? 0 : GetLastError();
            } else {
                // Out of time: cancel, then wait until the transfer has ended, so that neither
                // the buffer nor the completion record is touched after we return. A transfer
                // that completed just before the cancel keeps its bytes.
                CancelIo(h);
                // With TRUE this blocks until the cancel lands. If it still succeeds the bytes
                // count; otherwise the error becomes 30.
                ok = GetOverlappedResult(h, &ov, &n, TRUE);
                error = ok ? 0 : kTransferTimedOut;
            }
        }
    }
    CloseHandle(ov.hEvent);
    count = ok ? n : 0;
    // Set after CloseHandle so that call cannot overwrite the error the caller reads. For example,
    // a 64-byte read that times out and is cancelled leaves count 0 and error 30.
    SetLastError(error);
    return ok;
}
}  // namespace

bool ReadWithTimeout(HANDLE handle, void* buffer, DWORD& count, DWORD ms) {
    return Transfer(true, handle, buffer, nullptr, count, ms);
}

bool WriteWithTimeout(HANDLE handle, const void* bytes, DWORD& count, DWORD ms) {
    return Transfer(false, handle, nullptr, bytes, count, ms);
}

std::string SystemErrorText(DWORD code) {
    switch (code) {
        case 0: return "The operation completed successfully";
        case 2: return "The system cannot find the file specified";
        case 5: return "Access is denied";
        case 6: return "The handle is invalid";
        case 30: return "The system cannot read from the specified device";
        case 31: return "A device attached to the system is not functioning";
        case 32: return "The process cannot access the file because it is being used by another process";
        case 87: return "The parameter is incorrect";
        case 995: return "The I/O operation has been aborted because of either a thread exit or an application request";
        case 1167: return "The device is not connected";
        default: return "Unknown error";
    }
}

}  // namespace qel::linehw
