// Plug and play: the devices on the simulated bus. A device reported by plug() gets a PDO under
// the bus driver, a register window and an interrupt vector; its service's driver is loaded,
// gets AddDevice and then START with those resources. unplug() stops the device at once, takes
// its name away and removes it once no file of it is open.
#include <algorithm>

#include "kernel.h"
#include "win/clock.h"

namespace wdm {

BusDevice::~BusDevice() = default;

namespace kernel {

namespace {
constexpr std::uint32_t kBarBase = 0xE0000000u;  // bus devices' register windows
constexpr std::uint32_t kBarStride = 0x10000u;
}  // namespace

Bus::Bus() {
    for (auto& f : busDriver_.MajorFunction) f = &BusDispatch;
    busDriver_.ServiceName = "(bus)";
}

NTSTATUS Bus::BusDispatch(PDEVICE_OBJECT, PIRP irp) {
    // The bus driver under every PDO: plug and play and power succeed, the rest is not ours.
    const UCHAR mj = irp->Stack.MajorFunction;
    irp->IoStatus.Status = (mj == IRP_MJ_PNP || mj == IRP_MJ_POWER) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    if (mj == IRP_MJ_SYSTEM_CONTROL) irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS st = irp->IoStatus.Status;
    Kernel::get().requests.complete(irp);
    return st;
}

int Bus::plug(std::shared_ptr<BusDevice> device) {
    auto& k = Kernel::get();
    std::lock_guard<std::mutex> pnp(pnp_);
    const std::string service = device->serviceName();
    auto pl = std::make_shared<Plugged>();
    {
        std::lock_guard<std::mutex> lk(m_);
        pl->id = nextPlug_++;
        pl->device = device;
        pl->bar = kBarBase + static_cast<std::uint32_t>(pl->id) * kBarStride;
        pl->vector = static_cast<ULONG>(pl->id);
        pl->reachedNs = qel::clock().monotonicNs();
    }
    pl->pdo = k.objects.addPdo(&busDriver_);
    {
        std::lock_guard<std::mutex> lk(m_);
        plugged_.push_back(pl);
    }
    LoadedDriver* drv = k.modules.load(service);
    PDEVICE_OBJECT fdo = nullptr;
    if (drv && drv->extension.AddDevice && NT_SUCCESS(drv->extension.AddDevice(&drv->object, pl->pdo)))
        fdo = k.objects.finishInitializing(pl->pdo);
    if (!fdo) {
        dropPlugged(pl->id);
        if (drv) k.modules.unloadIfIdle(service);
        return 0;
    }
    CM_RESOURCE_LIST res;
    res.Count = 2;
    res.Descriptors[0].Type = CmResourceType::Memory;
    res.Descriptors[0].Start.QuadPart = pl->bar;
    res.Descriptors[0].Length = device->registerWindowLength();
    res.Descriptors[1].Type = CmResourceType::Interrupt;
    res.Descriptors[1].Vector = pl->vector;
    if (!NT_SUCCESS(k.life.start(fdo, res))) {
        removeStack(pl.get());
        dropPlugged(pl->id);
        k.modules.unloadIfIdle(service);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        pl->started = true;
    }
    k.runner.deviceArrived();
    return pl->id;
}

void Bus::unplug(int id) {
    auto& k = Kernel::get();
    std::unique_lock<std::mutex> pnp(pnp_);
    std::shared_ptr<Plugged> pl = find(id);
    if (!pl) return;
    auto* fdo = static_cast<DevObj*>(k.objects.above(pl->pdo));
    bool started;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (pl->removing) return;
        pl->removing = true;
        started = pl->started;
    }
    if (fdo) k.life.beginRemoval(fdo);
    if (fdo && started) k.life.stop(fdo);
    // Its name is free for the next device at once, so a card plugged back gets the names it had
    // even while an opener still holds the old device (its requests are refused: it stopped).
    if (fdo) k.objects.releaseName(fdo);
    const bool now = !fdo || k.life.idle(fdo);
    pnp.unlock();
    if (now) finishRemove(fdo ? fdo : pl->pdo);
}

void Bus::finishRemove(DevObj* dev) {
    auto& k = Kernel::get();
    std::lock_guard<std::mutex> pnp(pnp_);
    std::shared_ptr<Plugged> pl;
    for (auto& p : list())
        if (p->pdo == dev || k.objects.above(p->pdo) == dev) pl = p;
    if (!pl) return;
    const std::string service = pl->device->serviceName();
    removeStack(pl.get());
    dropPlugged(pl->id);
    k.modules.unloadIfIdle(service);
}

void Bus::removeStack(Plugged* pl) {
    auto& k = Kernel::get();
    if (PDEVICE_OBJECT fdo = k.objects.above(pl->pdo)) k.life.remove(fdo);
    const std::string where = pl->device->location();
    if (k.objects.above(pl->pdo)) k.log.fault(where + ": a device stays attached after remove");
    if (k.interrupts.connectedOn(pl->vector)) k.log.fault(where + ": interrupt still connected after remove");
    if (k.registers.anyWindowOf(pl->device)) k.log.fault(where + ": register window still mapped after remove");
    if (k.memory.adapterLeftFor(pl->pdo)) k.log.fault(where + ": DMA adapter not put back after remove");
}

void Bus::dropPlugged(int id) {
    DevObj* pdo = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = std::find_if(plugged_.begin(), plugged_.end(), [&](auto& p) { return p->id == id; });
        if (it == plugged_.end()) return;
        pdo = (*it)->pdo;
        (*it)->present = false;
        plugged_.erase(it);
    }
    Kernel::get().objects.retire(pdo);
}

std::shared_ptr<Plugged> Bus::find(int id) {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& p : plugged_)
        if (p->id == id) return p;
    return nullptr;
}

std::vector<std::shared_ptr<Plugged>> Bus::list() {
    std::lock_guard<std::mutex> lk(m_);
    return plugged_;
}

std::vector<int> Bus::ids() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<int> v;
    for (auto& p : plugged_) v.push_back(p->id);
    return v;
}

PDEVICE_OBJECT Bus::topOf(int id) {
    std::shared_ptr<Plugged> pl = find(id);
    return pl ? Kernel::get().objects.above(pl->pdo) : nullptr;
}

std::shared_ptr<BusDevice> Bus::deviceAt(std::uint64_t bar, std::size_t length) {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& p : plugged_)
        if (p->bar == bar && length <= p->device->registerWindowLength()) return p->device;
    return nullptr;
}

bool Bus::knowsVector(ULONG vector) {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& p : plugged_)
        if (p->vector == vector) return true;
    return false;
}

bool Bus::reached(const Plugged& pl, std::int64_t& at) {
    std::lock_guard<std::mutex> lk(m_);
    at = pl.reachedNs;
    return pl.present;
}

void Bus::setReached(Plugged& pl, std::int64_t at) {
    std::lock_guard<std::mutex> lk(m_);
    if (pl.present) pl.reachedNs = at;
}

}  // namespace kernel
}  // namespace wdm
