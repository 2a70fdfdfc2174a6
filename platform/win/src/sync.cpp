/*
 * Implements Win32 events, mutexes, waits and critical sections on a kernel handle table guarded
 * by one lock. Events and unnamed mutexes live only in this process. A named mutex is also tied to
 * a lock file under the machine root, and byte-range locks on that file let processes sharing the
 * root meet on one mutex. Objects report readiness through ready, are claimed through take and
 * give back a tentative claim through drop; WaitForMultipleObjects drives that cycle and sleeps on
 * a condition variable that ReleaseMutex and SetEvent wake. Named objects are found again through
 * weak references, so a name lasts only while a handle holds it.
 */
#include "win/sync.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel.h"
#include "win/clock.h"
#include "win/machine_root.h"

namespace {

using qel::kernel::Object;

class EventObj final : public Object {
public:
    EventObj(bool manual, bool state) : manual_(manual), state_(state) {}
    // Signalled while state_ is true. Take clears it for an auto-reset event, so under the kernel
    // lock only one waiter consumes each SetEvent; a manual-reset event stays set until
    // ResetEvent.
    bool ready(DWORD) override { return state_; }
    void take(DWORD) override {
        if (!manual_) state_ = false;
    }
    void set(bool s) { state_ = s; }

private:
    bool manual_;
    bool state_;
};

// The lock file of a named mutex. Byte 0: every process holding the mutex keeps a shared lock on
// it (so "exists" means another process's shared lock is there); byte 1: the owner's exclusive
// lock; byte 2: held while a process decides whether it created the mutex. Open-file-description
// locks: released by the kernel when the process dies.
class MutexFile {
public:
    explicit MutexFile(int fd) : fd_(fd) {}
    // Closing the descriptor drops every lock this object took, since the locks belong to its open
    // file description.
    ~MutexFile() { ::close(fd_); }
    bool lockByte(int byte, short type, bool wait) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = byte;
        fl.l_len = 1;
        // With wait, the call blocks until the byte is free; without it, a conflicting lock makes
        // it fail at once and return false.
        return fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0;
    }
    // The result is ignored, so unlocking a byte that is not held is not treated as an error.
    void unlockByte(int byte) { lockByte(byte, F_UNLCK, false); }

private:
    int fd_;
};

class MutexObj final : public Object {
public:
    explicit MutexObj(std::unique_ptr<MutexFile> file = nullptr) : file_(std::move(file)) {}
    // owner_ 0 means unowned, and the owning thread may enter again. An unowned named mutex also
    // needs the exclusive lock on byte 1. That lock is tried without blocking and remembered in
    // fileLocked_, so a repeated check does not lock again. The lock stays held after ready
    // returns true even if take never follows, and drop undoes it.
    bool ready(DWORD tid) override {
        if (owner_ == tid) return true;
        if (owner_ != 0) return false;
        if (!file_) return true;
        if (!fileLocked_) fileLocked_ = file_->lockByte(1, F_WRLCK, false);
        return fileLocked_;
    }
    void take(DWORD tid) override {
        owner_ = tid;
        // Recursive: each take needs its own release, so two takes need two releases before
        // another thread can own the mutex.
        ++count_;
    }
    // Gives back the byte-1 lock only while nobody owns the object. This releases a lock grabbed
    // by ready during an all-objects wait that failed, so another process can get the mutex.
    void drop() override {
        if (owner_ == 0 && fileLocked_) {
            file_->unlockByte(1);
            fileLocked_ = false;
        }
    }
    // Named mutexes are polled because a release in another process frees the file lock without
    // waking waiters here.
    bool polled() const override { return file_ != nullptr; }
    bool release(DWORD tid) {
        // Fails for a thread that does not own the mutex, or when nothing is held.
        if (owner_ != tid || count_ == 0) return false;
        if (--count_ == 0) {
            owner_ = 0;
            drop();
        }
        return true;
    }

private:
    std::unique_ptr<MutexFile> file_;
    DWORD owner_ = 0;
    unsigned count_ = 0;
    // True while this object holds the exclusive lock on byte 1 of its file.
    bool fileLocked_ = false;
};

// Named objects of this process by name (a name stays as long as a handle is open).
std::map<std::string, std::weak_ptr<MutexObj>> g_namedMutexes;
// Named events are shared only inside this process; no file backs them.
std::map<std::string, std::weak_ptr<EventObj>> g_namedEvents;

// A file name that no mutex name can steer: letters, digits, '-' and '_' stay, every other byte
// becomes '%' and two hexadecimal digits. Empty when the name is too long for a file name.
std::string encodeName(const std::string& name) {
    // For example, "a b:" encodes to "a%20b%3A".
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // The 5 bytes leave room for ".lock", so an encoding longer than 245 characters gives an empty
    // name, which openMutexFile rejects. A name of 82 punctuation bytes encodes to 246 characters
    // and is refused.
    return out.size() + 5 > 250 ? std::string() : out;
}

