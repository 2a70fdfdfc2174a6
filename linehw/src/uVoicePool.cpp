#include "uVoicePool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "uRoot.h"

namespace qel::linehw {

namespace {
VoiceBlockHeader* Header(std::uint8_t* block) { return reinterpret_cast<VoiceBlockHeader*>(block); }
constexpr std::uint32_t kBlockTime = 1'000'000;   // 100 ms
}  // namespace

std::uint64_t VoiceSound(std::uint16_t dataFormat, std::uint64_t count) {
    const std::uint64_t r = DataFormatRate(dataFormat);
    return r > 1 ? count * 10'000'000ull / r : 0;
}

// ---- a read ----

void TVoiceDelivery::Begin(std::uint64_t readTime, bool exact) {
    open_ = true;
    exact_ = exact;
    readTime_ = readTime;
    std::fill(left_.begin(), left_.end(), std::uint64_t{0});
}

void TVoiceDelivery::Add(std::int32_t line, std::uint64_t sound) {
    if (open_ && line >= 0 && static_cast<std::size_t>(line) < left_.size()) left_[static_cast<std::size_t>(line)] += sound;
}

std::uint64_t TVoiceDelivery::Time() const { return open_ ? readTime_ : NowFileTime(); }

TVoiceArrival TVoiceDelivery::Take(std::int32_t line, std::uint64_t sound) {
    std::uint64_t before = sound;
    bool exact = true;
    if (open_ && line >= 0 && static_cast<std::size_t>(line) < left_.size()) {
        std::uint64_t& left = left_[static_cast<std::size_t>(line)];
        before = std::max(left, sound);  // what is left holds this piece
        left = before - sound;
        exact = exact_;
    }
    const std::uint64_t t = Time();
    return {t > before ? t - before : 0, exact};
}

// ---- the pool ----

void TVoicePool::FreeMemory::operator()(std::uint8_t* p) const { munmap(p, bytes); }

namespace {
std::size_t PoolBytes(std::int32_t blocks) { return static_cast<std::size_t>(std::max(blocks, 1)) * kVoiceBlockSize; }
std::uint8_t* MapPool(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
}
}  // namespace

TVoicePool::TVoicePool(std::int32_t blocks, std::int32_t lines)
    : blocks_(blocks),
      pool_(MapPool(PoolBytes(blocks)), FreeMemory{PoolBytes(blocks)}),
      streams_(static_cast<std::size_t>(std::max(lines, 0))) {}

std::int32_t TVoicePool::Current(std::int32_t line) const {
    return line >= 0 && static_cast<std::size_t>(line) < streams_.size() ? streams_[static_cast<std::size_t>(line)].current
                                                                         : -1;
}

void TVoicePool::Break(std::int32_t line) {
    if (line < 0) {
        for (Stream& s : streams_) s.broken = true;
    } else if (static_cast<std::size_t>(line) < streams_.size()) {
        streams_[static_cast<std::size_t>(line)].broken = true;
    }
}

// Whether bytes continue the line's block: nothing was lost since its last bytes, the format is
// the same, and they were heard where the count places them, give or take kJoinGap. A new
// stream starts where the bytes were heard, or where the count and the lost time place them.
bool TVoicePool::Continues(Stream& s, std::uint16_t fmt, const TVoiceArrival& arrival, std::uint64_t& start) {
    start = arrival.heardBy;
    const bool joinable = !s.broken && s.current >= 0 && Header(Block(s.current))->DataFormat == fmt;
    if (!joinable) {
        s.lateArrivals = 0;
        return false;
    }
    const VoiceBlockHeader* h = Header(Block(s.current));
    const std::uint64_t end = std::uint64_t{h->StartTime} + h->Duration;
    const std::int64_t late = static_cast<std::int64_t>(arrival.heardBy - end);
    if (late >= -kJoinGap && late <= kJoinGap) {
        s.lateArrivals = 0;
        return true;
    }
    // Heard earlier than the count says: the count ran ahead of the adapter's clock. Heard
    // later, told exactly: a silence or a loss.
    if (late < 0 || arrival.exact) {
        s.lateArrivals = 0;
        return false;
    }
    // Later, but these bytes may have waited: lost only when it lasts.
    if (s.lateArrivals == 0) {
        s.lateSince = arrival.heardBy;
        s.leastLate = late;
    }
    s.leastLate = std::min(s.leastLate, late);
    ++s.lateArrivals;
    const auto lateFor = static_cast<std::int64_t>(arrival.heardBy - s.lateSince);
    if (s.lateArrivals < kSettleArrivals || lateFor < static_cast<std::int64_t>(kSettle)) return true;
    start = end + static_cast<std::uint64_t>(s.leastLate);
    s.lateArrivals = 0;
    return false;
}

TVoicePool::Result TVoicePool::Append(std::int32_t line, std::uint16_t fmt, std::int32_t count,
                                      const std::uint8_t* bytes, const TVoiceArrival& arrival, HandOver handOver,
                                      void* context) {
    if (line < 0 || static_cast<std::size_t>(line) >= streams_.size()) return Result::NoFirstBlock;
    Stream& s = streams_[static_cast<std::size_t>(line)];
    const std::uint64_t r = DataFormatRate(fmt);
    std::uint64_t start = 0;
    const bool goOn = Continues(s, fmt, arrival, start);
    s.broken = false;
    if (!goOn && !Next(line, s.current, fmt, start, handOver, context)) return Result::NoFirstBlock;
    while (count > 0) {
        std::uint8_t* block = Block(s.current);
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
            // The next block starts where this one ends; bytes of a format without a rate tell
            // no time, and theirs is when they were heard.
            const std::uint64_t next = r > 1 ? h->StartTime + h->Duration : arrival.heardBy;
            if (!Next(line, s.current, fmt, next, handOver, context)) return Result::NoNextBlock;
        }
    }
    return Result::Ok;
}

bool TVoicePool::Next(std::int32_t line, std::int32_t& current, std::uint16_t fmt, std::uint64_t start,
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
    h->StartTime = start;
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
