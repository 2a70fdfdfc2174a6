// The simulated TW6816 chip: registers, the DMA-program interpreter and the audio inputs.
#include "sim/tw6816.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>

#include "win/clock.h"
#include "win/machine_root.h"

namespace qel::sim {

namespace {

// Registers.
constexpr ULONG kDmaControl = 0x00;
constexpr ULONG kProgramAddress = 0x04;
constexpr ULONG kControl = 0x10;
constexpr ULONG kFormat = 0x18;
constexpr ULONG kIntStatus = 0x1C;
constexpr ULONG kIntMask = 0x20;
constexpr ULONG kRateIncrement = 0x34;
constexpr ULONG kFunctionNumber = 0x58;
constexpr ULONG kRateReadback = 0x68;
constexpr ULONG kSamplesReadback = 0x6C;

// DMA runs only when both bits read set; writeRegister starts the engine on the change to both set
// and stops it on any value without both.
constexpr ULONG kDmaRun = 0x3;        // both bits
constexpr ULONG kHalt = 1u << 4;      // in kControl
constexpr ULONG kWide = 1u << 4;      // in kFormat
constexpr ULONG kIntBufferDone = 1u << 1;
constexpr ULONG kIntDmaError = 1u << 3;

constexpr ULONG kAudioWindow = 0x80;
constexpr ULONG kVideoWindow = 0x400;
// The kRateIncrement value that gives 8000 samples a second; the rate scales linearly, so 2082408
// gives 16000.
constexpr double kIncrementPer8000 = 1041204.0;

// Instructions: opcode in bits 28-31, interrupt flag bit 27, count in bits 0-15.
constexpr std::uint32_t kOpSync = 0x7;
constexpr std::uint32_t kOpWrite = 0x9;
constexpr std::uint32_t kOpJump = 0xB;
constexpr std::uint32_t kOpWaitOdd = 0xC;
constexpr std::uint32_t kOpWaitEven = 0xD;
constexpr std::uint32_t kIrqFlag = 1u << 27;
constexpr int kMaxIdleSteps = 64;  // instructions without a transfer before the engine gives up

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Video: 50 fields a second, odd first; a line every 64 us from the field's start.
constexpr ULONG kSignalStatus = 0x204;  // bit 7: a video signal is present
constexpr ULONG kOpenStatus = 0x078;    // bit 1 reads as set
constexpr std::int64_t kFieldNs = Tw6816Card::kFieldNs;
constexpr std::int64_t kLineNs = 64'000;

// The first sample index complete at or after t.
std::uint64_t IndexAt(std::int64_t t, int rate) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(t) * rate + kNsPerSecond - 1) / kNsPerSecond);
}
// The moment sample index n - 1 is complete (n samples taken since the origin).
std::int64_t TimeOf(std::uint64_t n, int rate) {
    return static_cast<std::int64_t>((static_cast<unsigned __int128>(n) * kNsPerSecond + rate - 1) / rate);
}

}  // namespace

struct Tw6816Function::Impl {
    Tw6816Config card;
    int function;  // 0 video, 1..4 audio input + 1
    mutable std::mutex m;
    // Sized for the larger video window even on audio functions; readRegister and writeRegister
    // reject accesses past window, so audio never touches bytes beyond 0x80.
    std::array<std::uint8_t, kVideoWindow> regs{};
    ULONG window;
    bool running = false;
    std::uint32_t pc = 0;
    std::uint64_t firstIndex = 0;  // stream index of the engine's first sample
    std::uint64_t taken = 0;       // samples taken since the engine started
    int rate = 0;
    int width = 1;
    int buffersDone = 0;
    std::deque<std::pair<ULONG, ULONG>> writes;  // the most recent card.writeHistory
    // Video engine: the time it has reached, the field it writes and the next line of it.
    std::int64_t videoAt = 0;
    std::uint64_t field = 0;
    std::uint32_t fieldLine = 0;
    bool inField = false;
    // Starts true so the first scheduleChanged call reports a schedule; cleared only by
    // scheduleChanged.
    bool scheduleDirty = true;  // a write changed what nextEvent gives

