// Device files: CreateFileA on a device path, ReadFile, WriteFile and DeviceIoControl with
// overlapped completion, GetOverlappedResult and CancelIo. Devices (simulated hardware) serve the paths of their own
// namespace through qel::devio; a path no device serves is not found.
//
// Our OVERLAPPED keeps the transfer's Windows error code in Internal (0 on success,
// STATUS_PENDING while it runs) and the bytes transferred in InternalHigh.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>

#include "win/types.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr std::uintptr_t STATUS_PENDING = 0x103;
constexpr LONG ERROR_SHARING_VIOLATION = 32;
constexpr LONG ERROR_OPERATION_ABORTED = 995;
constexpr LONG ERROR_IO_INCOMPLETE = 996;
constexpr LONG ERROR_NOT_SUPPORTED = 50;

struct OVERLAPPED {
    std::uintptr_t Internal;
    std::uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
struct SECURITY_ATTRIBUTES;

extern "C" {
// INVALID_HANDLE_VALUE with GetLastError() set when no device serves the path or it refuses.
QEL_PLATFORM_API HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                    SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                                    DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// With an OVERLAPPED: TRUE when the transfer completed at once (the event is set as well), FALSE
// with ERROR_IO_PENDING while it runs, FALSE with another error when it failed. The buffer and
// the OVERLAPPED must stay valid until the transfer has completed or been cancelled.
QEL_PLATFORM_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                               LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
QEL_PLATFORM_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
QEL_PLATFORM_API BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                          LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// A device-control request with buffered input and output: the device reads the input during
// the call and writes at most nOutBufferSize bytes of answer; *lpBytesReturned is the answer's
// length. Completion as for ReadFile. A device without the control code fails it with
// ERROR_INVALID_FUNCTION.
QEL_PLATFORM_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                      DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                      LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
// Cancels every transfer of this handle that is still running. When it returns, no device
// writes to their buffers any more; each completes with ERROR_OPERATION_ABORTED.
QEL_PLATFORM_API BOOL CancelIo(HANDLE hFile);
}

namespace qel::devio {

// One transfer handed to a device. The device completes it once, at once or later from any
// thread; completing after a cancel does nothing, so a device never writes into a buffer that
// its caller has given up.
class QEL_PLATFORM_API IoRequest {
public:
    IoRequest(bool isRead, std::uint8_t* readBuffer, const std::uint8_t* writeData, DWORD length,
              OVERLAPPED* ov);
    // A device-control request: input bytes, output room of `length` bytes.
    IoRequest(DWORD controlCode, const std::uint8_t* input, DWORD inputLength, std::uint8_t* output,
              DWORD length, OVERLAPPED* ov);
    bool isRead() const { return isRead_; }
    // Whether the caller goes on while the transfer runs (an OVERLAPPED transfer).
    bool overlapped() const { return ov_ != nullptr; }
    DWORD controlCode() const { return controlCode_; }
    // The input of a device-control request; valid only during the device's control() call.
    std::span<const std::uint8_t> controlInput() const { return {writeData_, isControl_ ? inputLength_ : 0}; }
    // A control request that sends data from the caller's output buffer to the device (the
    // buffer's contents), valid only during the device's control() call.
    std::span<const std::uint8_t> outputContents() const {
        return {readBuffer_, isControl_ && readBuffer_ ? length_ : 0};
    }
    DWORD length() const { return length_; }
    // The bytes to write; valid only during the device's write() call.
    std::span<const std::uint8_t> writeData() const { return {writeData_, isRead_ ? 0 : length_}; }
    // Each answers false when the transfer had already ended.
    // Copies at most length(); for a control request, the same as completeControl.
    bool completeRead(std::span<const std::uint8_t> bytes);
    bool completeControl(std::span<const std::uint8_t> answer);  // copies at most length()
    bool completeWrite(DWORD written);
    // Ends a control request with n bytes transferred and nothing written into its buffer.
    bool completeTransferred(DWORD n);
    bool fail(DWORD error);
    bool pending();

    // For the file layer.
    bool cancel(bool touchCaller);  // touchCaller false: the handle is going, nothing is written
    bool finished(DWORD& bytes, DWORD& error);
    // Blocks until the request has ended (on a manual clock, time moves while it waits).
    void waitFinished(DWORD& bytes, DWORD& error);

private:
    bool finish(const std::uint8_t* bytes, DWORD n, DWORD error);
    std::mutex m_;
    std::condition_variable ended_;
    bool done_ = false;
    bool isRead_;
    bool isControl_ = false;
    DWORD controlCode_ = 0;
    DWORD inputLength_ = 0;
    std::uint8_t* readBuffer_;
    const std::uint8_t* writeData_;
    DWORD length_;
    OVERLAPPED* ov_;
    DWORD bytes_ = 0;
    DWORD error_ = 0;
};

// What a device gives for one opened path. Each call must end the request (complete or fail
// it) now or keep it to end it later.
class QEL_PLATFORM_API DeviceFile {
public:
    virtual ~DeviceFile();
    virtual void read(const std::shared_ptr<IoRequest>& io) = 0;
    virtual void write(const std::shared_ptr<IoRequest>& io) = 0;
    // A device-control request; devices without any fail it with ERROR_INVALID_FUNCTION.
    virtual void control(const std::shared_ptr<IoRequest>& io);
    // The handle has been closed: called once, by CloseHandle, outside every lock of the file
    // layer, after the handle's running requests were ended.
    virtual void closed() {}
};

// Opens a path of the namespace; null with error set when it cannot.
using DeviceOpener = std::function<std::shared_ptr<DeviceFile>(const std::string& path, DWORD access,
                                                               DWORD share, DWORD& error)>;
// Serves every path that begins with prefix (letter case ignored). Answers an id for removal.
QEL_PLATFORM_API int registerDeviceNamespace(const std::string& prefix, DeviceOpener opener);
QEL_PLATFORM_API void unregisterDeviceNamespace(int id);

}  // namespace qel::devio
