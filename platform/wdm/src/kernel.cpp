// The simulated kernel: namespace, requests, plug and play, interrupts and DPCs, register
// windows, DMA memory, user mappings, time, registry, fault log.
//
// Locks, outermost first: pnp_ (one plug-and-play operation at a time), run_ (one thread serves
// the bus at a time), an interrupt's own lock (ISR and synchronise calls), m_ (the kernel's
// tables; never held while a driver runs), windowsM_ and memM_ (register windows and physical
// memory, taken on every register and DMA access).
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "wdm/machine.h"
#include "wdm/wdm.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/registry.h"

namespace wdm {

BusDevice::~BusDevice() = default;

struct KINTERRUPT {
    ULONG vector = 0;
    PKSERVICE_ROUTINE isr = nullptr;
    void* context = nullptr;
    std::mutex lock;
    std::atomic<bool> disabled{false};  // a line nobody claims is cut off
};

struct DMA_ADAPTER {
    PDEVICE_OBJECT pdo = nullptr;
    ULONG maximumLength = 0;
    int buffers = 0;
};

struct MDL {
    std::size_t offset = 0;  // in physical memory
    ULONG length = 0;
    bool built = false;
    void* userMapping = nullptr;  // the page-aligned start of the user mapping
    std::size_t mappedLength = 0;
};

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kPhysicalSize = 64u << 20;      // simulated RAM
constexpr std::uint32_t kPhysicalBase = 0x01000000u;  // its first physical address
constexpr std::uint32_t kBarBase = 0xE0000000u;       // bus devices' register windows
constexpr std::uint32_t kBarStride = 0x10000u;
constexpr std::int64_t kPerfFrequency = 10'000'000;
constexpr int kStormLimit = 16;

std::size_t RoundUp(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// A request and what the kernel keeps beside it.
struct IrpBox : IRP {
    std::shared_ptr<qel::devio::IoRequest> io;  // the user-mode side, if any
    std::vector<std::uint8_t> buffer;           // the system buffer
    ULONG outputRoom = 0;
    bool pendingMarked = false;
    bool completed = false;
    std::mutex m;
    std::condition_variable cv;
};

struct DevObj : DEVICE_OBJECT {
    std::vector<std::uint8_t> extension;
    int plugId = 0;     // for a PDO
    int openFiles = 0;  // files of this device (FDO)
    bool removing = false;
    PDEVICE_OBJECT lower = nullptr;  // the device below (FDO)
};

struct LoadedDriver {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    int devices = 0;
};

struct Plugged {
    int id = 0;
    std::shared_ptr<BusDevice> device;
    DevObj* pdo = nullptr;
    std::uint32_t bar = 0;
    ULONG vector = 0;
    bool started = false;
    bool removing = false;
};

struct Window {
    std::uintptr_t base;
    std::size_t length;
    std::size_t reserved;
    std::shared_ptr<BusDevice> device;
};

struct Allocation {
    std::size_t offset;
    std::size_t length;  // page-rounded
    DMA_ADAPTER* adapter;
};

class Kernel {
public:
    static Kernel& get() {
        static Kernel* k = new Kernel;  // lives for the whole process
        return *k;
    }

    // --- fault log -------------------------------------------------------------------------
    void fault(const std::string& text) {
        std::lock_guard<std::mutex> lk(logM_);
        if (faults_.size() < 1000) faults_.push_back(text);
    }
    std::vector<std::string> faults() {
        std::lock_guard<std::mutex> lk(logM_);
        return faults_;
    }
    void clearFaults() {
        std::lock_guard<std::mutex> lk(logM_);
        faults_.clear();
    }
    void debug(const std::string& text) {
        std::lock_guard<std::mutex> lk(logM_);
        if (debug_.size() >= 1000) debug_.erase(debug_.begin());
        debug_.push_back(text);
    }
    std::vector<std::string> debugMessages() {
        std::lock_guard<std::mutex> lk(logM_);
        return debug_;
    }

    // --- namespace ---------------------------------------------------------------------------
    NTSTATUS createDevice(PDRIVER_OBJECT driver, ULONG extSize, const std::string* name, ULONG type,
                          PDEVICE_OBJECT* out) {
        auto dev = std::make_unique<DevObj>();
        dev->DriverObject = driver;
        dev->DeviceType = type;
        dev->Flags = DO_DEVICE_INITIALIZING;
        dev->extension.assign(extSize, 0);
        dev->DeviceExtension = extSize ? dev->extension.data() : nullptr;
        if (name) dev->Name = *name;
        std::lock_guard<std::mutex> lk(m_);
        if (name && !name->empty()) {
            if (byName_.count(Upper(*name))) return STATUS_OBJECT_NAME_COLLISION;
            byName_[Upper(*name)] = dev.get();
        }
        *out = dev.get();
        devices_.push_back(std::move(dev));
        if (auto it = drivers_.find(driver->ServiceName); it != drivers_.end()) ++it->second->devices;
        return STATUS_SUCCESS;
    }

    void deleteDevice(PDEVICE_OBJECT d) {
        std::lock_guard<std::mutex> lk(m_);
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](auto& p) { return p.get() == d; });
        if (it == devices_.end()) {
            faultLocked("IoDeleteDevice of an unknown device");
            return;
        }
        if (!d->Name.empty()) byName_.erase(Upper(d->Name));
        for (auto l = links_.begin(); l != links_.end();) {
            if (d->Name.empty() || Upper(l->second) != Upper(d->Name)) {
                ++l;
                continue;
            }
            faultLocked("symbolic link " + l->first + " left to deleted device " + d->Name);
            l = links_.erase(l);
        }
        if (auto dr = drivers_.find(d->DriverObject ? d->DriverObject->ServiceName : ""); dr != drivers_.end())
            --dr->second->devices;
        for (auto& o : devices_)
            if (o->AttachedDevice == d) o->AttachedDevice = nullptr;
        graveyard_.push_back(std::move(*it));  // a file may still point at it
        devices_.erase(it);
    }