    ULONG get32(ULONG off) const {
        // The top byte is cast before the shift because a uint8_t promotes to int, and shifting a
        // value of 0x80 or more left by 24 would not fit a signed int.
        return regs[off] | regs[off + 1] << 8 | regs[off + 2] << 16 | static_cast<ULONG>(regs[off + 3]) << 24;
    }
    // The interrupt line is high while any latched status bit is also enabled in the mask;
    // clearing status or mask drops it.
    bool line() const { return (get32(kIntStatus) & get32(kIntMask)) != 0; }

    void start() {
        pc = get32(kProgramAddress);
        // Converts the increment register to samples a second by the same formula as the rate
        // readback.
        rate = static_cast<int>(std::lround(get32(kRateIncrement) * 8000.0 / kIncrementPer8000));
        width = (get32(kFormat) & kWide) ? 2 : 1;
        // The stream index is anchored to the clock, so samples depend on when the engine started,
        // not on how often advance is called; max guards the division against a zero rate.
        firstIndex = IndexAt(qel::clock().monotonicNs(), std::max(rate, 1));
        taken = 0;
        // Video timing starts from the start moment with no field yet entered, so the first wait
        // or write looks for the next field boundary.
        videoAt = qel::clock().monotonicNs();
        inField = false;
        running = true;
    }

    void latch(ULONG bits) {
        // Bits accumulate until software writes ones to clear them; each byte of the status
        // register is rewritten.
        const ULONG st = get32(kIntStatus) | bits;
        for (int b = 0; b < 4; ++b) regs[kIntStatus + b] = static_cast<std::uint8_t>(st >> (8 * b));
    }

    void dmaError() {
        latch(kIntDmaError);
        running = false;  // a bus error stops the engine until it is started again
    }

    // A write or jump with the interrupt flag has ended.
    void bufferEnd() {
        ++buffersDone;
        // Fault injection by count: when the configured number equals this buffer's number
        // (counting from 1), a DMA error is latched, but the engine keeps running; the default 0
        // never matches.
        if (card.dmaError == buffersDone) latch(kIntDmaError);
        // Likewise the configured buffer loses its buffer-done interrupt; every other buffer
        // latches it.
        if (card.missInterrupt != buffersDone) latch(kIntBufferDone);
    }

    std::vector<std::uint8_t> samples(std::uint64_t from, std::uint32_t count, std::uint32_t bytes) const {
        std::vector<std::uint8_t> out(bytes);
        const int input = function - 1;
        // count is bytes rounded up by width, so for 16-bit samples an odd byte count drops the
        // high byte of the last sample: 5 bytes take 3 samples and keep only the low byte of the
        // third.
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::int16_t s = Tw6816Card::sample16(card.key, input, from + i, card.level);
            if (width == 2) {
                if (2 * i < bytes) out[2 * i] = static_cast<std::uint8_t>(s & 0xFF);
                if (2 * i + 1 < bytes) out[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
            } else {
                // Eight-bit capture keeps the high byte of the 16-bit sample.
                out[i] = static_cast<std::uint8_t>(s >> 8);
            }
        }
        return out;
    }

