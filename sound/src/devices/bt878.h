// Bt878 capture board, reached through its kernel driver's devices: the audio device
// "\\.\Bt878AudioDevice<HwIndex>" for configuration and sound, and on Express boards the video
// device "\\.\Bt878vNmDevice<HwIndex>", through which the audio routing is set once per board
// number and process. A read thread polls the audio device every 80 ms (reading on at once while
// the driver says more is waiting, so a backlog drains faster than real time), takes every k-th sample
// of the raw stream, removes the DC offset, applies the gain and cuts blocks of BlockMs that take
// the block pipeline (single-window level, alarm, conversion, queue of QueueDepth + 1). The raw
// stream is one stream across reads: an answer that ends inside a stride is continued by the
// next, so the sample grid never restarts, whatever the read size; a read size below one stride
// (no sample in an answer) is reported, naming the device, and the board does not open.
// Blocks are stamped by their sample count (block/sample_clock.h), each answer telling when its
// samples were heard: the moment it came less what the driver says still waits.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "block/audio_block_ptr.h"
#include "block/capture_channel.h"
#include "block/piece_dsp.h"
#include "convert/sound_blaster_compress.h"
#include "devices/channel_state.h"
#include "devices/paced_thread.h"
#include "engine/capture_device.h"
#include "engine/config_bridge.h"
#include "win/thread.h"
#include "win/types.h"

namespace qel::sound {

// The driver's device-control codes.
constexpr DWORD kBtConfigure = 0x222000;   // audio: 24 bytes in; answer word 1 the read size
constexpr DWORD kBtRead = 0x222010;        // audio: answer u32 byte count, u32 not read, samples
constexpr DWORD kBtStop = 0x22201C;        // audio: at destruction
constexpr DWORD kBtRouteInput = 0x222020;  // audio: the route flag
constexpr DWORD kBtRouteWord = 0x222028;   // video: one route word

// Board numbers that get a read thread (the driver's thread entries).
constexpr int kBt878Threads = 10;
// The largest read size taken from the driver's configuration answer.
constexpr std::uint32_t kBtMaxReadSize = 1u << 20;
// The widest step between two samples taken from the raw stream.
constexpr std::uint32_t kBtMaxStride = 32;
// Pause of the read thread between reads.
constexpr std::uint32_t kBtReadPauseMs = 80;

// The ten route words an Express board is sent for an input level.
std::array<std::uint32_t, 10> Bt878RouteWords(int inputLevel);

class TBt878;

// The board's one channel: block buffer, header template, queue and alarm latch.
class BTChannel : public ChannelState {
public:
    BTChannel(TBt878& device, SoundDevPar* rec, int chan, std::uint32_t blockBytes, int bits);
    BTChannel(const BTChannel&) = delete;
    BTChannel& operator=(const BTChannel&) = delete;

    // Room left in the block, in samples.
    std::uint32_t RoomSamples() const { return (blockBytes_ - pos_) / sampleBytes_; }
    std::uint8_t* WritePos() { return block_.data() + pos_; }
    void Advance(std::uint32_t samples) { pos_ += samples * sampleBytes_; }
    // The block is full: level, conversion, queue, alarm; then the block starts again.
    void ProcessBlock();

private:
    TBt878& device_;
    std::uint32_t blockBytes_;
    std::uint32_t sampleBytes_;
    std::vector<std::uint8_t> block_;
    std::uint32_t pos_ = 0;
};

class TBt878 : public SoundBlasterCompress, public ChannelDevice<TBt878> {
public:
    static constexpr ChannelAddress kChannelAddress = ChannelAddress::LocalIndex;
    static constexpr bool kShared = false;
    static constexpr int kChannels = 1;

    explicit TBt878(int number);
    ~TBt878();

    // 1 when the board runs with the record's settings, 0 when it cannot: no board, no video
    // device of an Express board, a refused configuration or a read size below one stride (the
    // error sink names the device), a board number without a read thread, or settings it cannot
    // capture with (rates other than 8000 and 16000 Hz, bits other than 8 and 16, an Express
    // board with 8 bits, BlockMs 0). Opening a running board stops it first.
    int Open(SoundDevPar* rec);
    void CloseDevice();
    // Channel operations (ChannelDevice) take the channel's local index (ChanIndex); only 0
    // exists.

    // One pass of the read thread: read requests and their samples, until the driver has no
    // more than a stride waiting (tests drive it directly).
    void ReadPass();

    int number() const { return number_; }
    SoundDevPar* record() const { return rec_; }
    bool running() const { return running_.load(); }
    std::uint32_t readSize() const { return readSize_; }
    std::uint32_t blockBytes() const { return blockBytes_; }
    const PieceDcState& dc() const { return dc_; }
    // For tests: passes the read thread has made, and the clock time (monotonic ns) it waits for
    // before the next one; -1 while it reads.
    std::uint64_t passes() const { return reader_.passes(); }
    std::int64_t wakeAtNs() const { return reader_.wakeAtNs(); }

private:
    friend class ChannelDevice<TBt878>;
    BTChannel* Channel(int chan) { return chan == 0 ? channel_.get() : nullptr; }
    std::shared_lock<std::shared_mutex> LockChannels() { return Shared(channelMutex_); }
    bool SendRouteWords();
    void StartThread();
    void StopThread();
    // One read request; false when it failed or brought nothing. waiting := the bytes the driver
    // says still wait; read grows by the bytes taken.
    bool ReadOnce(std::uint32_t& waiting, std::uint64_t& read);
    // Takes the samples of c bytes of raw stream; answers the bytes used (whole strides).
    std::uint32_t TakeSamples(const std::uint8_t* p, std::uint32_t count);

    const int number_;
    SoundDevPar* rec_ = nullptr;
    HANDLE audio_ = nullptr;
    HANDLE video_ = nullptr;
    std::uint32_t blockBytes_ = 0;
    int inputLevel_ = 0;
    std::uint32_t rate_ = 0;
    int bits_ = 0;
    bool express_ = false;
    std::array<std::uint32_t, 10> routeWords_{};
    std::uint32_t readSize_ = 0;
    // The read buffer: room for the part stride carried over, then the driver's answer.
    std::vector<std::uint8_t> readBuffer_;
    // The bytes of the last answer after its last whole stride: the stream goes on in the next
    // answer, so they open it and the sample grid stays continuous.
    std::array<std::uint8_t, kBtMaxStride> carry_{};
    std::uint32_t carried_ = 0;
    PieceDcState dc_;
    std::atomic<bool> running_{false};

    // The channel; replaced only by Open, while the read thread is stopped.
    std::shared_mutex channelMutex_;
    std::unique_ptr<BTChannel> channel_;

    // The read thread: a pass every kBtReadPauseMs.
    PacedThread reader_;
};

static_assert(CaptureDevice<TBt878>);

}  // namespace qel::sound
