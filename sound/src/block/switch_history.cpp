/*
 * Keeps the host's on/off switches oldest first in a deque under one mutex. before_ holds the
 * state in force ahead of the oldest kept switch. Set appends only real changes and, past kBound,
 * folds the oldest switch into before_. ForgetUpTo folds switches in the same way by time. Every
 * query scans the kept switches.
 */
#include "block/switch_history.h"

namespace qel::sound {

bool SwitchHistory::Set(bool on, double time) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Comparing with latest_ rather than the last kept switch makes a repeated call do nothing
    // even after every switch was folded away.
    if (latest_.load(std::memory_order_relaxed) == on) return false;
    kept_.push_back({time, on});
    if (kept_.size() > kBound) {
        before_ = kept_.front().on;
        kept_.pop_front();
    }
    latest_.store(on, std::memory_order_relaxed);
    return true;
}

void SwitchHistory::Reset(bool on) {
    std::lock_guard<std::mutex> lk(mutex_);
    kept_.clear();
    before_ = on;
    latest_.store(on, std::memory_order_relaxed);
}

bool SwitchHistory::AtLocked(double time) const {
    // The scan runs from the newest switch, so the first one at or before time wins. Of switches
    // at equal times, the one set last decides.
    for (auto s = kept_.rbegin(); s != kept_.rend(); ++s)
        if (s->time <= time) return s->on;
    return before_;
}

bool SwitchHistory::At(double time) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return AtLocked(time);
}

bool SwitchHistory::OffWithin(double since, double until) const {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const Switch& s : kept_)
        if (!s.on && s.time > since && s.time <= until) return true;
    return false;
}

bool SwitchHistory::At(double time, double since, bool* offSince) const {
    std::lock_guard<std::mutex> lk(mutex_);
    bool off = false;
    for (const Switch& s : kept_) off = off || (!s.on && s.time > since && s.time <= time);
    if (offSince) *offSince = off;
    return AtLocked(time);
}

std::optional<SwitchHistory::Switch> SwitchHistory::After(double time) const {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const Switch& s : kept_)
        if (s.time > time) return s;
    return std::nullopt;
}

void SwitchHistory::ForgetUpTo(double time) {
    std::lock_guard<std::mutex> lk(mutex_);
    while (!kept_.empty() && kept_.front().time <= time) {
        before_ = kept_.front().on;
        kept_.pop_front();
    }
}

}  // namespace qel::sound
