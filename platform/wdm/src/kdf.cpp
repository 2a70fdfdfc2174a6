// The driver class layer over the simulated kernel.
#include "wdm/kdf.h"

#include <cstdio>

namespace qel::kdf {

// Writes the status and information into the IRP, hands it to IoCompleteRequest, and returns that
// same status so a dispatch routine can end with "return r.Complete(...)". Once completed, the IRP
// belongs to the kernel again.
NTSTATUS Request::Complete(NTSTATUS status, ULONG_PTR information) {
    irp_->IoStatus.Status = status;
    irp_->IoStatus.Information = information;
    IoCompleteRequest(irp_, IO_NO_INCREMENT);
    return status;
}

// ---- driver -------------------------------------------------------------------------------------

Driver::~Driver() = default;

// Install takes ownership of drv. It deletes it here when DriverEntry fails; otherwise Unload
// deletes it. The context, every major function, AddDevice and the unload routine are set before
// DriverEntry runs. A null registry path reaches DriverEntry as an empty string.
NTSTATUS Driver::Install(PDRIVER_OBJECT obj, Driver* drv, const char* registryPath) {
    drv->object_ = obj;
    obj->DriverContext = drv;
    // Every major function goes through the one static Dispatch. It finds the device by its
    // extension and leaves the choice by major code to PnpDevice::Dispatch.
    for (auto& f : obj->MajorFunction) f = &Dispatch;
    obj->DriverExtension->AddDevice = &AddDeviceThunk;
    obj->DriverUnload = &Unload;
    const NTSTATUS st = drv->DriverEntry(registryPath ? registryPath : "");
    if (!NT_SUCCESS(st)) {
        // Cleared before the delete, so the driver object keeps no pointer to the freed driver.
        obj->DriverContext = nullptr;
        delete drv;
    }
    return st;
}

// The kernel calls a plain function, and DriverContext, set in Install, leads back to the Driver
// object.
NTSTATUS Driver::AddDeviceThunk(PDRIVER_OBJECT obj, PDEVICE_OBJECT pdo) {
    return static_cast<Driver*>(obj->DriverContext)->AddDevice(pdo);
}

// Frees the Driver handed to Install, then clears the context so the driver object holds no
// pointer to freed memory.
void Driver::Unload(PDRIVER_OBJECT obj) {
    delete static_cast<Driver*>(obj->DriverContext);
    obj->DriverContext = nullptr;
}

NTSTATUS Driver::Dispatch(PDEVICE_OBJECT dev, PIRP irp) {
    // The extension holds a single PnpDevice pointer, written by the PnpDevice constructor. This
    // lookup works only for device objects that constructor made.
    auto* device = *static_cast<PnpDevice**>(dev->DeviceExtension);
    return device->Dispatch(irp);
}

// ---- plug-and-play device -------------------------------------------------------------------------

PnpDevice::PnpDevice(Driver& driver, PDEVICE_OBJECT pdo, const std::string& name, const std::string& link,
                     ULONG type)
    : pdo_(pdo) {
    // For example, name "Foo" gives "\Device\Foo"; the link below is made under "\DosDevices\" in
    // the same way.
    const std::string deviceName = "\\Device\\" + name;
    // The extension is only large enough for the back-pointer to this object. A failure is kept in
    // status_, as a constructor cannot return it.
    status_ = IoCreateDevice(driver.DriverObject(), sizeof(PnpDevice*), &deviceName, type, 0, 0, &device_);
    if (!NT_SUCCESS(status_)) {
        // Null, so the destructor deletes no device object.
        device_ = nullptr;
        return;
    }
    *static_cast<PnpDevice**>(device_->DeviceExtension) = this;
    // With DO_BUFFERED_IO, reads and writes reach the driver through a system buffer.
    device_->Flags |= DO_BUFFERED_IO;
    status_ = IoCreateSymbolicLink("\\DosDevices\\" + link, deviceName);
    // After a link failure the device object exists but is neither linked nor attached, and
    // status_ gives the reason.
    if (!NT_SUCCESS(status_)) return;
    // link_ is set only once the link exists, so the destructor and the stop handler delete only a
    // link this object made.
    link_ = "\\DosDevices\\" + link;
    // attach walks to the top of pdo's stack, so lower_ is the device that was on top before this
    // one. The destructor detaches from it.
    lower_ = IoAttachDeviceToDeviceStack(device_, pdo);
}

// Undoes the constructor in reverse order. Each step checks its own member, so a constructor that
// stopped halfway, or a stop that already dropped the link, is undone only as far as it got.
PnpDevice::~PnpDevice() {
    if (!link_.empty()) IoDeleteSymbolicLink(link_);
    if (lower_) IoDetachDevice(lower_);
    if (device_) IoDeleteDevice(device_);
}

NTSTATUS PnpDevice::Dispatch(PIRP irp) {
    Request r(irp);
    switch (r.Major()) {
    case IRP_MJ_CREATE: return Create(r);
    case IRP_MJ_CLOSE: return Close(r);
    case IRP_MJ_READ: return Read(r);
    case IRP_MJ_WRITE: return Write(r);
    case IRP_MJ_DEVICE_CONTROL: return DeviceControl(r);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return InternalDeviceControl(r);
    case IRP_MJ_CLEANUP: return CleanUp(r);
    case IRP_MJ_SYSTEM_CONTROL: return SystemControl(r);
    case IRP_MJ_POWER: return DefaultPower(r);
    case IRP_MJ_PNP:
        switch (r.Minor()) {
        // OnStartDevice only yields a status; the IRP is completed here, as it is for stop and
        // removal.
        case IRP_MN_START_DEVICE: return r.Complete(OnStartDevice(r));
        case IRP_MN_STOP_DEVICE: {
            // The device left the bus: no one opens it any more, and its link may be made again
            // by the device plugged next in its place.
            const NTSTATUS st = r.Complete(OnStopDevice(r));
            // Cleared after deleting, so the destructor does not delete the link a second time.
            if (!link_.empty()) IoDeleteSymbolicLink(link_);
            link_.clear();
            return st;
        }
        case IRP_MN_REMOVE_DEVICE: {
            const NTSTATUS st = r.Complete(OnRemoveDevice(r));
            // The device frees itself once removal is completed. st was copied out first, and no
            // member may be used after the delete.
            delete this;
            return st;
        }
        // Other plug-and-play minor codes go to DefaultPnp, which must complete them itself.
        default: return DefaultPnp(r);
        }
    // A major code with no handler above is completed at once with STATUS_NOT_IMPLEMENTED.
    default: return r.Complete(STATUS_NOT_IMPLEMENTED);
    }
}

// ---- driver-managed queue ------------------------------------------------------------------------

NTSTATUS DriverManagedQueue::QueueIrp(Request r) {
    // The IRP is marked pending before it enters the list, because another thread may take and
    // complete it as soon as it is queued. The caller always gets STATUS_PENDING, even when the
    // IRP was served and completed within this call.
    IoMarkIrpPending(r.Irp());
    {
        std::lock_guard<std::mutex> lk(m_);
        waiting_.push_back(r.Irp());
        // Only one thread drains at a time. If a drain is running or an IRP is being served, this
        // call only queues and leaves the rest to them.
        if (draining_ || current_) return STATUS_PENDING;
        draining_ = true;
    }
    // Drain runs without the lock, so startIo_ may call back into StartNext or QueueIrp.
    Drain();
    return STATUS_PENDING;
}

// Called once the current IRP is done. When it is called from inside startIo_ during a drain, it
// only clears current_ and the running Drain loop takes the next IRP, so the stack does not grow
// by one Drain per IRP.
void DriverManagedQueue::StartNext() {
    {
        std::lock_guard<std::mutex> lk(m_);
        current_ = nullptr;
        if (draining_) return;  // the loop below takes the next one
        draining_ = true;
    }
    Drain();
}

// Drain takes the front of the list as current_ and serves it outside the lock. It stops, clearing
// draining_, when nothing waits or when startIo_ returns with current_ still set; a later
// StartNext restarts it. For example, with A and B waiting, if startIo_(A) calls StartNext before
// returning, the loop goes on to B.
void DriverManagedQueue::Drain() {
    for (;;) {
        PIRP irp;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (current_ || waiting_.empty()) {
                draining_ = false;
                return;
            }
            irp = current_ = waiting_.front();
            waiting_.pop_front();
        }
        startIo_(Request(irp));
    }
}

