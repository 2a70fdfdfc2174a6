// When each sample of a channel's stream was heard. A block's start is the time its first sample
// was heard: the clock counts samples from an anchor (the time the first of them was heard) at the
// stream's rate, so a block starts where the samples before it end, whenever the block was read.
// A host that stalls, a device that hands over a backlog at once, a reader that comes late: none
// of them moves a stamp.
//
// Each delivery of samples is an observation: the time by which its last sample was heard (the
// moment it was read, less what the device says still waits behind it). The clock takes a new
// anchor only where the observations and the count part by more than a tolerance:
//   - samples heard earlier than the count places them: the device's clock runs ahead of the
//     host's (or the first anchor was taken late). The next samples move back at once.
//   - samples heard later than the count places them: either sound was lost before them, or they
//     waited to be read. An exact observation (the device handed over all it had and said what
//     still waits) tells a loss at once, and the gap goes right before these samples. Otherwise
//     the lateness must last: only when every observation for a while (kSettleMs, at least
//     kSettleArrivals deliveries) is late, the stamps move on by the least lateness seen, which
//     is the lost time. A backlog drains meanwhile, and its lateness falls back within the
//     tolerance.
// A device that knows what it lost (a driver's count of buffers written over) says so (Lost).
//
// Used by one capture thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::sound {

class SampleClock {
public:
    // How far stamps and observations may part before the clock takes a new anchor.
    static constexpr std::uint32_t kToleranceMs = 100;
    // How long, and over how many deliveries, samples must come late before that counts as lost
    // sound (inexact observations only).
    static constexpr std::uint32_t kSettleMs = 2000;
    static constexpr int kSettleArrivals = 3;

    // A stream of `rate` samples a second, no sample arrived yet.
    void Start(std::uint32_t rate, std::uint32_t toleranceMs = kToleranceMs);
    // How far stamps and observations may part from now on (a device whose observations come
    // late by up to a buffer of its own widens it).
    void SetTolerance(std::uint32_t toleranceMs);
    // The stream begins again: the count starts from 0 and the next delivery takes the anchor.
    void Restart();
    // The next sample to arrive was heard at dateTime (a device that knows when its stream began).
    void AnchorNext(double dateTime);

    // n samples arrived, the last of them heard by heardBy (local date-time). exact: the device
    // handed over everything it held, so heardBy is the time itself and not only a bound.
    void Arrive(std::uint64_t n, double heardBy, bool exact);
    // n samples were lost right before the next to arrive.
    void Lost(std::uint64_t n);

    // The time sample `index` (counted from the start) was heard. Needs an anchor at or before it.
    double TimeOf(std::uint64_t index) const;
    // Anchors no sample from `index` on needs any more are dropped.
    void ForgetBefore(std::uint64_t index);
    // Whether the samples from..to run on in time, no new anchor (a loss, a correction) between.
    bool RunsOn(std::uint64_t from, std::uint64_t to) const;

    bool anchored() const { return !anchors_.empty(); }
    std::uint64_t arrived() const { return arrived_; }
    std::uint32_t rate() const { return rate_; }

private:
    struct Anchor {
        std::uint64_t index;  // the sample whose time is known
        double time;          // local date-time it was heard
    };
    void Reanchor(double time);
    double SamplesToDays(double n) const;

    std::uint32_t rate_ = 1;
    double toleranceDays_ = 0;
    std::vector<Anchor> anchors_;  // by rising index
    std::uint64_t arrived_ = 0;
    // Deliveries that came late, not yet counted as loss.
    int lateArrivals_ = 0;
    double lateSince_ = 0;
    double leastLate_ = 0;
};

}  // namespace qel::sound
