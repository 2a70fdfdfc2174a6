// Our driver class layer over the simulated kernel: driver, plug-and-play device, driver-managed
// request queue, memory range (register window), interrupt and DPC, DMA adapter and common
// buffer, registry key and trace. A driver uses only this layer, so it reads as a real driver:
// probe, interrupt, DMA, requests.
//
// Request handlers complete the requests they are given (Request::Complete). For plug and play
// the layer completes: OnStartDevice, OnStopDevice and OnRemoveDevice answer a status; after
// OnStopDevice (the device left the bus) its link is deleted, after OnRemoveDevice the device
// object (the PnpDevice with it). The bus under our
// devices needs nothing of start, stop and remove; other plug-and-play, power and WMI requests
// go down to it.
//
// The kernel hands a device one request at a time, under the device's own lock: Create, Close,
// CleanUp, a device control, read or write, OnStartDevice, OnStopDevice and OnRemoveDevice never
// run beside one another (only the ISR and the DPC run beside them; a handler keeps apart from
// the ISR with Interrupt::Synchronize). So a handler's check-then-act (one opener at a time, a
// mapping made or taken down) is whole, a request served after OnStopDevice finds the hardware
// gone, and none comes after OnRemoveDevice.
#pragma once
#include <cstdarg>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "wdm/wdm.h"

namespace qel::kdf {

using namespace wdm;

// One IRP as a handler sees it.
class QEL_PLATFORM_API Request {
public:
    explicit Request(PIRP irp) : irp_(irp) {}
    PIRP Irp() const { return irp_; }
    UCHAR Major() const { return irp_->Stack.MajorFunction; }
    UCHAR Minor() const { return irp_->Stack.MinorFunction; }
    PFILE_OBJECT FileObject() const { return irp_->Stack.FileObject; }
    ULONG IoctlCode() const { return irp_->Stack.DeviceIoControl.IoControlCode; }
    ULONG InputLength() const { return irp_->Stack.DeviceIoControl.InputBufferLength; }
    ULONG OutputLength() const { return irp_->Stack.DeviceIoControl.OutputBufferLength; }
    ULONG ReadLength() const { return irp_->Stack.Read.Length; }
    ULONG WriteLength() const { return irp_->Stack.Write.Length; }
    // The system buffer of a buffered request: input on the way in, answer on the way out.
    std::uint8_t* Buffer() const { return static_cast<std::uint8_t*>(irp_->AssociatedIrp.SystemBuffer); }
    const CM_RESOURCE_LIST* Resources() const { return irp_->Stack.StartDevice.AllocatedResourcesTranslated; }
    // Sets the status and the byte count and completes; gives the status.
    NTSTATUS Complete(NTSTATUS status, ULONG_PTR information = 0);

private:
    PIRP irp_;
};

class PnpDevice;

class QEL_PLATFORM_API Driver {
public:
    virtual ~Driver();
    virtual NTSTATUS DriverEntry(const std::string& registryPath) = 0;
    virtual NTSTATUS AddDevice(PDEVICE_OBJECT pdo) = 0;
    PDRIVER_OBJECT DriverObject() const { return object_; }

    // The module's entry point: makes the driver, installs the dispatch table, runs DriverEntry.
    template <class T>
    static NTSTATUS Load(PDRIVER_OBJECT obj, const char* registryPath) {
        return Install(obj, new T, registryPath);
    }

private:
    static NTSTATUS Install(PDRIVER_OBJECT obj, Driver* drv, const char* registryPath);
    static NTSTATUS Dispatch(PDEVICE_OBJECT dev, PIRP irp);
    static NTSTATUS AddDeviceThunk(PDRIVER_OBJECT obj, PDEVICE_OBJECT pdo);
    static void Unload(PDRIVER_OBJECT obj);
    PDRIVER_OBJECT object_ = nullptr;
};

// The extern "C" DriverEntry of a driver module.
#define QEL_DRIVER_MODULE(DriverClass)                                                            \
    extern "C" __attribute__((visibility("default"))) wdm::NTSTATUS DriverEntry(                  \
        wdm::PDRIVER_OBJECT obj, const char* registryPath) {                                      \
        return qel::kdf::Driver::Load<DriverClass>(obj, registryPath);                             \
    }

class QEL_PLATFORM_API PnpDevice {
public:
    // Creates "\Device\<name>" of the given type with buffered I/O, stacked on pdo, with the
    // link "\DosDevices\<link>". ConstructorStatus() says whether that worked.
    PnpDevice(Driver& driver, PDEVICE_OBJECT pdo, const std::string& name, const std::string& link, ULONG type);
    virtual ~PnpDevice();
    PnpDevice(const PnpDevice&) = delete;
    PnpDevice& operator=(const PnpDevice&) = delete;

