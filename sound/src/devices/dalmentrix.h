// USB voice recorder, captured through the voice-recorder library (libTapelink.so): the device
// lists the recorders, sets 12 channels at the record's rate, prepares a ring of five buffers of
// 32000 words and starts the recorder into it. A poll thread drains the ring, sorts each word to
// its channel (input number in bits 0-3, sample in bits 4-15) and cuts each captured channel's
// samples into blocks, which take the common road of gain, 19-window level, alarm, conversion and
// bounded queue (block/).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "block/audio_block_ptr.h"
#include "block/capture_channel.h"
#include "convert/sound_blaster_compress.h"
#include "devices/channel_state.h"
#include "engine/capture_device.h"
#include "engine/config_bridge.h"
#include "tapelink/tapelink.h"
#include "win/thread.h"

namespace qel::sound {

class TDalmentrix;

// One recorder input.
class RecChannel : public ChannelState {
public:
    // Takes the flags, threshold and gain of channel block i of the record; valid when its
    // queue and its sample buffer of blockBytes bytes exist.
    RecChannel(TDalmentrix& device, SoundDevPar* rec, int i, std::uint32_t blockBytes);
    RecChannel(const RecChannel&) = delete;
    RecChannel& operator=(const RecChannel&) = delete;

    // Only captured channels (ChanFlags 1 and 2) receive samples.
    bool captured() const { return captured_; }

    // Appends one sample; a full buffer completes a block.
    void Add(std::int16_t sample) {
        samples_[count_++] = sample;
        if (count_ == samplesPerBlock_) ProcessBlock();
    }
    // Block completion: time stamp, gain, level, alarm, conversion, queue; then an empty buffer.
    void ProcessBlock();
    // n samples of this channel arrived in a ring buffer whose last word was heard by heardBy:
    // a bound, the recorder may have held them a while, but never longer than heldDays.
    void Arrive(std::uint64_t n, double heardBy, double heldDays) {
        pipe_.clock().ArriveBetween(n, heardBy - heldDays + double(n) / pipe_.clock().rate() / 86400.0, heardBy);
    }
    // n samples of this channel were lost right before the next to arrive.
    void Lost(std::uint64_t n) { pipe_.clock().Lost(n); }
    void SetRecording(bool on) { pipe_.SetRecording(on); }
    bool Recording() const { return pipe_.Recording(); }
    AlarmLatch& alarm() { return pipe_.alarm(); }
    std::size_t samplesPerBlock() const { return samplesPerBlock_; }
    std::size_t queued() { return pipe_.queue().Size(); }

private:
    TDalmentrix& device_;
    int bits_;                  // the record's Bits: 16, or 8 (samples handed on as 8-bit PCM)
    bool captured_ = false;     // ChanFlags 1 and 2
    std::vector<std::int16_t> samples_;
    std::vector<std::uint8_t> bytes_;  // 8-bit records: the block as unsigned bytes
    std::size_t count_ = 0;
    std::size_t samplesPerBlock_ = 0;
};

class TDalmentrix : public SoundBlasterCompress, public ChannelDevice<TDalmentrix> {
public:
    static constexpr int kChannels = 12;
    static constexpr std::uint32_t kRingWords = 32000;
    static constexpr std::uint8_t kRingBuffers = 5;
    // What the recorder keeps of its own while nobody reads it (its firmware's buffer, 2^17
    // words; older words are lost): no word of a read waited longer than that many words take.
    // A read whose first word must have waited longer shows words lost before it, that nobody
    // counted.
    static constexpr std::uint64_t kRecorderHeldWords = 1u << 17;
    // How far a channel's stamps and the earliest its words can have been heard may part before
    // that counts as words lost: a read is stamped by the library's thread when it completes,
    // and may be stamped a little late.
    static constexpr std::uint32_t kClockToleranceMs = 20;
    static constexpr ChannelAddress kChannelAddress = ChannelAddress::LocalIndex;
    static constexpr bool kShared = false;

    explicit TDalmentrix(int number = 0);
    ~TDalmentrix();

    // 1 when the recorder records with the record's settings (channels made, parameters taken,
    // ring prepared, recorder started, poll thread running); 0 when it did not start. Opening
    // an open device stops it, waits for its poll thread and frees what it had first.
    int Open(SoundDevPar* rec);
    // Channel operations (ChannelDevice) take the channel's local index (ChanIndex); an index
    // without a channel does nothing and gives null or 0.

    int number() const { return number_; }
    SoundDevPar* record() const { return rec_; }
    const std::string& recorderId() const { return id_; }
    bool running() const { return running_.load(); }
    // The poll thread's step for one ring buffer: each word to its channel (tests call it too).
    // stamp: what the library says of the buffer (the words it dropped right before it, when its
    // read completed); none: read just now, nothing dropped.
    void SortBuffer(const RecBuf& buf, const RecBufStamp* stamp = nullptr);
    // The conversion of a completed block, through the device's stream.
    AudioBlockPtr Convert(const std::uint8_t* pcm, std::uint32_t bytes, std::uint32_t& dataSize);

private:
    friend class ChannelDevice<TDalmentrix>;
    std::shared_lock<std::shared_mutex> LockChannels() { return Shared(channelsMutex_); }
    // Stops the recorder, ends the poll thread, drops the channels and frees the ring.
    void Stop();
    void PollThread(std::stop_token st);
    // The poll thread's pass over the ring: every buffer filled, in order, sorted with its stamp
    // and handed back; gives how many.
    std::size_t DrainRing(RecBufSet& ring);
    RecChannel* Channel(int chan);

    int number_;
    SoundDevPar* rec_ = nullptr;
    std::string id_;
    std::uint32_t rate_ = 0;
    RecBufSet ring_{};
    bool ringPrepared_ = false;
    bool started_ = false;  // this device started the recorder (and only then stops it)
    std::atomic<bool> running_{false};
    qel::Thread poll_;
    std::atomic<bool> threadAlive_{false};
    int lastInput_ = kChannels - 1;  // the input of the last word sorted (poll thread)
    // The poll thread's rest when the ring is empty: an eighth of the time the recorder takes to
    // fill a buffer, 1 to 40 ms. Stop ends a rest at once.
    std::int64_t restNs_ = 1'000'000;
    std::mutex restMutex_;
    std::condition_variable restCv_;
    // The channels, replaced only by Open (with the poll thread ended); host calls share it.
    std::shared_mutex channelsMutex_;
    std::unique_ptr<RecChannel> channels_[kChannels];
};

static_assert(CaptureDevice<TDalmentrix>);

}  // namespace qel::sound