    NTSTATUS createLink(const std::string& link, const std::string& target) {
        std::lock_guard<std::mutex> lk(m_);
        if (links_.count(Upper(link))) return STATUS_OBJECT_NAME_COLLISION;
        links_[Upper(link)] = target;
        return STATUS_SUCCESS;
    }
    NTSTATUS deleteLink(const std::string& link) {
        std::lock_guard<std::mutex> lk(m_);
        return links_.erase(Upper(link)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    }

    PDEVICE_OBJECT attach(PDEVICE_OBJECT dev, PDEVICE_OBJECT target) {
        std::lock_guard<std::mutex> lk(m_);
        PDEVICE_OBJECT top = target;
        while (top->AttachedDevice) top = top->AttachedDevice;
        top->AttachedDevice = dev;
        static_cast<DevObj*>(dev)->lower = top;
        return top;
    }
    void detach(PDEVICE_OBJECT lower) {
        std::lock_guard<std::mutex> lk(m_);
        lower->AttachedDevice = nullptr;
    }

    // The device a user-mode name reaches, or null.
    DevObj* resolve(const std::string& win32Name) {
        std::lock_guard<std::mutex> lk(m_);
        auto l = links_.find(Upper("\\DosDevices\\" + win32Name));
        if (l == links_.end()) return nullptr;
        auto d = byName_.find(Upper(l->second));
        if (d == byName_.end()) return nullptr;
        auto* dev = static_cast<DevObj*>(d->second);
        if (dev->removing || (dev->Flags & DO_DEVICE_INITIALIZING)) return nullptr;
        return dev;
    }

    // --- requests ------------------------------------------------------------------------------
    static std::shared_ptr<IrpBox> newIrp(UCHAR major, UCHAR minor, PFILE_OBJECT file) {
        auto irp = std::make_shared<IrpBox>();
        irp->Stack.MajorFunction = major;
        irp->Stack.MinorFunction = minor;
        irp->Stack.FileObject = file;
        return irp;
    }

    NTSTATUS call(PDEVICE_OBJECT dev, const std::shared_ptr<IrpBox>& irp) {
        {
            std::lock_guard<std::mutex> lk(m_);
            live_[irp.get()] = irp;  // alive until completed
            ++stats_.requests;
        }
        PDRIVER_DISPATCH fn = dev->DriverObject ? dev->DriverObject->MajorFunction[irp->Stack.MajorFunction] : nullptr;
        NTSTATUS st;
        if (!fn) {
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            irp->IoStatus.Information = 0;
            complete(irp.get());
            st = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            st = fn(dev, irp.get());
        }
        std::lock_guard<std::mutex> lk(irp->m);
        if (st == STATUS_PENDING && !irp->pendingMarked && !irp->completed)
            fault("request pended without IoMarkIrpPending (major " + std::to_string(irp->Stack.MajorFunction) + ")");
        if (st != STATUS_PENDING && !irp->completed)
            fault("dispatch returned without completing its request (major " +
                  std::to_string(irp->Stack.MajorFunction) + ")");
        return st;
    }

    // Sends a request and waits until it is completed; gives its status.
    NTSTATUS callAndWait(PDEVICE_OBJECT dev, const std::shared_ptr<IrpBox>& irp) {
        call(dev, irp);
        std::unique_lock<std::mutex> lk(irp->m);
        irp->cv.wait(lk, [&] { return irp->completed; });
        return irp->IoStatus.Status;
    }

    void complete(IRP* raw) {
        auto* irp = static_cast<IrpBox*>(raw);
        std::shared_ptr<IrpBox> keep;
        {
            std::lock_guard<std::mutex> lk(m_);
            auto it = live_.find(irp);
            if (it == live_.end()) {
                faultLocked("IoCompleteRequest of a request that is not running (completed twice?)");
                return;
            }
            keep = std::move(it->second);
            live_.erase(it);
        }
        const IO_STACK_LOCATION& s = irp->Stack;
        auto& st = irp->IoStatus;
        if (s.MajorFunction == IRP_MJ_DEVICE_CONTROL && NT_SUCCESS(st.Status) && st.Information > irp->outputRoom) {
            fault("device control 0x" + Hex(s.DeviceIoControl.IoControlCode) + " answered " +
                  std::to_string(st.Information) + " bytes into " + std::to_string(irp->outputRoom) + " bytes of room");
            st.Information = irp->outputRoom;
        }
        if (s.MajorFunction == IRP_MJ_READ && NT_SUCCESS(st.Status) && st.Information > s.Read.Length) {
            fault("read answered more than its length");
            st.Information = s.Read.Length;
        }
        if (irp->io) {
            if (!NT_SUCCESS(st.Status)) irp->io->fail(RtlNtStatusToDosError(st.Status));
            else if (s.MajorFunction == IRP_MJ_DEVICE_CONTROL)
                irp->io->completeControl({irp->buffer.data(), static_cast<std::size_t>(st.Information)});
            else if (s.MajorFunction == IRP_MJ_READ)
                irp->io->completeRead({irp->buffer.data(), static_cast<std::size_t>(st.Information)});
            else irp->io->completeWrite(static_cast<DWORD>(st.Information));
        }
        std::lock_guard<std::mutex> lk(irp->m);
        irp->completed = true;
        irp->cv.notify_all();
    }

    void markPending(IRP* raw) {
        auto* irp = static_cast<IrpBox*>(raw);
        std::lock_guard<std::mutex> lk(irp->m);
        irp->pendingMarked = true;
    }

    // Requests still running for a file when it closes.
    int runningFor(PFILE_OBJECT file) {
        std::lock_guard<std::mutex> lk(m_);
        int n = 0;
        for (auto& [p, irp] : live_) n += irp->Stack.FileObject == file;
        return n;
    }

    void fileOpened(DevObj* dev, int delta) {
        bool finish = false;
        {
            std::lock_guard<std::mutex> lk(m_);
            dev->openFiles += delta;
            finish = delta < 0 && dev->openFiles == 0 && dev->removing;
        }
        if (finish) finishRemove(dev);
    }

    // --- plug and play -----------------------------------------------------------------------
    void registerModule(const std::string& service, PDRIVER_INITIALIZE entry) {
        std::lock_guard<std::mutex> lk(m_);
        modules_[Upper(service)] = entry;
    }

    PDRIVER_INITIALIZE findEntry(const std::string& service) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (auto it = modules_.find(Upper(service)); it != modules_.end()) return it->second;
        }
        // lib<Service>.so beside this library.
        Dl_info info{};
        std::filesystem::path dir;
        if (dladdr(reinterpret_cast<void*>(&RtlNtStatusToDosError), &info) && info.dli_fname)
            dir = std::filesystem::path(info.dli_fname).parent_path();
        const std::string file = "lib" + service + ".so";
        void* h = dlopen((dir / file).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(h, "DriverEntry"));
        if (entry) registerModule(service, entry);
        return entry;
    }

    LoadedDriver* loadDriver(const std::string& service) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (auto it = drivers_.find(service); it != drivers_.end()) return it->second.get();
        }
        PDRIVER_INITIALIZE entry = findEntry(service);
        if (!entry) {
            // A device without a driver stays on the bus unserved, as on a real machine.
            debug("no driver module for service " + service);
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

    void unloadIfIdle(const std::string& service) {
        std::unique_ptr<LoadedDriver> gone;
        {
            std::lock_guard<std::mutex> lk(m_);
            auto it = drivers_.find(service);
            if (it == drivers_.end() || it->second->devices > 0) return;
            gone = std::move(it->second);
            drivers_.erase(it);
        }
        if (gone->object.DriverUnload) gone->object.DriverUnload(&gone->object);
    }

    static NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
        // The bus driver under every PDO: plug and play and power succeed, the rest is not ours.
        const UCHAR mj = irp->Stack.MajorFunction;
        irp->IoStatus.Status = (mj == IRP_MJ_PNP || mj == IRP_MJ_POWER) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
        if (mj == IRP_MJ_SYSTEM_CONTROL) irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS st = irp->IoStatus.Status;
        get().complete(irp);
        return st;
    }

    int plug(std::shared_ptr<BusDevice> device) {
        std::lock_guard<std::mutex> pnp(pnp_);
        const std::string service = device->serviceName();
        auto pl = std::make_shared<Plugged>();
        {
            std::lock_guard<std::mutex> lk(m_);
            pl->id = nextPlug_++;
            pl->device = device;
            pl->bar = kBarBase + static_cast<std::uint32_t>(pl->id) * kBarStride;
            pl->vector = static_cast<ULONG>(pl->id);
            auto pdo = std::make_unique<DevObj>();
            pdo->DriverObject = &busDriver_;
            pdo->plugId = pl->id;
            pl->pdo = pdo.get();
            devices_.push_back(std::move(pdo));
            plugged_.push_back(pl);
            reached_[pl->id] = qel::clock().monotonicNs();
        }
        LoadedDriver* drv = loadDriver(service);
        PDEVICE_OBJECT fdo = nullptr;
        if (drv && drv->extension.AddDevice && NT_SUCCESS(drv->extension.AddDevice(&drv->object, pl->pdo))) {
            std::lock_guard<std::mutex> lk(m_);
            fdo = pl->pdo->AttachedDevice;
            if (fdo) fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        }
        if (!fdo) {
            dropPlugged(pl->id);
            if (drv) unloadIfIdle(service);
            return 0;
        }
        CM_RESOURCE_LIST res;
        res.Count = 2;
        res.Descriptors[0].Type = CmResourceType::Memory;
        res.Descriptors[0].Start.QuadPart = pl->bar;
        res.Descriptors[0].Length = device->registerWindowLength();
        res.Descriptors[1].Type = CmResourceType::Interrupt;
        res.Descriptors[1].Vector = pl->vector;
        auto irp = newIrp(IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr);
        irp->Stack.StartDevice.AllocatedResourcesTranslated = &res;
        if (!NT_SUCCESS(callAndWait(fdo, irp))) {
            removeStack(pl.get());
            dropPlugged(pl->id);
            unloadIfIdle(service);
            return 0;
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            pl->started = true;
        }
        deviceArrived();
        return pl->id;
    }

    void unplug(int id) {
        std::unique_lock<std::mutex> pnp(pnp_);
        std::shared_ptr<Plugged> pl = findPlugged(id);
        if (!pl) return;
        DevObj* fdo;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (pl->removing) return;
            pl->removing = true;
            fdo = static_cast<DevObj*>(pl->pdo->AttachedDevice);
            if (fdo) fdo->removing = true;
        }
        if (fdo && pl->started) callAndWait(fdo, newIrp(IRP_MJ_PNP, IRP_MN_STOP_DEVICE, nullptr));
        bool now;
        {
            std::lock_guard<std::mutex> lk(m_);
            now = !fdo || fdo->openFiles == 0;
        }
        pnp.unlock();
        if (now) finishRemove(fdo ? fdo : pl->pdo);
    }

    void finishRemove(DevObj* dev) {
        std::lock_guard<std::mutex> pnp(pnp_);
        std::shared_ptr<Plugged> pl;
        {
            std::lock_guard<std::mutex> lk(m_);
            for (auto& p : plugged_)
                if (p->pdo == dev || p->pdo->AttachedDevice == dev) pl = p;
        }
        if (!pl) return;
        const std::string service = pl->device->serviceName();
        removeStack(pl.get());
        dropPlugged(pl->id);
        unloadIfIdle(service);
    }

    void removeStack(Plugged* pl) {
        PDEVICE_OBJECT fdo;
        {
            std::lock_guard<std::mutex> lk(m_);
            fdo = pl->pdo->AttachedDevice;
        }
        if (fdo) callAndWait(fdo, newIrp(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr));
        std::lock_guard<std::mutex> lk(m_);
        if (pl->pdo->AttachedDevice) faultLocked(pl->device->location() + ": a device stays attached after remove");
        for (auto* i : interrupts_)
            if (i->vector == pl->vector) faultLocked(pl->device->location() + ": interrupt still connected after remove");
        {
            std::shared_lock<std::shared_mutex> wl(windowsM_);
            for (auto& [b, w] : windows_)
                if (w.device == pl->device) faultLocked(pl->device->location() + ": register window still mapped after remove");
        }
        for (auto* a : adapters_)
            if (a->pdo == pl->pdo)
                faultLocked(pl->device->location() + ": DMA adapter not put back after remove");
    }

    void dropPlugged(int id) {
        std::lock_guard<std::mutex> lk(m_);
        auto it = std::find_if(plugged_.begin(), plugged_.end(), [&](auto& p) { return p->id == id; });
        if (it == plugged_.end()) return;
        DevObj* pdo = (*it)->pdo;
        auto d = std::find_if(devices_.begin(), devices_.end(), [&](auto& p) { return p.get() == pdo; });
        if (d != devices_.end()) {
            graveyard_.push_back(std::move(*d));
            devices_.erase(d);
        }
        reached_.erase(id);
        plugged_.erase(it);
    }

    std::shared_ptr<Plugged> findPlugged(int id) {
        std::lock_guard<std::mutex> lk(m_);
        for (auto& p : plugged_)
            if (p->id == id) return p;
        return nullptr;
    }

    std::vector<int> pluggedIds() {
        std::lock_guard<std::mutex> lk(m_);
        std::vector<int> v;
        for (auto& p : plugged_) v.push_back(p->id);
        return v;
    }

    PDEVICE_OBJECT topOf(int id) {
        std::lock_guard<std::mutex> lk(m_);
        for (auto& p : plugged_)
            if (p->id == id) return p->pdo->AttachedDevice;
        return nullptr;
    }

    // --- interrupts and DPCs --------------------------------------------------------------------
    NTSTATUS connect(PKINTERRUPT* out, PKSERVICE_ROUTINE isr, void* ctx, ULONG vector) {
        std::lock_guard<std::mutex> lk(m_);
        bool known = false;
        for (auto& p : plugged_) known |= p->vector == vector;
        if (!known || !isr) return STATUS_INVALID_PARAMETER;
        for (auto* i : interrupts_)
            if (i->vector == vector) return STATUS_INVALID_PARAMETER;  // lines are not shared here
        auto* i = new KINTERRUPT;
        i->vector = vector;
        i->isr = isr;
        i->context = ctx;
        interrupts_.push_back(i);
        *out = i;
        return STATUS_SUCCESS;
    }

    void disconnect(PKINTERRUPT i) {
        {
            std::lock_guard<std::mutex> lk(m_);
            auto it = std::find(interrupts_.begin(), interrupts_.end(), i);
            if (it == interrupts_.end()) {
                faultLocked("IoDisconnectInterrupt of an interrupt not connected");
                return;
            }
            interrupts_.erase(it);
        }
        std::lock_guard<std::mutex> il(i->lock);  // an ISR running now ends first
        retiredInterrupts_.push_back(i);
    }

    BOOLEAN synchronize(PKINTERRUPT i, PKSYNCHRONIZE_ROUTINE fn, void* ctx) {
        std::lock_guard<std::mutex> il(i->lock);
        return fn(ctx);
    }

    BOOLEAN queueDpc(KDPC* dpc, void* a1, void* a2) {
        std::lock_guard<std::mutex> lk(m_);
        if (dpc->Queued) return 0;
        dpc->Queued = true;
        dpc->Arg1 = a1;
        dpc->Arg2 = a2;
        dpcs_.push_back(dpc);
        return 1;
    }
    BOOLEAN removeDpc(KDPC* dpc) {
        std::lock_guard<std::mutex> lk(m_);
        if (!dpc->Queued) return 0;
        dpc->Queued = false;
        dpcs_.erase(std::remove(dpcs_.begin(), dpcs_.end(), dpc), dpcs_.end());
        return 1;
    }

    // Serves a line seen high. The level is looked at again under the interrupt's lock, as an
    // interrupt controller latches it per line: a driver that masked its interrupt (under the
    // same lock) after the first look has no interrupt left to claim, and its line stays in
    // service. Only a line still high that the ISR does not claim is cut off.
    void serviceInterrupt(const std::shared_ptr<Plugged>& pl) {
        KINTERRUPT* intr = nullptr;
        {
            std::lock_guard<std::mutex> lk(m_);
            for (auto* i : interrupts_)
                if (i->vector == pl->vector && !i->disabled) intr = i;
        }
        if (!intr) return;
        for (int n = 0; n < kStormLimit; ++n) {
            bool claimed;
            {
                std::lock_guard<std::mutex> il(intr->lock);
                if (intr->disabled || !pl->device->interruptAsserted()) return;
                claimed = intr->isr(intr, intr->context);
                if (!claimed && pl->device->interruptAsserted()) {
                    intr->disabled = true;
                    fault(pl->device->location() + ": interrupt not claimed by its ISR; line cut off");
                }
            }
            {
                std::lock_guard<std::mutex> lk(m_);
                ++stats_.interrupts;
            }
            if (!claimed) return;
        }
        std::lock_guard<std::mutex> il(intr->lock);
        if (!pl->device->interruptAsserted()) return;
        intr->disabled = true;
        fault(pl->device->location() + ": interrupt storm (the ISR does not clear the line); line cut off");
    }

    void runDpcs() {
        for (;;) {
            KDPC* d;
            {
                std::lock_guard<std::mutex> lk(m_);
                if (dpcs_.empty()) return;
                d = dpcs_.front();
                dpcs_.pop_front();
                d->Queued = false;
                ++stats_.dpcs;
            }
            d->Routine(d, d->Context, d->Arg1, d->Arg2);
        }
    }

    // Gives the time everything was served to.
    std::int64_t runPending() {
        std::lock_guard<std::mutex> run(run_);
        const std::int64_t now = qel::clock().monotonicNs();
        std::vector<std::shared_ptr<Plugged>> list;
        {
            std::lock_guard<std::mutex> lk(m_);
            list = plugged_;
        }
        for (auto& pl : list) {
            std::int64_t at;
            {
                std::lock_guard<std::mutex> lk(m_);
                auto it = reached_.find(pl->id);
                if (it == reached_.end()) continue;
                at = it->second;
            }
            while (at < now) {
                const std::int64_t t = pl->device->advance(now);
                at = std::max(at, std::min(t, now));
                if (pl->device->interruptAsserted()) serviceInterrupt(pl);
                runDpcs();
                if (t >= now) break;
            }
            std::lock_guard<std::mutex> lk(m_);
            if (reached_.count(pl->id)) reached_[pl->id] = now;
        }
        runDpcs();
        return now;
    }

    // Free running is the default, but the kernel thread starts only with the first device, so
    // a process that never plugs one has no such thread.
    void setRunMode(RunMode mode) {
        std::unique_lock<std::mutex> lk(modeM_);
        mode_ = mode;
        if (mode == RunMode::FreeRunning) {
            bool any;
            {
                std::lock_guard<std::mutex> k(m_);
                any = !plugged_.empty();
            }
            if (any) startRunnerLocked();
        } else {
            stop_ = true;
            kick();
            std::thread t = std::move(runner_);
            lk.unlock();
            if (t.joinable()) t.join();
        }
    }
    void deviceArrived() {
        std::lock_guard<std::mutex> lk(modeM_);
        if (mode_ == RunMode::FreeRunning) startRunnerLocked();
    }
    void startRunnerLocked() {
        if (runner_.joinable()) {
            kick();
            return;
        }
        // The thread ends before the process's statics (the clock among them) go.
        static const bool once = (std::atexit([] { get().setRunMode(RunMode::Stepped); }), true);
        (void)once;
        stop_ = false;
        runner_ = std::thread([this] {
            while (!stop_.load()) {
                {
                    std::lock_guard<std::mutex> lk(wakeM_);
                    kicked_ = false;
                }
                const std::int64_t next = nextEvent(runPending());
                // A write since kicked_ was cleared may have changed what is due: look again.
                std::unique_lock<std::mutex> lk(wakeM_);
                if (!kicked_) qel::clock().waitUntil(lk, wakeCv_, next, [&] { return kicked_ || stop_.load(); });
            }
        });
    }
    // The earliest next event of any plugged device, at most a second away. Everything due by
    // `served` has just been served, so a device still due by then has a line nobody serves (cut
    // off, or no driver): it is looked at again a millisecond later. (The clock may have moved on
    // since `served`: an event due in between is due now.)
    std::int64_t nextEvent(std::int64_t served) {
        std::vector<std::shared_ptr<Plugged>> list;
        {
            std::lock_guard<std::mutex> lk(m_);
            list = plugged_;
        }
        std::int64_t next = served + 1'000'000'000;
        for (auto& pl : list) {
            const std::int64_t due = pl->device->nextEventNs(served);
            next = std::min(next, due <= served ? served + 1'000'000 : due);
        }
        return next;
    }
    // Wakes the kernel thread to look at what is due again.
    void kick() {
        std::lock_guard<std::mutex> lk(wakeM_);
        kicked_ = true;
        wakeCv_.notify_all();
    }
    // After a register write: a device whose schedule changed wakes the kernel thread, or has it
    // look again before it waits.
    void written(BusDevice& dev) {
        if (dev.scheduleChanged()) kick();
    }
    RunMode runMode() {
        std::lock_guard<std::mutex> lk(modeM_);
        return mode_;
    }

    // --- register windows ----------------------------------------------------------------------
    void* mapIoSpace(std::uint64_t start, std::size_t length) {
        std::shared_ptr<BusDevice> dev;
        {
            std::lock_guard<std::mutex> lk(m_);
            for (auto& p : plugged_)
                if (p->bar == start && length <= p->device->registerWindowLength()) dev = p->device;
        }
        if (!dev || length == 0) return nullptr;
        // Address space nobody may touch: a driver that reads its registers through a plain
        // pointer faults at once.
        const std::size_t reserved = RoundUp(length);
        void* p = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        std::unique_lock<std::shared_mutex> wl(windowsM_);
        windows_[reinterpret_cast<std::uintptr_t>(p)] = {reinterpret_cast<std::uintptr_t>(p), length, reserved, dev};
        return p;
    }

    void unmapIoSpace(void* base, std::size_t length) {
        std::unique_lock<std::shared_mutex> wl(windowsM_);
        auto it = windows_.find(reinterpret_cast<std::uintptr_t>(base));
        if (it == windows_.end() || it->second.length != length) {
            wl.unlock();
            fault("MmUnmapIoSpace of a window that is not mapped");
            return;
        }
        munmap(base, it->second.reserved);
        windows_.erase(it);
    }

    template <class F>
    bool onRegister(const volatile void* addr, int width, F&& f) {
        const auto a = reinterpret_cast<std::uintptr_t>(addr);
        std::shared_ptr<BusDevice> dev;
        ULONG offset = 0;
        {
            std::shared_lock<std::shared_mutex> wl(windowsM_);
            auto it = windows_.upper_bound(a);
            if (it != windows_.begin()) {
                --it;
                const Window& w = it->second;
                if (a >= w.base && a + width <= w.base + w.length && (a - w.base) % width == 0) {
                    dev = w.device;
                    offset = static_cast<ULONG>(a - w.base);
                }
            }
        }
        if (!dev) {
            fault("register access of " + std::to_string(width) + " bytes outside every register window");
            return false;
        }
        f(*dev, offset);
        return true;
    }

    // --- physical memory ---------------------------------------------------------------------
    bool initMemory() {
        std::lock_guard<std::mutex> lk(memInitM_);
        if (memFd_ >= 0) return true;
        const int fd = memfd_create("qel-physical-memory", 0);
        if (fd < 0) return false;
        if (ftruncate(fd, kPhysicalSize) != 0) {
            close(fd);
            return false;
        }
        void* p = mmap(nullptr, kPhysicalSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            close(fd);
            return false;
        }
        kview_ = static_cast<std::uint8_t*>(p);
        memFd_ = fd;
        return true;
    }

    PDMA_ADAPTER getAdapter(PDEVICE_OBJECT pdo, const DEVICE_DESCRIPTION* d) {
        if (!d || !d->Master || !d->Dma32BitAddresses) return nullptr;
        std::lock_guard<std::mutex> lk(m_);
        auto* a = new DMA_ADAPTER;
        a->pdo = pdo;
        a->maximumLength = d->MaximumLength;
        adapters_.push_back(a);
        return a;
    }

    void putAdapter(PDMA_ADAPTER a) {
        std::lock_guard<std::mutex> lk(m_);
        auto it = std::find(adapters_.begin(), adapters_.end(), a);
        if (it == adapters_.end()) {
            faultLocked("PutDmaAdapter of an unknown adapter");
            return;
        }
        if (a->buffers > 0) faultLocked("DMA adapter put back with " + std::to_string(a->buffers) + " common buffers");
        adapters_.erase(it);
        delete a;
    }

    void* allocCommon(PDMA_ADAPTER a, ULONG length, PHYSICAL_ADDRESS* logical) {
        if (!a || length == 0 || length > a->maximumLength || !initMemory()) return nullptr;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (skipCommon_ > 0) {
                --skipCommon_;
            } else if (failCommon_ > 0) {
                --failCommon_;
                return nullptr;
            }
        }
        const std::size_t len = RoundUp(length);
        std::unique_lock<std::shared_mutex> ml(memM_);
        std::size_t at = kPage;  // physical page 0 stays unused
        for (auto& [off, al] : allocations_) {
            if (off >= at + len) break;
            at = off + al.length;
        }
        if (at + len > kPhysicalSize) return nullptr;
        allocations_[at] = {at, len, a};
        ml.unlock();
        std::memset(kview_ + at, 0, len);
        std::lock_guard<std::mutex> lk(m_);
        ++a->buffers;
        logical->QuadPart = kPhysicalBase + at;
        return kview_ + at;
    }

    void freeCommon(PDMA_ADAPTER a, PHYSICAL_ADDRESS logical, void* va) {
        const std::size_t off = static_cast<std::size_t>(logical.QuadPart - kPhysicalBase);
        std::size_t len = 0;
        {
            std::unique_lock<std::shared_mutex> ml(memM_);
            auto it = allocations_.find(off);
            if (it == allocations_.end() || it->second.adapter != a || va != kview_ + off) {
                ml.unlock();
                fault("FreeCommonBuffer of a buffer this adapter did not give");
                return;
            }
            len = it->second.length;
            allocations_.erase(it);
        }
        std::lock_guard<std::mutex> lk(m_);
        --a->buffers;
        for (auto* mdl : mdls_)
            if (mdl->userMapping && mdl->offset >= off && mdl->offset < off + len)
                faultLocked("common buffer freed while mapped into user mode");
    }

    bool physical(std::uint32_t address, std::size_t n, std::uint8_t* in, const std::uint8_t* out) {
        if (address < kPhysicalBase || !kview_) return false;
        const std::size_t off = address - kPhysicalBase;
        std::shared_lock<std::shared_mutex> ml(memM_);
        auto it = allocations_.upper_bound(off);
        if (it == allocations_.begin()) return false;
        --it;
        if (off + n > it->first + it->second.length) return false;
        if (out) std::memcpy(kview_ + off, out, n);
        else if (in) std::memcpy(in, kview_ + off, n);
        return true;
    }

    void failCommonBuffers(int n, int skip) {
        std::lock_guard<std::mutex> lk(m_);
        failCommon_ = n;
        skipCommon_ = skip;
    }

    // --- user mappings -----------------------------------------------------------------------
    PMDL allocMdl(void* va, ULONG length) {
        auto* p = static_cast<std::uint8_t*>(va);
        if (!kview_ || p < kview_ || p + length > kview_ + kPhysicalSize || length == 0) return nullptr;
        auto* mdl = new MDL;
        mdl->offset = static_cast<std::size_t>(p - kview_);
        mdl->length = length;
        std::lock_guard<std::mutex> lk(m_);
        mdls_.push_back(mdl);
        return mdl;
    }

    void* mapToUser(PMDL mdl) {
        if (!mdl->built) {
            fault("MDL mapped before it was built");
            return nullptr;
        }
        if (mdl->userMapping) {
            fault("MDL mapped into user mode twice");
            return nullptr;
        }
        const std::size_t first = mdl->offset / kPage * kPage;
        const std::size_t len = RoundUp(mdl->offset + mdl->length) - first;
        void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, memFd_,
                       static_cast<off_t>(first));
        if (p == MAP_FAILED) return nullptr;
        mdl->userMapping = p;
        mdl->mappedLength = len;
        return static_cast<std::uint8_t*>(p) + (mdl->offset - first);
    }

    void unmapUser(void* user, PMDL mdl) {
        if (!mdl->userMapping ||
            user != static_cast<std::uint8_t*>(mdl->userMapping) + (mdl->offset - mdl->offset / kPage * kPage)) {
            fault("MmUnmapLockedPages of an address the MDL did not map");
            return;
        }
        munmap(mdl->userMapping, mdl->mappedLength);
        mdl->userMapping = nullptr;
    }

    void freeMdl(PMDL mdl) {
        if (mdl->userMapping) {
            fault("MDL freed while still mapped into user mode");
            munmap(mdl->userMapping, mdl->mappedLength);
        }
        std::lock_guard<std::mutex> lk(m_);
        mdls_.erase(std::remove(mdls_.begin(), mdls_.end(), mdl), mdls_.end());
        delete mdl;
    }

    KernelStats stats() {
        std::lock_guard<std::mutex> lk(m_);
        return stats_;
    }

    void setSync(std::function<void()> f) {
        std::lock_guard<std::mutex> lk(m_);
        sync_ = std::move(f);
    }
    void sync() {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> lk(m_);
            f = sync_;
        }
        if (f) f();
    }

    static std::string Hex(ULONG v) {
        char b[16];
        std::snprintf(b, sizeof b, "%X", v);
        return b;
    }