    NTSTATUS ConstructorStatus() const { return status_; }
    PDEVICE_OBJECT DeviceObject() const { return device_; }
    PDEVICE_OBJECT Pdo() const { return pdo_; }

    virtual NTSTATUS Create(Request r) { return r.Complete(STATUS_SUCCESS); }
    virtual NTSTATUS Close(Request r) { return r.Complete(STATUS_SUCCESS); }
    virtual NTSTATUS Read(Request r) { return r.Complete(STATUS_NOT_IMPLEMENTED); }
    virtual NTSTATUS Write(Request r) { return r.Complete(STATUS_NOT_IMPLEMENTED); }
    virtual NTSTATUS DeviceControl(Request r) { return r.Complete(STATUS_INVALID_DEVICE_REQUEST); }
    virtual NTSTATUS InternalDeviceControl(Request r) { return r.Complete(STATUS_INVALID_DEVICE_REQUEST); }
    virtual NTSTATUS CleanUp(Request r) { return r.Complete(STATUS_SUCCESS); }
    virtual NTSTATUS SystemControl(Request r) { return PassToLower(r); }
    virtual NTSTATUS OnStartDevice(Request) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnStopDevice(Request) { return STATUS_SUCCESS; }
    virtual NTSTATUS OnRemoveDevice(Request) { return STATUS_SUCCESS; }
    virtual NTSTATUS DefaultPnp(Request r) { return PassToLower(r); }
    virtual NTSTATUS DefaultPower(Request r) { return PassToLower(r); }

