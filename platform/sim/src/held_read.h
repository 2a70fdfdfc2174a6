// The overlapped interrupt read a simulated USB adapter keeps until it has something for the
// host, as the device does; one shared wake-up thread serves it when its time comes.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/lineadapter.h"
#include "win/devio.h"

namespace qel::sim::detail {

// Up to room bytes of the interrupt packets queued (each with its dueNs and bytes) that are due
// by now, oldest first; a packet that does not fit whole leaves its rest at the front.
template <class Queue>
std::vector<std::uint8_t> TakeDue(Queue& queue, std::size_t room, std::int64_t now) {
    std::vector<std::uint8_t> out;
    while (out.size() < room && !queue.empty() && queue.front().dueNs <= now) {
        auto& q = queue.front().bytes;
        const std::size_t n = std::min(room - out.size(), q.size());
        out.insert(out.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
        if (q.empty()) queue.pop_front();
    }
    return out;
}

class HeldRead {
public:
    // Keeps io when it is overlapped and no other read is kept (one the host cancelled no
    // longer counts). False: the caller answers io now.
    bool take(const std::shared_ptr<devio::IoRequest>& io, std::int64_t now) {
        if (io_ && !io_->pending()) io_.reset();
        if (!io->overlapped() || io_) return false;
        io_ = io;
        sinceNs_ = now;
        return true;
    }
    // The kept read if it still runs and may be served now; one whose pipe stalls goes to the
    // requests the stall keeps.
    devio::IoRequest* running(bool alive, bool stalled, std::vector<std::shared_ptr<devio::IoRequest>>& stalledList) {
        if (!io_) return nullptr;
        if (!io_->pending() || !alive || stalled) {
            if (stalled && io_->pending()) stalledList.push_back(io_);
            io_.reset();
            return nullptr;
        }
        return io_.get();
    }
    bool keptTooLong(std::int64_t now) const { return now - sinceNs_ >= kIdleReadHoldNs; }
    std::int64_t giveUpNs() const { return sinceNs_ + kIdleReadHoldNs; }
    void complete(const std::vector<std::uint8_t>& bytes) {
        auto io = std::move(io_);
        io_.reset();
        io->completeRead(bytes);
    }
    void fail(DWORD error) {
        if (!io_) return;
        io_->fail(error);
        io_.reset();
    }
    // Has owner.serviceHeld() called under owner.m when the clock reaches wake, unless an
    // earlier wake-up is coming. Owner keeps this object as its member heldRead.
    template <class Owner>
    void wakeAt(Owner& owner, std::int64_t wake, std::int64_t now) {
        if (wake >= wakeNs_ && wakeNs_ > now) return;
        wakeNs_ = wake;
        std::weak_ptr<Owner> self = owner.weak_from_this();
        WakeAt(&owner, wake, [self] {
            if (auto p = self.lock()) {
                std::lock_guard<std::mutex> lk(p->m);
                p->heldRead.wakeNs_ = std::numeric_limits<std::int64_t>::max();
                p->serviceHeld();
            }
        });
    }

private:
    std::shared_ptr<devio::IoRequest> io_;
    std::int64_t sinceNs_ = 0;
    std::int64_t wakeNs_ = std::numeric_limits<std::int64_t>::max();  // the wake-up asked for
};

}  // namespace qel::sim::detail