    // The video engine: a wait instruction holds until the next field of its parity starts; each
    // write takes the field's next line, complete 64 us after the one before.
    std::int64_t advanceVideo(std::int64_t until) {
        // idle counts consecutive instructions that neither transfer nor wait; writes and waits
        // reset it, and the loop has no increment of its own.
        for (int idle = 0; idle < kMaxIdleSteps;) {
            std::uint8_t ins[8];
            if (!wdm::physicalRead(pc, ins)) {
                dmaError();
                return until;
            }
            const std::uint32_t op = ins[0] | ins[1] << 8 | ins[2] << 16 | static_cast<std::uint32_t>(ins[3]) << 24;
            const std::uint32_t arg = ins[4] | ins[5] << 8 | ins[6] << 16 | static_cast<std::uint32_t>(ins[7]) << 24;
            switch (op >> 28) {
            case kOpWaitOdd:
            case kOpWaitEven: {
                const bool odd = (op >> 28) == kOpWaitOdd;
                // The first field starting at or after videoAt, rounded up: with videoAt just past
                // field 2's start, n is 3.
                std::uint64_t n = static_cast<std::uint64_t>((videoAt + kFieldNs - 1) / kFieldNs);
                // The field the engine is in has started already: the wait is for a later one.
                if (inField && n <= field) n = field + 1;
                // A field of the wrong parity is skipped, so a wait can hold for up to two fields.
                if (Tw6816Card::fieldIsOdd(n) != odd) ++n;
                const std::int64_t start = static_cast<std::int64_t>(n) * kFieldNs;
                // The wait is left pending with pc unchanged, so the next advance call retries it
                // with a later until.
                if (start > until) return until;
                videoAt = start;
                field = n;
                fieldLine = 0;
                inField = true;
                pc += 8;
                idle = 0;
                break;
            }
            case kOpSync:
                pc += 8;
                ++idle;
                break;
            case kOpJump: {
                pc = arg;
                ++idle;
                if (op & kIrqFlag) {
                    const bool was = line();
                    bufferEnd();
                    // Returns as soon as the line rises so the caller can deliver the interrupt at
                    // that moment; a flag that does not raise the line, because it is masked or
                    // already high, lets the walk go on.
                    if (!was && line()) return std::min(until, videoAt);
                }
                break;
            }
            case kOpWrite: {
                const std::uint32_t bytes = op & 0xFFFF;
                // A line outside a field waits for the next field of either parity.
                if (!inField) {
                    const std::uint64_t n = static_cast<std::uint64_t>((videoAt + kFieldNs - 1) / kFieldNs);
                    if (static_cast<std::int64_t>(n) * kFieldNs > until) return until;
                    videoAt = static_cast<std::int64_t>(n) * kFieldNs;
                    field = n;
                    fieldLine = 0;
                    inField = true;
                }
                const std::int64_t end = static_cast<std::int64_t>(field) * kFieldNs + (fieldLine + 1) * kLineNs;
                // A line not yet complete is not written; pc stays on it and it is written whole
                // once time reaches its end.
                if (end > until) return until;
                std::vector<std::uint8_t> out(bytes);
                Tw6816Card::videoLine(card.key, field, fieldLine, out);
                if (!wdm::physicalWrite(arg, out)) {
                    dmaError();
                    // On a failed write the line is not counted and pc stays on the instruction;
                    // dmaError has already stopped the engine.
                    return end;
                }
                videoAt = end;
                ++fieldLine;
                pc += 8;
                idle = 0;
                if (op & kIrqFlag) {
                    const bool was = line();
                    bufferEnd();
                    if (!was && line()) return end;
                }
                break;
            }
            // An unknown opcode is a DMA error and stops the engine.
            default: dmaError(); return until;
            }
        }
        dmaError();  // a program that loops without transferring anything
        return until;
    }

    // The registers and state the engine's timing depends on.
    std::array<std::uint64_t, 6> timing() const {
        // writeRegister compares this tuple before and after a write; any difference sets
        // scheduleDirty.
        return {running ? 1u : 0u, get32(kProgramAddress), get32(kControl) & kHalt, get32(kFormat) & kWide,
                get32(kIntMask), get32(kRateIncrement)};
    }

