// Kaudcap: the driver of the TW6816's audio functions, one device per audio input.
//
// The chip's DMA engine runs a program that writes the input's sound, without pause, into four
// capture buffers of 8192 bytes; each buffer ends with one interrupt. The buffers are mapped into
// the process that opens the device; the driver keeps a state per buffer (free, being filled,
// filled) and answers ten buffered device-control codes. Sound never passes through a request:
// the opener reads the filled buffers in place and hands each back with RELEASEBUF. Each buffer
// also carries its number in the stream since the program started, and the driver keeps the
// time of that start, so the opener knows where each buffer's sound lies, what it lost, and
// whether the chip began writing over a buffer while it was read.
#include <array>
#include <cstring>

#include "kaudcap/kaudcap_ioctl.h"
#include "wdm/kdf.h"

namespace {

using namespace qel::kdf;
using namespace kaudcap;

// ---- registers (byte offsets into BAR 0) ---------------------------------------------------------

constexpr ULONG kRegDmaControl = 0x00;    // bits 0 and 1 together: run
constexpr ULONG kRegProgramAddr = 0x04;   // physical address of the DMA program
constexpr ULONG kRegControl = 0x10;       // bit 2 enable, bit 4 halt, bits 8-15 parameter
constexpr ULONG kRegFormat = 0x18;        // bit 4 16-bit samples, bits 13-14 mode (10b)
constexpr ULONG kRegIntStatus = 0x1C;     // write back to acknowledge; bit 1 buffer done
constexpr ULONG kRegIntMask = 0x20;       // 2 buffer done, 0 none
constexpr ULONG kRegInputControl = 0x24;  // input control value
constexpr ULONG kRegPower = 0x30;         // bit 0 set at open
constexpr ULONG kRegRateIncrement = 0x34;
constexpr ULONG kRegReserved40 = 0x40;    // written 0 at open and configuration
constexpr ULONG kRegRateReadback = 0x68;
constexpr ULONG kRegCountReadback = 0x6C;
constexpr ULONG kRegAnalog = 0x70;        // bit 2 set at open and configuration
constexpr ULONG kRegSelect0 = 0x74;       // bits 0-4
constexpr ULONG kRegSelect123 = 0x78;     // bits 8-12, 16-20, 24-28
constexpr ULONG kRegWindow = 0x80;        // registers this driver may reach

constexpr ULONG kDmaRun = 0x3;
constexpr ULONG kControlEnable = 1u << 2;
constexpr ULONG kControlHalt = 1u << 4;
constexpr ULONG kFormatWide = 1u << 4;
constexpr ULONG kFormatModeMask = 0x6000;
constexpr ULONG kFormatMode = 0x4000;
constexpr ULONG kIntBufferDone = 1u << 1;

struct RateIncrement {
    ULONG rate;
    ULONG increment;
};
constexpr RateIncrement kRateIncrements[] = {
    {16000, 2082408}, {32000, 4164816}, {44100, 5739638}, {48000, 6247224}};
constexpr ULONG kDefaultIncrement = 1041204;  // 8000 Hz and every rate not listed

// ---- DMA program ---------------------------------------------------------------------------------

constexpr std::uint32_t kRiscSync = 0x70000000;
constexpr std::uint32_t kRiscWrite = 0x90000000;
constexpr std::uint32_t kRiscWriteIrq = 0x98000000;
constexpr std::uint32_t kRiscJump = 0xB0000000;

constexpr ULONG kProgramBytes = 4096;
constexpr ULONG kProgramAdapterMax = 4096;
constexpr ULONG kBufferAdapterMax = 32768;
constexpr ULONG kSegmentSize = 1024;
constexpr ULONG kSegments = 8;

constexpr ULONG kStatusTail = 26;  // last word of GETSTATUS

ULONG IncrementFor(ULONG rate) {
    for (const auto& r : kRateIncrements)
        if (r.rate == rate) return r.increment;
    return kDefaultIncrement;
}

// ---- device extension ----------------------------------------------------------------------------

struct AudBufferEntry {
    AudBufferEntry* next = nullptr;  // the next allocated element; the ring holds only those
    ULONG allocated = 0;
    ULONG state = kBufferFree;
    ULONG userAddress = 0;
    ULONG sequence = 0;  // the buffer's number in the stream since the program started
    CommonBuffer buffer;
};

class Kaudcap;

class KaudcapDevice : public CardDevice {
public:
    KaudcapDevice(Kaudcap& driver, PDEVICE_OBJECT pdo, ULONG unit);
    ~KaudcapDevice() override;