private:
    Kernel() {
        for (auto& f : busDriver_.MajorFunction) f = &BusDispatch;
        busDriver_.ServiceName = "(bus)";
    }
    void faultLocked(const std::string& text) { fault(text); }

    std::mutex pnp_, run_, m_, logM_, modeM_, memInitM_;
    std::shared_mutex windowsM_, memM_;
    std::vector<std::string> faults_, debug_;
    std::vector<std::unique_ptr<DevObj>> devices_, graveyard_;
    std::map<std::string, PDEVICE_OBJECT> byName_;
    std::map<std::string, std::string> links_;
    std::map<std::string, std::unique_ptr<LoadedDriver>> drivers_;
    std::map<std::string, PDRIVER_INITIALIZE> modules_;
    DRIVER_OBJECT busDriver_;
    std::vector<std::shared_ptr<Plugged>> plugged_;
    std::map<int, std::int64_t> reached_;
    int nextPlug_ = 1;
    std::map<IrpBox*, std::shared_ptr<IrpBox>> live_;
    std::vector<KINTERRUPT*> interrupts_, retiredInterrupts_;
    std::deque<KDPC*> dpcs_;
    std::map<std::uintptr_t, Window> windows_;
    std::map<std::size_t, Allocation> allocations_;
    std::vector<DMA_ADAPTER*> adapters_;
    std::vector<MDL*> mdls_;
    int failCommon_ = 0;
    int skipCommon_ = 0;
    int memFd_ = -1;
    std::uint8_t* kview_ = nullptr;
    KernelStats stats_;
    std::function<void()> sync_;
    RunMode mode_ = RunMode::FreeRunning;
    std::atomic<bool> stop_{false};
    std::thread runner_;
    std::mutex wakeM_;  // innermost: the kernel thread's wake-up
    std::condition_variable wakeCv_;
    bool kicked_ = false;
};

