// DMA memory: a 64 MiB memfd stands for the machine's physical memory (32-bit addresses from
// 0x01000000); bus-master adapters give common buffers in it, and bus devices reach it with
// physicalRead and physicalWrite.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kernel.h"

namespace wdm::kernel {

namespace {
// 64 MiB, so physical addresses run from 0x01000000 to 0x04FFFFFF.
constexpr std::size_t kPhysicalSize = 64u << 20;      // simulated RAM
constexpr std::uint32_t kPhysicalBase = 0x01000000u;  // its first physical address
}  // namespace

// Creates and maps the backing memory once under initM_; a failure leaves fd_ unset so the next
// call tries again.
bool DmaMemory::init() {
    std::lock_guard<std::mutex> lk(initM_);
    if (fd_ >= 0) return true;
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
    view_ = static_cast<std::uint8_t*>(p);
    fd_ = fd;
    return true;
}

// Only 32-bit bus masters get an adapter; its MaximumLength caps each common buffer, and it stays
// listed until putAdapter deletes it.
PDMA_ADAPTER DmaMemory::getAdapter(PDEVICE_OBJECT pdo, const DEVICE_DESCRIPTION* d) {
    if (!d || !d->Master || !d->Dma32BitAddresses) return nullptr;
    std::lock_guard<std::mutex> lk(m_);
    auto* a = new DMA_ADAPTER;
    a->pdo = pdo;
    a->maximumLength = d->MaximumLength;
    adapters_.push_back(a);
    return a;
}

// An unknown pointer is reported and left alone; an adapter with buffers still out is reported yet
// still deleted. The fault is logged after m_ is released.
void DmaMemory::putAdapter(PDMA_ADAPTER a) {
    std::string problem;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = std::find(adapters_.begin(), adapters_.end(), a);
        if (it == adapters_.end()) {
            problem = "PutDmaAdapter of an unknown adapter";
        } else {
            if (a->buffers > 0) problem = "DMA adapter put back with " + std::to_string(a->buffers) + " common buffers";
            adapters_.erase(it);
            delete a;
        }
    }
    if (!problem.empty()) Kernel::get().log.fault(problem);
}

// Zero length, more than the adapter's maximum, or memory that cannot be set up gives null. Skips
// are used up before failures: failCommonBuffers(2, 1) lets one succeed, fails two, then allows
// all.
void* DmaMemory::allocCommon(PDMA_ADAPTER a, ULONG length, PHYSICAL_ADDRESS* logical) {
    if (!a || length == 0 || length > a->maximumLength || !init()) return nullptr;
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
    // First fit over allocations ordered by offset. With page P, buffers at [P, 3P) and [4P, 5P),
    // a 2P request moves past the first to 3P, finds the P gap too small, and lands at 5P.
    std::size_t at = kPage;  // physical page 0 stays unused
    for (auto& [off, al] : allocations_) {
        if (off >= at + len) break;
        at = off + al.length;
    }
    if (at + len > kPhysicalSize) return nullptr;
    allocations_[at] = {at, len, a};
    ml.unlock();
    // Zeroed so each driver starts from clean memory.
    std::memset(view_ + at, 0, len);
    std::lock_guard<std::mutex> lk(m_);
    ++a->buffers;
    // Logical address is base plus offset: offset 0x2000 gives 0x01002000.
    logical->QuadPart = kPhysicalBase + at;
    return view_ + at;
}

void DmaMemory::freeCommon(PDMA_ADAPTER a, PHYSICAL_ADDRESS logical, void* va) {
    auto& k = Kernel::get();
    const std::size_t off = static_cast<std::size_t>(logical.QuadPart - kPhysicalBase);
    std::size_t len = 0;
    {
        std::unique_lock<std::shared_mutex> ml(memM_);
        auto it = allocations_.find(off);
        // The buffer must be one this adapter got at this exact virtual address; otherwise nothing
        // is freed.
        if (it == allocations_.end() || it->second.adapter != a || va != view_ + off) {
            ml.unlock();
            k.log.fault("FreeCommonBuffer of a buffer this adapter did not give");
            return;
        }
        len = it->second.length;
        allocations_.erase(it);
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        --a->buffers;
    }
    // One fault for each user mapping still covering the freed range.
    for (int n = k.mappings.mappedIn(off, len); n > 0; --n) k.log.fault("common buffer freed while mapped into user mode");
}

bool DmaMemory::physical(std::uint32_t address, std::size_t n, std::uint8_t* in, const std::uint8_t* out) {
    if (address < kPhysicalBase || !view_) return false;
    const std::size_t off = address - kPhysicalBase;
    std::shared_lock<std::shared_mutex> ml(memM_);
    // upper_bound then a step back finds the allocation starting at or below off. With one at
    // 0x1000 of length 0x2000, address 0x01002F00 and n 0x200 end at 0x3100, past 0x3000, so it
    // fails.
    auto it = allocations_.upper_bound(off);
    if (it == allocations_.begin()) return false;
    --it;
    if (off + n > it->first + it->second.length) return false;
    if (out) std::memcpy(view_ + off, out, n);
    else if (in) std::memcpy(in, view_ + off, n);
    return true;
}

void DmaMemory::failCommonBuffers(int n, int skip) {
    std::lock_guard<std::mutex> lk(m_);
    failCommon_ = n;
    skipCommon_ = skip;
}

bool DmaMemory::adapterLeftFor(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lk(m_);
    for (auto* a : adapters_)
        if (a->pdo == pdo) return true;
    return false;
}

// The whole range must lie inside the mapped memory; zero length is refused.
bool DmaMemory::offsetOf(const void* va, ULONG length, std::size_t& offset) {
    const auto* p = static_cast<const std::uint8_t*>(va);
    if (!view_ || p < view_ || p + length > view_ + kPhysicalSize || length == 0) return false;
    offset = static_cast<std::size_t>(p - view_);
    return true;
}

}  // namespace wdm::kernel
