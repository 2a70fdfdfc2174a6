#include "devices/tw6816.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "block/compress_converter.h"
#include "block/sample_dsp.h"
#include "devices/refusal.h"
#include "engine/process_state.h"
#include "kaudcap/kaudcap_ioctl.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/sync.h"

namespace qel::sound {

namespace {

constexpr DWORD kShareRead = 1;
constexpr std::uint32_t kAnswerRoom = 80;  // the answer buffer of CONFIG and START
constexpr std::uint32_t kReadSlack = 32;   // the read request's room beyond the read size
constexpr std::uint32_t kRegFormat = 0x18;
constexpr std::uint32_t kFormatModeMask = 0x6000;
constexpr std::uint32_t kFormatWide = 0x10;
constexpr std::uint32_t kSettleMs = 20;
constexpr std::uint32_t kTurnPauseMs = 20;     // the least rest after a turn that found nothing
constexpr std::uint32_t kLongestRestMs = 250;  // the longest
constexpr std::int64_t kTokenLookNs = 1'000'000'000;  // a waiting reader looks at the token at least this often
constexpr std::int64_t kReopenNs = 5'000'000'000;  // between looks for a device that went away

// Where each input's reader waits for the token: the holder wakes only the next one.
struct TokenSlot {
    std::mutex m;
    std::condition_variable cv;
    // Until when the input rests: a token passed to it meanwhile is taken when the rest ends, so
    // the passer does not wake it for nothing.
    std::atomic<std::int64_t> restUntilNs{0};
    // The time the input's driver takes to fill one buffer (0: not running).
    std::atomic<std::int64_t> bufferNs{0};
};
TokenSlot& SlotOf(std::uint32_t bit) {
    static std::array<TokenSlot, 32> slots;  // every reader is stopped before the library goes
    return slots[static_cast<std::size_t>(std::countr_zero(bit)) % 32];
}

// The next bit of the mask after token, rotating left with wrap-around; 0 for an empty mask.
std::uint32_t NextTokenBit(std::uint32_t token, std::uint32_t mask) {
    if (mask == 0) return 0;
    std::uint32_t next = token ? token : 1u;
    for (int k = 0; k < 32; ++k) {
        next = std::rotl(next, 1);
        if (next & mask) return next;
    }
    return 0;
}

std::function<void(std::uint32_t, TwReadPoint)>& ReadHook() {
    static std::function<void(std::uint32_t, TwReadPoint)> hook;
    return hook;
}

}  // namespace

void SetTwReadHookForTest(std::function<void(std::uint32_t tokenBit, TwReadPoint)> hook) {
    ReadHook() = std::move(hook);
}

TwTakePlan PlanTwTake(const kaudcap::AudBufferInfo (&table)[kaudcap::kBufferCount]) {
    TwTakePlan plan;
    int start = 0;
    for (int i = 0; i < kaudcap::kBufferCount; ++i)
        if (table[i].allocated && table[i].state == kaudcap::kBufferFilling) start = i + 1;
    for (int k = 0; k < kaudcap::kBufferCount; ++k) {
        const int i = (start + k) % kaudcap::kBufferCount;
        const auto& e = table[i];
        if (!e.allocated || e.state != kaudcap::kBufferFilled || e.userAddress == 0) continue;
        plan.index[plan.count] = i;
        plan.size[plan.count] = std::min(e.size, kaudcap::kBufferSize);
        ++plan.count;
    }
    return plan;
}

// ---- one input -----------------------------------------------------------------------------------

TWChannel::TWChannel(int board, int, SoundDevPar* rec, int input, std::uint32_t blockBytes,
                     const std::uint32_t (&selects)[4])
    : board_(board), input_(input), blockBytes_(blockBytes), tokenBit_(1u << (input + 4 * board)) {
    deviceName_ = "\\\\.\\KaudcapDevice" + std::to_string(SoundDevPar::GetChanKaudcapNumber(rec, input));
    handle_ = CreateFileA(deviceName_.c_str(), GENERIC_READ | GENERIC_WRITE, kShareRead, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    const bool enabled = SoundDevPar::GetChanFlags(rec, input) & CHAN_ENABLED;
    if (enabled) who_ = ChannelNamed(rec, input);
    if (handle_ == INVALID_HANDLE_VALUE) {  // the input stays idle
        if (enabled) SayMissing(who_, "not captured: there is no " + deviceName_);
        return;
    }
    if (enabled) SayFound(who_);
    Sleep(kSettleMs);

    const float hwGain = SoundDevPar::GetChanHwGain(rec, input);
    hwGain_ = std::isfinite(hwGain) ? static_cast<int>(std::clamp(hwGain, -1000.0f, 1000.0f)) : 0;
    bits_ = SoundDevPar::GetBits(rec) == 8 ? 8 : 16;
    rate_ = SoundDevPar::GetRate(rec);
    const int flags = SoundDevPar::GetChanFlags(rec, input);
    switchable_ = flags & CHAN_LIVE;
    captured_ = (flags & (CHAN_ENABLED | CHAN_LIVE)) == (CHAN_ENABLED | CHAN_LIVE);
    gainOn_ = flags & CHAN_GAIN;
    gain_ = SoundDevPar::GetChanGain(rec, input);

    try {
        block_.assign(blockBytes_, 0);
    } catch (const std::bad_alloc&) {
        return;  // not valid: nothing further
    }
    SetupPipe(rec, input, kKindTw6816, bits_);
    pipe_.SetRecording(true);
    valid_ = true;
    room_ = blockBytes_;

    kaudcap::AudConfig config{};
    config.input = static_cast<std::uint32_t>(input);
    config.bits = static_cast<std::uint32_t>(bits_);
    config.rate = rate_;
    config.inputControl = static_cast<std::uint32_t>(static_cast<int>(hwGain_ * 127 * 0.4));
    config.parameter = 0;
    std::memcpy(config.select, selects, sizeof config.select);
    config_ = config;
    std::uint8_t answer[kAnswerRoom] = {};
    const bool configured = Control(kaudcap::KAUDCAP_IOCTL_CONFIG, &config, sizeof config, answer, sizeof answer);
    Sleep(kSettleMs);
    if (!configured) {
        if (flags & CHAN_ENABLED)
            SayRefused(ChannelNamed(rec, input), "not captured: " + deviceName_ + " did not take its configuration");
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return;
    }
    TakeConfigAnswer(answer);

    const std::uint32_t word = 0;
    if (captured_) {
        if (!OpenDeviceStream(rec)) SayNoStream(ChannelNamed(rec, input), rec);  // its blocks are metered only
        TwInputMask.fetch_or(tokenBit_);
        thread_.start([this](std::stop_token st) { ReadLoop(st); });
        thread_.setPriority(THREAD_PRIORITY_TIME_CRITICAL);
        // START sets the chip going from its first buffer; the driver tells when (the reader
        // anchors the stream's first sample there), however long the request took.
        if (ReadHook()) ReadHook()(tokenBit_, TwReadPoint::StartSending);
        Control(kaudcap::KAUDCAP_IOCTL_START, &word, 4, answer, sizeof answer);
        Sleep(kSettleMs);
    } else {
        Control(kaudcap::KAUDCAP_IOCTL_STOP, &word, 4, answer, sizeof answer);
    }
}

TWChannel::~TWChannel() {
    thread_.requestStop();
    thread_.join();
    // This input leaves the rotation; the token moves on if it was here.
    TwInputMask.fetch_and(~tokenBit_);
    SlotOf(tokenBit_).bufferNs.store(0);
    PassToken();
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        Sleep(kSettleMs);
    }
    valid_ = false;
    while (pipe_.Pop()) {
    }
}

bool TWChannel::Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                        std::uint32_t* answered) {
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(handle_, code, const_cast<void*>(in), inSize, out, outSize, &got, nullptr);
    if (answered) *answered = got;
    return ok != 0;
}

