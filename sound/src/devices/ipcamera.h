// IP cameras, one object shared by every camera record. Each opened camera gets an entry with a
// sound decoder of the camera library Camvoice and one IPChannel per enabled channel. A poll
// thread of the object asks every channel of every camera for data every kPollMs through the
// camera library Lensgate (loaded by name, once per process), decodes what arrives, removes the
// DC offset, applies the gain and cuts blocks of BlockMs that take the block pipeline
// (single-window level, alarm, each channel's own conversion, queue of QueueDepth + 1).
//
// A camera may have been reconfigured since its record was made. Opening asks the camera library
// what the camera sends now (its first sound format) and holds it against the record: another
// codec or sample size is decoded as the camera sends it and taken to the record's sample size;
// another sample rate, or a codec no decoder reads, leaves the camera unopened (its blocks would
// have the record's rate and another length, or be noise). Either way one line on stderr names
// both. A camera the library reports nothing for is taken as its record says.
//
// A camera reconfigured while it captures is noticed the same way: a camera whose sound changes
// starts its stream afresh, and its data call answers nothing until then (outside/lensgate.h), so
// after any data call of a camera that answered nothing the poll asks the camera library again
// what the camera sends, before that camera's next data call. Another codec or sample size at the
// record's rate is decoded as it is sent from then on (fresh decoders); another rate, or a codec
// no decoder reads, stops the camera's channels (their data are asked for and dropped) until the
// camera sends what can be captured again. Each change is said once on stderr.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "block/audio_block_ptr.h"
#include "block/capture_channel.h"
#include "block/piece_dsp.h"
#include "convert/sound_blaster_compress.h"
#include "devices/channel_state.h"
#include "devices/paced_thread.h"
#include "engine/capture_device.h"
#include "engine/config_bridge.h"
#include "win/module.h"
#include "win/thread.h"

namespace qel::sound {

// One camera channel: its own conversion stream, block buffer, DC state, header template,
// queue and alarm latch.
class IPChannel : public SoundBlasterCompress, public ChannelState {
public:
    // decodedBits: the sample size the camera's decoder gives (8: signed bytes, 16), taken to the
    // record's Bits when they differ.
    IPChannel(SoundDevPar* rec, int block, int decodedBits);
    IPChannel(const IPChannel&) = delete;
    IPChannel& operator=(const IPChannel&) = delete;

    // Decoded samples of one data call, used piece by piece (a piece is as many whole samples as
    // the bytes left and the room in the block allow); a trailing odd byte of 16-bit sound is
    // dropped. Their last sample was heard no earlier than heardAfter (SampleClock::kNoBound:
    // unknown) and by heardBy: blocks are stamped by their sample count (block/sample_clock.h).
    void Take(const std::uint8_t* pcm, std::uint32_t bytes, double heardAfter, double heardBy);
    // The block is full: level, conversion, queue, alarm; then the block starts again.
    void ProcessBlock();

    // The camera's decoder gives this sample size from now on (8: signed bytes, 16).
    void SetDecodedBits(int decodedBits) { decodedBits_ = decodedBits; }

    int globalNumber() const { return globalNumber_; }
    int localIndex() const { return localIndex_; }
    bool enabled() const { return enabled_; }
    float hwGain() const { return hwGain_; }
    const PieceDcState& dc() const { return dc_; }

private:
    int localIndex_;
    int globalNumber_;
    bool enabled_;
    float hwGain_;
    int bits_;
    int decodedBits_;
    std::vector<std::uint8_t> block_;
    std::uint32_t pos_ = 0;
    PieceDcState dc_;
};

// The least piece of camera sound the DC offset is measured on: a tenth of a second.
constexpr std::uint32_t kCameraDcPieceDivisor = 10;

class TIPCamera : public ChannelDevice<TIPCamera> {
public:
    static constexpr ChannelAddress kChannelAddress = ChannelAddress::GlobalNumber;
    static constexpr bool kShared = true;
    static constexpr int kMaxChannels = 4;
    // The buffer of one data call.
    static constexpr int kDataBufferSize = 65536;
    // The highest sample rate a camera is captured at.
    static constexpr std::uint32_t kMaxCameraRate = 192000;
    // Pause of the poll thread between polls. The camera library keeps what arrives until it is
    // asked, so the poll comes at a pace of the sound's network packets (tens of milliseconds),
    // not every millisecond.
    static constexpr std::uint32_t kPollMs = 20;
    // A camera whose data calls answer nothing for this long is offline or not there: said once,
    // and once more when it answers again.
    static constexpr std::int64_t kSilentNs = 3'000'000'000;

