#include "block/sample_clock.h"

#include <algorithm>

#include "win/clock.h"

namespace qel::sound {

void SampleClock::Start(std::uint32_t rate, std::uint32_t toleranceMs) {
    rate_ = std::max<std::uint32_t>(rate, 1);
    SetTolerance(toleranceMs);
    Restart();
}

void SampleClock::SetTolerance(std::uint32_t toleranceMs) { toleranceDays_ = double(toleranceMs) / kMsPerDay; }

void SampleClock::Restart() {
    anchors_.clear();
    arrived_ = 0;
    lateArrivals_ = 0;
}

double SampleClock::SamplesToDays(double n) const { return n / double(rate_) / 86400.0; }

void SampleClock::Reanchor(double time) {
    // A later anchor at the same sample replaces the earlier one.
    if (!anchors_.empty() && anchors_.back().index == arrived_) anchors_.pop_back();
    anchors_.push_back({arrived_, time});
    lateArrivals_ = 0;
}

void SampleClock::AnchorNext(double dateTime) { Reanchor(dateTime); }

void SampleClock::Arrive(std::uint64_t n, double heardBy, bool exact) {
    if (n == 0) return;
    const double heard = heardBy - SamplesToDays(double(n));  // when the first of them was heard
    if (anchors_.empty()) {
        Reanchor(heard);
    } else {
        const double counted = TimeOf(arrived_);
        const double late = heard - counted;
        if (late < -toleranceDays_ || (late > toleranceDays_ && exact)) {
            Reanchor(heard);
        } else if (late <= toleranceDays_) {
            lateArrivals_ = 0;
        } else {
            if (lateArrivals_ == 0) {
                lateSince_ = heardBy;
                leastLate_ = late;
            }
            leastLate_ = std::min(leastLate_, late);
            ++lateArrivals_;
            if (lateArrivals_ >= kSettleArrivals && (heardBy - lateSince_) * kMsPerDay + 0.5 >= kSettleMs)
                Reanchor(counted + leastLate_);
        }
    }
    arrived_ += n;
}

void SampleClock::Lost(std::uint64_t n) {
    if (n == 0 || anchors_.empty()) return;
    Reanchor(TimeOf(arrived_) + SamplesToDays(double(n)));
}

double SampleClock::TimeOf(std::uint64_t index) const {
    // The anchor in force at the index: the last one at or before it.
    auto it = std::upper_bound(anchors_.begin(), anchors_.end(), index,
                               [](std::uint64_t i, const Anchor& a) { return i < a.index; });
    if (it == anchors_.begin()) {
        if (anchors_.empty()) return 0;
        ++it;  // a sample before the first anchor counts back from it
    }
    const Anchor& a = *(it - 1);
    return a.time +
           (index >= a.index ? SamplesToDays(double(index - a.index)) : -SamplesToDays(double(a.index - index)));
}

void SampleClock::ForgetBefore(std::uint64_t index) {
    auto it = std::upper_bound(anchors_.begin(), anchors_.end(), index,
                               [](std::uint64_t i, const Anchor& a) { return i < a.index; });
    if (it - anchors_.begin() > 1) anchors_.erase(anchors_.begin(), it - 1);
}

bool SampleClock::RunsOn(std::uint64_t from, std::uint64_t to) const {
    for (const Anchor& a : anchors_)
        if (a.index > from && a.index <= to) return false;
    return true;
}

}  // namespace qel::sound
