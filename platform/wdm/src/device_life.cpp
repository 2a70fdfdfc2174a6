// A device's life as its driver sees it, in the order it happens: START with its resources, then
// any number of opens (IRP_MJ_CREATE), requests (device control, read, write) and closes
// (IRP_MJ_CLEANUP, then IRP_MJ_CLOSE), then STOP when it leaves the bus and REMOVE once its last
// file has closed.
//
// The device has one owner at a time: every request the kernel hands its driver goes through
// send(), under the device's own lock, so an open, a close, a request, the stop and the removal
// never run beside one another. A request either ends before the stop or meets a stopped device
// (whose driver refuses it); an open after the removal began is refused; a request of a file
// whose close began is refused without reaching the driver, so the removal that may follow the
// last close never meets one. User mode reaches the device through the "\\.\" files below.
#include "kernel.h"

namespace wdm::kernel {

NTSTATUS DeviceLife::send(DevObj* dev, const std::shared_ptr<IrpBox>& irp) {
    {
        std::lock_guard<std::mutex> lk(dev->lock);
        Kernel::get().requests.call(dev, irp);
    }
    return Requests::wait(irp);
}

// ---- plug and play ---------------------------------------------------------------------------------

NTSTATUS DeviceLife::start(PDEVICE_OBJECT fdo, const CM_RESOURCE_LIST& resources) {
    auto irp = Requests::newIrp(IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr);
    irp->Stack.StartDevice.AllocatedResourcesTranslated = &resources;
    return send(static_cast<DevObj*>(fdo), irp);
}

void DeviceLife::stop(PDEVICE_OBJECT fdo) {
    send(static_cast<DevObj*>(fdo), Requests::newIrp(IRP_MJ_PNP, IRP_MN_STOP_DEVICE, nullptr));
}

void DeviceLife::remove(PDEVICE_OBJECT fdo) {
    send(static_cast<DevObj*>(fdo), Requests::newIrp(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr));
}

void DeviceLife::beginRemoval(DevObj* fdo) {
    std::lock_guard<std::mutex> lk(m_);
    fdo->removing = true;
}

bool DeviceLife::idle(DevObj* fdo) {
    std::lock_guard<std::mutex> lk(m_);
    return fdo->openFiles == 0;
}

void DeviceLife::fileClosed(DevObj* dev) {
    bool finish = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        finish = --dev->openFiles == 0 && dev->removing;
    }
    if (finish) Kernel::get().bus.finishRemove(dev);
}

// ---- files -----------------------------------------------------------------------------------------

namespace {

// One opened file of a device: the user-mode handle's way into the driver.
class WdmFile final : public qel::devio::DeviceFile {
public:
    explicit WdmFile(DevObj* dev) : dev_(dev) { file_.DeviceObject = dev; }
    FILE_OBJECT* fileObject() { return &file_; }

    void read(const std::shared_ptr<qel::devio::IoRequest>& io) override { transfer(io, IRP_MJ_READ); }
    void write(const std::shared_ptr<qel::devio::IoRequest>& io) override { transfer(io, IRP_MJ_WRITE); }
    void control(const std::shared_ptr<qel::devio::IoRequest>& io) override {
        const auto in = io->controlInput();
        if (TooLarge(io, std::max<std::size_t>(in.size(), io->length()))) return;
        auto irp = Requests::newIrp(IRP_MJ_DEVICE_CONTROL, 0, &file_);
        // Buffered: one system buffer, sized exactly to the larger of input and output.
        irp->buffer.assign(std::max<std::size_t>(in.size(), io->length()), 0);
        std::copy(in.begin(), in.end(), irp->buffer.begin());
        irp->AssociatedIrp.SystemBuffer = irp->buffer.empty() ? nullptr : irp->buffer.data();
        irp->Stack.DeviceIoControl.IoControlCode = io->controlCode();
        irp->Stack.DeviceIoControl.InputBufferLength = static_cast<ULONG>(in.size());
        irp->Stack.DeviceIoControl.OutputBufferLength = io->length();
        irp->outputRoom = io->length();
        irp->io = io;
        request(irp);
    }