    NTSTATUS Create(Request r) override;
    NTSTATUS Close(Request r) override;
    NTSTATUS OnStartDevice(Request r) override;
    NTSTATUS OnStopDevice(Request r) override;
    NTSTATUS OnRemoveDevice(Request r) override;

private:
    // Registers.
    void RegSet(ULONG off, ULONG bits) const { RegWrite(off, RegRead(off) | bits); }
    void RegClear(ULONG off, ULONG bits) const { RegWrite(off, RegRead(off) & ~bits); }
    void RegField(ULONG off, ULONG low, ULONG high, ULONG value) const;
    static bool RegisterOffsetValid(ULONG off) { return off < kRegWindow && off % 4 == 0; }

    void SetSampleWidth(ULONG bits) const;
    void SetSampleRate(ULONG rate) const;
    void SetInputControl() const;
    void SetChannelSelects() const;
    void ProgramIdle() const;

    // DMA.
    void AllocateBuffers();
    void FreeBuffers();
    void ResetRing();
    ULONG BuildRiscProgram();
    void StartDma() const;
    void StopDma() const;
    bool RestartProgram(bool keepGoing);

    // Interrupt.
    bool Isr();
    void DpcForIsr();

    // Requests.
    bool OwnControl(ULONG code) const override {
        return code >= KAUDCAP_IOCTL_CONFIG && code <= KAUDCAP_IOCTL_MODIFYRG && (code & 3) == 0;
    }
    void ServeControl(Request r) override;
    NTSTATUS Serial_KAUDCAP_IOCTL_CONFIG_Handler(Request r);
    NTSTATUS Serial_KAUDCAP_IOCTL_GETBUFFERS_Handler(Request r);
    NTSTATUS Serial_KAUDCAP_IOCTL_GETSTATUS_Handler(Request r);
    NTSTATUS Serial_KAUDCAP_IOCTL_RELEASEBUF_Handler(Request r);
    NTSTATUS Serial_KAUDCAP_IOCTL_REGLIST_Handler(Request r);
    NTSTATUS Serial_KAUDCAP_IOCTL_READRG_Handler(Request r);
    NTSTATUS Serial_KAUDCAP_IOCTL_START_Handler(Request r);
    NTSTATUS Serial_KAUDCAP_IOCTL_STOP_Handler(Request r);
    NTSTATUS Serial_KAUDCAP_IOCTL_DUMPRG_Handler(Request r);
    NTSTATUS Serial_KAUDCAP_IOCTL_MODIFYRG_Handler(Request r);
    static bool Needs(Request r, ULONG input, ULONG output) {
        return r.InputLength() >= input && r.OutputLength() >= output;
    }

