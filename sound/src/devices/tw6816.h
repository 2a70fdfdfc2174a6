// TW6816 capture board: four audio inputs, each read from its own device of the audio capture
// driver ("\\.\KaudcapDevice<N>") by its own thread, in turn with every other running input of
// every board (TwReadToken), and cut into blocks that take the common block pipeline.
//
// A reader waits for the token (handed to it directly by the input before it), takes every
// filled buffer, passes the token on at once and rests only when it found nothing: a third of
// the time the fastest input's driver takes to fill a buffer, 20 to 250 ms. A round of all inputs then costs
// what their reads cost, and 32 inputs at 48 kHz come round well within the three buffers
// (255 ms) an input holds. An input whose driver device goes away (its card
// unplugged) closes it, so the old device can go, and looks for it every 5 s; when the card is
// back it configures and starts it as at the start, and carries on from there. A block's start time is the time of its first sample
// counted from the moment the driver started the chip (block/sample_clock.h), with the buffers
// lost (written over before or while they were read) counted in where they were lost, so a gap
// of their length shows in the start times.
//
// The driver answers the read request with its buffer table and the table's tail (each buffer's
// number in the stream, the time the stream began); the samples stay in the capture buffers it
// mapped into this process. A reader's turn copies every filled buffer, oldest first, out of the
// mapped memory, asks for the table again, and releases and uses the buffers the chip did not
// begin to write over meanwhile.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block/audio_block_ptr.h"
#include "block/capture_channel.h"
#include "convert/sound_blaster_compress.h"
#include "devices/channel_state.h"
#include "engine/capture_device.h"
#include "engine/config_bridge.h"
#include "kaudcap/kaudcap_ioctl.h"
#include "win/thread.h"

namespace qel::sound {

// Boards whose four token bits fit the 32-bit mask and token words.
constexpr int kTw6816MaxBoards = 8;

// What one turn copies from the driver's buffer table: every allocated, filled buffer with a
// user address, oldest first (ring order from the buffer after the one being filled), each with
// its size cut to a capture buffer.
struct TwTakePlan {
    int count = 0;
    int index[kaudcap::kBufferCount] = {};
    std::uint32_t size[kaudcap::kBufferCount] = {};
};
TwTakePlan PlanTwTake(const kaudcap::AudBufferInfo (&table)[kaudcap::kBufferCount]);

// Points of an input's start and read turn at which a test may hold the thread up (the chip runs
// on meanwhile): START about to be sent; a turn begun (before the buffer table); the table taken;
// half of a buffer copied; every buffer copied.
enum class TwReadPoint { StartSending, TurnBegun, TableTaken, MidCopy, Copied };
// Called with the input's token bit at each point; empty: none. Set only while no input runs.
void SetTwReadHookForTest(std::function<void(std::uint32_t tokenBit, TwReadPoint)> hook);

// Hands the read token to the input of the token's bit and wakes that input's reader (0: no
// input reads). The engine starts the rotation with it once every board has started.
void HandTwToken(std::uint32_t token);

class TWChannel : public SoundBlasterCompress, public ChannelState {
public:
    // Opens and configures input `input` of board `board`; starts its read thread when the
    // channel is captured.
    TWChannel(int board, int device, SoundDevPar* rec, int input, std::uint32_t blockBytes,
              const std::uint32_t (&selects)[4]);
    ~TWChannel();
    TWChannel(const TWChannel&) = delete;
    TWChannel& operator=(const TWChannel&) = delete;

    bool running() const { return thread_.running(); }
    CaptureChannel& channel() { return pipe_; }

    // The body of the read thread, and one turn of it. A turn gives the number of filled buffers
    // it found (used, or lost because the chip wrote over them while they were copied).
    void ReadLoop(std::stop_token st);
    int ReadTurn();
    // Block completion: level, alarm, conversion, queue.
    void ProcessBlock();

private:
    bool Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                 std::uint32_t* answered = nullptr);
    int TakeFilled();
    void UseSamples(const std::uint8_t* data, std::uint32_t count);
    void PassToken();
    // Waits until the token is here, the thread is asked to stop, or a device that went away is
    // due to be looked for.
    void WaitForToken(std::stop_token st);
    // The rest after a turn that found nothing waiting; asking the thread to stop ends it.
    void Rest(std::stop_token st);
    std::int64_t RestNs() const;
    // CONFIG's answer: the read size and this input's buffer time; the DC offset starts afresh.
    void TakeConfigAnswer(const std::uint8_t* answer);
    // The driver device went away (its card unplugged): close it and look for it again.
    void DeviceGone();
    bool Reopen();

    const int board_;
    const int input_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    int hwGain_ = 0;
    int bits_ = 16;
    std::uint32_t rate_ = 8000;
    bool captured_ = false;
    std::uint32_t blockBytes_;
    std::vector<std::uint8_t> block_;  // the block buffer
    std::uint32_t position_ = 0;
    std::uint32_t room_ = 0;
    int dcCountdown_ = 4;
    bool dcMeasured_ = false;
    int dcOffset_ = 0;
    std::uint32_t readSize_ = 0;
    std::vector<std::uint8_t> readBuffer_;
    std::vector<std::uint8_t> copies_[kaudcap::kBufferCount];  // a turn's buffers, copied out
    std::string deviceName_;
    std::string who_;  // the input as the log names it (enabled inputs only)
    kaudcap::AudConfig config_{};     // as CONFIG last sent it
    std::int64_t reopenAtNs_ = 0;     // when to look for a device that went away; 0: none went
    std::optional<std::uint64_t> runStart_;  // the driver's start of the stream being read
    std::uint32_t nextSequence_ = 0;         // the stream number of the next buffer to use
    const std::uint32_t tokenBit_;
    qel::Thread thread_;
};

class TTw6816 : public ChannelDevice<TTw6816> {
public:
    static constexpr ChannelAddress kChannelAddress = ChannelAddress::LocalIndex;
    static constexpr bool kShared = false;

    explicit TTw6816(int boardIndex);
    ~TTw6816();

    // 1 when the board runs with the record's settings: the record is switched on, the board
    // index below 8, BlockMs and Rate not 0. An input whose driver did not open is idle.
    int Open(SoundDevPar* rec);
    // Channel operations (ChannelDevice) take the channel's local index (ChanIndex), 0 to 3; an
    // input's alarm counts while it is valid.

    int boardIndex() const { return boardIndex_; }
    SoundDevPar* record() const { return rec_; }
    TWChannel* input(int i) const { return i >= 0 && i < 4 ? channels_[i].get() : nullptr; }

private:
    friend class ChannelDevice<TTw6816>;
    TWChannel* Channel(int chan) const { return input(chan); }
    static bool AlarmLive(int, const TWChannel& c) { return c.valid(); }

    int boardIndex_;
    SoundDevPar* rec_ = nullptr;
    std::uint32_t blockBytes_ = 0;
    std::unique_ptr<TWChannel> channels_[4];
};

static_assert(CaptureDevice<TTw6816>);

}  // namespace qel::sound
