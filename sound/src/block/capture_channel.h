// The steps every channel class runs when one capture buffer of a channel is complete: time
// stamp, level, alarm latch, conversion into a block with header room, and queueing with a bound.
// DC-offset removal and gain come before, by the class's own variant (block/sample_dsp.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "block/audio_block_ptr.h"
#include "block/channel_queue.h"
#include "block/level.h"
#include "qelsound/audio_block.h"

namespace qel::sound {

// Converts `bytes` bytes of the channel's processed samples into a new block with `headerRoom`
// bytes reserved at its front and the converted data behind them; sets dataSize. Null on failure.
using BlockConverter =
    std::function<AudioBlockPtr(const std::uint8_t* pcm, std::uint32_t bytes, std::uint16_t headerRoom,
                                std::uint32_t& dataSize)>;

// A converter for PCM output: the samples copied unchanged behind the header room.
AudioBlockPtr CopyWithHeaderRoom(const std::uint8_t* pcm, std::uint32_t bytes, std::uint16_t headerRoom,
                                 std::uint32_t& dataSize);

struct BlockStamp {
    double start = 0;         // local date-time of the buffer's first sample
    std::uint32_t durationMs = 0;
};

// start := now − blockMs, duration := blockMs.
BlockStamp StampNow(std::uint32_t blockMs);

struct ChannelSetup {
    AudioBlockHeader header{};     // the template: every fixed field (see MakeAudioHeader)
    std::size_t queueBound = 1;
    bool alarmOn = false;           // ChanFlags bit 4
    std::uint8_t threshold = 0;     // percent of 255
    LevelWindows windows = LevelWindows::Single;
    int bits = 16;                  // width of the processed samples, 8 or 16
};

class CaptureChannel {
public:
    CaptureChannel() = default;
    explicit CaptureChannel(const ChannelSetup& s) { Setup(s); }
    CaptureChannel(const CaptureChannel&) = delete;
    CaptureChannel& operator=(const CaptureChannel&) = delete;

    // Takes the channel's settings; called at open, before the capture side runs.
    void Setup(const ChannelSetup& s);
    const ChannelSetup& setup() const { return setup_; }

    // Settings the record may change while the channel runs, taken by the capture side before a
    // completion (never concurrently with one): alarm detection and threshold, and the name,
    // global number and tag that the header of the next block carries.
    void SetAlarmSettings(bool alarmOn, std::uint8_t threshold) {
        setup_.alarmOn = alarmOn;
        setup_.threshold = threshold;
    }
    void SetIdentity(const char (&name)[32], std::int16_t globalChannel, std::uint16_t tag);

    // The level at which the alarm latches: threshold × 255 / 100.
    int AlarmLevel() const { return setup_.threshold * 255 / 100; }

    // One completed buffer of processed samples. Recording: converts into a new block, fills its
    // header, queues it and latches the alarm when the level reaches the threshold; a failed
    // conversion queues nothing and latches nothing. Not recording: only the alarm test.
    // Gives the level.
    std::uint8_t Complete(const std::uint8_t* pcm, std::uint32_t bytes, const BlockStamp& stamp,
                          const BlockConverter& convert);
    // As Complete, with the level already known (computed by the caller or reported by a device).
    void CompleteWithLevel(const std::uint8_t* pcm, std::uint32_t bytes, std::uint8_t level,
                           const BlockStamp& stamp, const BlockConverter& convert);
    // Queues a block the channel built itself (its header already written), with its level:
    // the side marks and the alarm as for a converted block. Ignored (freed) while not recording.
    void QueueBuilt(AudioBlockPtr block, std::uint8_t level);

    void SetRecording(bool on) { recording_.store(on, std::memory_order_relaxed); }
    bool Recording() const { return recording_.load(std::memory_order_relaxed); }

    AudioBlockPtr Pop() { return queue_.Pop(); }
    bool PopWithMarks(QueuedBlock& out) { return queue_.PopWithMarks(out); }
    AlarmLatch& alarm() { return alarm_; }
    ChannelQueue& queue() { return queue_; }

private:
    std::uint16_t MarksFor(std::uint8_t level, bool& reached) const;

    ChannelSetup setup_;
    std::atomic<bool> recording_{true};
    AlarmLatch alarm_;
    ChannelQueue queue_;
};

}  // namespace qel::sound
