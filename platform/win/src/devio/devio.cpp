// Device files over the namespaces that devices register.
#include "win/devio.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "../kernel.h"
#include "win/clock.h"
#include "win/sync.h"

namespace qel::devio {

// A read or write request; the caller's buffer pointers are held only until the request ends.
IoRequest::IoRequest(bool isRead, std::uint8_t* readBuffer, const std::uint8_t* writeData, DWORD length,
                     OVERLAPPED* ov)
    : isRead_(isRead), readBuffer_(readBuffer), writeData_(writeData), length_(length), ov_(ov) {}

// A control request: the input travels in writeData_ and the output buffer in readBuffer_, so
// completeRead can fill it just as it fills a read.
IoRequest::IoRequest(DWORD controlCode, const std::uint8_t* input, DWORD inputLength, std::uint8_t* output,
                     DWORD length, OVERLAPPED* ov)
    : isRead_(false), isControl_(true), controlCode_(controlCode), inputLength_(inputLength),
      readBuffer_(output), writeData_(input), length_(length), ov_(ov) {}

// Only the first ending counts, and later calls return false. The byte count is clamped to the
// buffer length. The event is read while the lock is held, because ov_ is cleared before the lock
// is released.
bool IoRequest::finish(const std::uint8_t* bytes, DWORD n, DWORD error) {
    HANDLE event = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (done_) return false;
        done_ = true;
        if (n > length_) n = length_;
        if (bytes && n > 0 && readBuffer_) std::memcpy(readBuffer_, bytes, n);
        bytes_ = n;
        error_ = error;
        if (ov_) {
            ov_->InternalHigh = n;
            // The release store is made after InternalHigh is set, so GetOverlappedResult's
            // acquire load of Internal also sees the byte count.
            std::atomic_ref<std::uintptr_t>(ov_->Internal).store(error, std::memory_order_release);
            event = ov_->hEvent;
        }
        // Once ended, the request no longer refers to the caller's buffers or OVERLAPPED.
        readBuffer_ = nullptr;
        writeData_ = nullptr;
        ov_ = nullptr;
    }
    ended_.notify_all();
    // The event is set only after the result is recorded and the lock is released, so a woken
    // waiter reads final values.
    if (event) SetEvent(event);
    return true;
}

bool IoRequest::completeControl(std::span<const std::uint8_t> answer) {
    if (!isControl_) return false;
    return finish(answer.data(), static_cast<DWORD>(std::min<std::size_t>(answer.size(), length_)), 0);
}

// Reports n bytes without copying anything, because finish receives a null source.
bool IoRequest::completeTransferred(DWORD n) {
    if (!isControl_) return false;
    return finish(nullptr, std::min(n, length_), 0);
}

bool IoRequest::completeRead(std::span<const std::uint8_t> bytes) {
    if (isControl_) return completeControl(bytes);
    if (!isRead_) return false;
    return finish(bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), length_)), 0);
}

// The written count is not clamped here; finish clamps it to the request length.
bool IoRequest::completeWrite(DWORD written) {
    if (isRead_ || isControl_) return false;
    return finish(nullptr, written, 0);
}

// An error of 0 would read as success, so it is replaced and fail always reports an error.
bool IoRequest::fail(DWORD error) { return finish(nullptr, 0, error ? error : ERROR_GEN_FAILURE); }

bool IoRequest::pending() {
    std::lock_guard<std::mutex> lk(m_);
    return !done_;
}

// With touchCaller false, the OVERLAPPED and its event are left as they are, so Internal still
// reads STATUS_PENDING. This is the path taken on close. With touchCaller true, the caller sees
// ERROR_OPERATION_ABORTED.
bool IoRequest::cancel(bool touchCaller) {
    if (touchCaller) return finish(nullptr, 0, ERROR_OPERATION_ABORTED);
    {
        std::lock_guard<std::mutex> lk(m_);
        if (done_) return false;
        done_ = true;
        error_ = ERROR_OPERATION_ABORTED;
        readBuffer_ = nullptr;
        writeData_ = nullptr;
        ov_ = nullptr;
    }
    ended_.notify_all();
    return true;
}

bool IoRequest::finished(DWORD& bytes, DWORD& error) {
    std::lock_guard<std::mutex> lk(m_);
    bytes = bytes_;
    error = error_;
    return done_;
}

void IoRequest::waitFinished(DWORD& bytes, DWORD& error) {
    if (qel::clock().isManual()) {
        // A device paced by a manual clock may need the clock to move (auto-advance) before it
        // ends the request: wait in the clock's small steps.
        while (!finished(bytes, error)) Sleep(1);
        return;
    }
    std::unique_lock<std::mutex> lk(m_);
    ended_.wait(lk, [&] { return done_; });
    bytes = bytes_;
    error = error_;
}