    // When the next instruction with the interrupt flag ends, walking the program from where the
    // engine stands with the same timing as advance(), without moving the engine. now when the
    // line is high already or the walk meets something advance() must see (a bad address or
    // instruction, a program that transfers nothing); INT64_MAX while the engine stands.
    std::int64_t nextEvent(std::int64_t now) const {
        // Works on copies of pc, taken and the video position, so the engine itself is left
        // unmoved by the walk.
        constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
        if (line()) return now;
        if (!running) return kNever;
        // Audio stands still while the rate is zero or the halt bit is set, matching the early
        // returns in advance.
        if (function != 0 && (rate <= 0 || (get32(kControl) & kHalt))) return kNever;
        std::uint32_t at = pc;
        std::uint64_t count = taken;
        std::int64_t t = videoAt;
        std::uint64_t f = field;
        std::uint32_t fl = fieldLine;
        bool in = inField;
        auto fieldFrom = [&](std::int64_t from) { return static_cast<std::uint64_t>((from + kFieldNs - 1) / kFieldNs); };
        // The walk is also capped at 4096 steps; hitting either limit returns now so advance runs
        // and handles the program itself.
        for (int step = 0, idle = 0; step < 4096 && idle < kMaxIdleSteps; ++step) {
            std::uint8_t ins[8];
            if (!wdm::physicalRead(at, ins)) return now;
            const std::uint32_t op = ins[0] | ins[1] << 8 | ins[2] << 16 | static_cast<std::uint32_t>(ins[3]) << 24;
            const std::uint32_t arg = ins[4] | ins[5] << 8 | ins[6] << 16 | static_cast<std::uint32_t>(ins[7]) << 24;
            const bool irq = (op & kIrqFlag) != 0;
            switch (op >> 28) {
            case kOpSync:
                at += 8;
                ++idle;
                break;
            case kOpWaitOdd:
            case kOpWaitEven:
                at += 8;
                // Audio ignores waits, as advance does; they count as idle steps.
                if (function != 0) {
                    ++idle;
                    break;
                }
                f = fieldFrom(t);
                if (Tw6816Card::fieldIsOdd(f) != ((op >> 28) == kOpWaitOdd)) ++f;
                t = static_cast<std::int64_t>(f) * kFieldNs;
                fl = 0;
                in = true;
                idle = 0;
                break;
            case kOpJump:
                at = arg;
                ++idle;
                // The interrupt ends at the time the walk has reached: the current video position,
                // or the moment the samples counted so far are complete.
                if (irq) return function == 0 ? t : TimeOf(firstIndex + count, rate);
                break;
            case kOpWrite: {
                const std::uint32_t bytes = op & 0xFFFF;
                if (function == 0) {
                    if (!in) {
                        f = fieldFrom(t);
                        fl = 0;
                        in = true;
                    }
                    // The same line timing as advanceVideo, without reading or writing memory.
                    t = static_cast<std::int64_t>(f) * kFieldNs + (fl + 1) * kLineNs;
                    ++fl;
                } else {
                    // Counts samples as advance does, so an odd 16-bit byte count still takes a
                    // whole sample.
                    count += (bytes + width - 1) / width;
                    t = TimeOf(firstIndex + count, rate);
                }
                at += 8;
                idle = 0;
                if (irq) return t;
                break;
            }
            default: return now;
            }
        }
        return now;
    }

    std::int64_t advance(std::int64_t until) {
        // Video has its own engine; a stopped video engine simply reports until as reached.
        if (function == 0) return running ? advanceVideo(until) : until;
        if (!running || rate <= 0) return until;
        if (get32(kControl) & kHalt) return until;
        // Audio treats sync and both waits as idle no-ops, so a program without writes ends in a
        // DMA error after 64 instructions.
        for (int idle = 0; idle < kMaxIdleSteps;) {
            std::uint8_t ins[8];
            if (!wdm::physicalRead(pc, ins)) {
                dmaError();
                return until;
            }
            const std::uint32_t op = ins[0] | ins[1] << 8 | ins[2] << 16 | static_cast<std::uint32_t>(ins[3]) << 24;
            const std::uint32_t arg = ins[4] | ins[5] << 8 | ins[6] << 16 | static_cast<std::uint32_t>(ins[7]) << 24;
            switch (op >> 28) {
            case kOpSync:
            case kOpWaitOdd:
            case kOpWaitEven:
                pc += 8;
                ++idle;
                break;
            case kOpJump: {
                pc = arg;
                ++idle;
                if (op & kIrqFlag) {
                    const bool was = line();
                    bufferEnd();
                    // The interrupt time is when the last transferred sample completed, capped at
                    // until.
                    if (!was && line()) return std::min(until, TimeOf(firstIndex + taken, rate));
                }
                break;
            }
            case kOpWrite: {
                const std::uint32_t bytes = op & 0xFFFF;
                const std::uint32_t count = (bytes + width - 1) / width;
                // The write ends when its last sample is complete; at 8000 a second a 160-byte
                // 16-bit write takes 80 samples, 10 ms.
                const std::int64_t end = TimeOf(firstIndex + taken + count, rate);
                // An incomplete write waits, pc unchanged, so buffers are always written whole.
                if (end > until) return until;
                // Samples come from the stream position firstIndex + taken, so consecutive writes
                // continue the stream without gaps or repeats.
                if (!wdm::physicalWrite(arg, samples(firstIndex + taken, count, bytes))) {
                    dmaError();
                    return end;
                }
                taken += count;
                pc += 8;
                idle = 0;
                if (op & kIrqFlag) {
                    const bool was = line();
                    bufferEnd();
                    if (!was && line()) return end;
                }
                break;
            }
            default: dmaError(); return until;
            }
        }
        dmaError();  // a program that loops without transferring anything
        return until;
    }
};