// One opened file of a device: the user-mode handle's way into the driver.
class WdmFile final : public qel::devio::DeviceFile {
public:
    WdmFile(DevObj* dev) : dev_(dev) { file_.DeviceObject = dev; }
    FILE_OBJECT* fileObject() { return &file_; }

    void read(const std::shared_ptr<qel::devio::IoRequest>& io) override { transfer(io, IRP_MJ_READ); }
    void write(const std::shared_ptr<qel::devio::IoRequest>& io) override { transfer(io, IRP_MJ_WRITE); }
    void control(const std::shared_ptr<qel::devio::IoRequest>& io) override {
        auto& k = Kernel::get();
        auto irp = Kernel::newIrp(IRP_MJ_DEVICE_CONTROL, 0, &file_);
        const auto in = io->controlInput();
        // Buffered: one system buffer, sized exactly to the larger of input and output.
        irp->buffer.assign(std::max<std::size_t>(in.size(), io->length()), 0);
        std::copy(in.begin(), in.end(), irp->buffer.begin());
        irp->AssociatedIrp.SystemBuffer = irp->buffer.empty() ? nullptr : irp->buffer.data();
        irp->Stack.DeviceIoControl.IoControlCode = io->controlCode();
        irp->Stack.DeviceIoControl.InputBufferLength = static_cast<ULONG>(in.size());
        irp->Stack.DeviceIoControl.OutputBufferLength = io->length();
        irp->outputRoom = io->length();
        irp->io = io;
        k.call(dev_, irp);
    }

