/*
 * Serves SetupAPI device-interface lookups from an in-process table of (class GUID, path) entries
 * that AddInterface and RemoveInterface edit. SetupDiGetClassDevsA copies the entries of one class
 * into an InfoSet stored under a kernel handle. SetupDiEnumDeviceInterfaces walks that copy by
 * index and records the index in the interface data. SetupDiGetDeviceInterfaceDetailA then uses
 * that index to find the path, and SetupDiDestroyDeviceInfoList frees the handle. Load hands out a
 * table of these entry points whose completeness SetAvailability sets.
 */
#include "win/setupapi.h"

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "../kernel.h"
#include "sim/lineadapter.h"

namespace qel::setupapi {
namespace {

struct Entry {
    GUID guid;
    std::string path;
};

// Allocated once and never destroyed, so the mutex and the table stay usable by code that runs
// during static destruction.
std::mutex& TableMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<Entry>& Table() {
    static auto* v = new std::vector<Entry>;
    return *v;
}
// Read by Load: 0 makes loading fail, 1 gives the module without the detail function, and any
// other value gives the full one; it starts at full.
std::atomic<int> g_availability{2};

// An opened set: the paths present when it was opened.
class InfoSet final : public qel::kernel::Object {
public:
    explicit InfoSet(std::vector<Entry> items) : items(std::move(items)) {}
    // A set is never signalled, so a wait on its handle ends only by timeout.
    bool ready(DWORD) override { return false; }
    std::vector<Entry> items;
};

// Returns null for unknown handles and for handles of another object kind, which callers report as
// ERROR_INVALID_HANDLE.
std::shared_ptr<InfoSet> FindSet(HDEVINFO h) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    return std::dynamic_pointer_cast<InfoSet>(qel::kernel::find(h));
}

const Module g_full{&SetupDiGetClassDevsA, &SetupDiEnumDeviceInterfaces, &SetupDiGetDeviceInterfaceDetailA,
                    &SetupDiDestroyDeviceInfoList};
// Same as g_full with no detail function, so a caller sees that entry point as absent.
const Module g_partial{&SetupDiGetClassDevsA, &SetupDiEnumDeviceInterfaces, nullptr, &SetupDiDestroyDeviceInfoList};

}  // namespace

const Module* Load() {
    switch (g_availability.load()) {
        case 0:
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        case 1:
            return &g_partial;
        default:
            return &g_full;
    }
}

void Unload(const Module*) {}

void SetAvailability(int level) { g_availability.store(level); }

void AddInterface(const GUID& guid, const std::string& path) {
    std::lock_guard<std::mutex> lk(TableMutex());
    Table().push_back({guid, path});
}

void RemoveInterface(const GUID& guid, const std::string& path) {
    std::lock_guard<std::mutex> lk(TableMutex());
    auto& t = Table();
    t.erase(std::remove_if(t.begin(), t.end(), [&](const Entry& e) { return e.guid == guid && e.path == path; }),
            t.end());
}

}  // namespace qel::setupapi

using namespace qel::setupapi;

extern "C" {

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR, void*, DWORD Flags) {
    if (!ClassGuid || !(Flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    qel::sim::syncDescribedLineAdapters();  // the machine's simulated devices join the table
    // The copy is filtered under the table lock, so interfaces added or removed later do not
    // change a set that is already open.
    std::vector<Entry> items;
    {
        std::lock_guard<std::mutex> lk(TableMutex());
        for (const Entry& e : Table())
            if (e.guid == *ClassGuid) items.push_back(e);
    }
    auto set = std::make_shared<InfoSet>(std::move(items));
    // Taken only after the table lock is released, so the two locks are never held together here.
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    return qel::kernel::insert(std::move(set));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, SP_DEVINFO_DATA*, const GUID* InterfaceClassGuid,
                                 DWORD MemberIndex, SP_DEVICE_INTERFACE_DATA* Data) {
    auto set = FindSet(DeviceInfoSet);
    if (!set || !InterfaceClassGuid || !Data || Data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Callers enumerate indexes 0, 1, 2 and so on until this error; with three entries, index 3
    // ends the loop.
    if (MemberIndex >= set->items.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    Data->InterfaceClassGuid = set->items[MemberIndex].guid;
    Data->Flags = 1;  // active
    // The index is stored so the detail call can find the same entry in this set.
    Data->Reserved = MemberIndex;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, SP_DEVICE_INTERFACE_DATA* Data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* Detail, DWORD DetailSize,
                                      DWORD* RequiredSize, SP_DEVINFO_DATA*) {
    auto set = FindSet(DeviceInfoSet);
    if (!set || !Data || Data->Reserved >= set->items.size()) {
        SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::string& path = set->items[Data->Reserved].path;
    // Bytes up to DevicePath, plus the path and its terminating NUL: a 20-character path needs
    // offsetof(..., DevicePath) + 21.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Reported before the buffer checks, so a first call with a null Detail learns the size and
    // fails with ERROR_INSUFFICIENT_BUFFER.
    if (RequiredSize) *RequiredSize = needed;
    if (!Detail || DetailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Checked only once the buffer is big enough, so the sizing call needs no valid cbSize.
    if (Detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(reinterpret_cast<char*>(Detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath), path.c_str(),
                path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    // The type check comes first, so a handle of another kind is rejected rather than erased.
    if (!std::dynamic_pointer_cast<InfoSet>(qel::kernel::find(DeviceInfoSet)) || !qel::kernel::erase(DeviceInfoSet)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