// function 0 is the video function with the larger register window; 1 to 4 are audio inputs.
Tw6816Function::Tw6816Function(const Tw6816Config& card, int function) : impl_(std::make_unique<Impl>()) {
    impl_->card = card;
    impl_->function = function;
    impl_->window = function == 0 ? kVideoWindow : kAudioWindow;
    impl_->regs[kFunctionNumber] = static_cast<std::uint8_t>(function);
    if (function == 0) {
        // Video reads as having a signal present and the open status bit set from the start.
        impl_->regs[kSignalStatus] = 0x80;
        impl_->regs[kOpenStatus] = 0x02;
    }
}

Tw6816Function::~Tw6816Function() = default;

std::string Tw6816Function::serviceName() const { return impl_->function == 0 ? "Kvidcap" : "Kaudcap"; }

std::string Tw6816Function::location() const {
    return "TW6816 key " + std::to_string(impl_->card.key) + " function " + std::to_string(impl_->function);
}

ULONG Tw6816Function::registerWindowLength() const { return impl_->window; }

ULONG Tw6816Function::readRegister(ULONG offset, int width) {
    std::lock_guard<std::mutex> lk(impl_->m);
    auto& d = *impl_;
    // Reads outside the window return all ones and change nothing.
    if (offset + width > d.window) return 0xFFFFFFFFu;
    ULONG v;
    // The rate readback is computed from the increment register on each read, not stored; widths
    // other than 4 read the single byte at offset.
    if (offset == kRateReadback && width == 4) v = static_cast<ULONG>(std::lround(d.get32(kRateIncrement) * 8000.0 / kIncrementPer8000));
    else if (offset == kSamplesReadback && width == 4) v = static_cast<ULONG>(d.taken);
    else if (width == 4) v = d.get32(offset);
    else v = d.regs[offset];
    return v;
}

void Tw6816Function::writeRegister(ULONG offset, int width, ULONG value) {
    std::lock_guard<std::mutex> lk(impl_->m);
    auto& d = *impl_;
    if (offset + width > d.window) return;
    const auto before = d.timing();
    // The history is bounded: once full, the oldest write is dropped for each new one; a zero size
    // records nothing.
    if (d.card.writeHistory > 0) {
        if (d.writes.size() >= d.card.writeHistory) d.writes.pop_front();
        d.writes.emplace_back(offset, value);
    }
    for (int b = 0; b < width; ++b) {
        const ULONG at = offset + b;
        const auto byte = static_cast<std::uint8_t>(value >> (8 * b));
        // Interrupt status bits are cleared by writing ones; bytes in the two readback registers
        // and the function number are left untouched.
        if (at >= kIntStatus && at < kIntStatus + 4) d.regs[at] &= static_cast<std::uint8_t>(~byte);  // write 1 to clear
        else if ((at >= kFunctionNumber && at < kFunctionNumber + 4) || (at >= kRateReadback && at < kSamplesReadback + 4))
            continue;  // read only
        else d.regs[at] = byte;
    }
    // Only writes that begin in the DMA control register affect running; a run request while
    // already running does not restart the engine or reset its program counter.
    if (offset < kDmaControl + 4) {
        const bool run = (d.get32(kDmaControl) & kDmaRun) == kDmaRun;
        if (run && !d.running) d.start();
        else if (!run) d.running = false;
    }
    if (d.timing() != before) d.scheduleDirty = true;
}

