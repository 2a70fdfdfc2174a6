// The kernel calls our drivers make (wdm.h) and the machine's calls (machine.h), each handed to
// the part of the simulated kernel that serves it.
#include "kernel.h"
#include "win/clock.h"
#include "win/registry.h"

namespace wdm {

using kernel::Kernel;
using kernel::Upper;

namespace {
constexpr std::int64_t kPerfFrequency = 10'000'000;
}  // namespace

// Maps the statuses this kernel hands back to the Win32 codes user mode sees, so a refused open or
// request reports a familiar error; any status not listed here becomes ERROR_GEN_FAILURE.
DWORD RtlNtStatusToDosError(NTSTATUS s) {
    switch (s) {
    case STATUS_SUCCESS: return 0;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    // A major function the driver does not serve (see IoCallDriver) and an unimplemented call both
    // read as ERROR_INVALID_FUNCTION.
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_NOT_IMPLEMENTED: return ERROR_INVALID_FUNCTION;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    // A device gone from the bus and one whose removal is pending both look unplugged to user
    // mode.
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_DELETE_PENDING: return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_DEVICE_NOT_READY: return ERROR_NOT_READY;
    default: return ERROR_GEN_FAILURE;
    }
}

// The characteristics and exclusive arguments are not used; a null driver or out pointer is
// refused before the object table sees it.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const std::string* name, ULONG type, ULONG,
                        BOOLEAN, PDEVICE_OBJECT* out) {
    if (!driver || !out) return STATUS_INVALID_PARAMETER;
    return Kernel::get().objects.createDevice(driver, extensionSize, name, type, out);
}
void IoDeleteDevice(PDEVICE_OBJECT dev) { Kernel::get().objects.deleteDevice(dev); }
NTSTATUS IoCreateSymbolicLink(const std::string& link, const std::string& target) {
    return Kernel::get().objects.createLink(link, target);
}
NTSTATUS IoDeleteSymbolicLink(const std::string& link) { return Kernel::get().objects.deleteLink(link); }
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT dev, PDEVICE_OBJECT target) {
    return Kernel::get().objects.attach(dev, target);
}
void IoDetachDevice(PDEVICE_OBJECT lower) { Kernel::get().objects.detach(lower); }

void IoMarkIrpPending(PIRP irp) { Kernel::get().requests.markPending(irp); }
void IoCompleteRequest(PIRP irp, CCHAR) { Kernel::get().requests.complete(irp); }
// Calls the driver's table entry for the IRP's major function directly, with no lock of its own,
// so dev and its DriverObject must be valid. A missing entry still completes the IRP, so whoever
// waits on it sees the status.
NTSTATUS IoCallDriver(PDEVICE_OBJECT dev, PIRP irp) {
    PDRIVER_DISPATCH fn = dev->DriverObject->MajorFunction[irp->Stack.MajorFunction];
    if (fn) return fn(dev, irp);
    // The status is set before completion so the completion carries it.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Interrupts::connect refuses a vector the bus does not know, a null ISR, and a vector already
// connected.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* out, PKSERVICE_ROUTINE isr, void* context, ULONG vector) {
    return Kernel::get().interrupts.connect(out, isr, context, vector);
}
void IoDisconnectInterrupt(PKINTERRUPT interrupt) { Kernel::get().interrupts.disconnect(interrupt); }
// The routine runs under the same lock the ISR runs under, so the two never overlap; its result is
// returned unchanged.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, void* context) {
    return Kernel::get().interrupts.synchronize(interrupt, routine, context);
}
// Clearing the whole DPC first leaves Queued false, so the first KeInsertQueueDpc accepts it.
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context) {
    *dpc = KDPC{};
    dpc->Routine = routine;
    dpc->Context = context;
}
// Returns FALSE for a DPC already queued, keeping its earlier arguments.
BOOLEAN KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2) { return Kernel::get().interrupts.queueDpc(dpc, arg1, arg2); }
// Dequeues the DPC if queued, then waits until no run of it is in progress, unless called from the
// thread running it; returns whether it was queued.
BOOLEAN KeRemoveQueueDpc(KDPC* dpc) { return Kernel::get().interrupts.removeDpc(dpc); }

void* MmMapIoSpace(PHYSICAL_ADDRESS start, SIZE_T length, int) { return Kernel::get().registers.map(start.QuadPart, length); }
void MmUnmapIoSpace(void* base, SIZE_T length) { Kernel::get().registers.unmap(base, length); }
// The mapped address is turned into a device and an offset in its registers; an address that
// belongs to no device reads as all ones, 0xFFFFFFFF.
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
    ULONG off = 0;
    auto d = Kernel::get().registers.target(reg, 4, off);
    return d ? d->readRegister(off, 4) : 0xFFFFFFFFu;
}
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
    ULONG off = 0;
    if (auto d = Kernel::get().registers.target(reg, 4, off)) {
        d->writeRegister(off, 4, value);
        // The runner is told after each register write; reads do not notify it.
        Kernel::get().runner.written(*d);
    }
}
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
    ULONG off = 0;
    auto d = Kernel::get().registers.target(reg, 1, off);
    return d ? static_cast<UCHAR>(d->readRegister(off, 1)) : 0xFF;
}
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) {
    ULONG off = 0;
    if (auto d = Kernel::get().registers.target(reg, 1, off)) {
        d->writeRegister(off, 1, value);
        Kernel::get().runner.written(*d);
    }
}

