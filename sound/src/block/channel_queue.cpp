/*
 * Implements the channel queue behind one mutex. Push trims the front to make room and then
 * appends, the pop calls take from the front, and Clear swaps the whole deque out. Blocks that are
 * dropped or cleared are destroyed only after the lock is released, so freeing memory never holds
 * up the other thread.
 */
#include "block/channel_queue.h"

namespace qel::sound {

void ChannelQueue::SetBound(std::size_t bound) {
    std::lock_guard lock(mutex_);
    bound_ = bound;
}

void ChannelQueue::Push(AudioBlockPtr block, std::uint8_t level, std::uint16_t marks) {
    if (!block) return;
    QueuedBlock dropped;  // freed outside the lock
    {
        std::lock_guard lock(mutex_);
        // Suppose the bound is 3 and three blocks are held: one is dropped before the append,
        // leaving three. After SetBound lowers the bound, this loop can drop several blocks at
        // once.
        const std::size_t keep = bound_ == 0 ? 1 : bound_;
        while (!blocks_.empty() && blocks_.size() >= keep) {
            dropped = std::move(blocks_.front());
            blocks_.pop_front();
        }
        blocks_.push_back(QueuedBlock{std::move(block), level, marks});
    }
}

AudioBlockPtr ChannelQueue::Pop() {
    std::lock_guard lock(mutex_);
    if (blocks_.empty()) return nullptr;
    AudioBlockPtr b = std::move(blocks_.front().block);
    blocks_.pop_front();
    return b;
}

bool ChannelQueue::PopWithMarks(QueuedBlock& out) {
    std::lock_guard lock(mutex_);
    if (blocks_.empty()) return false;
    out = std::move(blocks_.front());
    blocks_.pop_front();
    return true;
}

bool ChannelQueue::PopCounted(QueuedBlock& out, std::atomic<std::int32_t>& startCount) {
    std::lock_guard lock(mutex_);
    const std::int32_t count = startCount.load();
    // A positive startCount of 2 holds blocks back until three are queued. A zero or negative
    // count releases any queued block.
    if (blocks_.empty() || (count > 0 && blocks_.size() <= static_cast<std::size_t>(count))) return false;
    out = std::move(blocks_.front());
    blocks_.pop_front();
    startCount.store(0);
    return true;
}

std::size_t ChannelQueue::Size() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

void ChannelQueue::Clear() {
    std::deque<QueuedBlock> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(blocks_);
    }
}

}  // namespace qel::sound
