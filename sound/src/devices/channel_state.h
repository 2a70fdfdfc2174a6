// What every capture device keeps for each of its channels, and the host's channel calls built on
// it once for all kinds. Both are plain classes without virtual operations: a device class derives
// from ChannelDevice<itself> and names its channels; the kinds differ only where a device class
// says so (its own lock, its own channel lookup, its own alarm condition, its own pop).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "block/audio_block_ptr.h"
#include "block/capture_channel.h"
#include "block/channel_queue.h"
#include "engine/config_bridge.h"

namespace qel::sound {

// One channel's state: whether it captures, whether the host may switch it, its gain, its block
// pipeline (header template, queue, recording flag, alarm latch) and the settings program's start
// count.
class ChannelState {
public:
    explicit ChannelState(std::int32_t startCount = 0) : startCount_(startCount) {}
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    bool valid() const { return valid_; }
    bool switchable() const { return switchable_; }
    bool gainOn() const { return gainOn_; }
    float gain() const { return gain_; }
    CaptureChannel& pipe() { return pipe_; }

    // The host's switch: only a valid channel it may switch follows it.
    void Switch(bool on) {
        if (valid_ && switchable_) pipe_.SetRecording(on);
    }
    AudioBlockPtr PopBlock() { return valid_ ? pipe_.Pop() : nullptr; }
    // Only while recording, and held back until more blocks than the start count are queued (a
    // start count of 0 holds nothing back).
    bool PopMarked(QueuedBlock& out) {
        return valid_ && pipe_.Recording() && pipe_.queue().PopCounted(out, startCount_);
    }

protected:
    // Sets the pipeline up as channel block `chan` of the record asks: the header template (kind,
    // the channel's name and global number, tag, the record's rate and format tag, `bits`), a
    // queue of QueueDepth + 1 blocks, alarm detection and threshold, a single-window level.
    void SetupPipe(const SoundDevPar* rec, int chan, std::uint8_t kind, int bits, std::uint16_t tag = 0) {
        ChannelSetup s;
        s.header = MakeAudioHeader(kind, SoundDevPar::GetChanName(rec, chan),
                                   static_cast<std::int16_t>(SoundDevPar::GetChanNumber(rec, chan)), tag,
                                   SoundDevPar::GetRate(rec), static_cast<std::uint16_t>(bits),
                                   static_cast<std::uint8_t>(SoundDevPar::GetFormatTag(rec)));
        s.queueBound = static_cast<std::size_t>(SoundDevPar::GetQueueDepth(rec)) + 1;
        s.alarmOn = SoundDevPar::GetChanFlags(rec, chan) & CHAN_ALARM;
        s.threshold = static_cast<std::uint8_t>(SoundDevPar::GetChanThreshold(rec, chan));
        s.windows = LevelWindows::Single;
        s.bits = bits;
        pipe_.Setup(s);
    }

    bool valid_ = false;
    bool switchable_ = false;
    bool gainOn_ = false;
    float gain_ = 1.0f;
    CaptureChannel pipe_;
    std::atomic<std::int32_t> startCount_;
};

// The host's channel calls of a device class D, each under D's channel lock and on the channel
// D::Channel(chan) names (null: the call does nothing and gives null or 0). D offers:
//   Chan* Channel(int chan);          with Chan offering Switch, PopBlock, PopMarked and pipe()
//   auto LockChannels();              a lock held for the call (by default none)
//   bool AlarmLive(int chan, Chan&);  whether the channel's alarm latch counts (by default yes)
// A device class that pops differently declares its own PopMarked, which hides this one. A device
// owns its channels and threads, so it is never copied.
template <class D>
class ChannelDevice {
public:
    ChannelDevice(const ChannelDevice&) = delete;
    ChannelDevice& operator=(const ChannelDevice&) = delete;

    void ChannelOn(int chan) { Switch(chan, true); }
    void ChannelOff(int chan) { Switch(chan, false); }
    AudioBlockPtr PopBlock(int chan) {
        [[maybe_unused]] auto lock = self().LockChannels();
        auto* c = self().Channel(chan);
        return c ? c->PopBlock() : nullptr;
    }
    bool PopMarked(int chan, QueuedBlock& out) {
        [[maybe_unused]] auto lock = self().LockChannels();
        auto* c = self().Channel(chan);
        return c && c->PopMarked(out);
    }
    // 1 when the channel's alarm counts and its latch is set.
    int GetAlarm(int chan) {
        [[maybe_unused]] auto lock = self().LockChannels();
        auto* c = self().Channel(chan);
        return c && self().AlarmLive(chan, *c) && c->pipe().alarm().IsSet() ? 1 : 0;
    }
    void ClearAlarm(int chan) {
        [[maybe_unused]] auto lock = self().LockChannels();
        if (auto* c = self().Channel(chan)) c->pipe().alarm().Clear();
    }
    // GetAlarm and, when it gives 1, ClearAlarm, in one atomic step.
    int TakeAlarm(int chan) {
        [[maybe_unused]] auto lock = self().LockChannels();
        auto* c = self().Channel(chan);
        return c && self().AlarmLive(chan, *c) && c->pipe().alarm().Take() ? 1 : 0;
    }
    // Blocks queued on a channel.
    std::size_t queued(int chan) {
        [[maybe_unused]] auto lock = self().LockChannels();
        auto* c = self().Channel(chan);
        return c ? c->pipe().queue().Size() : 0;
    }

protected:
    struct NoLock {};
    ChannelDevice() = default;
    ~ChannelDevice() = default;

    // The defaults a device class may hide with its own.
    NoLock LockChannels() { return {}; }
    template <class Chan>
    bool AlarmLive(int, Chan&) {
        return true;
    }
    // A shared lock on a device's channel mutex, for the classes that replace channels under it.
    static std::shared_lock<std::shared_mutex> Shared(std::shared_mutex& m) { return std::shared_lock(m); }

private:
    D& self() { return static_cast<D&>(*this); }
    void Switch(int chan, bool on) {
        [[maybe_unused]] auto lock = self().LockChannels();
        if (auto* c = self().Channel(chan)) c->Switch(on);
    }
};

}  // namespace qel::sound