    void closed() override {
        auto& k = Kernel::get();
        k.callAndWait(dev_, Kernel::newIrp(IRP_MJ_CLEANUP, 0, &file_));
        if (const int n = k.runningFor(&file_); n > 0)
            k.fault(dev_->Name + ": " + std::to_string(n) + " requests still running after cleanup");
        k.callAndWait(dev_, Kernel::newIrp(IRP_MJ_CLOSE, 0, &file_));
        k.fileOpened(dev_, -1);
    }

private:
    void transfer(const std::shared_ptr<qel::devio::IoRequest>& io, UCHAR major) {
        auto irp = Kernel::newIrp(major, 0, &file_);
        if (major == IRP_MJ_READ) {
            irp->buffer.assign(io->length(), 0);
            irp->Stack.Read.Length = io->length();
        } else {
            const auto d = io->writeData();
            irp->buffer.assign(d.begin(), d.end());
            irp->Stack.Write.Length = io->length();
        }
        irp->AssociatedIrp.SystemBuffer = irp->buffer.empty() ? nullptr : irp->buffer.data();
        irp->io = io;
        Kernel::get().call(dev_, irp);
    }

    DevObj* dev_;
    FILE_OBJECT file_;
};

std::shared_ptr<qel::devio::DeviceFile> OpenWin32Device(const std::string& path, DWORD, DWORD, DWORD& error) {
    auto& k = Kernel::get();
    k.sync();
    const std::string name = path.substr(4);  // after "\\.\"
    DevObj* dev = k.resolve(name);
    if (!dev) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    k.fileOpened(dev, +1);
    auto f = std::make_shared<WdmFile>(dev);
    const NTSTATUS st = k.callAndWait(dev, Kernel::newIrp(IRP_MJ_CREATE, 0, f->fileObject()));
    if (!NT_SUCCESS(st)) {
        k.fileOpened(dev, -1);
        error = RtlNtStatusToDosError(st);
        return nullptr;
    }
    return f;
}

