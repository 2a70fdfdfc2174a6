#include "uVoicePool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "uRoot.h"

namespace qel::linehw {

namespace {
VoiceBlockHeader* Header(std::uint8_t* block) { return reinterpret_cast<VoiceBlockHeader*>(block); }
constexpr std::int64_t kJoinGap = 500'000;        // 50 ms: a later packet starts a new block
constexpr std::uint32_t kBlockTime = 1'000'000;   // 100 ms
}  // namespace

void TVoicePool::FreeMemory::operator()(std::uint8_t* p) const { munmap(p, bytes); }

namespace {
std::size_t PoolBytes(std::int32_t blocks) { return static_cast<std::size_t>(std::max(blocks, 1)) * kVoiceBlockSize; }
std::uint8_t* MapPool(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
}
}  // namespace

TVoicePool::TVoicePool(std::int32_t blocks)
    : blocks_(blocks), pool_(MapPool(PoolBytes(blocks)), FreeMemory{PoolBytes(blocks)}) {}

TVoicePool::Result TVoicePool::Append(std::int32_t line, std::int32_t& cur, std::uint16_t fmt, std::int32_t count,
                                      const std::uint8_t* bytes, std::uint64_t arrival, HandOver handOver,
                                      void* context) {
    const std::uint64_t r = DataFormatRate(fmt);
    bool goOn = false;
    if (cur >= 0) {
        const VoiceBlockHeader* h = Header(Block(cur));
        const std::int64_t end = static_cast<std::int64_t>(h->StartTime) + h->Duration;
        const std::int64_t gap = static_cast<std::int64_t>(arrival) - end;
        goOn = h->DataFormat == fmt && (gap < 0 ? -gap : gap) <= kJoinGap;
    }
    if (!goOn && !Next(line, cur, fmt, arrival, handOver, context)) return Result::NoFirstBlock;
    while (count > 0) {
        std::uint8_t* block = Block(cur);
        VoiceBlockHeader* h = Header(block);
        std::int64_t total = static_cast<std::int64_t>(h->Length) + count;
        if (fmt == 3 || fmt == 19 || fmt == 27) {  // groups of 3 bytes
            if (total > kVoiceBlockMaxData) {
                total = 3198;
            } else {
                const std::int64_t t = total / 3 * 3;
                if (static_cast<std::uint64_t>(t) * 10'000'000ull / r > kBlockTime) total = t;
            }
        } else {
            total = std::min<std::int64_t>(total, kVoiceBlockMaxData);
        }
        const std::int64_t n = total - h->Length;
        if (n > 0) {
            std::memcpy(block + sizeof(VoiceBlockHeader) + h->Length, bytes, static_cast<std::size_t>(n));
            h->Length = static_cast<std::uint16_t>(h->Length + n);
            h->Duration = static_cast<std::uint32_t>(static_cast<std::uint64_t>(h->Length) * 10'000'000ull / r);
            bytes += n;
            count -= static_cast<std::int32_t>(n);
        }
        if (h->Duration >= kBlockTime || count > 0) {
            if (!Next(line, cur, fmt, arrival, handOver, context)) return Result::NoNextBlock;
        }
    }
    return Result::Ok;
}

bool TVoicePool::Next(std::int32_t line, std::int32_t& current, std::uint16_t fmt, std::uint64_t arrival,
                      HandOver handOver, void* context) {
    if (current >= 0) {
        std::uint8_t* block = Block(current);
        current = -1;
        handOver(context, line, block);
        // The channel frees the block when the host's callback has returned, on this thread; a
        // block still marked was taken by no channel (it went away meanwhile) and goes back.
        Header(block)->InUse = 0;
    }
    std::int32_t index;
    if (!Alloc(index)) return false;
    VoiceBlockHeader* h = Header(Block(index));
    h->StartTime = arrival;
    h->Duration = 0;
    h->DataFormat = fmt;
    h->Length = 0;
    current = index;
    return true;
}

bool TVoicePool::Alloc(std::int32_t& index) {
    // The lowest free block: the blocks being filled are at most one a line, so the search ends
    // after a few steps.
    for (std::int32_t i = 0; i < blocks_; ++i) {
        std::uint8_t* b = Block(i);
        if (Header(b)->InUse == 0) {
            Header(b)->InUse = 1;
            index = i;
            return true;
        }
    }
    return false;
}

}  // namespace qel::linehw
