// Driver modules: a service's driver is the module lib<Service>.so, looked for by name as every
// module of the system is (win/module.h: the program's folder, the lib folder beside it, the
// platform library's folder, QEL_MODULE_PATH; one that is nowhere is said once on stderr), or an
// entry a test registers. It is loaded on first need (DriverEntry) and unloaded (DriverUnload)
// when its last device goes, so the next device loads it afresh.
#include "kernel.h"
#include "win/module.h"

namespace wdm::kernel {

void DriverModules::registerModule(const std::string& service, PDRIVER_INITIALIZE entry) {
    std::lock_guard<std::mutex> lk(m_);
    modules_[Upper(service)] = entry;
}

PDRIVER_INITIALIZE DriverModules::findEntry(const std::string& service) {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (auto it = modules_.find(Upper(service)); it != modules_.end()) return it->second;
    }
    HMODULE h = LoadLibraryA(service.c_str());
    if (!h) return nullptr;
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(GetProcAddress(h, "DriverEntry"));
    if (entry) registerModule(service, entry);
    return entry;
}

LoadedDriver* DriverModules::load(const std::string& service) {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (auto it = drivers_.find(service); it != drivers_.end()) return it->second.get();
    }
    PDRIVER_INITIALIZE entry = findEntry(service);
    if (!entry) {
        // A device without a driver stays on the bus unserved, as on a real machine.
        Kernel::get().log.debug("no driver module for service " + service);
        return nullptr;
    }
    auto drv = std::make_unique<LoadedDriver>();
    drv->object.DriverExtension = &drv->extension;
    drv->object.ServiceName = service;
    LoadedDriver* raw = drv.get();
    {
        std::lock_guard<std::mutex> lk(m_);
        drivers_[service] = std::move(drv);
    }
    if (!NT_SUCCESS(entry(&raw->object, serviceKeyPath(service).c_str()))) {
        std::lock_guard<std::mutex> lk(m_);
        drivers_.erase(service);
        return nullptr;
    }
    return raw;
}

void DriverModules::unloadIfIdle(const std::string& service) {
    std::unique_ptr<LoadedDriver> gone;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = drivers_.find(service);
        if (it == drivers_.end() || Kernel::get().objects.devicesOf(&it->second->object) > 0) return;
        gone = std::move(it->second);
        drivers_.erase(it);
    }
    if (gone->object.DriverUnload) gone->object.DriverUnload(&gone->object);
}

}  // namespace wdm::kernel