    // The first camera object loads the camera library "Lensgate" by name, the last one lets it
    // go; a library handed over with UseLibrary is used as it is and never let go.
    TIPCamera();
    ~TIPCamera();

    // 1 when the record's camera is opened (or was already: same DevNumber), 0 when it is not
    // switched on, has no enabled channel, has settings it cannot capture with (Rate 0 or above
    // kMaxCameraRate, BlockMs 0; bits other than 8 and 16), or no decoder exists for its codec.
    int Open(SoundDevPar* rec);
    // Channel operations (ChannelDevice) take the channel's global number; unknown numbers do
    // nothing.

    // One poll of every channel of every camera.
    void Poll();
    // For tests: the channel with this global number is answered as a data call would answer
    // it (its result, the length it reports, the bytes it wrote into the buffer, at most the
    // buffer's size). False for unknown numbers.
    bool Answer(int global, int result, int length, const std::uint8_t* bytes, std::size_t count);

    std::size_t cameraCount();
    // For tests: polls made, and the clock time (monotonic ns) the poll thread waits for before
    // the next one; -1 while it polls or before it runs.
    std::uint64_t polls() const { return poller_.passes(); }
    std::int64_t wakeAtNs() const { return poller_.wakeAtNs(); }
    // Whether the process has the camera library loaded, with its data entry point.
    static bool LibraryLoaded();
    // A program that loaded the camera library itself (the settings program's discovery) hands
    // it over before the first camera object is made; null gives loading by name back. The
    // program lets the library go after the last camera object.
    static void UseLibrary(HMODULE library);

private:
    // What a camera sends: its codec, and the rate and sample size its decoder gives.
    struct Sends {
        int codec = 0;
        DWORD rate = 0;
        int bits = 0;
        bool operator==(const Sends&) const = default;
    };
    struct CameraEntry {
        std::uint16_t camera = 0;    // HwIndex, passed to the camera library
        std::uint16_t identity = 0;  // DevNumber
        std::uint16_t codec = 0;     // CamCodec, then the codec decoded
        Sends sends;                 // what the camera sends, as last asked
        DWORD recordRate = 0;        // the record's Rate: the rate of every block
        std::string caption;         // the record's caption, for the lines about the camera
        bool stopped = false;        // it sends what cannot be captured: its data are dropped
        bool quiet = false;          // a data call answered nothing since the camera was last asked
        std::string who;             // the record's device, as the log names it
        std::int64_t heardNs = 0;    // when a data call last answered (platform clock)
        bool silent = false;         // said offline or not there, and nothing came since
        bool answered = false;       // a data call of this entry gave data
        int channelCount = 0;
        // One Camvoice decoder per channel: a decoder carries its state from call to call, so
        // channels sharing one would corrupt each other's sound.
        void* decoders[kMaxChannels] = {};
        std::unique_ptr<IPChannel> channels[kMaxChannels];
        std::vector<std::uint8_t> decoded;  // room for what one data buffer decodes to
    };

    friend class ChannelDevice<TIPCamera>;
    IPChannel* FindChannelByGlobalNumber(int global);
    IPChannel* Channel(int global) { return FindChannelByGlobalNumber(global); }
    std::shared_lock<std::shared_mutex> LockChannels() { return Shared(mutex_); }
    // Holds what the camera sends now against its record: false when it cannot be captured
    // with the record; else the entry's codec and the decoded sample size are what it sends.
    bool TakeWhatItSends(const SoundDevPar* rec, CameraEntry& e, int& decodedBits);
    // What the camera library says the camera sends (false: it says nothing of it).
    bool AskWhatItSends(int camera, Sends& sends);
    // The poll asks the camera again (after a data call that answered nothing): a change is
    // decoded as sent or stops the camera's channels, and is said once.
    void FollowWhatItSends(CameraEntry& e);
    // After a poll of the camera's channels: says once when it has answered nothing for
    // kSilentNs, and once when it answers again (heard: a data call of this poll gave data).
    void NotePresence(CameraEntry& e, bool heard);
    // One data call's answer for slot s of the camera, its bytes in the data buffer: the call was
    // made at `asked` and returned at `answered`.
    void TakeAnswer(CameraEntry& e, int s, int result, int length, double asked, double answered);
    void StartPolling();
    void StopPolling();

    std::shared_mutex mutex_;  // the entries: shared by the poll and the host's calls
    std::vector<std::unique_ptr<CameraEntry>> cameras_;
    CameraEntry* current_ = nullptr;
    std::vector<std::uint8_t> data_;

    PacedThread poller_;  // a poll every kPollMs
};

static_assert(CaptureDevice<TIPCamera>);

}  // namespace qel::sound