[[maybe_unused]] const int g_namespace = qel::devio::registerDeviceNamespace("\\\\.\\", OpenWin32Device);

}  // namespace

// ---- the kernel calls ---------------------------------------------------------------------------

DWORD RtlNtStatusToDosError(NTSTATUS s) {
    switch (s) {
    case STATUS_SUCCESS: return 0;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_NOT_IMPLEMENTED: return ERROR_INVALID_FUNCTION;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_DELETE_PENDING: return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_DEVICE_NOT_READY: return ERROR_NOT_READY;
    default: return ERROR_GEN_FAILURE;
    }
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const std::string* name, ULONG type, ULONG,
                        BOOLEAN, PDEVICE_OBJECT* out) {
    if (!driver || !out) return STATUS_INVALID_PARAMETER;
    return Kernel::get().createDevice(driver, extensionSize, name, type, out);
}
void IoDeleteDevice(PDEVICE_OBJECT dev) { Kernel::get().deleteDevice(dev); }
NTSTATUS IoCreateSymbolicLink(const std::string& link, const std::string& target) {
    return Kernel::get().createLink(link, target);
}
NTSTATUS IoDeleteSymbolicLink(const std::string& link) { return Kernel::get().deleteLink(link); }
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT dev, PDEVICE_OBJECT target) {
    return Kernel::get().attach(dev, target);
}
void IoDetachDevice(PDEVICE_OBJECT lower) { Kernel::get().detach(lower); }