    // The handle is gone: its waiting requests are cancelled (cleanup), later ones are refused,
    // and the driver lets the file go (close).
    void closed() override {
        auto& k = Kernel::get();
        auto cleanup = Requests::newIrp(IRP_MJ_CLEANUP, 0, &file_);
        {
            std::lock_guard<std::mutex> lk(dev_->lock);
            closing_ = true;
            k.requests.call(dev_, cleanup);
        }
        Requests::wait(cleanup);
        if (const int n = k.requests.runningFor(&file_); n > 0)
            k.log.fault(dev_->Name + ": " + std::to_string(n) + " requests still running after cleanup");
        DeviceLife::send(dev_, Requests::newIrp(IRP_MJ_CLOSE, 0, &file_));
        k.life.fileClosed(dev_);
    }

private:
    // A system buffer larger than the kernel gives: the request fails as its allocation would,
    // before anything is allocated or the driver sees it.
    static bool TooLarge(const std::shared_ptr<qel::devio::IoRequest>& io, std::size_t bytes) {
        if (bytes <= kMaxSystemBufferBytes) return false;
        io->fail(RtlNtStatusToDosError(STATUS_INSUFFICIENT_RESOURCES));
        return true;
    }

    void transfer(const std::shared_ptr<qel::devio::IoRequest>& io, UCHAR major) {
        if (TooLarge(io, io->length())) return;
        auto irp = Requests::newIrp(major, 0, &file_);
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
        request(irp);
    }

    // A request of the file, unless its close began. The machine's description is looked at
    // first: a device taken out of it is stopped before the request meets it.
    void request(const std::shared_ptr<IrpBox>& irp) {
        Kernel::get().syncNowAndThen();
        std::lock_guard<std::mutex> lk(dev_->lock);
        if (closing_) {
            irp->io->fail(ERROR_INVALID_HANDLE);
            return;
        }
        Kernel::get().requests.call(dev_, irp);
    }

    DevObj* dev_;
    FILE_OBJECT file_;
    bool closing_ = false;  // under the device's lock
};

}  // namespace

std::shared_ptr<qel::devio::DeviceFile> DeviceLife::open(const std::string& win32Name, DWORD& error) {
    auto& k = Kernel::get();
    DevObj* dev = k.objects.resolve(win32Name);
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!dev || dev->removing) {
            error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        ++dev->openFiles;  // counted from now on, so the removal waits for this file
    }
    auto f = std::make_shared<WdmFile>(dev);
    auto create = Requests::newIrp(IRP_MJ_CREATE, 0, f->fileObject());
    bool refused = false;
    {
        std::lock_guard<std::mutex> lk(dev->lock);
        // The removal may have begun meanwhile: then the device is stopped, or about to be.
        {
            std::lock_guard<std::mutex> tl(m_);
            refused = dev->removing;
        }
        if (!refused) k.requests.call(dev, create);
    }
    const NTSTATUS st = refused ? STATUS_OBJECT_NAME_NOT_FOUND : Requests::wait(create);
    if (!NT_SUCCESS(st)) {
        fileClosed(dev);
        error = RtlNtStatusToDosError(st);
        return nullptr;
    }
    return f;
}

namespace {

std::shared_ptr<qel::devio::DeviceFile> OpenWin32Device(const std::string& path, DWORD, DWORD, DWORD& error) {
    auto& k = Kernel::get();
    k.sync();
    return k.life.open(path.substr(4), error);  // the name after "\\.\"
}

[[maybe_unused]] const int g_namespace = qel::devio::registerDeviceNamespace("\\\\.\\", OpenWin32Device);

}  // namespace

}  // namespace wdm::kernel