    [[maybe_unused]] ULONG unit_;  // the device's number, kept for a debugger
    Dpc dpc_;
    DmaAdapter programAdapter_;
    DmaAdapter bufferAdapter_;
    CommonBuffer program_;
    std::array<AudBufferEntry, kBufferCount> ring_;
    AudBufferEntry* current_ = nullptr;  // the element the chip is filling
    AudConfig config_{};
    ULONG segmentSize_ = 0;
    ULONG segments_ = 0;
    ULONG mapped_ = 0;  // openers the buffers are mapped for
    ULONG stopRequested_ = 1;
    ULONG overruns_ = 0;  // buffers the chip began to write over while still filled
    ULONG nextSequence_ = 0;           // the number the next buffer the chip begins gets
    std::int64_t startCounter_ = 0;    // performance counter when the program last started
    std::int64_t counterFrequency_ = 0;
};

class Kaudcap : public UnitDriver<Kaudcap, KaudcapDevice> {};

KaudcapDevice::KaudcapDevice(Kaudcap& driver, PDEVICE_OBJECT pdo, ULONG unit)
    : CardDevice(driver, pdo, "KaudcapDevice" + std::to_string(unit), FILE_DEVICE_UNKNOWN), unit_(unit) {
    if (!NT_SUCCESS(ConstructorStatus())) return;
    AllocateBuffers();
}

KaudcapDevice::~KaudcapDevice() {
    irq_.Disconnect();
    regs_.Invalidate();
    FreeBuffers();
}

// ---- register helpers -------------------------------------------------------------------------------

void KaudcapDevice::RegField(ULONG off, ULONG low, ULONG high, ULONG value) const {
    const ULONG width = high - low + 1;
    const ULONG mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << low;
    RegWrite(off, (RegRead(off) & ~mask) | ((value << low) & mask));
}

void KaudcapDevice::SetSampleWidth(ULONG bits) const {
    if (bits == 16) RegSet(kRegFormat, kFormatWide);
    else RegClear(kRegFormat, kFormatWide);
}

void KaudcapDevice::SetSampleRate(ULONG rate) const { RegWrite(kRegRateIncrement, IncrementFor(rate)); }

void KaudcapDevice::SetInputControl() const {
    RegWrite(kRegInputControl, config_.inputControl);
    RegField(kRegControl, 8, 15, config_.parameter);
}

void KaudcapDevice::SetChannelSelects() const {
    RegField(kRegSelect0, 0, 4, config_.select[0]);
    RegField(kRegSelect123, 8, 12, config_.select[1]);
    RegField(kRegSelect123, 16, 20, config_.select[2]);
    RegField(kRegSelect123, 24, 28, config_.select[3]);
}

// The chip at rest: mode bits, power, analog enable toggled, not halted, DMA and interrupts off.
void KaudcapDevice::ProgramIdle() const {
    RegWrite(kRegFormat, (RegRead(kRegFormat) & ~kFormatModeMask) | kFormatMode);
    RegSet(kRegPower, 1);
    RegWrite(kRegReserved40, 0);
    RegClear(kRegAnalog, 1u << 2);
    RegSet(kRegAnalog, 1u << 2);
    RegClear(kRegControl, kControlHalt);
    RegClear(kRegDmaControl, kDmaRun);
    RegWrite(kRegIntMask, 0);
}

// ---- DMA -------------------------------------------------------------------------------------------

void KaudcapDevice::AllocateBuffers() {
    if (NT_SUCCESS(programAdapter_.Initialize(Pdo(), kProgramAdapterMax))) program_.Allocate(programAdapter_, kProgramBytes);
    if (NT_SUCCESS(bufferAdapter_.Initialize(Pdo(), kBufferAdapterMax)))
        for (auto& e : ring_) e.allocated = e.buffer.Allocate(bufferAdapter_, kBufferSize) ? 1 : 0;
    // The ring links the allocated elements only, so the driver and the chip's program visit
    // the same buffers in the same order.
    AudBufferEntry* first = nullptr;
    AudBufferEntry* last = nullptr;
    for (auto& e : ring_) {
        if (!e.allocated) continue;
        if (!first) first = &e;
        if (last) last->next = &e;
        last = &e;
    }
    if (last) last->next = first;
    current_ = first;
    stopRequested_ = 1;
    mapped_ = 0;
}

void KaudcapDevice::FreeBuffers() {
    for (auto& e : ring_) {
        e.buffer.Free();
        e.allocated = 0;
        e.next = nullptr;
        e.userAddress = 0;
    }
    current_ = nullptr;
    program_.Free();
    programAdapter_.Release();
    bufferAdapter_.Release();
}

// Current := the first allocated element, being filled as the stream's buffer 0; every other
// allocated element free. Runs under the interrupt's lock.
void KaudcapDevice::ResetRing() {
    current_ = nullptr;
    for (auto& e : ring_) {
        e.sequence = 0;
        if (!e.allocated) continue;
        if (!current_) {
            current_ = &e;
            e.state = kBufferFilling;
        } else {
            e.state = kBufferFree;
        }
    }
    nextSequence_ = 1;
}

// For each allocated buffer in ring order: seven segments of {sync, write 1024}, the eighth a
// write with interrupt; then a jump back to the start. Gives the number of buffers placed.
ULONG KaudcapDevice::BuildRiscProgram() {
    if (!program_.IsValid()) return 0;
    auto* w = reinterpret_cast<std::uint32_t*>(program_.VirtualAddress());
    ULONG n = 0, placed = 0;
    for (auto& e : ring_) {
        if (!e.allocated) continue;
        const ULONG a = e.buffer.LogicalAddress();
        for (ULONG k = 0; k + 1 < segments_; ++k) {
            w[n++] = kRiscSync;
            w[n++] = 0;
            w[n++] = kRiscWrite | segmentSize_;
            w[n++] = a + segmentSize_ * k;
        }
        w[n++] = kRiscWriteIrq | segmentSize_;  // the buffer's end raises the interrupt
        w[n++] = a + segmentSize_ * (segments_ - 1);
        ++placed;
    }
    if (placed == 0) return 0;
    w[n++] = kRiscJump;
    w[n++] = program_.LogicalAddress();
    return placed;
}

void KaudcapDevice::StartDma() const {
    RegWrite(kRegProgramAddr, program_.LogicalAddress());
    // Status latches under the mask: buffer ends of an earlier run must not reach the new ring.
    RegWrite(kRegIntStatus, RegRead(kRegIntStatus));
    RegWrite(kRegIntMask, kIntBufferDone);
    RegSet(kRegDmaControl, kDmaRun);
}

void KaudcapDevice::StopDma() const {
    RegSet(kRegControl, kControlHalt);
    RegWrite(kRegIntMask, 0);
    RegClear(kRegDmaControl, 1u << 1);
    RegClear(kRegDmaControl, 1u << 0);
}

// Stops the chip, resets the ring and starts the program from its first buffer; with keepGoing
// the ring moves on at every buffer end, else the first buffer end masks the interrupts. False
// when no program could be built (no buffer, or not configured).
bool KaudcapDevice::RestartProgram(bool keepGoing) {
    irq_.Synchronize([&] {
        stopRequested_ = 1;
        StopDma();
    });
    RegClear(kRegControl, kControlHalt);
    if (segments_ == 0) return false;
    irq_.Synchronize([&] {
        ResetRing();
        overruns_ = 0;
    });
    if (BuildRiscProgram() == 0) return false;
    irq_.Synchronize([&] { stopRequested_ = keepGoing ? 0 : 1; });
    StartDma();
    // The chip takes its first sample now: the time the stream's sound begins.
    std::int64_t frequency = 0;
    const std::int64_t started = KeQueryPerformanceCounter(&frequency);
    irq_.Synchronize([&] {
        startCounter_ = started;
        counterFrequency_ = frequency;
    });
    return true;
}

// ---- interrupt -------------------------------------------------------------------------------------

bool KaudcapDevice::Isr() {
    const ULONG status = RegRead(kRegIntStatus);
    const ULONG mask = RegRead(kRegIntMask);
    if (!(status & mask)) return false;  // not ours
    RegWrite(kRegIntStatus, status & mask);  // acknowledge what we take
    if (!(status & kIntBufferDone)) {
        dpc_.Request();
        return true;
    }
    // The ring stops at this buffer's end, and the chip with it: running on, it would write over
    // the buffers the table calls filled.
    if (stopRequested_) StopDma();
    if (current_) {
        current_->state = kBufferFilled;
        current_ = current_->next;
        // Running on, the chip now writes over sound nobody has taken yet.
        if (!stopRequested_ && current_->state == kBufferFilled) ++overruns_;
        current_->state = kBufferFilling;
        current_->sequence = nextSequence_++;
    }
    return true;
}

// Every handler ends its own request before it returns, so nothing in progress waits for the
// interrupt: the DPC completes no request.
void KaudcapDevice::DpcForIsr() {}

// ---- requests ------------------------------------------------------------------------------------

NTSTATUS KaudcapDevice::Create(Request r) {
    // The buffers are mapped into one opener at a time: a second one is refused and leaves the
    // first one's mappings and table as they are.
    bool open = false;
    irq_.Synchronize([&] { open = mapped_ > 0; });
    if (open) return r.Complete(STATUS_INSUFFICIENT_RESOURCES);
    // Map every allocated buffer into the opener. The user address must fit the table's field.
    bool ok = true;
    ULONG user[kBufferCount] = {};
    for (int i = 0; i < kBufferCount; ++i) {
        if (!ring_[i].allocated) continue;
        const auto a = reinterpret_cast<std::uintptr_t>(ring_[i].buffer.MapToUser());
        if (a == 0 || a > 0xFFFFFFFFu) ok = false;
        user[i] = ok ? static_cast<ULONG>(a) : 0;
    }
    if (!ok) {
        for (auto& e : ring_) e.buffer.UnmapFromUser();
        return r.Complete(STATUS_INSUFFICIENT_RESOURCES);
    }
    ProgramIdle();
    // The table's readers take the addresses under the interrupt's lock.
    irq_.Synchronize([&] {
        for (int i = 0; i < kBufferCount; ++i) ring_[i].userAddress = user[i];
        ++mapped_;
        stopRequested_ = 1;
    });
    return r.Complete(STATUS_SUCCESS);
}

NTSTATUS KaudcapDevice::Close(Request r) {
    irq_.Synchronize([&] {
        stopRequested_ = 1;
        StopDma();
    });
    bool last = false;
    irq_.Synchronize([&] {
        if (mapped_ > 0) --mapped_;
        last = mapped_ == 0;
        if (!last) return;
        for (auto& e : ring_) {
            if (e.allocated) e.state = kBufferFree;
            e.userAddress = 0;
        }
        current_ = nullptr;
    });
    if (last)
        for (auto& e : ring_) e.buffer.UnmapFromUser();
    return r.Complete(STATUS_SUCCESS);
}

void KaudcapDevice::ServeControl(Request r) {
    switch (r.IoctlCode()) {
    case KAUDCAP_IOCTL_CONFIG: Serial_KAUDCAP_IOCTL_CONFIG_Handler(r); break;
    case KAUDCAP_IOCTL_GETBUFFERS: Serial_KAUDCAP_IOCTL_GETBUFFERS_Handler(r); break;
    case KAUDCAP_IOCTL_GETSTATUS: Serial_KAUDCAP_IOCTL_GETSTATUS_Handler(r); break;
    case KAUDCAP_IOCTL_RELEASEBUF: Serial_KAUDCAP_IOCTL_RELEASEBUF_Handler(r); break;
    case KAUDCAP_IOCTL_REGLIST: Serial_KAUDCAP_IOCTL_REGLIST_Handler(r); break;
    case KAUDCAP_IOCTL_READRG: Serial_KAUDCAP_IOCTL_READRG_Handler(r); break;
    case KAUDCAP_IOCTL_START: Serial_KAUDCAP_IOCTL_START_Handler(r); break;
    case KAUDCAP_IOCTL_STOP: Serial_KAUDCAP_IOCTL_STOP_Handler(r); break;
    case KAUDCAP_IOCTL_DUMPRG: Serial_KAUDCAP_IOCTL_DUMPRG_Handler(r); break;
    case KAUDCAP_IOCTL_MODIFYRG: Serial_KAUDCAP_IOCTL_MODIFYRG_Handler(r); break;
    default: r.Complete(STATUS_INVALID_PARAMETER); break;
    }
}

NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_CONFIG_Handler(Request r) {
    if (!Needs(r, sizeof(AudConfig), sizeof(AudConfigAnswer))) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    std::memcpy(&config_, r.Buffer(), sizeof config_);
    segmentSize_ = kSegmentSize;
    segments_ = kSegments;
    SetSampleWidth(config_.bits);
    SetSampleRate(config_.rate);
    SetInputControl();
    SetChannelSelects();
    RegWrite(kRegReserved40, 0);
    RegWrite(kRegFormat, (RegRead(kRegFormat) & ~kFormatModeMask) | kFormatMode);
    RegSet(kRegAnalog, 1u << 2);
    RegSet(kRegControl, kControlEnable);
    // Stop-requested stays 1: the first buffer end masks the interrupts until START.
    RestartProgram(false);
    const AudConfigAnswer answer{kBufferCount, segments_ * segmentSize_};
    std::memcpy(r.Buffer(), &answer, sizeof answer);
    return r.Complete(STATUS_SUCCESS, sizeof answer);
}

// The table, and with room for it the ring's tail (buffer numbers, start time), in one instant.
NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_GETBUFFERS_Handler(Request r) {
    if (!Needs(r, 0, kGetBuffersBytes)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    AudBufferInfo table[kBufferCount];
    AudRingTail tail{};
    irq_.Synchronize([&] {
        for (int i = 0; i < kBufferCount; ++i) {
            table[i] = {ring_[i].allocated, ring_[i].state, ring_[i].userAddress, segments_ * segmentSize_};
            tail.sequence[i] = ring_[i].sequence;
        }
        tail.startCounterLow = static_cast<ULONG>(static_cast<std::uint64_t>(startCounter_));
        tail.startCounterHigh = static_cast<ULONG>(static_cast<std::uint64_t>(startCounter_) >> 32);
        tail.counterFrequencyLow = static_cast<ULONG>(static_cast<std::uint64_t>(counterFrequency_));
        tail.counterFrequencyHigh = static_cast<ULONG>(static_cast<std::uint64_t>(counterFrequency_) >> 32);
    });
    std::memcpy(r.Buffer(), table, sizeof table);
    if (r.OutputLength() < kGetBuffersTailBytes) return r.Complete(STATUS_SUCCESS, sizeof table);
    std::memcpy(r.Buffer() + sizeof table, &tail, sizeof tail);
    return r.Complete(STATUS_SUCCESS, kGetBuffersTailBytes);
}

NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_GETSTATUS_Handler(Request r) {
    if (!Needs(r, 0, kGetStatusBytes)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    ULONG overruns = 0;
    irq_.Synchronize([&] { overruns = overruns_; });
    const ULONG words[8] = {0, 0, RegRead(kRegIntMask), segments_, segmentSize_, RegRead(kRegIntStatus), overruns, kStatusTail};
    std::memcpy(r.Buffer(), words, sizeof words);
    return r.Complete(STATUS_SUCCESS, sizeof words);
}

NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_RELEASEBUF_Handler(Request r) {
    if (!Needs(r, 4, 0)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    ULONG index;
    std::memcpy(&index, r.Buffer(), 4);
    if (index >= kBufferCount || !ring_[index].allocated) return r.Complete(STATUS_INVALID_PARAMETER);
    irq_.Synchronize([&] {
        if (ring_[index].state != kBufferFilling) ring_[index].state = kBufferFree;
    });
    return r.Complete(STATUS_SUCCESS);
}

NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_REGLIST_Handler(Request r) {
    if (!Needs(r, 4, kRegListAnswerBytes)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    const ULONG n = r.InputLength() / 4;
    auto* words = reinterpret_cast<std::uint32_t*>(r.Buffer());
    // Walk the whole list first: a list with a bad command or without its 0 word changes nothing.
    for (ULONG i = 0;;) {
        if (i >= n) return r.Complete(STATUS_INVALID_PARAMETER);
        const ULONG w = words[i];
        if (w == 0) break;
        if (w == kRegListField) {
            if (i + 4 >= n || !RegisterOffsetValid(words[i + 1]) || words[i + 2] > words[i + 3] || words[i + 3] > 31)
                return r.Complete(STATUS_INVALID_PARAMETER);
            i += 5;
        } else if (w == kRegListSet) {
            if (i + 1 >= n) return r.Complete(STATUS_INVALID_PARAMETER);
            const ULONG what = words[i + 1];
            if (what == kRegListSetWidth || what == kRegListSetRate) {
                if (i + 2 >= n) return r.Complete(STATUS_INVALID_PARAMETER);
                i += 3;
            } else {
                i += 2;
            }
        } else {
            i += 1;
        }
    }
    std::uint32_t readback[3];
    bool rateSet = false;
    for (ULONG i = 0; words[i] != 0;) {
        const ULONG w = words[i];
        if (w == kRegListField) {
            RegField(words[i + 1], words[i + 2], words[i + 3], words[i + 4]);
            i += 5;
        } else if (w == kRegListSet) {
            const ULONG what = words[i + 1];
            if (what == kRegListSetWidth) SetSampleWidth(words[i + 2]);
            if (what == kRegListSetRate) {
                SetSampleRate(words[i + 2]);
                readback[0] = RegRead(kRegCountReadback);
                readback[1] = RegRead(kRegRateReadback);
                readback[2] = 2;
                rateSet = true;
            }
            i += (what == kRegListSetWidth || what == kRegListSetRate) ? 3 : 2;
        } else {
            i += 1;
        }
    }
    if (rateSet) std::memcpy(words, readback, sizeof readback);
    return r.Complete(STATUS_SUCCESS, kRegListAnswerBytes);
}

NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_READRG_Handler(Request r) {
    if (!Needs(r, 4, 8)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    ULONG off;
    std::memcpy(&off, r.Buffer(), 4);
    if (!RegisterOffsetValid(off)) return r.Complete(STATUS_INVALID_PARAMETER);
    const ULONG v = RegRead(off);
    const ULONG answer[2] = {v, v};
    std::memcpy(r.Buffer(), answer, sizeof answer);
    return r.Complete(STATUS_SUCCESS, sizeof answer);
}

NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_START_Handler(Request r) {
    bool stopped = false;
    irq_.Synchronize([&] { stopped = stopRequested_ != 0; });
    if (!stopped) return r.Complete(STATUS_SUCCESS);
    // The ring may have stopped moving while the chip ran on: start the program afresh, as
    // CONFIG does, so the driver's ring and the chip agree on the buffer being filled.
    if (!RestartProgram(true)) return r.Complete(STATUS_DEVICE_NOT_READY);
    return r.Complete(STATUS_SUCCESS);
}

NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_STOP_Handler(Request r) {
    irq_.Synchronize([&] { stopRequested_ = 1; });  // the next buffer end masks the interrupts
    return r.Complete(STATUS_SUCCESS);
}

NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_DUMPRG_Handler(Request r) {
    if (!Needs(r, 0, kDumpBytes)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    ULONG dump[kDumpBytes / 4];
    for (ULONG i = 0; i < kDumpBytes / 4; ++i) dump[i] = RegRead(4 * i);
    std::memcpy(r.Buffer(), dump, sizeof dump);
    return r.Complete(STATUS_SUCCESS, sizeof dump);
}

NTSTATUS KaudcapDevice::Serial_KAUDCAP_IOCTL_MODIFYRG_Handler(Request r) {
    if (!Needs(r, sizeof(AudModifyRegister), 0)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    AudModifyRegister m;
    std::memcpy(&m, r.Buffer(), sizeof m);
    if (m.offset >= kRegWindow) return r.Complete(STATUS_SUCCESS);  // outside: no change, no answer
    if (m.offset % 4 != 0) return r.Complete(STATUS_INVALID_PARAMETER);
    if (r.OutputLength() < 4) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    const ULONG v = (RegRead(m.offset) & m.andMask) | m.orMask;
    RegWrite(m.offset, v);
    std::memcpy(r.Buffer(), &v, 4);
    return r.Complete(STATUS_SUCCESS, 4);
}

// ---- start, stop, remove --------------------------------------------------------------------------

NTSTATUS KaudcapDevice::OnStartDevice(Request r) {
    const NTSTATUS st = StartHardware(r, kRegWindow, [this] { return Isr(); });
    if (NT_SUCCESS(st)) dpc_.Setup([this] { DpcForIsr(); });
    return st;
}

// The chip stops writing and interrupting before its window and line go.
NTSTATUS KaudcapDevice::OnStopDevice(Request) {
    irq_.Synchronize([&] {
        stopRequested_ = 1;
        StopDma();
    });
    irq_.Disconnect();
    dpc_.Cancel();
    regs_.Invalidate();
    return STATUS_SUCCESS;
}

NTSTATUS KaudcapDevice::OnRemoveDevice(Request r) {
    OnStopDevice(r);
    FreeBuffers();
    return STATUS_SUCCESS;
}

}  // namespace

// ---- dispatch table ---------------------------------------------------------------------------------

QEL_DRIVER_MODULE(Kaudcap)