std::filesystem::path mutexDirectory() { return qel::machineRoot() / "run" / "mutex"; }

std::unique_ptr<MutexFile> openMutexFile(const std::string& name) {
    std::string enc = encodeName(name);
    if (enc.empty()) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    std::filesystem::path dir = mutexDirectory();
    if (qel::machineRootReadOnly()) {
        // Nothing can be created there, and a lock file that is there cannot be locked.
        SetLastError(ERROR_WRITE_PROTECT);
        return nullptr;
    }
    std::error_code ec;
    // The error is ignored here; a directory that could not be made shows up as a failed open
    // below.
    std::filesystem::create_directories(dir, ec);
    // Without O_EXCL, every process opens the same file, and whether the mutex is new is decided
    // by the locks, not by who created the file.
    int fd = ::open((dir / (enc + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetLastError(errno == EROFS ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return std::make_unique<MutexFile>(fd);
}

// Takes the shared "held" lock of a mutex file; gives whether another process held it already.
// With mustExist, gives false (and takes nothing) when none did.
bool joinMutexFile(MutexFile& f, bool& existed) {
    // The byte-2 lock serialises the test-and-join with other processes, so two creators cannot
    // both see the mutex as new.
    f.lockByte(2, F_WRLCK, true);
    // An exclusive test lock on byte 0 succeeds only when no other process holds the shared held
    // lock.
    existed = !f.lockByte(0, F_WRLCK, false);
    bool ok = f.lockByte(0, F_RDLCK, existed);  // converts our exclusive test lock, or waits briefly
    f.unlockByte(2);
    return ok;
}

}  // namespace

extern "C" {

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    DWORD tid = qel::kernel::currentThreadId();
    // Unnamed mutexes have no file, so ready succeeds for an unowned one and initial ownership is
    // taken directly.
    if (!lpName) {
        auto m = std::make_shared<MutexObj>();
        if (bInitialOwner) {
            m->ready(tid);
            m->take(tid);
        }
        SetLastError(0);
        return qel::kernel::insert(std::move(m));
    }
    std::string name(lpName);
    // A live object for this name in this process is shared. Once all its handles close, the entry
    // expires and is replaced below.
    if (auto it = g_namedMutexes.find(name); it != g_namedMutexes.end()) {
        if (auto m = it->second.lock()) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return qel::kernel::insert(std::move(m));
        }
    }
    auto file = openMutexFile(name);
    if (!file) return nullptr;
    bool existed = false;
    if (!joinMutexFile(*file, existed)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto m = std::make_shared<MutexObj>(std::move(file));
    // Initial ownership goes only to the process that made the mutex, and only if byte 1 can be
    // locked at once. A caller joining an existing mutex gets a handle without ownership and
    // learns this from ERROR_ALREADY_EXISTS.
    if (bInitialOwner && !existed && m->ready(tid)) m->take(tid);
    g_namedMutexes[name] = m;
    HANDLE h = qel::kernel::insert(std::move(m));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return h;
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR lpName) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    std::string name(lpName);
    if (auto it = g_namedMutexes.find(name); it != g_namedMutexes.end()) {
        if (auto m = it->second.lock()) return qel::kernel::insert(std::move(m));
    }
    auto file = openMutexFile(name);
    if (!file) return nullptr;
    // Same byte-2 guard as joinMutexFile, but a mutex that no process holds is not created: the
    // test lock is undone and the call fails.
    file->lockByte(2, F_WRLCK, true);
    bool existed = !file->lockByte(0, F_WRLCK, false);
    if (!existed) {
        file->unlockByte(0);
        file->unlockByte(2);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // Another process holds a shared lock on byte 0, so this shared lock is compatible and joins
    // it.
    file->lockByte(0, F_RDLCK, true);
    file->unlockByte(2);
    auto m = std::make_shared<MutexObj>(std::move(file));
    g_namedMutexes[name] = m;
    return qel::kernel::insert(std::move(m));
}

BOOL ReleaseMutex(HANDLE hMutex) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    auto m = std::dynamic_pointer_cast<MutexObj>(qel::kernel::find(hMutex));
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!m->release(qel::kernel::currentThreadId())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Waiters in this process are woken; waiters in other processes see the freed byte-1 lock on
    // their next poll.
    m->wakeWaiters();
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    if (lpName) {
        // An existing event is returned as it is, and bManualReset and bInitialState are ignored
        // for it.
        if (auto it = g_namedEvents.find(lpName); it != g_namedEvents.end()) {
            if (auto e = it->second.lock()) {
                SetLastError(ERROR_ALREADY_EXISTS);
                return qel::kernel::insert(std::move(e));
            }
        }
    }
    auto e = std::make_shared<EventObj>(bManualReset != FALSE, bInitialState != FALSE);
    if (lpName) g_namedEvents[lpName] = e;
    SetLastError(0);
    return qel::kernel::insert(std::move(e));
}

static BOOL setEventState(HANDLE h, bool state) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    auto e = std::dynamic_pointer_cast<EventObj>(qel::kernel::find(h));
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->set(state);
    // Only setting wakes waiters, since a reset cannot make any wait succeed.
    if (state) e->wakeWaiters();
    return TRUE;
}

BOOL SetEvent(HANDLE hEvent) { return setEventState(hEvent, true); }
BOOL ResetEvent(HANDLE hEvent) { return setEventState(hEvent, false); }

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    qel::Clock& clk = qel::clock();
    // The deadline is in monotonic nanoseconds: 1500 ms from now is now + 1,500,000,000, and
    // INFINITE never expires.
    const std::int64_t deadline =
        dwMilliseconds == INFINITE ? INT64_MAX
                                   : clk.monotonicNs() + static_cast<std::int64_t>(dwMilliseconds) * 1'000'000;
    std::unique_lock<std::mutex> lk(qel::kernel::lock());
    std::vector<std::shared_ptr<Object>> objs;
    // A manual clock's time is moved without notifying this wait, so waits against it poll instead
    // of sleeping until the deadline.
    bool polled = clk.isManual();
    for (DWORD i = 0; i < nCount; ++i) {
        auto o = qel::kernel::find(lpHandles[i]);
        if (!o) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        polled = polled || o->polled();
        objs.push_back(std::move(o));
    }
    const DWORD tid = qel::kernel::currentThreadId();
    // This wait's own wake-up, registered with each of its objects while it sleeps.
    std::condition_variable wake;
    // Removes this wait from every object on each return path, since wake lives on this stack
    // frame.
    struct Registered {
        std::vector<std::shared_ptr<Object>>& objs;
        std::condition_variable* wake;
        ~Registered() {
            for (auto& o : objs) o->removeWaiter(wake);
        }
    } registered{objs, &wake};
    for (auto& o : objs) o->addWaiter(&wake);
    for (;;) {
        if (bWaitAll) {
            bool all = true;
            // ready is called before the && so no object's check is skipped, and each named mutex
            // tries its file lock.
            for (auto& o : objs) all = o->ready(tid) && all;
            if (all) {
                for (auto& o : objs) o->take(tid);
                return WAIT_OBJECT_0;
            }
            // When not all objects are ready, tentative claims such as file locks taken by ready
            // are given back, so nothing is held while waiting.
            for (auto& o : objs) o->drop();
        } else {
            for (DWORD i = 0; i < nCount; ++i) {
                // The lowest ready index wins: with handles 0 and 2 both ready, the result is
                // WAIT_OBJECT_0.
                if (objs[i]->ready(tid)) {
                    objs[i]->take(tid);
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        std::int64_t left = deadline - clk.monotonicNs();
        if (left <= 0) return WAIT_TIMEOUT;
        // Each sleep releases the kernel lock. Polled waits recheck every millisecond; others
        // sleep until woken or until the deadline.
        if (polled) wake.wait_for(lk, std::chrono::milliseconds(1));
        else if (deadline == INT64_MAX) wake.wait(lk);
        else wake.wait_for(lk, std::chrono::nanoseconds(left));
    }
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // With one handle, wait-all and wait-any behave the same.
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) {
    // The object goes under the lock too, so a named mutex's lock file is closed before another
    // call of this process can look for the name again.
    std::shared_ptr<qel::kernel::Object> hearer;
    {
        std::lock_guard<std::mutex> lk(qel::kernel::lock());
        auto obj = qel::kernel::find(hObject);
        if (!obj || !qel::kernel::erase(hObject)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Only objects that ask to hear of closing are kept, and closed runs after the lock is
        // released.
        if (obj->hearsClose()) hearer = std::move(obj);
    }
    if (hearer) hearer->closed();
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    InitializeCriticalSectionAndSpinCount(cs, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount) {
    if (!cs) return FALSE;
    // A recursive mutex lets the owning thread enter again, with each Enter matched by a Leave.
    cs->lock = new std::recursive_mutex;
    cs->spinCount = spinCount;
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->lock)->lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    return static_cast<std::recursive_mutex*>(cs->lock)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->lock)->unlock(); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) return;
    // Frees the mutex made at initialisation, so the section must be initialised again before it
    // is entered.
    delete static_cast<std::recursive_mutex*>(cs->lock);
    cs->lock = nullptr;
}

}  // extern "C"

namespace qel {
std::string MutexLockFile(const char* name) {
    // Builds the lock file path for a name the same way openMutexFile does; a null name counts as
    // empty.
    return (mutexDirectory() / (encodeName(name ? name : "") + ".lock")).string();
}
}  // namespace qel