    NTSTATUS PassToLower(Request r) { return IoCallDriver(lower_, r.Irp()); }

private:
    friend class Driver;
    NTSTATUS Dispatch(PIRP irp);
    NTSTATUS status_ = STATUS_SUCCESS;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    std::string link_;
};

// Hands the queued requests to StartIo one at a time. StartIo runs on the thread that queued
// the request (or that finished the one before); the handler ends its request and calls
// StartNext.
class QEL_PLATFORM_API DriverManagedQueue {
public:
    explicit DriverManagedQueue(std::function<void(Request)> startIo) : startIo_(std::move(startIo)) {}
    // Marks the request pending and queues it; gives STATUS_PENDING.
    NTSTATUS QueueIrp(Request r);
    // The current request is done: the next one starts.
    void StartNext();
    // The request StartIo is working on, or null.
    PIRP CurrentIrp();
    // Cancels the waiting requests of a closing file (the current one belongs to its handler).
    void CleanUp(PFILE_OBJECT file);

private:
    void Drain();
    std::function<void(Request)> startIo_;
    std::mutex m_;
    std::deque<PIRP> waiting_;
    PIRP current_ = nullptr;
    bool draining_ = false;
};

// A register window: a memory resource of the device, mapped at start.
class QEL_PLATFORM_API MemoryRange {
public:
    ~MemoryRange() { Invalidate(); }
    // Maps the index-th memory resource of the start request.
    NTSTATUS Initialize(const CM_RESOURCE_LIST* resources, int index);
    void Invalidate();
    bool IsValid() const { return base_ != nullptr; }
    ULONG Length() const { return length_; }
    ULONG ReadU32(ULONG offset) const;
    void WriteU32(ULONG offset, ULONG value) const;
    UCHAR ReadU8(ULONG offset) const;
    void WriteU8(ULONG offset, UCHAR value) const;

private:
    std::uint8_t* base_ = nullptr;
    ULONG length_ = 0;
};

// The device's interrupt. Synchronize runs a step under the interrupt's lock, never beside the
// ISR (and under a lock of its own while the interrupt is not connected).
class QEL_PLATFORM_API Interrupt {
public:
    ~Interrupt() { Disconnect(); }
    // Connects the index-th interrupt resource of the start request to isr.
    NTSTATUS Connect(const CM_RESOURCE_LIST* resources, int index, std::function<bool()> isr);
    void Disconnect();
    bool IsConnected() const { return object_ != nullptr; }
    template <class F>
    void Synchronize(F&& f) {
        std::function<void()> step(std::forward<F>(f));
        SynchronizeStep(step);
    }

private:
    void SynchronizeStep(std::function<void()>& step);
    static BOOLEAN IsrThunk(PKINTERRUPT, void* self);
    PKINTERRUPT object_ = nullptr;
    std::function<bool()> isr_;
    std::mutex idle_;
};

// The hardware of a device being started: the first memory resource of the start request mapped
// as its register window (at least `window` bytes), then `beforeConnect` (the chip quieted while
// no ISR can run yet), then the first interrupt resource connected to `isr`. On failure nothing
// stays mapped or connected.
QEL_PLATFORM_API NTSTATUS StartHardware(Request r, MemoryRange& regs, ULONG window, Interrupt& irq,
                                        std::function<bool()> isr, const std::function<void()>& beforeConnect = {});

class QEL_PLATFORM_API Dpc {
public:
    ~Dpc() { Cancel(); }
    void Setup(std::function<void()> routine);
    // Queues it to run after the interrupt; false when it was already queued.
    bool Request();
    void Cancel();

private:
    static void Thunk(KDPC*, void* self, void*, void*);
    KDPC dpc_{};
    std::function<void()> routine_;
};

// A bus-master DMA adapter with 32-bit addresses.
class QEL_PLATFORM_API DmaAdapter {
public:
    ~DmaAdapter() { Release(); }
    NTSTATUS Initialize(PDEVICE_OBJECT pdo, ULONG maximumLength);
    void Release();
    bool IsValid() const { return adapter_ != nullptr; }
    PDMA_ADAPTER Get() const { return adapter_; }

private:
    PDMA_ADAPTER adapter_ = nullptr;
};

// Memory that the device and the driver share, zeroed at allocation; it can be mapped into the
// process that opened the device.
class QEL_PLATFORM_API CommonBuffer {
public:
    ~CommonBuffer() { Free(); }
    bool Allocate(DmaAdapter& adapter, ULONG length);
    void Free();
    bool IsValid() const { return va_ != nullptr; }
    std::uint8_t* VirtualAddress() const { return va_; }
    ULONG LogicalAddress() const { return static_cast<ULONG>(logical_.QuadPart); }
    ULONG Size() const { return length_; }
    // Maps the buffer into the calling process; gives the user address, or null. A device maps
    // and unmaps its buffers in its own requests (Create, Close, removal), which the kernel
    // serialises, so a mapping is never made or taken down twice at once.
    void* MapToUser();
    void UnmapFromUser();
    void* UserAddress() const { return user_; }

private:
    DmaAdapter* adapter_ = nullptr;
    std::uint8_t* va_ = nullptr;
    PHYSICAL_ADDRESS logical_{};
    ULONG length_ = 0;
    PMDL mdl_ = nullptr;
    void* user_ = nullptr;
};

class QEL_PLATFORM_API RegistryKey {
public:
    RegistryKey(const std::string& path, const std::string& subkey) : path_(path + "\\" + subkey) {}
    NTSTATUS QueryValue(const std::string& name, ULONG& value) const { return RtlQueryDwordValue(path_, name, &value); }

private:
    std::string path_;
};

// A driver whose devices are units 0, 1, 2, ... of one class, numbered in the order plug and play
// adds them; a device added after one left the bus takes the lowest number free again (a device
// gives its name up as it leaves, even while a file still holds it), so a card plugged back gets
// the names it had. "BreakOnEntry" under the service key's "Parameters" is read and kept
// for a debugger. Device is constructed as Device(Self&, pdo, unit) and reports through
// ConstructorStatus (STATUS_OBJECT_NAME_COLLISION: that unit's name is taken).
template <class Self, class Device>
class UnitDriver : public Driver {
public:
    NTSTATUS DriverEntry(const std::string& registryPath) override {
        ULONG value = 0;
        if (NT_SUCCESS(RegistryKey(registryPath, "Parameters").QueryValue("BreakOnEntry", value)))
            breakOnEntry_ = value;
        units_ = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override {
        for (ULONG unit = 0; unit <= units_; ++unit) {
            auto* device = new (std::nothrow) Device(static_cast<Self&>(*this), pdo, unit);
            if (!device) return STATUS_INSUFFICIENT_RESOURCES;
            const NTSTATUS st = device->ConstructorStatus();
            if (NT_SUCCESS(st)) {
                if (unit == units_) ++units_;
                return STATUS_SUCCESS;
            }
            delete device;
            if (st != STATUS_OBJECT_NAME_COLLISION) return STATUS_INSUFFICIENT_RESOURCES;
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }

protected:
    ULONG BreakOnEntry() const { return breakOnEntry_; }

private:
    ULONG breakOnEntry_ = 0;
    ULONG units_ = 0;
};

// A device whose requests are served one at a time through a driver-managed queue, and whose
// reads and writes carry nothing: they end with success (at once when they have no bytes, else
// in their turn). Controls outside the device's own set end with STATUS_INVALID_PARAMETER;
// the others wait their turn and end with STATUS_DEVICE_NOT_READY while the device is not ready
// (its hardware not started), else the device serves them. A closing file's waiting requests
// are cancelled.
class QEL_PLATFORM_API QueuedPnpDevice : public PnpDevice {
public:
    // The device is "\Device\<name>" with the link "\DosDevices\<name>".
    QueuedPnpDevice(Driver& driver, PDEVICE_OBJECT pdo, const std::string& name, ULONG type)
        : PnpDevice(driver, pdo, name, name, type), queue_([this](Request r) { StartIo(r); }) {}

    NTSTATUS Read(Request r) override;
    NTSTATUS Write(Request r) override;
    NTSTATUS DeviceControl(Request r) override;
    NTSTATUS InternalDeviceControl(Request r) override { return r.Complete(STATUS_INVALID_PARAMETER); }
    NTSTATUS CleanUp(Request r) override;

protected:
    // Whether a control code is one of the device's own.
    virtual bool OwnControl(ULONG code) const = 0;
    // Whether the device can serve controls now.
    virtual bool Ready() const = 0;
    // Serves one of its controls and ends the request.
    virtual void ServeControl(Request r) = 0;

    DriverManagedQueue queue_;

private:
    void StartIo(Request r);
};

// A queued device of a card on the bus: its register window and interrupt, mapped and connected
// at start (StartHardware), with register accessors that read 0 and write nothing while the
// window is not mapped; it is ready while the window is. The device class adds what its chip
// needs.
class QEL_PLATFORM_API CardDevice : public QueuedPnpDevice {
public:
    using QueuedPnpDevice::QueuedPnpDevice;

protected:
    bool Ready() const override { return regs_.IsValid(); }
    NTSTATUS StartHardware(Request r, ULONG window, std::function<bool()> isr,
                           const std::function<void()>& beforeConnect = {}) {
        return qel::kdf::StartHardware(r, regs_, window, irq_, std::move(isr), beforeConnect);
    }
    ULONG RegRead(ULONG off) const { return regs_.IsValid() ? regs_.ReadU32(off) : 0; }
    void RegWrite(ULONG off, ULONG v) const {
        if (regs_.IsValid()) regs_.WriteU32(off, v);
    }
    UCHAR RegRead8(ULONG off) const { return regs_.IsValid() ? regs_.ReadU8(off) : 0; }
    void RegWrite8(ULONG off, UCHAR v) const {
        if (regs_.IsValid()) regs_.WriteU8(off, v);
    }

    MemoryRange regs_;
    Interrupt irq_;
};

// Trace lines to the kernel's debug output.
class QEL_PLATFORM_API Trace {
public:
    explicit Trace(std::string component) : component_(std::move(component)) {}
    void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    std::string component_;
};

}  // namespace qel::kdf