PIRP DriverManagedQueue::CurrentIrp() {
    std::lock_guard<std::mutex> lk(m_);
    return current_;
}

// Only the waiting IRPs of that file are cancelled; the one being served is left alone. They are
// completed after m_ is released, so completion never runs under the queue's lock.
void DriverManagedQueue::CleanUp(PFILE_OBJECT file) {
    std::deque<PIRP> cancelled;
    {
        std::lock_guard<std::mutex> lk(m_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if ((*it)->Stack.FileObject == file) {
                cancelled.push_back(*it);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PIRP irp : cancelled) Request(irp).Complete(STATUS_CANCELLED);
}

// ---- queued device ---------------------------------------------------------------------------------

NTSTATUS QueuedPnpDevice::Read(Request r) {
    // A zero-length read is completed at once and never enters the queue.
    if (r.ReadLength() == 0) return r.Complete(STATUS_SUCCESS);
    return queue_.QueueIrp(r);
}

NTSTATUS QueuedPnpDevice::Write(Request r) {
    // A zero-length write is completed at once and never enters the queue.
    if (r.WriteLength() == 0) return r.Complete(STATUS_SUCCESS);
    return queue_.QueueIrp(r);
}

NTSTATUS QueuedPnpDevice::DeviceControl(Request r) {
    // Control codes that OwnControl rejects never reach the queue.
    if (!OwnControl(r.IoctlCode())) return r.Complete(STATUS_INVALID_PARAMETER);
    return queue_.QueueIrp(r);
}

NTSTATUS QueuedPnpDevice::CleanUp(Request r) {
    // The file's waiting IRPs are cancelled before the cleanup request itself is completed.
    queue_.CleanUp(r.FileObject());
    return r.Complete(STATUS_SUCCESS);
}

// StartIo runs as the queue's startIo_ for each IRP in turn. Reads and writes are completed with
// success here; device controls are served only while Ready() holds. StartNext follows on every
// branch, so the queue moves on in each case.
void QueuedPnpDevice::StartIo(Request r) {
    if (r.Major() != IRP_MJ_DEVICE_CONTROL) r.Complete(STATUS_SUCCESS);
    else if (!Ready()) r.Complete(STATUS_DEVICE_NOT_READY);
    else ServeControl(r);
    queue_.StartNext();
}

// ---- memory range ----------------------------------------------------------------------------------

NTSTATUS MemoryRange::Initialize(const CM_RESOURCE_LIST* resources, int index) {
    // Any earlier mapping is dropped first, so calling Initialize again does not leave the old
    // range mapped.
    Invalidate();
    if (!resources) return STATUS_DEVICE_NOT_READY;
    int seen = 0;
    for (ULONG i = 0; i < resources->Count; ++i) {
        const auto& d = resources->Descriptors[i];
        // index counts memory descriptors only, because the && skips seen++ for other types. For
        // example, with Interrupt, Memory, Memory and index 1, the first Memory has seen 0 and the
        // second has seen 1, so the second is mapped.
        if (d.Type != CmResourceType::Memory || seen++ != index) continue;
        base_ = static_cast<std::uint8_t*>(MmMapIoSpace(d.Start, d.Length, 0));
        // On a mapping failure, base_ stays null and length_ stays 0 from Invalidate.
        if (!base_) return STATUS_INSUFFICIENT_RESOURCES;
        length_ = d.Length;
        return STATUS_SUCCESS;
    }
    // Also returned when the list has fewer than index + 1 memory descriptors.
    return STATUS_DEVICE_NOT_READY;
}

void MemoryRange::Invalidate() {
    if (base_) MmUnmapIoSpace(base_, length_);
    base_ = nullptr;
    length_ = 0;
}

// offset counts bytes from base_, not registers: the second 32-bit register is at offset 4.
ULONG MemoryRange::ReadU32(ULONG offset) const {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base_ + offset));
}
void MemoryRange::WriteU32(ULONG offset, ULONG value) const {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base_ + offset), value);
}
UCHAR MemoryRange::ReadU8(ULONG offset) const { return READ_REGISTER_UCHAR(base_ + offset); }
void MemoryRange::WriteU8(ULONG offset, UCHAR value) const { WRITE_REGISTER_UCHAR(base_ + offset, value); }