void IoMarkIrpPending(PIRP irp) { Kernel::get().markPending(irp); }
void IoCompleteRequest(PIRP irp, CCHAR) { Kernel::get().complete(irp); }
NTSTATUS IoCallDriver(PDEVICE_OBJECT dev, PIRP irp) {
    PDRIVER_DISPATCH fn = dev->DriverObject->MajorFunction[irp->Stack.MajorFunction];
    if (fn) return fn(dev, irp);
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS IoConnectInterrupt(PKINTERRUPT* out, PKSERVICE_ROUTINE isr, void* context, ULONG vector) {
    return Kernel::get().connect(out, isr, context, vector);
}
void IoDisconnectInterrupt(PKINTERRUPT interrupt) { Kernel::get().disconnect(interrupt); }
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, void* context) {
    return Kernel::get().synchronize(interrupt, routine, context);
}
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context) {
    *dpc = KDPC{};
    dpc->Routine = routine;
    dpc->Context = context;
}
BOOLEAN KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2) { return Kernel::get().queueDpc(dpc, arg1, arg2); }
BOOLEAN KeRemoveQueueDpc(KDPC* dpc) { return Kernel::get().removeDpc(dpc); }

void* MmMapIoSpace(PHYSICAL_ADDRESS start, SIZE_T length, int) { return Kernel::get().mapIoSpace(start.QuadPart, length); }
void MmUnmapIoSpace(void* base, SIZE_T length) { Kernel::get().unmapIoSpace(base, length); }
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
    ULONG v = 0xFFFFFFFFu;
    Kernel::get().onRegister(reg, 4, [&](BusDevice& d, ULONG off) { v = d.readRegister(off, 4); });
    return v;
}
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
    Kernel::get().onRegister(reg, 4, [&](BusDevice& d, ULONG off) {
        d.writeRegister(off, 4, value);
        Kernel::get().written(d);
    });
}
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
    UCHAR v = 0xFF;
    Kernel::get().onRegister(reg, 1, [&](BusDevice& d, ULONG off) { v = static_cast<UCHAR>(d.readRegister(off, 1)); });
    return v;
}
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) {
    Kernel::get().onRegister(reg, 1, [&](BusDevice& d, ULONG off) {
        d.writeRegister(off, 1, value);
        Kernel::get().written(d);
    });
}

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT pdo, const DEVICE_DESCRIPTION* desc, ULONG* numberOfMapRegisters) {
    if (numberOfMapRegisters) *numberOfMapRegisters = desc ? desc->MaximumLength / 4096 + 1 : 0;
    return Kernel::get().getAdapter(pdo, desc);
}
void PutDmaAdapter(PDMA_ADAPTER adapter) { Kernel::get().putAdapter(adapter); }
void* AllocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS* logical, BOOLEAN) {
    return Kernel::get().allocCommon(adapter, length, logical);
}
void FreeCommonBuffer(PDMA_ADAPTER adapter, ULONG, PHYSICAL_ADDRESS logical, void* va, BOOLEAN) {
    Kernel::get().freeCommon(adapter, logical, va);
}

