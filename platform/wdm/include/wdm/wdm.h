// The simulated kernel: the kernel-mode calls our drivers make, with the names a WDM developer
// knows, declared by us and reduced to what the drivers use.
//
//   object namespace   "\Device\Name" objects and "\DosDevices\Name" links; user mode opens
//                      "\\.\Name" through platform/win's device files
//   I/O requests       IRPs with one stack location; device control is buffered (one system
//                      buffer of max(input, output) bytes); create, cleanup and close per file
//   plug and play      drivers are modules loaded by service name; each device the bus reports
//                      gets AddDevice, then START with one memory window and one interrupt
//   interrupts         level-triggered lines, the ISR under the interrupt's lock, a synchronise
//                      call, DPCs run after the ISR
//   DMA                common buffers in a simulated physical memory (32-bit addresses)
//   registers          windows reached only through READ_/WRITE_REGISTER_*
//   user mapping       the same physical pages mapped again into the process (MAP_32BIT), so a
//                      user address fits a 32-bit field and is a real pointer
//   time               the performance counter runs on qel::clock()
//
// Everything the kernel finds wrong in a driver (an answer longer than the caller's room, a
// request completed twice, an interrupt nobody claims, a register outside its window, a mapping
// or common buffer left behind) goes into the fault log, which tests assert empty.
#pragma once
#include <cstdint>
#include <string>

#include "win/types.h"

namespace wdm {

using NTSTATUS = std::int32_t;
using BOOLEAN = std::uint8_t;
using CCHAR = char;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000Eu);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3u);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056u);
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
// The user-mode error a failed request gives (GetLastError after DeviceIoControl).
DWORD QEL_PLATFORM_API RtlNtStatusToDosError(NTSTATUS s);

constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG CTL_CODE(ULONG type, ULONG function, ULONG method, ULONG access) {
    return (type << 16) | (access << 14) | (function << 2) | method;
}
constexpr ULONG DO_BUFFERED_IO = 0x4;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x80;

enum : UCHAR {
    IRP_MJ_CREATE = 0x00,
    IRP_MJ_CLOSE = 0x02,
    IRP_MJ_READ = 0x03,
    IRP_MJ_WRITE = 0x04,
    IRP_MJ_DEVICE_CONTROL = 0x0E,
    IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F,
    IRP_MJ_CLEANUP = 0x12,
    IRP_MJ_POWER = 0x16,
    IRP_MJ_SYSTEM_CONTROL = 0x17,
    IRP_MJ_PNP = 0x1B,
    IRP_MJ_MAXIMUM_FUNCTION = 0x1B,
};
enum : UCHAR { IRP_MN_START_DEVICE = 0x00, IRP_MN_REMOVE_DEVICE = 0x02, IRP_MN_STOP_DEVICE = 0x04 };

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PIRP = IRP*;
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT, PIRP);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT, PDEVICE_OBJECT pdo);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT);
// A driver module's entry, exported as "DriverEntry" (extern "C").
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT, const char* registryPath);

struct DRIVER_EXTENSION {
    PDRIVER_ADD_DEVICE AddDevice = nullptr;
};

struct DRIVER_OBJECT {
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    DRIVER_EXTENSION* DriverExtension = nullptr;
    PDRIVER_UNLOAD DriverUnload = nullptr;
    void* DriverContext = nullptr;  // the class layer's driver object
    std::string ServiceName;
};

struct DEVICE_OBJECT {
    PDRIVER_OBJECT DriverObject = nullptr;
    void* DeviceExtension = nullptr;
    ULONG DeviceType = 0;
    ULONG Flags = 0;
    PDEVICE_OBJECT AttachedDevice = nullptr;  // the device stacked above this one
    std::string Name;                         // "\Device\..." or "" for a bus device's PDO
};

struct FILE_OBJECT {
    PDEVICE_OBJECT DeviceObject = nullptr;
    void* FsContext = nullptr;
};
using PFILE_OBJECT = FILE_OBJECT*;

struct PHYSICAL_ADDRESS {
    std::uint64_t QuadPart = 0;
};

enum class CmResourceType : UCHAR { Memory = 3, Interrupt = 2 };
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    CmResourceType Type;
    PHYSICAL_ADDRESS Start;  // Memory
    ULONG Length = 0;        // Memory
    ULONG Vector = 0;        // Interrupt
};
struct CM_RESOURCE_LIST {
    ULONG Count = 0;
    CM_PARTIAL_RESOURCE_DESCRIPTOR Descriptors[4];
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction = 0;
    UCHAR MinorFunction = 0;
    PFILE_OBJECT FileObject = nullptr;
    struct {
        ULONG OutputBufferLength = 0;
        ULONG InputBufferLength = 0;
        ULONG IoControlCode = 0;
    } DeviceIoControl;
    struct {
        ULONG Length = 0;
    } Read, Write;
    struct {
        const CM_RESOURCE_LIST* AllocatedResourcesTranslated = nullptr;
    } StartDevice;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    struct {
        void* SystemBuffer = nullptr;
    } AssociatedIrp;
    BOOLEAN Cancel = 0;
    void* DriverContext[4] = {};  // free for the driver that owns the IRP
    IO_STACK_LOCATION Stack;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return &irp->Stack; }