// ---- interrupt and DPC ---------------------------------------------------------------------------

NTSTATUS StartHardware(Request r, MemoryRange& regs, ULONG window, Interrupt& irq, std::function<bool()> isr,
                       const std::function<void()>& beforeConnect) {
    // Maps the first memory descriptor, then connects the first interrupt of the same resource
    // list. A failure after mapping unmaps the registers again.
    NTSTATUS st = regs.Initialize(r.Resources(), 0);
    if (!NT_SUCCESS(st)) return st;
    // window is the least register length the caller needs. For example, with window 0x100 and a
    // descriptor of length 0x80, the result is STATUS_DEVICE_NOT_READY.
    if (regs.Length() < window) {
        regs.Invalidate();
        return STATUS_DEVICE_NOT_READY;
    }
    // beforeConnect runs with the registers mapped and before the interrupt is connected, ahead of
    // any call to the ISR through this connection.
    if (beforeConnect) beforeConnect();
    st = irq.Connect(r.Resources(), 0, std::move(isr));
    if (!NT_SUCCESS(st)) regs.Invalidate();
    return st;
}

NTSTATUS Interrupt::Connect(const CM_RESOURCE_LIST* resources, int index, std::function<bool()> isr) {
    // Connecting again first drops the earlier connection.
    Disconnect();
    if (!resources) return STATUS_DEVICE_NOT_READY;
    int seen = 0;
    for (ULONG i = 0; i < resources->Count; ++i) {
        const auto& d = resources->Descriptors[i];
        if (d.Type != CmResourceType::Interrupt || seen++ != index) continue;
        // isr_ is set before IoConnectInterrupt because the thunk reaches it through this pointer
        // once the line is connected.
        isr_ = std::move(isr);
        PKINTERRUPT obj = nullptr;
        const NTSTATUS st = IoConnectInterrupt(&obj, &IsrThunk, this, d.Vector);
        // object_ is set only on success, so Disconnect and SynchronizeStep act only on a
        // connected line.
        if (NT_SUCCESS(st)) object_ = obj;
        return st;
    }
    return STATUS_DEVICE_NOT_READY;
}

