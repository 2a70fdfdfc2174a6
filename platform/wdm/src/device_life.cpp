// A device's life as its driver sees it, in the order it happens: START with its resources, then
// any number of opens (IRP_MJ_CREATE), requests (device control, read, write) and closes
// (IRP_MJ_CLEANUP, then IRP_MJ_CLOSE), then STOP when it leaves the bus and REMOVE once its last
// file has closed. User mode reaches it through the "\\.\" device files below.
#include "kernel.h"

namespace wdm::kernel {

// ---- plug and play ---------------------------------------------------------------------------------

NTSTATUS DeviceLife::start(PDEVICE_OBJECT fdo, const CM_RESOURCE_LIST& resources) {
    auto irp = Requests::newIrp(IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr);
    irp->Stack.StartDevice.AllocatedResourcesTranslated = &resources;
    return Kernel::get().requests.callAndWait(fdo, irp);
}

void DeviceLife::stop(PDEVICE_OBJECT fdo) {
    Kernel::get().requests.callAndWait(fdo, Requests::newIrp(IRP_MJ_PNP, IRP_MN_STOP_DEVICE, nullptr));
}

void DeviceLife::remove(PDEVICE_OBJECT fdo) {
    Kernel::get().requests.callAndWait(fdo, Requests::newIrp(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr));
}

void DeviceLife::beginRemoval(DevObj* fdo) {
    std::lock_guard<std::mutex> lk(m_);
    fdo->removing = true;
}

bool DeviceLife::removing(DevObj* fdo) {
    std::lock_guard<std::mutex> lk(m_);
    return fdo->removing;
}

bool DeviceLife::idle(DevObj* fdo) {
    std::lock_guard<std::mutex> lk(m_);
    return fdo->openFiles == 0;
}

void DeviceLife::fileOpened(DevObj* dev, int delta) {
    bool finish = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        dev->openFiles += delta;
        finish = delta < 0 && dev->openFiles == 0 && dev->removing;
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
        auto irp = Requests::newIrp(IRP_MJ_DEVICE_CONTROL, 0, &file_);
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
        Kernel::get().requests.call(dev_, irp);
    }

    void closed() override {
        auto& k = Kernel::get();
        k.requests.callAndWait(dev_, Requests::newIrp(IRP_MJ_CLEANUP, 0, &file_));
        if (const int n = k.requests.runningFor(&file_); n > 0)
            k.log.fault(dev_->Name + ": " + std::to_string(n) + " requests still running after cleanup");
        k.requests.callAndWait(dev_, Requests::newIrp(IRP_MJ_CLOSE, 0, &file_));
        k.life.fileOpened(dev_, -1);
    }

private:
    void transfer(const std::shared_ptr<qel::devio::IoRequest>& io, UCHAR major) {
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
        Kernel::get().requests.call(dev_, irp);
    }

    DevObj* dev_;
    FILE_OBJECT file_;
};

}  // namespace

std::shared_ptr<qel::devio::DeviceFile> OpenWin32Device(const std::string& path, DWORD, DWORD, DWORD& error) {
    auto& k = Kernel::get();
    k.sync();
    const std::string name = path.substr(4);  // after "\\.\"
    DevObj* dev = k.objects.resolve(name);
    if (!dev || k.life.removing(dev)) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    k.life.fileOpened(dev, +1);
    auto f = std::make_shared<WdmFile>(dev);
    const NTSTATUS st = k.requests.callAndWait(dev, Requests::newIrp(IRP_MJ_CREATE, 0, f->fileObject()));
    if (!NT_SUCCESS(st)) {
        k.life.fileOpened(dev, -1);
        error = RtlNtStatusToDosError(st);
        return nullptr;
    }
    return f;
}

namespace {
[[maybe_unused]] const int g_namespace = qel::devio::registerDeviceNamespace("\\\\.\\", OpenWin32Device);
}  // namespace

}  // namespace wdm::kernel