DeviceFile::~DeviceFile() = default;

// Devices that do not override control reject every DeviceIoControl call.
void DeviceFile::control(const std::shared_ptr<IoRequest>& io) { io->fail(ERROR_INVALID_FUNCTION); }

namespace {

struct Namespace {
    int id;
    std::string prefix;  // upper case
    DeviceOpener opener;
};

// Both tables are allocated once and never destroyed, so they stay usable until the process ends.
std::mutex& NsMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<Namespace>& Namespaces() {
    static auto* v = new std::vector<Namespace>;
    return *v;
}
// Guarded by NsMutex; ids start at 1 and are never reused, even after unregistering.
int g_nextId = 1;

// Converts ASCII letters only; all other bytes are unchanged.
std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// An open device file. Its requests still running are kept so that CancelIo and closing can
// end them; nothing here calls into the device while the handle table is locked.
class FileObj final : public qel::kernel::Object {
public:
    FileObj(std::shared_ptr<DeviceFile> dev, DWORD access) : dev_(std::move(dev)), access_(access) {}
    ~FileObj() override {
        // Runs under the handle table's lock: the requests are ended without touching their
        // callers' events, and the device is told nothing.
        std::lock_guard<std::mutex> lk(m_);
        for (auto& io : running_) io->cancel(false);
    }
    // A wait on a device-file handle is never satisfied.
    bool ready(DWORD) override { return false; }
    bool hearsClose() const override { return true; }
    void closed() override {
        // The list is taken under m_, and the requests are cancelled and the device told after m_
        // is released.
        for (auto& io : takeRunning()) io->cancel(false);
        dev_->closed();
    }

    std::shared_ptr<DeviceFile> device() const { return dev_; }
    DWORD access() const { return access_; }
    // Drops finished requests before adding, so the list does not grow with every overlapped
    // request.
    void track(const std::shared_ptr<IoRequest>& io) {
        std::lock_guard<std::mutex> lk(m_);
        running_.erase(std::remove_if(running_.begin(), running_.end(),
                                      [](const std::shared_ptr<IoRequest>& r) { return !r->pending(); }),
                       running_.end());
        running_.push_back(io);
    }
    std::vector<std::shared_ptr<IoRequest>> takeRunning() {
        std::lock_guard<std::mutex> lk(m_);
        // Leaves the list empty, so each request is cancelled by at most one of CancelIo or close.
        return std::exchange(running_, {});
    }

private:
    std::shared_ptr<DeviceFile> dev_;
    DWORD access_;
    std::mutex m_;
    std::vector<std::shared_ptr<IoRequest>> running_;
};

// The kernel lock is held only for the lookup. The returned pointer keeps the file alive even if
// its handle is closed meanwhile.
std::shared_ptr<FileObj> FindFile(HANDLE h) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    return std::dynamic_pointer_cast<FileObj>(qel::kernel::find(h));
}

// Hands one request to the device and waits for it unless it is overlapped.
BOOL Run(const std::shared_ptr<FileObj>& file, const std::shared_ptr<IoRequest>& io, LPDWORD done,
         LPOVERLAPPED ov, const std::function<void(DeviceFile&)>& start) {
    // The device may end the request before start returns, which is checked first. With an
    // OVERLAPPED, finish has then already filled it in.
    start(*file->device());
    DWORD bytes = 0, error = 0;
    if (io->finished(bytes, error)) {
        if (error) {
            SetLastError(error);
            return FALSE;
        }
        if (done) *done = bytes;
        return TRUE;
    }
    // An overlapped request still running is tracked so that CancelIo and close can end it.
    if (ov) {
        file->track(io);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // Without an OVERLAPPED the caller waits for the device.
    io->waitFinished(bytes, error);
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    if (done) *done = bytes;
    return TRUE;
}

// Runs before the request exists, so Internal reads pending until finish stores the result.
void MarkPending(LPOVERLAPPED ov) {
    if (!ov) return;
    std::atomic_ref<std::uintptr_t>(ov->Internal).store(STATUS_PENDING, std::memory_order_relaxed);
    ov->InternalHigh = 0;
}

// Checks run in this order: handle, access right, then buffer. A zero-length transfer may pass a
// null buffer.
BOOL Transfer(HANDLE h, bool isRead, std::uint8_t* readBuf, const std::uint8_t* writeData, DWORD n,
              LPDWORD done, LPOVERLAPPED ov) {
    // Zeroed first so every failure path reports 0 bytes.
    if (done) *done = 0;
    auto file = FindFile(h);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((isRead && !(file->access() & GENERIC_READ)) || (!isRead && !(file->access() & GENERIC_WRITE))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (n > 0 && (isRead ? readBuf == nullptr : writeData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MarkPending(ov);
    auto io = std::make_shared<IoRequest>(isRead, readBuf, writeData, n, ov);
    return Run(file, io, done, ov, [&](DeviceFile& d) { isRead ? d.read(io) : d.write(io); });
}

}  // namespace

// There is no duplicate check; with equal prefixes, CreateFileA picks the later registration.
int registerDeviceNamespace(const std::string& prefix, DeviceOpener opener) {
    std::lock_guard<std::mutex> lk(NsMutex());
    const int id = g_nextId++;
    Namespaces().push_back({id, Upper(prefix), std::move(opener)});
    return id;
}

// An unknown id does nothing.
void unregisterDeviceNamespace(int id) {
    std::lock_guard<std::mutex> lk(NsMutex());
    auto& v = Namespaces();
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Namespace& n) { return n.id == id; }), v.end());
}

}  // namespace qel::devio