void Interrupt::Disconnect() {
    if (object_) IoDisconnectInterrupt(object_);
    object_ = nullptr;
}

// The kernel passes this Interrupt as the context. The ISR's bool is turned into BOOLEAN 1 or 0.
BOOLEAN Interrupt::IsrThunk(PKINTERRUPT, void* self) { return static_cast<Interrupt*>(self)->isr_() ? 1 : 0; }

// With a connected line, the step runs through KeSynchronizeExecution under the interrupt's lock,
// never beside the ISR. The lambda recovers the std::function from the context pointer. With no
// line connected, the idle_ mutex only keeps steps from running beside each other.
void Interrupt::SynchronizeStep(std::function<void()>& step) {
    if (object_) {
        KeSynchronizeExecution(
            object_,
            [](void* s) -> BOOLEAN {
                (*static_cast<std::function<void()>*>(s))();
                return 1;
            },
            &step);
        return;
    }
    std::lock_guard<std::mutex> lk(idle_);
    step();
}

void Dpc::Setup(std::function<void()> routine) {
    // The routine is stored before KeInitializeDpc registers Thunk with this object as its
    // context.
    routine_ = std::move(routine);
    KeInitializeDpc(&dpc_, &Thunk, this);
}
// True only when the DPC was newly queued; false when it was already in the queue.
bool Dpc::Request() { return KeInsertQueueDpc(&dpc_, nullptr, nullptr) != 0; }
void Dpc::Cancel() {
    // KeInitializeDpc sets Routine, so a Dpc that was never set up is not removed.
    if (dpc_.Routine) KeRemoveQueueDpc(&dpc_);
}
void Dpc::Thunk(KDPC*, void* self, void*, void*) { static_cast<Dpc*>(self)->routine_(); }

