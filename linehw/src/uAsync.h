// Overlapped reads and writes that must complete within a time.
#pragma once
#include <string>

#include "win/types.h"

namespace qel::linehw {

// One transfer: true when it completed in time; count holds the bytes transferred (0 on
// failure), the last error that of the transfer, or 30 when the time ran out. A transfer that
// ran out of time is cancelled and waited for, so nothing writes into the buffer afterwards.
bool ReadWithTimeout(HANDLE handle, void* buffer, DWORD& count, DWORD ms);
bool WriteWithTimeout(HANDLE handle, const void* bytes, DWORD& count, DWORD ms);
constexpr DWORD kTransferTimedOut = 30;

// The system's text for an error number, without trailing blanks and points.
std::string SystemErrorText(DWORD code);

}  // namespace qel::linehw
