// The block queue of one channel and its alarm latch. The capture side appends (dropping the
// oldest block when the bound is reached) and sets the latch; the host's thread pops and reads
// the latch. A lock per queue keeps an append-with-drop and a pop from interleaving.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "block/audio_block_ptr.h"

namespace qel::sound {

// Flag word kept beside each queued block: low byte the channel's threshold in percent.
constexpr std::uint16_t kMarkAlarmOn = 0x100;           // alarm detection was on
constexpr std::uint16_t kMarkThresholdReached = 0x200;  // the block's level reached the threshold

struct QueuedBlock {
    AudioBlockPtr block;
    std::uint8_t level = 0;
    std::uint16_t marks = 0;
};

class ChannelQueue {
public:
    explicit ChannelQueue(std::size_t bound = 1) : bound_(bound) {}
    ChannelQueue(const ChannelQueue&) = delete;
    ChannelQueue& operator=(const ChannelQueue&) = delete;

    // Most blocks held at once; a bound of 0 behaves as 1 (the newest block is always kept).
    void SetBound(std::size_t bound);
    // Appends a block with its level and flag word; when the queue already holds the bound, the
    // oldest blocks are freed first. A null block is ignored.
    void Push(AudioBlockPtr block, std::uint8_t level, std::uint16_t marks);
    // The oldest block (null when empty); the caller owns it.
    AudioBlockPtr Pop();
    // The oldest block with its level and flag word; false when empty.
    bool PopWithMarks(QueuedBlock& out);
    // As PopWithMarks, held back while the queue holds no more blocks than startCount; the first
    // block given sets startCount to 0 (a start count lets a channel fill up before it plays).
    bool PopCounted(QueuedBlock& out, std::atomic<std::int32_t>& startCount);
    std::size_t Size() const;
    // Frees every queued block.
    void Clear();

private:
    mutable std::mutex mutex_;
    std::deque<QueuedBlock> blocks_;
    std::size_t bound_;
};

// One alarm flag: set by the capture side, read-and-cleared by the host in one atomic step, so a
// latch set while the host reads is either seen by this read or kept for the next.
class AlarmLatch {
public:
    void Set() { flag_.store(true, std::memory_order_release); }
    bool IsSet() const { return flag_.load(std::memory_order_acquire); }
    // Gives the latch and clears it.
    bool Take() { return flag_.exchange(false, std::memory_order_acq_rel); }
    void Clear() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

}  // namespace qel::sound
