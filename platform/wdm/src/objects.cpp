// The object namespace: "\Device\" objects, "\DosDevices\" links and device stacks. A deleted
// device object stays in memory: a file or a request may still point at it.
#include <algorithm>
#include <cstdio>

#include "kernel.h"

namespace wdm::kernel {

// Only ASCII a to z change. Name and link keys are stored uppercased, so lookups ignore case:
// "\Device\foo" and "\DEVICE\FOO" are the same name.
std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// Gives uppercase hex with no prefix or padding, so 255 gives "FF". 16 bytes hold the eight digits
// of any 32-bit value.
std::string Hex(ULONG v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

NTSTATUS ObjectTable::createDevice(PDRIVER_OBJECT driver, ULONG extSize, const std::string* name, ULONG type,
                                   PDEVICE_OBJECT* out) {
    // The object is built before the lock is taken. On a name collision the unique_ptr frees it
    // and *out is left untouched.
    auto dev = std::make_unique<DevObj>();
    dev->DriverObject = driver;
    dev->DeviceType = type;
    // resolve hides the device from user-mode opens until finishInitializing clears this flag.
    dev->Flags = DO_DEVICE_INITIALIZING;
    dev->extension.assign(extSize, 0);
    // The extension is zero-filled, and DeviceExtension is null when extSize is 0.
    dev->DeviceExtension = extSize ? dev->extension.data() : nullptr;
    if (name) dev->Name = *name;
    std::lock_guard<std::mutex> lk(m_);
    // Only a non-empty name enters byName_, so any number of unnamed devices may exist.
    if (name && !name->empty()) {
        if (byName_.count(Upper(*name))) return STATUS_OBJECT_NAME_COLLISION;
        byName_[Upper(*name)] = dev.get();
    }
    *out = dev.get();
    devices_.push_back(std::move(dev));
    return STATUS_SUCCESS;
}

// Deleting an unknown or already deleted device only logs a fault. Problems are gathered under m_
// and logged after it is released, so the fault log's lock is never taken inside the table's.
void ObjectTable::deleteDevice(PDEVICE_OBJECT d) {
    std::vector<std::string> problems;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](auto& p) { return p.get() == d; });
        if (it == devices_.end()) {
            problems.push_back("IoDeleteDevice of an unknown device");
        } else {
            // A name the device gave up may be another device's by now.
            const auto named = d->Name.empty() ? byName_.end() : byName_.find(Upper(d->Name));
            if (named != byName_.end() && named->second == d) {
                byName_.erase(named);
                // Each link still naming the device is erased and logged as a fault.
                for (auto l = links_.begin(); l != links_.end();) {
                    if (Upper(l->second) != Upper(d->Name)) {
                        ++l;
                        continue;
                    }
                    problems.push_back("symbolic link " + l->first + " left to deleted device " + d->Name);
                    l = links_.erase(l);
                }
            }
            // Any device that had d stacked on it forgets d, so a walk up a stack never reaches a
            // deleted device.
            for (auto& o : devices_)
                if (o->AttachedDevice == d) o->AttachedDevice = nullptr;
            graveyard_.push_back(std::move(*it));
            devices_.erase(it);
        }
    }
    for (const auto& p : problems) Kernel::get().log.fault(p);
}

NTSTATUS ObjectTable::createLink(const std::string& link, const std::string& target) {
    std::lock_guard<std::mutex> lk(m_);
    // A second link of the same name fails rather than replacing the first. The target is kept as
    // given and uppercased only at lookup.
    if (links_.count(Upper(link))) return STATUS_OBJECT_NAME_COLLISION;
    links_[Upper(link)] = target;
    return STATUS_SUCCESS;
}

NTSTATUS ObjectTable::deleteLink(const std::string& link) {
    std::lock_guard<std::mutex> lk(m_);
    return links_.erase(Upper(link)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// dev goes on top of the stack, not directly on target. The return value is the device now below
// dev. For example, with F1 on P, attach(F2, P) sets F1->AttachedDevice to F2 and returns F1.
PDEVICE_OBJECT ObjectTable::attach(PDEVICE_OBJECT dev, PDEVICE_OBJECT target) {
    std::lock_guard<std::mutex> lk(m_);
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice) top = top->AttachedDevice;
    top->AttachedDevice = dev;
    return top;
}

void ObjectTable::detach(PDEVICE_OBJECT lower) {
    std::lock_guard<std::mutex> lk(m_);
    // Only the pointer from lower is cleared, which cuts off whatever was stacked above it.
    lower->AttachedDevice = nullptr;
}

DevObj* ObjectTable::resolve(const std::string& win32Name) {
    std::lock_guard<std::mutex> lk(m_);
    // For example, "Foo" looks up "\DOSDEVICES\FOO". The link's target must still be a name in
    // byName_, so a link to a released or deleted name reaches nothing.
    auto l = links_.find(Upper("\\DosDevices\\" + win32Name));
    if (l == links_.end()) return nullptr;
    auto d = byName_.find(Upper(l->second));
    if (d == byName_.end()) return nullptr;
    auto* dev = static_cast<DevObj*>(d->second);
    if (dev->Flags & DO_DEVICE_INITIALIZING) return nullptr;
    return dev;
}

// A PDO gets no name, no extension and no DO_DEVICE_INITIALIZING, and belongs to the bus driver
// object.
DevObj* ObjectTable::addPdo(PDRIVER_OBJECT bus) {
    auto pdo = std::make_unique<DevObj>();
    pdo->DriverObject = bus;
    DevObj* raw = pdo.get();
    std::lock_guard<std::mutex> lk(m_);
    devices_.push_back(std::move(pdo));
    return raw;
}

// Unlike deleteDevice, retire touches no name, link or stack, and an unknown device is ignored
// without a fault.
void ObjectTable::retire(PDEVICE_OBJECT d) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](auto& p) { return p.get() == d; });
    if (it == devices_.end()) return;
    graveyard_.push_back(std::move(*it));
    devices_.erase(it);
}

void ObjectTable::releaseName(PDEVICE_OBJECT d) {
    std::lock_guard<std::mutex> lk(m_);
    if (d->Name.empty()) return;
    const auto named = byName_.find(Upper(d->Name));
    // Acts only while the name still belongs to d. The links are dropped silently here, unlike in
    // deleteDevice.
    if (named == byName_.end() || named->second != d) return;
    byName_.erase(named);
    std::erase_if(links_, [&](const auto& l) { return Upper(l.second) == Upper(d->Name); });
}

PDEVICE_OBJECT ObjectTable::above(PDEVICE_OBJECT d) {
    std::lock_guard<std::mutex> lk(m_);
    return d->AttachedDevice;
}

PDEVICE_OBJECT ObjectTable::finishInitializing(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lk(m_);
    // Only the device directly above pdo is changed, and the result is null when nothing is
    // attached.
    PDEVICE_OBJECT fdo = pdo->AttachedDevice;
    if (fdo) fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return fdo;
}

// Counts only devices_, so deleted and retired devices are not counted.
int ObjectTable::devicesOf(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lk(m_);
    return static_cast<int>(std::count_if(devices_.begin(), devices_.end(),
                                          [&](auto& d) { return d->DriverObject == driver; }));
}

}  // namespace wdm::kernel
