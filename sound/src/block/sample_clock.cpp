#include "block/sample_clock.h"

#include <algorithm>
#include <cmath>

#include "win/clock.h"

namespace qel::sound {

namespace {
// Closer than this (about a nanosecond) two times are the same.
constexpr double kSameDays = 1e-14;
}  // namespace

void SampleClock::Start(std::uint32_t rate, std::uint32_t toleranceMs) {
    rate_ = std::max<std::uint32_t>(rate, 1);
    SetTolerance(toleranceMs);
    Restart();
}

void SampleClock::SetTolerance(std::uint32_t toleranceMs) { toleranceDays_ = double(toleranceMs) / kMsPerDay; }

void SampleClock::Restart() {
    anchors_.clear();
    arrived_ = 0;
    handedOn_ = 0;
    lateArrivals_ = 0;
    wallKnown_ = false;
    shift_ = shiftBefore_ = 0;
    steppedAtNs_ = std::numeric_limits<std::int64_t>::min() / 2;
}

double SampleClock::SamplesToDays(double n) const { return n / double(rate_) / 86400.0; }

void SampleClock::Push(const Anchor& a) {
    // A later anchor at the same sample replaces the earlier one.
    if (!anchors_.empty() && anchors_.back().index == a.index) anchors_.pop_back();
    anchors_.push_back(a);
    lateArrivals_ = 0;
}

void SampleClock::FollowWallClock() {
    // The two clocks are read close together, so no pause of this thread comes between them and
    // looks like a step; a look that cannot get them so waits for the next observation.
    constexpr std::int64_t kReadTogetherNs = 2'000'000;
    Clock& c = qel::clock();
    constexpr int kTries = 3;
    for (int tries = 0; tries < kTries; ++tries) {
        const std::int64_t before = c.monotonicNs();
        const double local = c.localDateTime();
        const std::int64_t after = c.monotonicNs();
        // The first look takes its last reading however slow: the stream needs a reference.
        if (after - before > kReadTogetherNs && (wallKnown_ || tries + 1 < kTries)) continue;
        const double offset = local - (double(before) + double(after - before) / 2) / 1e9 / 86400.0;
        if (!wallKnown_) {
            wallKnown_ = true;
            wallOffset_ = offset;
        } else if (std::fabs(offset - wallOffset_) * kMsPerDay >= double(kWallStepMs)) {
            shiftBefore_ = shift_;
            shift_ += offset - wallOffset_;
            wallOffset_ = offset;
            steppedAtNs_ = after;
        }
        lookedAtNs_ = after;
        return;
    }
}

double SampleClock::MonotonicDays() { return double(qel::clock().monotonicNs()) / 1e9 / 86400.0; }

void SampleClock::AnchorNext(double dateTime) {
    FollowWallClock();
    dateTime -= shift_;
    const double after = anchors_.empty() ? kNoBound : Steady(arrived_);
    const double t = std::max(dateTime, after);
    Push({arrived_, t, t, t, true});
}

void SampleClock::Refine(double lowFirst, double highFirst) {
    Anchor& a = anchors_.back();
    if (a.fixed || a.index < handedOn_) return;  // its stamps are out, or the device gave it
    const double back = SamplesToDays(double(arrived_ - a.index));
    const double high = highFirst - back, low = lowFirst - back;  // what they say of the anchor
    if (high < a.time) {
        a.time = std::max(high, a.floor);
    } else if (low > a.time && low <= a.ceiling) {
        a.time = low;
    }
    a.ceiling = std::min(a.ceiling, high);
    // A gap that shrank to nothing is no gap: the stretch runs on from the one before.
    if (anchors_.size() > 1 && a.time <= a.floor + kSameDays) anchors_.pop_back();
}

void SampleClock::ArriveBetween(std::uint64_t n, double heardAfter, double heardBy) {
    if (n == 0) return;
    FollowWallClock();
    // An observation the device took just before a step it may give just after: the one of the
    // two local times that lets it fit the count is the one it was taken in.
    double shift = shift_;
    if (!anchors_.empty() && lookedAtNs_ - steppedAtNs_ < kStepRaceNs) {
        const double due = Steady(arrived_) + SamplesToDays(double(n));
        if (std::fabs(heardBy - shiftBefore_ - due) < std::fabs(heardBy - shift_ - due)) shift = shiftBefore_;
    }
    heardBy -= shift;
    if (heardAfter != kNoBound) heardAfter -= shift;
    const double span = SamplesToDays(double(n));
    const double highFirst = heardBy - span;  // the first of them heard by then
    const double lowFirst = heardAfter == kNoBound ? kNoBound : std::min(heardAfter, heardBy) - span;
    if (anchors_.empty()) {
        Push({arrived_, highFirst, kNoBound, highFirst, false});
        arrived_ += n;
        return;
    }
    Refine(lowFirst, highFirst);
    const double counted = Steady(arrived_);
    if (lowFirst - counted > toleranceDays_) {
        // Heard later than the count allows even at the earliest: sound was lost right before.
        Push({arrived_, lowFirst, counted, highFirst, false});
    } else {
        const double late = highFirst - counted;
        const double partDays = std::max(toleranceDays_, double(kToleranceMs) / kMsPerDay);
        if (late <= partDays) {
            NotLate();
        } else {
            if (lateArrivals_ == 0) {
                lateFrom_ = arrived_;
                lateSince_ = heardBy;
                leastLate_ = late;
            }
            leastLate_ = std::min(leastLate_, late);
            ++lateArrivals_;
            if (lateArrivals_ >= kDriftSettleArrivals &&
                (heardBy - lateSince_) * kMsPerDay + 0.5 >= double(kDriftSettleMs)) {
                // The clocks parted: the stamps move on by the least lateness, from where it
                // began or the first sample not handed on.
                const std::uint64_t at = std::max({lateFrom_, handedOn_, anchors_.back().index});
                const double from = Steady(at);
                Push({at, from + leastLate_, from, from + leastLate_, false});
            }
        }
    }
    arrived_ += n;
}

void SampleClock::Lost(std::uint64_t n) {
    if (n == 0 || anchors_.empty()) return;
    const double t = Steady(arrived_) + SamplesToDays(double(n));
    Push({arrived_, t, t, t, true});
}

double SampleClock::Steady(std::uint64_t index) const {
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
    handedOn_ = std::max(handedOn_, index);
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