using namespace qel::devio;

extern "C" {

// Only OPEN_EXISTING is served. The share mode goes to the opener, while the security attributes,
// flags and template are ignored.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, SECURITY_ATTRIBUTES*,
                   DWORD dwCreationDisposition, DWORD, HANDLE) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path(lpFileName);
    const std::string upper = Upper(path);
    DeviceOpener opener;
    {
        std::lock_guard<std::mutex> lk(NsMutex());
        // The longest matching prefix wins, and on a tie the later registration wins: for the path
        // "abcd", prefix "ABC" beats "AB".
        std::size_t best = 0;
        for (const auto& ns : Namespaces())
            if (upper.compare(0, ns.prefix.size(), ns.prefix) == 0 && ns.prefix.size() >= best) {
                best = ns.prefix.size();
                // The opener is copied so it can be called after NsMutex is released.
                opener = ns.opener;
            }
    }
    if (!opener) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The opener may set error; if it leaves 0, the result is treated as not found.
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::shared_ptr<DeviceFile> dev = opener(path, dwDesiredAccess, dwShareMode, error);
    if (!dev) {
        SetLastError(error ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto obj = std::make_shared<FileObj>(std::move(dev), dwDesiredAccess);
    HANDLE h;
    {
        std::lock_guard<std::mutex> lk(qel::kernel::lock());
        h = qel::kernel::insert(std::move(obj));
    }
    // Success clears the last error.
    SetLastError(0);
    return h;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED ov) {
    return Transfer(hFile, true, static_cast<std::uint8_t*>(lpBuffer), nullptr, n, lpRead, ov);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED ov) {
    return Transfer(hFile, false, nullptr, static_cast<const std::uint8_t*>(lpBuffer), n, lpWritten, ov);
}

// The handle is only checked; the status comes from the OVERLAPPED itself. Without bWait or an
// event, a pending request gives ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED ov, LPDWORD lpBytes, BOOL bWait) {
    if (lpBytes) *lpBytes = 0;
    if (!ov || !FindFile(hFile)) {
        SetLastError(ov ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::atomic_ref<std::uintptr_t> status(ov->Internal);
    if (status.load(std::memory_order_acquire) == STATUS_PENDING) {
        if (!bWait || !ov->hEvent) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        while (status.load(std::memory_order_acquire) == STATUS_PENDING)
            if (WaitForSingleObject(ov->hEvent, INFINITE) != WAIT_OBJECT_0) return FALSE;
    }
    // Internal holds the error code that finish stored, with 0 meaning success.
    if (const std::uintptr_t error = status.load(std::memory_order_acquire); error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    if (lpBytes) *lpBytes = static_cast<DWORD>(ov->InternalHigh);
    return TRUE;
}

// No access-rights check is made here, unlike reads and writes.
BOOL DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED ov) {
    if (returned) *returned = 0;
    auto file = FindFile(hDevice);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((inSize > 0 && !in) || (outSize > 0 && !out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MarkPending(ov);
    auto io = std::make_shared<IoRequest>(code, static_cast<const std::uint8_t*>(in), inSize,
                                          static_cast<std::uint8_t*>(out), outSize, ov);
    return Run(file, io, returned, ov, [&](DeviceFile& d) { d.control(io); });
}

BOOL CancelIo(HANDLE hFile) {
    auto file = FindFile(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The callers' OVERLAPPEDs get ERROR_OPERATION_ABORTED and their events are set. Requests
    // already ended are skipped by finish, and the device is not told.
    for (auto& io : file->takeRunning()) io->cancel(true);
    return TRUE;
}

}  // extern "C"