// ---- DMA -----------------------------------------------------------------------------------------------

NTSTATUS DmaAdapter::Initialize(PDEVICE_OBJECT pdo, ULONG maximumLength) {
    // Releases any earlier adapter first.
    Release();
    DEVICE_DESCRIPTION d;
    // Requests a bus-master adapter with 32-bit addresses. The map register count it gives back is
    // not used.
    d.Master = 1;
    d.Dma32BitAddresses = 1;
    d.MaximumLength = maximumLength;
    ULONG mapRegisters = 0;
    adapter_ = IoGetDmaAdapter(pdo, &d, &mapRegisters);
    return adapter_ ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void DmaAdapter::Release() {
    if (adapter_) PutDmaAdapter(adapter_);
    adapter_ = nullptr;
}

bool CommonBuffer::Allocate(DmaAdapter& adapter, ULONG length) {
    Free();
    if (!adapter.IsValid()) return false;
    va_ = static_cast<std::uint8_t*>(AllocateCommonBuffer(adapter.Get(), length, &logical_, 0));
    if (!va_) return false;
    // The adapter is remembered so Free returns the buffer through the same adapter; that
    // DmaAdapter must outlive this allocation.
    adapter_ = &adapter;
    length_ = length;
    return true;
}

void CommonBuffer::Free() {
    // The user mapping and its MDL describe va_, so they go before the buffer is freed.
    UnmapFromUser();
    if (va_ && adapter_) FreeCommonBuffer(adapter_->Get(), length_, logical_, va_, 0);
    va_ = nullptr;
    adapter_ = nullptr;
    length_ = 0;
}

// Repeated calls return the existing mapping. The MDL is built once and kept when mapping fails,
// so a later call retries only the mapping.
void* CommonBuffer::MapToUser() {
    if (!va_) return nullptr;
    if (user_) return user_;
    if (!mdl_) {
        mdl_ = IoAllocateMdl(va_, length_);
        if (!mdl_) return nullptr;
        MmBuildMdlForNonPagedPool(mdl_);
    }
    user_ = MmMapLockedPagesToUser(mdl_);
    return user_;
}

void CommonBuffer::UnmapFromUser() {
    // The mapping is undone before its MDL is freed.
    if (user_) MmUnmapLockedPages(user_, mdl_);
    user_ = nullptr;
    if (mdl_) IoFreeMdl(mdl_);
    mdl_ = nullptr;
}

// ---- trace --------------------------------------------------------------------------------------------

void Trace::operator()(const char* format, ...) const {
    // vsnprintf cuts longer output to 511 characters plus the terminator. Each line is prefixed
    // with the component and ": ".
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    DbgPrint(component_ + ": " + line);
}

}  // namespace qel::kdf
