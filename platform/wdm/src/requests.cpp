// Requests: an IRP handed to a device's driver, completed once by it (IoCompleteRequest), and
// back to the user-mode side of the request, if it has one.
#include "kernel.h"

namespace wdm::kernel {

// Only the major, minor and file fields of the stack location are set; every other field keeps the
// IrpBox default.
std::shared_ptr<IrpBox> Requests::newIrp(UCHAR major, UCHAR minor, PFILE_OBJECT file) {
    auto irp = std::make_shared<IrpBox>();
    irp->Stack.MajorFunction = major;
    irp->Stack.MinorFunction = minor;
    irp->Stack.FileObject = file;
    return irp;
}

NTSTATUS Requests::call(PDEVICE_OBJECT dev, const std::shared_ptr<IrpBox>& irp) {
    {
        std::lock_guard<std::mutex> lk(m_);
        // The request must be in live_ before dispatch, because the driver may complete it inside
        // fn or later on another thread, and complete treats a request missing from live_ as
        // already completed.
        live_[irp.get()] = irp;  // alive until completed
        ++sent_;
    }
    // If there is no driver object or no routine for this major function, the request is completed
    // here with STATUS_INVALID_DEVICE_REQUEST, so the caller still sees a completion.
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
    auto& log = Kernel::get().log;
    // The dispatch contract is checked under the request's own lock. A STATUS_PENDING return needs
    // markPending unless the request is already completed, and any other status needs the request
    // completed before dispatch returns.
    std::lock_guard<std::mutex> lk(irp->m);
    if (st == STATUS_PENDING && !irp->pendingMarked && !irp->completed)
        log.fault("request pended without IoMarkIrpPending (major " + std::to_string(irp->Stack.MajorFunction) + ")");
    if (st != STATUS_PENDING && !irp->completed)
        log.fault("dispatch returned without completing its request (major " +
                  std::to_string(irp->Stack.MajorFunction) + ")");
    return st;
}

// Blocks until complete sets completed and returns the final status; a request that is never
// completed blocks the caller indefinitely.
NTSTATUS Requests::wait(const std::shared_ptr<IrpBox>& irp) {
    std::unique_lock<std::mutex> lk(irp->m);
    irp->cv.wait(lk, [&] { return irp->completed; });
    return irp->IoStatus.Status;
}

void Requests::complete(IRP* raw) {
    auto* irp = static_cast<IrpBox*>(raw);
    auto& log = Kernel::get().log;
    // keep takes the reference from live_, so the box stays alive for the rest of this call even
    // if every other owner lets it go.
    std::shared_ptr<IrpBox> keep;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = live_.find(irp);
        if (it != live_.end()) {
            keep = std::move(it->second);
            live_.erase(it);
        }
    }
    if (!keep) {
        log.fault("IoCompleteRequest of a request that is not running (completed twice?)");
        return;
    }
    const IO_STACK_LOCATION& s = irp->Stack;
    auto& st = irp->IoStatus;
    // An answer longer than its room is logged and cut to fit. For example, room 4 and Information
    // 12 give a fault reading "12 bytes into 4 bytes", and the caller receives 4 bytes.
    if (s.MajorFunction == IRP_MJ_DEVICE_CONTROL && NT_SUCCESS(st.Status) && st.Information > irp->outputRoom) {
        log.fault("device control 0x" + Hex(s.DeviceIoControl.IoControlCode) + " answered " +
                  std::to_string(st.Information) + " bytes into " + std::to_string(irp->outputRoom) +
                  " bytes of room");
        st.Information = irp->outputRoom;
    }
    if (s.MajorFunction == IRP_MJ_READ && NT_SUCCESS(st.Status) && st.Information > s.Read.Length) {
        log.fault("read answered more than its length");
        st.Information = s.Read.Length;
    }
    // The user-mode side gets its result before completed is set, so anyone woken by wait sees it
    // already delivered.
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

void Requests::markPending(IRP* raw) {
    auto* irp = static_cast<IrpBox*>(raw);
    std::lock_guard<std::mutex> lk(irp->m);
    irp->pendingMarked = true;
}

// Counts the requests for this file that have been sent and not yet completed.
int Requests::runningFor(PFILE_OBJECT file) {
    std::lock_guard<std::mutex> lk(m_);
    int n = 0;
    for (auto& [p, irp] : live_) n += irp->Stack.FileObject == file;
    return n;
}

std::uint64_t Requests::sent() {
    std::lock_guard<std::mutex> lk(m_);
    return sent_;
}

}  // namespace wdm::kernel