std::int64_t Tw6816Function::nextEventNs(std::int64_t nowNs) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // The result is an absolute time in nanoseconds, or now when advance should be called at once.
    return impl_->nextEvent(nowNs);
}

bool Tw6816Function::scheduleChanged() {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Reports and clears in one step, so each change to the timing is reported once.
    return std::exchange(impl_->scheduleDirty, false);
}

bool Tw6816Function::interruptAsserted() {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->line();
}

std::int64_t Tw6816Function::advance(std::int64_t untilNs) {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->advance(untilNs);
}

int Tw6816Function::buffersDone() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->buffersDone;
}

std::vector<std::pair<ULONG, ULONG>> Tw6816Function::writes() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return {impl_->writes.begin(), impl_->writes.end()};
}

// The stream index the next audio write will start at.
std::uint64_t Tw6816Function::nextSampleIndex() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->firstIndex + impl_->taken;
}

// ---- card ----------------------------------------------------------------------------------------

Tw6816Card::Tw6816Card(Tw6816Config config) : config_(config) {
    // Every card has five functions, each with its own copy of the configuration.
    for (int f = 0; f < 5; ++f) functions_.push_back(std::make_shared<Tw6816Function>(config_, f));
}

Tw6816Card::~Tw6816Card() { unplug(); }

void Tw6816Card::plug() {
    // A function whose driver could not take it is offered again.
    plugIds_.resize(functions_.size(), 0);
    for (std::size_t f = 0; f < functions_.size(); ++f)
        if (!plugIds_[f]) plugIds_[f] = wdm::plugDevice(functions_[f]);
}

void Tw6816Card::unplug() {
    // Functions leave in reverse plug order; clearing the ids lets a later plug offer all five
    // again.
    for (auto it = plugIds_.rbegin(); it != plugIds_.rend(); ++it)
        if (*it) wdm::unplugDevice(*it);
    plugIds_.clear();
}

std::int16_t Tw6816Card::sample16(std::uint32_t key, int input, std::uint64_t index, int level) {
    // Deterministic: the same key, input and index always give the same sample, so a consumer can
    // recompute what a capture should contain.
    std::uint64_t x = index * 0x9E3779B97F4A7C15ull ^ (std::uint64_t(key) * 0xD1B54A32D192ED03ull) ^
                      (std::uint64_t(input + 1) * 0x94D049BB133111EBull);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    const auto raw = static_cast<std::int16_t>(x & 0xFFFF);
    // level is a percentage clamped to 1 to 100; at 50 a raw value of 1000 becomes 500. The
    // product stays within int range.
    return static_cast<std::int16_t>(raw * std::clamp(level, 1, 100) / 100);
}

// Field 0 is odd, so even field numbers are the odd fields.
bool Tw6816Card::fieldIsOdd(std::uint64_t field) { return field % 2 == 0; }

void Tw6816Card::videoLine(std::uint32_t key, std::uint64_t field, std::uint32_t line, std::span<std::uint8_t> out) {
    // Tag: field number (u32), line (u16), parity, key; then a picture that moves with the field.
    const std::uint8_t tag[8] = {static_cast<std::uint8_t>(field), static_cast<std::uint8_t>(field >> 8),
                                 static_cast<std::uint8_t>(field >> 16), static_cast<std::uint8_t>(field >> 24),
                                 static_cast<std::uint8_t>(line), static_cast<std::uint8_t>(line >> 8),
                                 static_cast<std::uint8_t>(fieldIsOdd(field) ? 1 : 0), static_cast<std::uint8_t>(key)};
    // Bytes past the tag repeat in threes; a buffer shorter than eight bytes gets only the start
    // of the tag.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i < sizeof tag) {
            out[i] = tag[i];
            continue;
        }
        const std::size_t x = i / 3;
        switch (i % 3) {
        // The first byte of each triple shifts by two per field: at byte 9 of field 1, x is 3 and
        // the byte is 5.
        case 0: out[i] = static_cast<std::uint8_t>(x + field * 2); break;
        case 1: out[i] = static_cast<std::uint8_t>(line * 2); break;
        // The third byte adds 0x80 on alternating 32-wide blocks of x and line, giving a
        // checkerboard offset by the key.
        default: out[i] = static_cast<std::uint8_t>(key * 40 + ((x / 32 + line / 32) % 2 ? 0x80 : 0)); break;
        }
    }
}

