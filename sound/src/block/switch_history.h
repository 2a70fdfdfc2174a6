// The host's channel switch over time. A host may call on or off as often as it likes: only a
// call that changes the state is a switch, and it counts at the moment it was made, so the sound
// heard before it keeps the state it was heard in, however late that sound reaches the capture
// side. Every kind of channel judges its sound by one of these (a block channel sample by sample,
// a phone line record by record).
//
// The history is bounded: past its bound the oldest switch is taken as made before any sound
// still to be judged. A channel forgets the switches its sound has passed (ForgetUpTo).
//
// Switches are made on the host's threads while the capture side judges its sound: every
// operation takes the history's lock; Latest() is a single atomic read.
#pragma once
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qel::sound {

class SwitchHistory {
public:
    // Switches kept before the oldest is taken as made before all sound to come.
    static constexpr std::size_t kBound = 64;

    struct Switch {
        double time;  // when the host made it, on the caller's time line (one line per history)
        bool on;
    };

    explicit SwitchHistory(bool on = true) : before_(on), latest_(on) {}
    SwitchHistory(const SwitchHistory&) = delete;
    SwitchHistory& operator=(const SwitchHistory&) = delete;

    // The host's call at `time`: a switch when it changes the state the host left (true), else
    // nothing at all changes (false).
    bool Set(bool on, double time);
    // Every switch forgotten: `on` holds at every time.
    void Reset(bool on);
    // The state the host left.
    bool Latest() const { return latest_.load(std::memory_order_relaxed); }

    // The state in force at `time`: that of the last switch made at or before it.
    bool At(double time) const;
    // Whether the host switched off at a time in (since, until].
    bool OffWithin(double since, double until) const;
    // Both in one look: the state at `time`, and in *offSince whether an off switch lies in
    // (since, time].
    bool At(double time, double since, bool* offSince) const;
    // The first switch made after `time`, if any.
    std::optional<Switch> After(double time) const;
    // Switches made at or before `time` are folded into the state before the rest: no sound
    // heard up to then is judged again.
    void ForgetUpTo(double time);

private:
    bool AtLocked(double time) const;

    mutable std::mutex mutex_;
    std::deque<Switch> kept_;  // oldest first; each changes the state of the one before it
    bool before_;              // in force before the first switch kept
    std::atomic<bool> latest_;
};

}  // namespace qel::sound
