// Sound card captured through wave-in: one capture thread with its own message loop per card,
// a ring of capture buffers queued to the driver, the card's mixer set at open, and, for every
// filled buffer, each enabled channel split out of the interleaved sound and run through the
// block pipeline (DC offset, gain, 19-window level, alarm, conversion, bounded queue).
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "block/audio_block_ptr.h"
#include "block/capture_channel.h"
#include "block/sample_dsp.h"
#include "convert/sound_blaster_compress.h"
#include "convert/tmixer.h"
#include "devices/channel_state.h"
#include "devices/soundblaster_settings.h"
#include "win/thread.h"
#include "win/wave.h"
#include "engine/capture_device.h"

namespace qel::sound {

// The message that asks a card's capture thread to end.
constexpr UINT kCaptureStopMessage = 54321;

class TSoundBlaster : public SoundBlasterCompress, public TMixer, public ChannelDevice<TSoundBlaster> {
public:
    static constexpr ChannelAddress kChannelAddress = ChannelAddress::LocalIndex;
    static constexpr bool kShared = false;

    explicit TSoundBlaster(int cardNumber);
    ~TSoundBlaster();

    // 1 when the card captures with the record's settings, 0 when it cannot (the reason to the
    // error sink). Opening an open card closes it first.
    int Open(SoundDevPar* rec);
    // Channel operations (ChannelDevice) take the channel's local index (ChanIndex); a channel's
    // alarm counts while the record has it enabled with alarm detection on.
    // Held back until the first pop of the card finds more blocks queued than the card's start
    // count, whether or not the channel records.
    bool PopMarked(int chan, QueuedBlock& out);

    // The capture thread's handling of one message.
    void OnWaveInMessage(UINT msg, WPARAM wParam, LPARAM lParam);

    int cardNumber() const { return cardNumber_; }
    SoundDevPar* record() const { return rec_; }
    bool isOpen() const { return open_.load(); }
    // The settings in force since the last Open (bounded as the card needs them).
    const CardSettings& settings() const { return settings_; }

private:
    friend class ChannelDevice<TSoundBlaster>;
    // A card channel: switched and popped by the host whenever it exists.
    struct CardChannel : ChannelState {
        explicit CardChannel(const ChannelSetup& s) {
            valid_ = switchable_ = true;
            pipe_.Setup(s);
        }
    };

    struct CaptureBuffer {
        std::unique_ptr<std::uint8_t[]> data;  // buffer size + 4 bytes, zeroed
        WAVEHDR hdr{};
        bool queued = false;  // the driver holds the buffer
    };

    void CloseDevice();
    bool AllocBuffers();
    void FreeBuffers();
    void QueueBuffers();
    void Requeue(CaptureBuffer& b);
    bool AnyChannelEnabled() const;
    void StartThread();
    void StopThread();
    void ThreadBody(std::stop_token st);
    // When a filled buffer's sound was heard, from the card's own sample count.
    struct Heard {
        bool known = false;
        double firstAt = 0;      // local date-time its first frame was heard
        std::uint64_t lost = 0;  // frames the card lost right before it
    };
    Heard Observe(const WAVEHDR& h, std::uint32_t frames);
    void ProcessChannel(int u, const std::uint8_t* data, std::uint32_t recorded, const Heard& heard);
    CardChannel* Channel(int chan);
    std::shared_lock<std::shared_mutex> LockChannels() { return Shared(channelsMutex_); }
    bool AlarmLive(int chan, CardChannel&) const;

    const int cardNumber_;
    SoundDevPar* rec_ = nullptr;
    CardSettings settings_;

    // Device state, shared by the host's Open/close and the capture thread.
    std::mutex deviceMutex_;
    std::atomic<bool> open_{false};
    HWAVEIN handle_ = nullptr;
    MMRESULT lastResult_ = MMSYSERR_NOERROR;
    std::vector<std::unique_ptr<CaptureBuffer>> ring_;
    std::uint32_t bufferSize_ = 0;
    // The card's count at the frame after the last buffer handled (valid once one was).
    std::uint64_t nextFrame_ = 0;
    bool counted_ = false;
    SoundCardDcState dc_[kMaxCardChannels];

    // Channel queues; replaced only by Open.
    std::shared_mutex channelsMutex_;
    std::vector<std::unique_ptr<CardChannel>> channels_;

    // The capture thread.
    qel::Thread thread_;
    std::mutex threadMutex_;
    std::condition_variable threadCv_;
    DWORD threadId_ = 0;
    bool threadReady_ = false;
    std::atomic<bool> threadAlive_{false};
    std::atomic<bool> stopRequested_{false};

    // The settings program's start count: one for the whole card.
    std::atomic<std::int32_t> startCount_{1};
};

static_assert(CaptureDevice<TSoundBlaster>);

// For tests: called on a card's capture thread before it handles each filled buffer, so a test can
// hold the thread up there (null: nothing is called).
void SetCaptureHookForTest(void (*hook)(int cardNumber));

}  // namespace qel::sound
