// The steps every channel class runs when one capture buffer of a channel is complete: time
// stamp, level, alarm latch, conversion into a block with header room, and queueing with a bound.
// DC-offset removal and gain come before, by the class's own variant (block/sample_dsp.h).
//
// A block holds exactly the samples its header says: the conversion takes whole codec blocks
// only (505 samples of IMA ADPCM, 320 of GSM 6.10, whole milliseconds of MPEG Layer-3), and what
// does not fill one waits for the next buffer, so a decoder gives every sample once and never a
// padding sample. DurationMs is the block's sample count in milliseconds, rounded; StartTime is
// the time its first sample was heard, counted in samples from the channel's anchor
// (block/sample_clock.h), so each block starts exactly where the one before it ends.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "block/audio_block_ptr.h"
#include "block/channel_queue.h"
#include "block/level.h"
#include "block/sample_clock.h"
#include "block/switch_history.h"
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

    // Takes the channel's settings; called at open, before the capture side runs. The stream
    // starts afresh (see Restart).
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

    // When the samples were heard. A device that reads its samples in deliveries of its own says
    // of each, before completing a buffer with them, how many arrived and by when the last of them
    // was heard (see SampleClock::Arrive); samples completed without that arrive at completion,
    // heard by then.
    void Arrive(std::uint64_t samples, double heardBy, bool exact) { clock_.Arrive(samples, heardBy, exact); }
    SampleClock& clock() { return clock_; }
    // The stream begins again (a device started anew): the sample count and its anchor, and the
    // samples waiting for a whole codec block, are dropped.
    void Restart();

    // One completed buffer of processed samples, the ones that follow the last buffer in the
    // stream. The samples heard while recording (see SetRecording): the whole codec blocks of what
    // waited and of them are converted into a new block, whose header is filled and which is
    // queued, latching the alarm when the level reaches the threshold; a failed conversion queues
    // nothing and latches nothing; samples that do not fill a codec block wait for the next
    // buffer. Samples heard while not recording: only the alarm test. Gives the level.
    std::uint8_t Complete(const std::uint8_t* pcm, std::uint32_t bytes, const BlockConverter& convert);
    // As Complete, with the level already known (computed by the caller or reported by a device).
    void CompleteWithLevel(const std::uint8_t* pcm, std::uint32_t bytes, std::uint8_t level,
                           const BlockConverter& convert);
    // Queues a block the channel built itself (its header already written), with its level:
    // the side marks and the alarm as for a converted block. Ignored (freed) while not recording.
    void QueueBuilt(AudioBlockPtr block, std::uint8_t level);

    // The host's switch. It takes effect at the moment it is made (qel::clock()): a completed
    // buffer is cut where its samples were heard, those heard while recording are converted and
    // queued and those heard while not are dropped, with what waited for a codec block, so the
    // first block after the switch is turned on starts at its own sound. A call that repeats the
    // state the host left changes nothing (block/switch_history.h).
    void SetRecording(bool on);
    // The switch as the host left it.
    bool Recording() const { return switches_.Latest(); }

    AudioBlockPtr Pop() { return queue_.Pop(); }
    bool PopWithMarks(QueuedBlock& out) { return queue_.PopWithMarks(out); }
    AlarmLatch& alarm() { return alarm_; }
    ChannelQueue& queue() { return queue_; }

    // Samples one block of the channel's target format holds (0: whole milliseconds).
    std::uint32_t codecBlock() const { return codecBlock_; }

private:
    // A stretch of a completed buffer's samples [from, to) heard with the switch on or off.
    struct Run {
        std::uint64_t from, to;
        bool on;
    };
    std::uint16_t MarksFor(std::uint8_t level, bool& reached) const;
    // Of `samples` samples, how many a block takes: whole codec blocks.
    std::uint64_t Whole(std::uint64_t samples) const;
    // The first sample after `from` and before `to` from which the clock counts anew (a new
    // anchor); `to` when they all run on.
    std::uint64_t NextAnchor(std::uint64_t from, std::uint64_t to) const;
    // Cuts the samples first..end (which run on in time) at the host's switches they reach,
    // appending to runs_.
    void SplitBySwitch(std::uint64_t first, std::uint64_t end);
    // Half a sample's time, in days: a switch goes to the nearest boundary between samples.
    double HalfSample() const;
    // The first sample of from..to heard at or after `time` (monotonic days); `to` when none is.
    std::uint64_t FirstHeardFrom(double time, std::uint64_t from, std::uint64_t to) const;
    // Converts and queues whole codec blocks of what waited and n recorded samples from `index`
    // on; the rest waits. False when a conversion failed.
    bool Deliver(const std::uint8_t* pcm, std::uint64_t n, std::uint64_t index, std::uint8_t level,
                 std::uint16_t marks, const BlockConverter& convert);

    ChannelSetup setup_;
    std::uint32_t codecBlock_ = 1;
    std::uint32_t sampleBytes_ = 2;
    SampleClock clock_;
    std::uint64_t completed_ = 0;      // samples completed since the start
    std::vector<std::uint8_t> held_;   // samples waiting for a whole codec block
    std::vector<std::uint8_t> joined_; // what waited and the new buffer, side by side
    SwitchHistory switches_;  // made by the host; forgotten once the samples have passed them
    std::vector<Run> runs_;
    AlarmLatch alarm_;
    ChannelQueue queue_;
};

}  // namespace qel::sound
