// User mappings: an MDL's pages mapped again into the process with MAP_32BIT, so the user
// address fits a 32-bit field and is a real pointer to the same memory.
#include <sys/mman.h>

#include <algorithm>

#include "kernel.h"

namespace wdm::kernel {

// Fails when memory.offsetOf cannot place the range. The MDL records the offset into the memory
// backing file, and it goes into mdls_ so that mappedIn can see it.
PMDL UserMappings::allocate(void* va, ULONG length) {
    std::size_t offset = 0;
    if (!Kernel::get().memory.offsetOf(va, length, offset)) return nullptr;
    auto* mdl = new MDL;
    mdl->offset = offset;
    mdl->length = length;
    std::lock_guard<std::mutex> lk(m_);
    mdls_.push_back(mdl);
    return mdl;
}

void* UserMappings::map(PMDL mdl) {
    auto& log = Kernel::get().log;
    if (!mdl->built) {
        log.fault("MDL mapped before it was built");
        return nullptr;
    }
    // Under the table's lock: another device's removal looks at every mapping (mappedIn).
    std::lock_guard<std::mutex> lk(m_);
    // This check runs under the same lock as mappedIn, so a concurrent count sees each MDL either
    // mapped or not.
    if (mdl->userMapping) {
        log.fault("MDL mapped into user mode twice");
        return nullptr;
    }
    // The mapping must start on a page boundary. With a 4096-byte page, an offset of 5000 maps
    // from 4096, and the pointer returned is p plus 904.
    const std::size_t first = mdl->offset / kPage * kPage;
    const std::size_t len = RoundUp(mdl->offset + mdl->length) - first;
    // A shared mapping of the backing fd means device writes into those pages are visible through
    // this pointer. MAP_32BIT places the mapping in the low 2 GiB, so the address fits a 32-bit
    // field.
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, Kernel::get().memory.fd(),
                   static_cast<off_t>(first));
    if (p == MAP_FAILED) return nullptr;
    mdl->userMapping = p;
    mdl->mappedLength = len;
    return static_cast<std::uint8_t*>(p) + (mdl->offset - first);
}

void UserMappings::unmap(void* user, PMDL mdl) {
    std::lock_guard<std::mutex> lk(m_);
    // The pointer must be exactly the one map returned, recomputed the same way from the offset.
    if (!mdl->userMapping ||
        user != static_cast<std::uint8_t*>(mdl->userMapping) + (mdl->offset - mdl->offset / kPage * kPage)) {
        Kernel::get().log.fault("MmUnmapLockedPages of an address the MDL did not map");
        return;
    }
    munmap(mdl->userMapping, mdl->mappedLength);
    mdl->userMapping = nullptr;
}

void UserMappings::free(PMDL mdl) {
    std::lock_guard<std::mutex> lk(m_);
    // A mapping still present at free time is logged as a fault and then removed. The MDL leaves
    // mdls_ before it is deleted, so mappedIn never reads a freed MDL.
    if (mdl->userMapping) {
        Kernel::get().log.fault("MDL freed while still mapped into user mode");
        munmap(mdl->userMapping, mdl->mappedLength);
    }
    mdls_.erase(std::remove(mdls_.begin(), mdls_.end(), mdl), mdls_.end());
    delete mdl;
}

int UserMappings::mappedIn(std::size_t offset, std::size_t length) {
    std::lock_guard<std::mutex> lk(m_);
    int n = 0;
    // Only an MDL whose starting offset lies in [offset, offset+length) is counted; one that
    // starts before the range and runs into it is not counted.
    for (auto* mdl : mdls_) n += mdl->userMapping && mdl->offset >= offset && mdl->offset < offset + length;
    return n;
}

}  // namespace wdm::kernel
