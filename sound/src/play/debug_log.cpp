#include "play/debug_log.h"

#include <cstdio>
#include <atomic>
#include <mutex>
#include <new>

#include "engine/store_writer.h"
#include "win/registry.h"

namespace qel::sound {

namespace {

// Process-wide: the switch value as read last and whether the file was created.
struct LogState {
    std::mutex init;  // one reading of the switch at a time
    std::mutex file;  // one write to the file at a time
    std::atomic<int> switchValue{0};
    std::atomic<bool> on{false};
};

LogState& State() {
    // Built in static storage and never destroyed: a play thread may still write while the
    // process ends, and nothing is left on the heap when the library is unloaded.
    alignas(LogState) static unsigned char storage[sizeof(LogState)];
    static LogState* s = new (storage) LogState;
    return *s;
}

}  // namespace

namespace {

// Sets the switch to 0, when its key is there. Handed to the store writer, so that a play call or
// the playback object's creation never waits while another process writes the registry.
void StoreSwitchZero() {
    StoreSoon("the debug switch", [] {
        HKEY key = nullptr;
        const LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDebugKeyPath, 0, KEY_WRITE, &key);
        if (r == ERROR_FILE_NOT_FOUND) return true;  // removed meanwhile: nothing to set
        if (r != ERROR_SUCCESS) return false;
        const DWORD zero = 0;
        const bool ok =
            RegSetValueExA(key, kDebugSwitch, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero) ==
            ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    });
}

}  // namespace

void DebugLogInit() {
    LogState& s = State();
    std::lock_guard lock(s.init);
    s.switchValue.store(0);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDebugKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD type = REG_NONE, value = 0, size = sizeof value;
    const LONG r = RegQueryValueExA(key, kDebugSwitch, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {
        // Anything but a 4-byte integer reads as 0, and is written back as 0 like any set switch.
        const int read = (r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) ? static_cast<int>(value) : 0;
        if (read != 0 && !s.on.load()) {
            std::lock_guard fileLock(s.file);
            if (std::FILE* f = std::fopen(kDebugLogFile, "w")) {
                std::fclose(f);
                s.on.store(true);
            }
        }
        s.switchValue.store(read);
        const bool alreadyZero = r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 0;
        if (!alreadyZero) StoreSwitchZero();
    } else if (r == ERROR_FILE_NOT_FOUND) {
        StoreSwitchZero();
    }
}

void DebugLogWrite(const std::string& text) {
    LogState& s = State();
    if (s.switchValue.load() == 0) return;
    std::lock_guard lock(s.file);
    if (std::FILE* f = std::fopen(kDebugLogFile, "a")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

bool DebugLogOn() { return State().on.load(); }

void DebugLogResetForTest() {
    LogState& s = State();
    std::lock_guard lock(s.init);
    s.switchValue.store(0);
    s.on.store(false);
}

}  // namespace qel::sound