// Object namespace and devices.
QEL_PLATFORM_API NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const std::string* name,
                                         ULONG type, ULONG characteristics, BOOLEAN exclusive,
                                         PDEVICE_OBJECT* out);
QEL_PLATFORM_API void IoDeleteDevice(PDEVICE_OBJECT dev);
QEL_PLATFORM_API NTSTATUS IoCreateSymbolicLink(const std::string& link, const std::string& target);
QEL_PLATFORM_API NTSTATUS IoDeleteSymbolicLink(const std::string& link);
// Stacks dev on target; gives the device it was attached to.
QEL_PLATFORM_API PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT dev, PDEVICE_OBJECT target);
QEL_PLATFORM_API void IoDetachDevice(PDEVICE_OBJECT lower);

// Requests.
constexpr CCHAR IO_NO_INCREMENT = 0;
// The largest system buffer the kernel gives one buffered request (device control: the larger of
// its input and output; read, write: its length), far above what any of our drivers takes (a few
// KiB). A request that claims more is refused with STATUS_INSUFFICIENT_RESOURCES before anything
// is allocated, and never reaches its driver.
constexpr ULONG kMaxSystemBufferBytes = 1u << 20;
QEL_PLATFORM_API void IoMarkIrpPending(PIRP irp);
QEL_PLATFORM_API void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);
// Sends the request to dev (the lower device of a stack).
QEL_PLATFORM_API NTSTATUS IoCallDriver(PDEVICE_OBJECT dev, PIRP irp);

// Interrupts and DPCs.
struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;
using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT, void* context);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(void* context);
QEL_PLATFORM_API NTSTATUS IoConnectInterrupt(PKINTERRUPT* out, PKSERVICE_ROUTINE isr, void* context, ULONG vector);
QEL_PLATFORM_API void IoDisconnectInterrupt(PKINTERRUPT interrupt);
// Runs routine under the interrupt's lock, so never beside its ISR.
QEL_PLATFORM_API BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine,
                                                void* context);

struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC*, void* context, void* arg1, void* arg2);
struct KDPC {
    PKDEFERRED_ROUTINE Routine = nullptr;
    void* Context = nullptr;
    void* Arg1 = nullptr;
    void* Arg2 = nullptr;
    bool Queued = false;
};
QEL_PLATFORM_API void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context);
// FALSE when the DPC was already queued.
QEL_PLATFORM_API BOOLEAN KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2);
QEL_PLATFORM_API BOOLEAN KeRemoveQueueDpc(KDPC* dpc);

// Register windows.
QEL_PLATFORM_API void* MmMapIoSpace(PHYSICAL_ADDRESS start, SIZE_T length, int cacheType);
QEL_PLATFORM_API void MmUnmapIoSpace(void* base, SIZE_T length);
QEL_PLATFORM_API ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
QEL_PLATFORM_API void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
QEL_PLATFORM_API UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
QEL_PLATFORM_API void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);

// DMA.
struct DEVICE_DESCRIPTION {
    BOOLEAN Master = 1;
    BOOLEAN Dma32BitAddresses = 1;
    ULONG MaximumLength = 0;
};
struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;
QEL_PLATFORM_API PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT pdo, const DEVICE_DESCRIPTION* desc,
                                              ULONG* numberOfMapRegisters);
QEL_PLATFORM_API void PutDmaAdapter(PDMA_ADAPTER adapter);
// Null when the memory or the adapter's maximum length does not allow it.
QEL_PLATFORM_API void* AllocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS* logical,
                                            BOOLEAN cacheEnabled);
QEL_PLATFORM_API void FreeCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical,
                                       void* virtualAddress, BOOLEAN cacheEnabled);

// Mapping kernel memory into the calling process.
struct MDL;
using PMDL = MDL*;
QEL_PLATFORM_API PMDL IoAllocateMdl(void* virtualAddress, ULONG length);
QEL_PLATFORM_API void MmBuildMdlForNonPagedPool(PMDL mdl);
// The user address of the first byte of the MDL's buffer, or null.
QEL_PLATFORM_API void* MmMapLockedPagesToUser(PMDL mdl);
QEL_PLATFORM_API void MmUnmapLockedPages(void* userAddress, PMDL mdl);
QEL_PLATFORM_API void IoFreeMdl(PMDL mdl);

// Time.
QEL_PLATFORM_API std::int64_t KeQueryPerformanceCounter(std::int64_t* frequency);

// Registry: a DWORD value of a key given by its kernel path
// ("\Registry\Machine\System\CurrentControlSet\Services\<name>\Parameters").
QEL_PLATFORM_API NTSTATUS RtlQueryDwordValue(const std::string& keyPath, const std::string& valueName,
                                             ULONG* value);

// The driver's debug output, kept by the kernel.
QEL_PLATFORM_API void DbgPrint(const std::string& text);

}  // namespace wdm