std::vector<std::unique_ptr<Tw6816Card>> Tw6816Card::fromDescription(const HardwareDescription& d,
                                                                     std::vector<std::string>* errors) {
    std::vector<std::unique_ptr<Tw6816Card>> out;
    // n counts sections, so a card without a key gets its position plus one: 1, 2 and so on.
    std::uint32_t n = 0;
    for (const HardwareSection* section : d.sections("tw6816")) {
        const SectionReader s(*section, errors);
        Tw6816Config c;
        // Out-of-range or malformed values are reported through errors by the reader, with the
        // default used.
        c.key = static_cast<std::uint32_t>(s.getInt("key", n + 1, 0, 0xFFFFFFFFll));
        c.level = static_cast<int>(s.getInt("level", c.level, 1, 100));
        c.missInterrupt = static_cast<int>(s.getInt("miss-interrupt", 0, 0, 1'000'000));
        c.dmaError = static_cast<int>(s.getInt("dma-error", 0, 0, 1'000'000));
        // Described cards never record register writes.
        c.writeHistory = 0;
        out.push_back(std::make_unique<Tw6816Card>(c));
        ++n;
    }
    return out;
}

void syncDescribedTw6816Cards() {
    // The statics are heap objects that are never destroyed, so they stay usable however late the
    // function is called.
    static std::mutex& m = *new std::mutex;
    static std::string& key = *new std::string;
    static std::filesystem::path& describedRoot = *new std::filesystem::path;
    static auto& described = *new std::vector<std::unique_ptr<Tw6816Card>>;
    const auto root = qel::machineRootPath();
    const auto file = root / kHardwareFileName;
    const std::string k = hardwareFileStamp(root);
    std::lock_guard<std::mutex> lk(m);
    // The file stamp is compared under the lock; an unchanged stamp leaves every card as it is.
    if (k == key) return;
    key = k;
    std::vector<std::string> errors;
    auto wanted = Tw6816Card::fromDescription(HardwareDescription::load(file), &errors);
    // Mistakes are reported even when the file yields no cards; the cards are then synced to
    // whatever parsed.
    reportHardwareMistakes(file, errors);
    // A card described as before stays plugged, its inputs capturing on (the file touched, a
    // comment or another device's section changed); the others leave, in reverse order, and the
    // cards described anew are plugged in file order.
    std::vector<std::unique_ptr<Tw6816Card>> next(wanted.size());
    // Old cards are reused only under the same machine root; each old card is moved out when
    // matched, so it can serve only one wanted card.
    if (root == describedRoot)
        for (std::size_t i = 0; i < wanted.size(); ++i)
            for (auto& old : described)
                if (old && old->config() == wanted[i]->config()) {
                    next[i] = std::move(old);
                    break;
                }
    for (auto it = described.rbegin(); it != described.rend(); ++it)
        if (*it) (*it)->unplug();
    described.clear();
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!next[i]) next[i] = std::move(wanted[i]);
    described = std::move(next);
    describedRoot = root;
    // Kept cards are still plugged, so plug only offers their functions that are not yet taken.
    for (auto& c : described) c->plug();
}

namespace {
// Registers the sync function during static initialisation.
[[maybe_unused]] const bool g_registered = (wdm::setHardwareSync(&syncDescribedTw6816Cards), true);
}

}  // namespace qel::sim
