// When each sample of a channel's stream was heard. A block's start is the time its first sample
// was heard: the clock counts samples from an anchor (the time the first of them was heard) at the
// stream's rate, so a block starts where the samples before it end, whenever the block was read.
// A host that stalls, a device that hands over a backlog at once, a reader that comes late: none
// of them moves a stamp.
//
// Each delivery of samples is an observation of when its last sample was heard: never after
// heardBy (the moment it was read, less what the device says still waits behind it), and, where
// the device can say so, never before heardAfter (the read was asked for then; or the device
// keeps its samples no longer than so long). An exact observation is both at once. The rules:
//
//   - Samples handed on keep their stamps. Every correction applies only to samples not yet
//     handed on (ForgetBefore says which were), and never makes the next block begin before the
//     end of the last one handed on.
//   - The anchor of a stretch (the stream's start, or the first sample after a loss) is the
//     least-late time the observations allow: while no sample of the stretch was handed on, a
//     later observation that shows its samples heard earlier moves the anchor back (down to the
//     end of the stretch before: a gap may shrink to nothing, never turn into an overlap), and
//     one whose lower bound shows them heard later moves it on (within what every observation
//     of the stretch allows). Once a block of the stretch was handed on, an earlier observation
//     changes nothing: the stamps stay later than the sound by that much until the next loss,
//     whose gap it then shortens.
//   - Sound lost is a new anchor right before the first sample after it, so it shows as one gap
//     of its length at its place: counted by the device (Lost), exactly that many samples; not
//     counted, where the lower bound of an observation lies beyond the count by more than the
//     tolerance (the sound before it cannot have been heard so late: it is gone). The anchor then
//     lies at that lower bound, the least the loss can be, and later observations of the same
//     stretch correct it as above.
//   - Lateness that only the upper bound shows is a reader that came late (a backlog, a starved
//     host): it never counts as a loss on its own. Only where even the least-late observations
//     stay late beyond kToleranceMs (at least the channel's tolerance) for kDriftSettleMs and
//     kDriftSettleArrivals deliveries do the clocks count as parted: the stamps move on by that
//     least lateness, from where the lateness began (or the first sample not handed on).
//   - Hence a device clock that runs slow shows as gaps of about the tolerance now and then (the
//     clocks parted), and one that runs fast as stamps that fall behind the sound by what the
//     clocks parted, until the next loss takes it back: never as a block stepped back.
//
// Stamps are local date-times, and the local clock may be put back or forward (daylight saving
// ends or begins, an operator corrects it, the time service steps it). The rules above count on
// the monotonic clock's time line: observations are taken onto it by the wall clock's steps seen
// so far, and a stamp is given back in the local time in force when it is asked for. So a step
// of the wall clock moves the stamps of every block given from then on by exactly the step, at
// once and on every kind, and is neither a loss nor a correction: no sound is dropped for it
// and no gap or overlap of the sound's own time shows, only the step itself between two blocks.
//
// Used by one capture thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qel::sound {

class SampleClock {
public:
    // How far stamps and a lower bound may part before the clock takes it as sound lost.
    static constexpr std::uint32_t kToleranceMs = 100;
    // A change of at least this much between the local and the monotonic clock is a step of the
    // wall clock; less is the time service's slewing, followed once it adds up to a step.
    static constexpr std::uint32_t kWallStepMs = 250;
    // How long, and over how many deliveries, even the least-late upper bounds must stay late
    // beyond the tolerance (at least kToleranceMs) before the clocks count as parted.
    static constexpr std::uint32_t kDriftSettleMs = 30000;
    static constexpr int kDriftSettleArrivals = 8;
    // No lower bound known.
    static constexpr double kNoBound = -std::numeric_limits<double>::infinity();

    // A stream of `rate` samples a second, no sample arrived yet.
    void Start(std::uint32_t rate, std::uint32_t toleranceMs = kToleranceMs);
    // How far stamps and a lower bound may part from now on (a device whose observations come
    // late by up to a buffer of its own widens it; one that reads its bounds closely narrows it).
    void SetTolerance(std::uint32_t toleranceMs);
    // The stream begins again: the count starts from 0 and the next delivery takes the anchor.
    void Restart();
    // The next sample to arrive was heard at dateTime (a device that knows when its stream began);
    // never before the end of the samples that arrived before it.
    void AnchorNext(double dateTime);

    // n samples arrived, the last of them heard by heardBy (local date-time). exact: the device
    // handed over everything it held, so heardBy is the time itself and not only a bound.
    void Arrive(std::uint64_t n, double heardBy, bool exact) { ArriveBetween(n, exact ? heardBy : kNoBound, heardBy); }
    // n samples arrived, the last of them heard no earlier than heardAfter (kNoBound: unknown)
    // and no later than heardBy.
    void ArriveBetween(std::uint64_t n, double heardAfter, double heardBy);
    // n samples were lost right before the next to arrive.
    void Lost(std::uint64_t n);

    // The time sample `index` (counted from the start) was heard, in the local time now in force.
    // Needs an anchor at or before it.
    double TimeOf(std::uint64_t index) const { return Steady(index) + shift_; }
    // When sample `index` was heard on the monotonic clock, in days (MonotonicDays()), whatever
    // the wall clock did since: for comparing with moments taken on the monotonic clock. Needs an
    // anchor at or before it.
    double MonotonicOf(std::uint64_t index) const { return Steady(index) - (wallOffset_ - shift_); }
    // The monotonic clock now, in days.
    static double MonotonicDays();
    // The samples before `index` were handed on with their stamps: those stamps stay as they are.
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
        double time;          // when it was heard, on the monotonic time line (see Steady)
        // While no sample from index on was handed on, observations may move the time: never
        // below floor (the end of the stretch before; kNoBound for the stream's first), never
        // above ceiling (the least-late upper bound seen). fixed: a time the device gave.
        double floor;
        double ceiling;
        bool fixed;
    };
    void Push(const Anchor& a);
    // Moves the last anchor within what the observation says, while it is free to move.
    void Refine(double lowFirst, double highFirst);
    void NotLate() { lateArrivals_ = 0; }
    // Sample `index`'s time on the monotonic time line (local date-time less the wall clock's
    // steps seen).
    double Steady(std::uint64_t index) const;
    // Looks whether the wall clock was stepped since the last look; adds the step to shift_.
    void FollowWallClock();
    double SamplesToDays(double n) const;

    std::uint32_t rate_ = 1;
    double toleranceDays_ = 0;
    std::vector<Anchor> anchors_;  // by rising index
    std::uint64_t arrived_ = 0;
    std::uint64_t handedOn_ = 0;  // samples before this one were handed on
    // Deliveries whose upper bound came late, not yet counted as the clocks parting.
    int lateArrivals_ = 0;
    std::uint64_t lateFrom_ = 0;  // the first sample of the first of them
    double lateSince_ = 0;
    double leastLate_ = 0;
    // The wall clock: local date-time less the monotonic clock when last taken as the reference,
    // and the sum of its steps since the stream began.
    bool wallKnown_ = false;
    double wallOffset_ = 0;
    double shift_ = 0;
    // The step last seen: the shift before it, and when it was seen and last looked for
    // (monotonic). An observation within kStepRaceNs of a step may have been taken before it.
    static constexpr std::int64_t kStepRaceNs = 2'000'000'000;
    double shiftBefore_ = 0;
    std::int64_t steppedAtNs_ = std::numeric_limits<std::int64_t>::min() / 2;
    std::int64_t lookedAtNs_ = 0;
};

}  // namespace qel::sound