// Map registers are MaximumLength / 4096 + 1, so 65536 gives 17 and 100 gives 1; a null
// description gives 0. The adapter can still be null, since only 32-bit bus masters get one.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT pdo, const DEVICE_DESCRIPTION* desc, ULONG* numberOfMapRegisters) {
    if (numberOfMapRegisters) *numberOfMapRegisters = desc ? desc->MaximumLength / 4096 + 1 : 0;
    return Kernel::get().memory.getAdapter(pdo, desc);
}
void PutDmaAdapter(PDMA_ADAPTER adapter) { Kernel::get().memory.putAdapter(adapter); }
void* AllocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS* logical, BOOLEAN) {
    return Kernel::get().memory.allocCommon(adapter, length, logical);
}
// The length argument is not used; the size freed is the one recorded when the buffer was
// allocated.
void FreeCommonBuffer(PDMA_ADAPTER adapter, ULONG, PHYSICAL_ADDRESS logical, void* va, BOOLEAN) {
    Kernel::get().memory.freeCommon(adapter, logical, va);
}

PMDL IoAllocateMdl(void* va, ULONG length) { return Kernel::get().mappings.allocate(va, length); }
// Only marks the MDL built; nothing else is done to it.
void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->built = true; }
void* MmMapLockedPagesToUser(PMDL mdl) { return Kernel::get().mappings.map(mdl); }
void MmUnmapLockedPages(void* userAddress, PMDL mdl) { Kernel::get().mappings.unmap(userAddress, mdl); }
void IoFreeMdl(PMDL mdl) { Kernel::get().mappings.free(mdl); }

// Monotonic nanoseconds divided by 100 give 100 ns ticks, so 1,500 ns reads as 15; the frequency
// out pointer is optional.
std::int64_t KeQueryPerformanceCounter(std::int64_t* frequency) {
    if (frequency) *frequency = kPerfFrequency;
    return qel::clock().monotonicNs() / (1'000'000'000 / kPerfFrequency);
}

// Reads a REG_DWORD from HKLM; the value is written only on success, and every failure reports
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RtlQueryDwordValue(const std::string& keyPath, const std::string& valueName, ULONG* value) {
    const std::string prefix = "\\REGISTRY\\MACHINE\\";
    // A starts-with test on the uppercased path, so the mixed-case path from serviceKeyPath
    // matches too.
    if (Upper(keyPath).rfind(prefix, 0) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    HKEY key = nullptr;
    // The rest keeps its own casing, e.g. "System\CurrentControlSet\Services\foo".
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.substr(prefix.size()).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    DWORD type = 0, v = 0, size = sizeof v;
    const LONG r = RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    // Closed before the checks so every path that opened the key releases it.
    RegCloseKey(key);
    // A value of another type or length is treated as absent.
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = v;
    return STATUS_SUCCESS;
}

void DbgPrint(const std::string& text) { Kernel::get().log.debug(text); }

// ---- the machine ----------------------------------------------------------------------------------

int plugDevice(std::shared_ptr<BusDevice> device) { return Kernel::get().bus.plug(std::move(device)); }
void unplugDevice(int id) { Kernel::get().bus.unplug(id); }
// Unplugs every id the bus lists.
void unplugAll() {
    for (int id : Kernel::get().bus.ids()) Kernel::get().bus.unplug(id);
}
PDEVICE_OBJECT deviceObjectOf(int id) { return Kernel::get().bus.topOf(id); }
void registerDriverModule(const std::string& service, PDRIVER_INITIALIZE entry) {
    Kernel::get().modules.registerModule(service, entry);
}
void setHardwareSync(std::function<void()> sync) { Kernel::get().setSync(std::move(sync)); }
void syncHardware() { Kernel::get().sync(); }
void setRunMode(RunMode mode) { Kernel::get().runner.setRunMode(mode); }
RunMode runMode() { return Kernel::get().runner.runMode(); }
void runPending() { Kernel::get().runner.runPending(); }
// The address is a physical one as handed out by AllocateCommonBuffer; DmaMemory::physical
// succeeds only if the whole range lies inside one common buffer.
bool physicalWrite(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    return Kernel::get().memory.physical(address, bytes.size(), nullptr, bytes.data());
}
bool physicalRead(std::uint32_t address, std::span<std::uint8_t> bytes) {
    return Kernel::get().memory.physical(address, bytes.size(), bytes.data(), nullptr);
}
// The next skip allocations succeed, then n fail.
void failCommonBuffers(int n, int skip) { Kernel::get().memory.failCommonBuffers(n, skip); }
std::vector<std::string> faults() { return Kernel::get().log.faults(); }
void clearFaults() { Kernel::get().log.clear(); }
void recordFault(const std::string& text) { Kernel::get().log.fault(text); }
std::vector<std::string> debugMessages() { return Kernel::get().log.debugMessages(); }
KernelStats kernelStats() { return Kernel::get().stats(); }
// The path DriverEntry receives; its casing differs from RtlQueryDwordValue's prefix, which that
// function's uppercased comparison accepts.
std::string serviceKeyPath(const std::string& service) {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
}

}  // namespace wdm
