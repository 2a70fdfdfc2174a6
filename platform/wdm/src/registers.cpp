// Register windows: a device's memory resource mapped as address space nobody may touch, so a
// driver that reads its registers through a plain pointer faults at once; READ_/WRITE_REGISTER_*
// find the device and offset an address reaches here.
#include <sys/mman.h>

#include "kernel.h"

namespace wdm::kernel {

// Reserves a window for a device memory resource and returns its base, or null if no bus device
// covers the range, the length is zero or mmap fails. The reservation is the length rounded up and
// mapped PROT_NONE, so any plain access through the pointer faults. The window is keyed by base
// and keeps the exact length, because unmap must match it and target checks bounds against it.
void* Registers::map(std::uint64_t start, std::size_t length) {
    std::shared_ptr<BusDevice> dev = Kernel::get().bus.deviceAt(start, length);
    if (!dev || length == 0) return nullptr;
    const std::size_t reserved = RoundUp(length);
    void* p = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::unique_lock<std::shared_mutex> wl(m_);
    windows_[reinterpret_cast<std::uintptr_t>(p)] = {reinterpret_cast<std::uintptr_t>(p), length, reserved, dev};
    return p;
}

// Both the base and the length must match a window that map recorded, or a fault is logged and
// nothing changes; the fault is logged after the lock is released. munmap is given the rounded
// reservation, because that is the size that was mapped.
void Registers::unmap(void* base, std::size_t length) {
    std::unique_lock<std::shared_mutex> wl(m_);
    auto it = windows_.find(reinterpret_cast<std::uintptr_t>(base));
    if (it == windows_.end() || it->second.length != length) {
        wl.unlock();
        Kernel::get().log.fault("MmUnmapIoSpace of a window that is not mapped");
        return;
    }
    munmap(base, it->second.reserved);
    windows_.erase(it);
}

// Windows never overlap, so upper_bound followed by one step back finds the only window that could
// contain the address. With a window at base B and length 0x20, a 4-byte access at B+0x1C gives
// offset 0x1C. At B+0x1E it fails alignment, and at B+0x20 it runs past the end. On failure the
// function returns null and leaves offset unset.
std::shared_ptr<BusDevice> Registers::target(const volatile void* addr, int width, ULONG& offset) {
    const auto a = reinterpret_cast<std::uintptr_t>(addr);
    {
        std::shared_lock<std::shared_mutex> wl(m_);
        auto it = windows_.upper_bound(a);
        if (it != windows_.begin()) {
            --it;
            const Window& w = it->second;
            if (a >= w.base && a + width <= w.base + w.length && (a - w.base) % width == 0) {
                offset = static_cast<ULONG>(a - w.base);
                return w.device;
            }
        }
    }
    Kernel::get().log.fault("register access of " + std::to_string(width) + " bytes outside every register window");
    return nullptr;
}

// Linear scan that reports whether the device still has at least one mapped window.
bool Registers::anyWindowOf(const std::shared_ptr<BusDevice>& device) {
    std::shared_lock<std::shared_mutex> wl(m_);
    for (auto& [b, w] : windows_)
        if (w.device == device) return true;
    return false;
}

}  // namespace wdm::kernel