PMDL IoAllocateMdl(void* va, ULONG length) { return Kernel::get().allocMdl(va, length); }
void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->built = true; }
void* MmMapLockedPagesToUser(PMDL mdl) { return Kernel::get().mapToUser(mdl); }
void MmUnmapLockedPages(void* userAddress, PMDL mdl) { Kernel::get().unmapUser(userAddress, mdl); }
void IoFreeMdl(PMDL mdl) { Kernel::get().freeMdl(mdl); }

std::int64_t KeQueryPerformanceCounter(std::int64_t* frequency) {
    if (frequency) *frequency = kPerfFrequency;
    return qel::clock().monotonicNs() / (1'000'000'000 / kPerfFrequency);
}

NTSTATUS RtlQueryDwordValue(const std::string& keyPath, const std::string& valueName, ULONG* value) {
    const std::string prefix = "\\REGISTRY\\MACHINE\\";
    if (Upper(keyPath).rfind(prefix, 0) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.substr(prefix.size()).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    DWORD type = 0, v = 0, size = sizeof v;
    const LONG r = RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = v;
    return STATUS_SUCCESS;
}

void DbgPrint(const std::string& text) { Kernel::get().debug(text); }

// ---- the machine ----------------------------------------------------------------------------------

int plugDevice(std::shared_ptr<BusDevice> device) { return Kernel::get().plug(std::move(device)); }
void unplugDevice(int id) { Kernel::get().unplug(id); }
void unplugAll() {
    for (int id : Kernel::get().pluggedIds()) Kernel::get().unplug(id);
}
PDEVICE_OBJECT deviceObjectOf(int id) { return Kernel::get().topOf(id); }
void registerDriverModule(const std::string& service, PDRIVER_INITIALIZE entry) {
    Kernel::get().registerModule(service, entry);
}
void setHardwareSync(std::function<void()> sync) { Kernel::get().setSync(std::move(sync)); }
void syncHardware() { Kernel::get().sync(); }
void setRunMode(RunMode mode) { Kernel::get().setRunMode(mode); }
RunMode runMode() { return Kernel::get().runMode(); }
void runPending() { Kernel::get().runPending(); }
bool physicalWrite(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    return Kernel::get().physical(address, bytes.size(), nullptr, bytes.data());
}
bool physicalRead(std::uint32_t address, std::span<std::uint8_t> bytes) {
    return Kernel::get().physical(address, bytes.size(), bytes.data(), nullptr);
}
void failCommonBuffers(int n, int skip) { Kernel::get().failCommonBuffers(n, skip); }
std::vector<std::string> faults() { return Kernel::get().faults(); }
void clearFaults() { Kernel::get().clearFaults(); }
void recordFault(const std::string& text) { Kernel::get().fault(text); }
std::vector<std::string> debugMessages() { return Kernel::get().debugMessages(); }
KernelStats kernelStats() { return Kernel::get().stats(); }
std::string serviceKeyPath(const std::string& service) {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
}

}  // namespace wdm