namespace {
// Waits on an input's slot until done() holds, the thread is asked to stop, or the clock reaches
// until.
template <class Done>
void WaitOnSlot(TokenSlot& slot, std::stop_token st, std::int64_t until, Done done) {
    std::stop_callback wake(st, [&slot] {
        std::lock_guard<std::mutex> lk(slot.m);
        slot.cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(slot.m);
    qel::clock().waitUntil(lk, slot.cv, until, [&] { return st.stop_requested() || done(); });
}
}  // namespace

void TWChannel::WaitForToken(std::stop_token st) {
    std::int64_t until = qel::clock().monotonicNs() + kTokenLookNs;
    if (reopenAtNs_ != 0) until = std::min(until, reopenAtNs_);
    WaitOnSlot(SlotOf(tokenBit_), st, until, [&] { return (TwReadToken.load() & tokenBit_) != 0; });
}

void TWChannel::TakeConfigAnswer(const std::uint8_t* answer) {
    std::memcpy(&readSize_, answer + 4, 4);
    readSize_ = std::min(readSize_, kaudcap::kBufferSize);
    // Every reader's rest follows the buffer time of the fastest input.
    const std::uint64_t bytesPerSecond = std::uint64_t(rate_) * static_cast<std::uint64_t>(bits_ / 8);
    const std::int64_t bufferNs =
        bytesPerSecond ? static_cast<std::int64_t>(std::uint64_t(readSize_) * 1'000'000'000 / bytesPerSecond) : 0;
    SlotOf(tokenBit_).bufferNs.store(bufferNs);
    // A buffer is taken up to a rest and a round of the token after it filled: only what lies
    // beyond that counts as the chip's clock and the host's parting.
    pipe_.clock().SetTolerance(static_cast<std::uint32_t>(bufferNs / 1'000'000) + kLongestRestMs +
                               SampleClock::kToleranceMs);
    dcCountdown_ = 4;
    dcMeasured_ = false;
    dcOffset_ = 0;
}

// The token goes round all inputs, so a resting input holds up every other one: the rest is a
// third of the buffer time of the fastest input in the round, well within the three buffers
// each input has free.
std::int64_t TWChannel::RestNs() const {
    const std::uint32_t mask = TwInputMask.load();
    std::int64_t fastest = 0;
    for (std::uint32_t bits = mask; bits != 0; bits &= bits - 1) {
        const std::int64_t ns = SlotOf(bits & (~bits + 1)).bufferNs.load();
        if (ns > 0 && (fastest == 0 || ns < fastest)) fastest = ns;
    }
    if (fastest == 0) fastest = SlotOf(tokenBit_).bufferNs.load();
    return std::clamp<std::int64_t>(fastest / 3, std::int64_t(kTurnPauseMs) * 1'000'000,
                                    std::int64_t(kLongestRestMs) * 1'000'000);
}

void TWChannel::Rest(std::stop_token st) {
    TokenSlot& slot = SlotOf(tokenBit_);
    const std::int64_t until = qel::clock().monotonicNs() + RestNs();
    slot.restUntilNs.store(until);
    WaitOnSlot(slot, st, until, [] { return false; });
}

void HandTwToken(std::uint32_t token) {
    TwReadToken.store(token);
    if (token == 0) return;
    TokenSlot& slot = SlotOf(token);
    std::lock_guard<std::mutex> lk(slot.m);
    slot.cv.notify_all();
}

void TWChannel::DeviceGone() {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    reopenAtNs_ = qel::clock().monotonicNs() + kReopenNs;
    if (!who_.empty())
        SayMissing(who_, "not captured: " + deviceName_ + " went away (its card unplugged?); looked for every " +
                             std::to_string(kReopenNs / 1'000'000'000) + " s");
}

// The device part of the start again: open, CONFIG, START, each followed by its pause; the block
// under way, the DC offset and the sample count start afresh.
bool TWChannel::Reopen() {
    reopenAtNs_ = qel::clock().monotonicNs() + kReopenNs;
    HANDLE h = CreateFileA(deviceName_.c_str(), GENERIC_READ | GENERIC_WRITE, kShareRead, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    handle_ = h;
    Sleep(kSettleMs);
    std::uint8_t answer[kAnswerRoom] = {};
    const bool configured = Control(kaudcap::KAUDCAP_IOCTL_CONFIG, &config_, sizeof config_, answer, sizeof answer);
    Sleep(kSettleMs);
    if (!configured) {
        DeviceGone();
        return false;
    }
    if (!who_.empty()) SayFound(who_);
    pipe_.Restart();
    TakeConfigAnswer(answer);
    position_ = 0;
    room_ = blockBytes_;
    runStart_.reset();
    reopenAtNs_ = 0;
    const std::uint32_t word = 0;
    pipe_.clock().AnchorNext(qel::clock().localDateTime());
    Control(kaudcap::KAUDCAP_IOCTL_START, &word, 4, answer, sizeof answer);
    Sleep(kSettleMs);
    return true;
}

void TWChannel::ReadLoop(std::stop_token st) {
    while (!st.stop_requested()) {
        if (reopenAtNs_ != 0 && qel::clock().monotonicNs() >= reopenAtNs_) Reopen();
        WaitForToken(st);
        if (st.stop_requested()) break;
        if (!(TwReadToken.load() & tokenBit_)) continue;
        if (ReadTurn() == 0) Rest(st);  // nothing was waiting
    }
}

int TWChannel::ReadTurn() {
    if (!(TwReadToken.load() & tokenBit_)) return 0;
    int taken = 0;
    if (ReadHook()) ReadHook()(tokenBit_, TwReadPoint::TurnBegun);
    if (valid_ && handle_ != INVALID_HANDLE_VALUE) {
        const kaudcap::AudModifyRegister width{kRegFormat, kFormatModeMask, bits_ == 16 ? kFormatWide : 0u};
        std::uint32_t newValue = 0;
        Control(kaudcap::KAUDCAP_IOCTL_MODIFYRG, &width, sizeof width, &newValue, sizeof newValue);
        if (readBuffer_.size() < readSize_ + kReadSlack) readBuffer_.resize(readSize_ + kReadSlack);
        std::uint32_t answered = 0;
        const bool read = Control(kaudcap::KAUDCAP_IOCTL_GETBUFFERS, &width.offset, 4, readBuffer_.data(),
                                  static_cast<std::uint32_t>(readBuffer_.size()), &answered);
        if (!read && (GetLastError() == ERROR_NOT_READY || GetLastError() == ERROR_DEVICE_NOT_CONNECTED)) {
            DeviceGone();
        } else if (read && answered >= kaudcap::kGetBuffersTailBytes) {
            taken = TakeFilled();
        }
    }
    PassToken();
    return taken;
}

namespace {
// The local date-time of a reading of the kernel's performance counter, which runs on the
// process clock's monotonic time.
double DateTimeOfCounter(std::uint64_t counter, std::uint64_t frequency) {
    if (frequency == 0) return qel::clock().localDateTime();
    const std::int64_t ns = static_cast<std::int64_t>(counter / frequency * 1'000'000'000 +
                                                      counter % frequency * 1'000'000'000 / frequency);
    const std::int64_t nowNs = qel::clock().monotonicNs();
    const double now = qel::clock().localDateTime();
    return now - static_cast<double>(nowNs - ns) / 1e6 / kMsPerDay;
}

std::uint64_t Wide(std::uint32_t low, std::uint32_t high) { return std::uint64_t(high) << 32 | low; }
}  // namespace

// The turn's buffers, from the table and tail in readBuffer_. Each buffer's number in the stream
// says where its sound lies: the stream began when the program started (the clock is anchored
// there), and numbers never seen are sound lost, booked right where it was lost. The chip may
// write over a filled buffer while it is copied (the reader fell a whole ring behind): the table
// is asked again after the copies, and a buffer that has a new number by then was written over
// and counts as lost. The others are released and used, oldest first. Gives the number of filled
// buffers found.
int TWChannel::TakeFilled() {
    kaudcap::AudBufferInfo table[kaudcap::kBufferCount];
    kaudcap::AudRingTail tail;
    std::memcpy(table, readBuffer_.data(), sizeof table);
    std::memcpy(&tail, readBuffer_.data() + sizeof table, sizeof tail);
    const std::uint64_t started = Wide(tail.startCounterLow, tail.startCounterHigh);
    if (!runStart_ || *runStart_ != started) {
        runStart_ = started;
        nextSequence_ = 0;
        pipe_.clock().AnchorNext(
            DateTimeOfCounter(started, Wide(tail.counterFrequencyLow, tail.counterFrequencyHigh)));
    }
    const TwTakePlan plan = PlanTwTake(table);
    if (plan.count == 0) return 0;
    if (ReadHook()) ReadHook()(tokenBit_, TwReadPoint::TableTaken);
    for (int k = 0; k < plan.count; ++k) {
        const auto* mapped =
            reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(table[plan.index[k]].userAddress));
        const std::uint32_t size = plan.size[k];
        copies_[k].assign(mapped, mapped + size / 2);
        if (ReadHook()) ReadHook()(tokenBit_, TwReadPoint::MidCopy);
        copies_[k].insert(copies_[k].end(), mapped + size / 2, mapped + size);
    }
    if (ReadHook()) ReadHook()(tokenBit_, TwReadPoint::Copied);

    // Copied whole: still filled under the same number, in the same run.
    bool whole[kaudcap::kBufferCount] = {};
    std::uint32_t answered = 0;
    const std::uint32_t word = kRegFormat;
    if (Control(kaudcap::KAUDCAP_IOCTL_GETBUFFERS, &word, 4, readBuffer_.data(), kaudcap::kGetBuffersTailBytes,
                &answered) &&
        answered >= kaudcap::kGetBuffersTailBytes) {
        kaudcap::AudBufferInfo now[kaudcap::kBufferCount];
        kaudcap::AudRingTail nowTail;
        std::memcpy(now, readBuffer_.data(), sizeof now);
        std::memcpy(&nowTail, readBuffer_.data() + sizeof now, sizeof nowTail);
        const bool sameRun = Wide(nowTail.startCounterLow, nowTail.startCounterHigh) == started;
        for (int k = 0; k < plan.count; ++k) {
            const int i = plan.index[k];
            whole[k] = sameRun && now[i].state == kaudcap::kBufferFilled && nowTail.sequence[i] == tail.sequence[i];
        }
    }
    // A buffer written over is not released: it holds newer sound, or soon will.
    for (int k = 0; k < plan.count; ++k) {
        if (!whole[k]) continue;
        const std::uint32_t index = static_cast<std::uint32_t>(plan.index[k]);
        Control(kaudcap::KAUDCAP_IOCTL_RELEASEBUF, &index, 4, nullptr, 0);
    }
    const std::uint32_t width = static_cast<std::uint32_t>(bits_ / 8);
    const std::uint64_t perBuffer = readSize_ / width;
    for (int k = 0; k < plan.count; ++k) {
        if (!whole[k]) continue;
        const std::uint32_t number = tail.sequence[plan.index[k]];
        const std::uint32_t ahead = number - nextSequence_;  // buffers lost before this one
        if (ahead >= 0x8000'0000u) continue;               // used already
        if (ahead > 0) pipe_.clock().Lost(std::uint64_t(ahead) * perBuffer);
        nextSequence_ = number + 1;
        pipe_.Arrive(plan.size[k] / width, qel::clock().localDateTime(), false);
        UseSamples(copies_[k].data(), plan.size[k]);
    }
    return plan.count;
}

// The samples of one capture buffer, piece by piece: as many whole samples as both what is left
// and the block's room allow.
void TWChannel::UseSamples(const std::uint8_t* data, std::uint32_t count) {
    const std::uint32_t width = static_cast<std::uint32_t>(bits_ / 8);
    while (count >= width) {
        if (room_ < width) {  // a block size that is not whole samples: its odd byte stays 0
            ProcessBlock();
            continue;
        }
        const std::uint32_t piece = std::min(count, room_) / width * width;
        const std::uint32_t n = piece / width;
        if (!dcMeasured_ && --dcCountdown_ == 0) {
            // The offset: the mean of the fourth piece, kept for the rest of the run.
            std::int64_t sum = 0;
            for (std::uint32_t i = 0; i < n; ++i)
                sum += width == 1 ? static_cast<std::int8_t>(data[i])
                                  : static_cast<std::int16_t>(data[2 * i] | data[2 * i + 1] << 8);
            dcOffset_ = n ? static_cast<int>(sum / static_cast<std::int64_t>(n)) : 0;
            dcMeasured_ = true;
        }
        const double g = (gainOn_ && gain_ != 1.0f) ? gain_ : 1.0;
        std::uint8_t* out = block_.data() + position_;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (width == 1) {
                const double v = std::trunc((static_cast<std::int8_t>(data[i]) - dcOffset_) * g);
                out[i] = SaturateTo8(v + 128);
            } else {
                const auto x = static_cast<std::int16_t>(data[2 * i] | data[2 * i + 1] << 8);
                const std::int16_t y = SaturateTo16(std::trunc((x - dcOffset_) * g));
                out[2 * i] = static_cast<std::uint8_t>(y & 0xFF);
                out[2 * i + 1] = static_cast<std::uint8_t>((y >> 8) & 0xFF);
            }
        }
        position_ += piece;
        room_ -= piece;
        data += piece;
        count -= piece;
        if (room_ == 0) ProcessBlock();
    }
}

void TWChannel::ProcessBlock() {
    // The block's start is the time of its first sample, counted from START, never the time of
    // the read.
    if (valid_) pipe_.Complete(block_.data(), blockBytes_, ConverterOf(*this));
    position_ = 0;
    room_ = blockBytes_;
}

// Only the holder moves the token: to the next running input, rising bit order with wrap-around.
void TWChannel::PassToken() {
    std::uint32_t token = TwReadToken.load();
    if (!(token & tokenBit_)) return;
    const std::uint32_t next = NextTokenBit(token, TwInputMask.load());
    if (!TwReadToken.compare_exchange_strong(token, next) || next == 0) return;
    TokenSlot& slot = SlotOf(next);
    if (slot.restUntilNs.load() > qel::clock().monotonicNs()) return;  // it looks when its rest ends
    std::lock_guard<std::mutex> lk(slot.m);
    slot.cv.notify_all();
}

// ---- the board -----------------------------------------------------------------------------------

TTw6816::TTw6816(int boardIndex) : boardIndex_(boardIndex) {}

TTw6816::~TTw6816() {
    for (auto& c : channels_) c.reset();
}

int TTw6816::Open(SoundDevPar* rec) {
    if (!rec || !cfg::SwitchedOn(rec)) return 0;
    if (boardIndex_ < 0 || boardIndex_ >= kTw6816MaxBoards) {  // its token bits would not fit
        SayRefused(DeviceNamed(rec), "not opened: it is TW6816 card " + std::to_string(boardIndex_) +
                                         " of the process; cards 0 to " + std::to_string(kTw6816MaxBoards - 1) +
                                         " are read");
        return 0;
    }
    const int blockMs = SoundDevPar::GetBlockMs(rec);
    const std::uint32_t rate = SoundDevPar::GetRate(rec);
    const int bits = SoundDevPar::GetBits(rec) == 8 ? 8 : 16;
    const std::uint64_t bytes = blockMs <= 0 ? 0 : std::uint64_t(blockMs) * rate * bits / 8 / 1000;
    if (bytes < static_cast<std::uint64_t>(bits / 8) || bytes > (64u << 20)) {
        SayRefused(DeviceNamed(rec), "not opened: a block of " + std::to_string(blockMs) + " ms at " +
                                         std::to_string(rate) + " Hz is " + std::to_string(bytes) +
                                         " bytes; a block holds one sample to 64 MiB");
        return 0;
    }
    rec_ = rec;
    blockBytes_ = static_cast<std::uint32_t>(bytes);
    const std::uint32_t selects[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        if (SoundDevPar::IsChanIndexValid(rec, i))
            channels_[i] = std::make_unique<TWChannel>(boardIndex_, 0, rec, i, blockBytes_, selects);
    return 1;
}

}  // namespace qel::sound
