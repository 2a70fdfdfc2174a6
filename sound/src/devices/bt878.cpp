#include "devices/bt878.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "block/level.h"
#include "devices/bt878_texts.h"
#include "devices/refusal.h"
#include "engine/process_state.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/sync.h"

namespace qel::sound {

namespace {

constexpr const char* kAudioDevice = "\\\\.\\Bt878AudioDevice";
constexpr const char* kVideoDevice = "\\\\.\\Bt878vNmDevice";
constexpr DWORD kAnswerRoom = 80;        // answer room of the configuration and route requests
constexpr DWORD kStopAnswerRoom = 20;
constexpr std::uint32_t kReadHeader = 8;  // u32 byte count, u32 not read
// How far the stamps and the earliest a read's samples can have been heard may part before that
// counts as sound lost: the driver's waiting count places each sample to a raw sample.
constexpr std::uint32_t kClockToleranceMs = 5;
// The most one pass reads, in seconds of the stream: a driver that keeps saying more waits
// cannot hold the thread.
constexpr std::uint32_t kMostSecondsPerPass = 2;

HANDLE OpenDevice(const char* prefix, int hwIndex) {
    const std::string name = prefix + std::to_string(hwIndex);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 1 /* read sharing */, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool Ask(HANDLE h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* got = nullptr) {
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &n, nullptr);
    if (got) *got = ok ? std::min(n, outSize) : 0;
    return ok;
}

std::uint32_t U32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bytes between two samples taken from the raw stream; 0 for settings without one.
std::uint32_t Stride(bool express, int bits, std::uint32_t rate) {
    const bool r8 = rate == 8000, r16 = rate == 16000;
    if (!r8 && !r16) return 0;
    if (express) return r8 ? 24 : 12;
    if (bits == 8) return r8 ? 16 : 8;
    if (bits == 16) return r8 ? 32 : 16;
    return 0;
}

}  // namespace

std::array<std::uint32_t, 10> Bt878RouteWords(int inputLevel) {
    std::uint32_t value[10] = {};
    value[0] = value[1] = 256u + static_cast<std::uint32_t>(inputLevel) * 31u / 100u;
    value[4] = 2;
    value[7] = 65;
    value[9] = 1;
    std::array<std::uint32_t, 10> w{};
    for (std::uint32_t j = 0; j < 10; ++j) w[j] = (value[j] << 8) | (j << 17) | 0x34000087u;
    return w;
}

// ---- BTChannel ----

BTChannel::BTChannel(TBt878& device, SoundDevPar* rec, int chan, std::uint32_t blockBytes, int bits)
    : ChannelState(4),  // the settings program's start count
      device_(device),
      blockBytes_(blockBytes),
      sampleBytes_(bits == 8 ? 1 : 2) {
    const int flags = SoundDevPar::GetChanFlags(rec, chan);
    switchable_ = flags & CHAN_LIVE;
    valid_ = (flags & CHAN_ENABLED) && (flags & CHAN_LIVE);  // a captured channel
    gainOn_ = flags & CHAN_GAIN;
    gain_ = SoundDevPar::GetChanGain(rec, chan);
    block_.assign(blockBytes_, 0);

    SetupPipe(rec, chan, kKindBt878, bits);
    pipe_.clock().SetTolerance(kClockToleranceMs);
}

void BTChannel::ProcessBlock() {
    if (valid_) {
        pipe_.Complete(block_.data(), pos_,
                       [this](const std::uint8_t* pcm, std::uint32_t n, std::uint16_t room, std::uint32_t& size) {
                           return device_.ConvertWithHeaderRoom(pcm, n, room, size);
                       });
    }
    pos_ = 0;
}

// ---- TBt878 ----

TBt878::TBt878(int number) : number_(number) {}

TBt878::~TBt878() {
    StopThread();
    if (audio_) {
        std::uint8_t in[4] = {}, out[kStopAnswerRoom] = {};
        Ask(audio_, kBtStop, in, sizeof in, out, sizeof out);
        CloseHandle(audio_);
        audio_ = nullptr;
    }
    running_ = false;
    std::unique_lock lk(channelMutex_);
    channel_.reset();
}

int TBt878::Open(SoundDevPar* rec) {
    // A board number without a read thread is refused before anything is opened or flagged.
    if (!rec) return 0;
    if (number_ < 0 || number_ >= kBt878Threads || number_ >= kBt878Boards) {
        SayRefused(DeviceNamed(rec), "not opened: it is Bt878 board number " + std::to_string(number_) +
                                         " of the process; numbers 0 to " + std::to_string(kBt878Threads - 1) +
                                         " have a read thread");
        return 0;
    }
    // A running board is stopped first: its thread reads the handle and the channel.
    StopThread();
    if (running_ || audio_) CloseDevice();

    rec_ = rec;
    inputLevel_ = SoundDevPar::GetInputLevel(rec);
    bits_ = SoundDevPar::GetBits(rec);
    rate_ = SoundDevPar::GetRate(rec);
    express_ = SoundDevPar::GetUseFlags(rec) & USE_BT_EXPRESS;
    const std::uint32_t blockMs = static_cast<std::uint32_t>(SoundDevPar::GetBlockMs(rec));
    // The read step has a stride only for these settings; a block needs a length.
    if (!Stride(express_, bits_, rate_) || (express_ && bits_ != 16) || blockMs == 0) {
        SayRefused(DeviceNamed(rec), "not opened: its record asks " + std::to_string(bits_) + " bits at " +
                                         std::to_string(rate_) + " Hz in blocks of " + std::to_string(blockMs) +
                                         " ms; a board reads 8 or 16 bits (an Express board 16) at 8000 or 16000 Hz, "
                                         "in blocks of 1 ms or more");
        return 0;
    }
    if (!OpenDeviceStream(rec)) SayNoStream(DeviceNamed(rec), rec);  // its blocks are metered only

    const std::string audioName = kAudioDevice + std::to_string(SoundDevPar::GetHwIndex(rec));
    audio_ = OpenDevice(kAudioDevice, SoundDevPar::GetHwIndex(rec));
    if (!audio_) {
        SayMissing(DeviceNamed(rec), "not opened: there is no " + audioName);
        return 0;
    }
    SayFound(DeviceNamed(rec));
    blockBytes_ = static_cast<std::uint32_t>(std::uint64_t(blockMs) * rate_ * std::uint32_t(bits_) / 8000);
    {
        std::unique_lock lk(channelMutex_);
        channel_ = std::make_unique<BTChannel>(*this, rec, 0, blockBytes_, bits_);
    }
    routeWords_ = Bt878RouteWords(inputLevel_);
    if (express_ && !Bt878RouteDone[number_].load()) {
        if (!SendRouteWords()) {
            SayRefused(DeviceNamed(rec), "not opened: its sound is routed through " + std::string(kVideoDevice) +
                                             std::to_string(SoundDevPar::GetHwIndex(rec)) + ", which does not open");
            CloseDevice();
            return 0;
        }
    }
    Bt878RouteDone[number_] = 1;

    const std::uint32_t routeFlag = express_ ? 1 : 0;
    std::uint8_t config[24];
    PutU32(config + 0, routeFlag);
    PutU32(config + 4, static_cast<std::uint32_t>(bits_));
    PutU32(config + 8, rate_);
    PutU32(config + 12, static_cast<std::uint32_t>(inputLevel_));
    PutU32(config + 16, 14);
    PutU32(config + 20, (SoundDevPar::GetUseFlags(rec) & USE_BT_EXTRA_GAIN) ? 1 : 0);
    std::uint8_t answer[kAnswerRoom] = {};
    DWORD got = 0;
    // An answer without its read size is a failed configuration.
    if (!Ask(audio_, kBtConfigure, config, sizeof config, answer, sizeof answer, &got) || got < 8) {
        SayRefused(DeviceNamed(rec), "not opened: " + audioName + " did not take its configuration");
        CloseDevice();
        return 0;
    }
    // A read size of any number of bytes serves (the sample grid runs on across answers), but
    // one below a stride never holds a sample: such a board is reported and not opened.
    const std::uint32_t stride = Stride(express_, bits_, rate_);
    readSize_ = std::min(U32(answer + 4), kBtMaxReadSize);
    if (readSize_ < stride) {
        const std::string sinkText = std::string(bt878_texts::kReadSizeOf) + audioName + ", " +
                                     std::to_string(readSize_) + bt878_texts::kBytes + bt878_texts::kBelowStep +
                                     std::to_string(stride) + bt878_texts::kBytes;
        SayRefused(DeviceNamed(rec),
                   "not opened: " + audioName + " reads " + std::to_string(readSize_) +
                       " bytes at a time, less than one sample step of " + std::to_string(stride) + " bytes",
                   sinkText.c_str());
        CloseDevice();
        return 0;
    }
    carried_ = 0;  // a new stream
    Sleep(100);
    running_ = true;
    dc_ = PieceDcState();

    const int chanFlags = SoundDevPar::GetChanFlags(rec, 0);
    if ((chanFlags & CHAN_ENABLED) && (chanFlags & CHAN_LIVE)) {
        std::uint8_t in[4];
        PutU32(in, routeFlag);
        Ask(audio_, kBtRouteInput, in, sizeof in, answer, sizeof answer);
    }
    StartThread();
    return 1;
}

bool TBt878::SendRouteWords() {
    video_ = OpenDevice(kVideoDevice, SoundDevPar::GetHwIndex(rec_));
    if (!video_) return false;
    Sleep(10);
    const std::uint8_t hw = static_cast<std::uint8_t>(SoundDevPar::GetHwIndex(rec_));
    for (std::uint32_t w : routeWords_) {
        const std::uint8_t in[6] = {hw, 4, static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                                    static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
        for (int t = 0; t < 3; ++t) {
            std::uint8_t out[kAnswerRoom];
            Ask(video_, kBtRouteWord, in, sizeof in, out, sizeof out);  // the answer is not used
            Sleep(10);
        }
    }
    CloseHandle(video_);
    video_ = nullptr;
    return true;
}

void TBt878::CloseDevice() {
    running_ = false;
    if (audio_) CloseHandle(audio_);
    audio_ = nullptr;
}

void TBt878::StartThread() {
    reader_.Start(kBtReadPauseMs, [this] { ReadPass(); });
    reader_.thread().setPriority(THREAD_PRIORITY_NORMAL);
}

void TBt878::StopThread() { reader_.Stop(); }

void TBt878::ReadPass() {
    if (!audio_) return;
    // Reads on while the driver says a stride or more still waits, so that a backlog (a read
    // size under what a pause brings, a thread held up) drains faster than the stream grows.
    const std::uint32_t stride = Stride(express_, bits_, rate_);
    const std::uint64_t most = std::uint64_t(kMostSecondsPerPass) * stride * rate_;
    std::uint64_t read = 0;
    std::uint32_t waiting = 0;
    while (ReadOnce(waiting, read) && stride && waiting >= stride && read < most) {
    }
}

bool TBt878::ReadOnce(std::uint32_t& waiting, std::uint64_t& read) {
    waiting = 0;
    // The answer goes after room for the carried bytes, which are then put right before its
    // samples (over the header, read by then).
    constexpr std::size_t kFront = kBtMaxStride;
    const std::size_t size = std::size_t(readSize_) + 32;
    if (readBuffer_.size() < kFront + size) readBuffer_.resize(kFront + size);
    std::uint8_t* answer = readBuffer_.data() + kFront;
    std::uint8_t in[4] = {};
    DWORD got = 0;
    const double asked = qel::clock().localDateTime();
    if (!Ask(audio_, kBtRead, in, sizeof in, answer, static_cast<DWORD>(size), &got)) return false;
    const double answered = qel::clock().localDateTime();
    if (got < kReadHeader) return false;  // no byte count: nothing to take
    // The count is bounded by what the driver returned and by the read size.
    const std::uint32_t count = std::min({U32(answer), got - kReadHeader, readSize_});
    if (!count) return false;
    waiting = U32(answer + 4);
    read += count;
    std::uint8_t* p = answer + kReadHeader - carried_;
    if (carried_) std::memcpy(p, carry_.data(), carried_);
    const std::uint32_t total = carried_ + count;
    // The driver answered at some moment between the ask and the answer; the last sample it
    // handed over was heard then, less what still waited in its ring. A ring that ran over lost
    // its oldest samples: the samples after them come later than the count by what was lost.
    const std::uint32_t stride = Stride(express_, bits_, rate_);
    if (BTChannel* ch = channel_.get(); ch && ch->valid() && stride) {
        const double behind = double(waiting / stride) / rate_ / 86400.0;
        ch->pipe().clock().ArriveBetween(total / stride, asked - behind, answered - behind);
    }
    const std::uint32_t used = TakeSamples(p, total);
    // What is left is shorter than a stride (or waited for a full block that could not be
    // completed): the next answer continues it.
    carried_ = std::min<std::uint32_t>(total - used, kBtMaxStride - 1);
    std::memcpy(carry_.data(), p + total - carried_, carried_);
    return true;
}

std::uint32_t TBt878::TakeSamples(const std::uint8_t* p, std::uint32_t c) {
    BTChannel* ch = channel_.get();
    const std::uint32_t s = Stride(express_, bits_, rate_);
    if (!ch || s == 0) return c;
    const std::uint32_t all = c;
    const bool wide = express_ || bits_ == 16;  // raw samples are signed 16-bit
    const double g = PieceGain(ch->gainOn(), ch->gain());
    auto raw = [&](std::uint32_t k) {
        const std::uint8_t* q = p + std::size_t(k) * s;
        return wide ? int(static_cast<std::int16_t>(q[0] | q[1] << 8)) : int(static_cast<std::int8_t>(q[0]));
    };
    while (c >= s) {
        if (ch->RoomSamples() == 0) {  // a full block waits for its completion
            ch->ProcessBlock();
            if (ch->RoomSamples() == 0) return all;
        }
        const std::uint32_t n = std::min(c / s, ch->RoomSamples());
        std::int64_t sum = 0;
        for (std::uint32_t k = 0; k < n; ++k) sum += raw(k);
        const int offset = dc_.Next(sum, n);
        std::uint8_t* out = ch->WritePos();
        for (std::uint32_t k = 0; k < n; ++k) {
            if (express_ || bits_ == 16) {
                const std::int16_t v = express_ ? PieceSampleExpress(raw(k), offset, g) : PieceSample16(raw(k), offset, g);
                out[2 * k] = static_cast<std::uint8_t>(v & 0xFF);
                out[2 * k + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
            } else {
                out[k] = PieceSample8(raw(k), offset, g);
            }
        }
        ch->Advance(n);
        p += std::size_t(n) * s;
        c -= n * s;
        if (ch->RoomSamples() == 0) ch->ProcessBlock();
    }
    return all - c;
}

}  // namespace qel::sound
