// Kvidcap: the driver of the TW6816's video function, one device per card.
//
// The chip runs a DMA program per field (or per pair of fields): it waits for the field, writes
// its lines into one of four capture buffers and raises the interrupt. The interrupt routine
// turns the filled buffer into a frame record, then builds and starts the program for the next
// field. The buffers are mapped into the process that opens the device; the application polls
// for frame records with OUTLIST and hands each buffer back with RESERVE1.
#include <array>
#include <cstring>

#include "kvidcap/kvidcap_ioctl.h"
#include "wdm/kdf.h"

namespace {

using namespace qel::kdf;
using namespace kvidcap;

// ---- registers (byte offsets into BAR 0) ---------------------------------------------------------

constexpr ULONG kRegDmaControl = 0x000;    // bits 0 and 1: run
constexpr ULONG kRegProgramAddr = 0x004;   // physical address of the DMA program
constexpr ULONG kRegWatchdog1 = 0x014;
constexpr ULONG kRegWatchdog2 = 0x018;
constexpr ULONG kRegIntStatus = 0x01C;     // bit 1 program done, bit 3 error; write back to clear
constexpr ULONG kRegIntMask = 0x020;
constexpr ULONG kRegWatchdogStrobe = 0x034;
constexpr ULONG kRegDmaControl2 = 0x040;   // bits 0 and 1 by field mode
constexpr ULONG kRegOpenStatus = 0x078;    // bit 1 read at open
constexpr ULONG kRegSignal = 0x204;        // bit 7 signal present
constexpr ULONG kRegWindow = 0x400;

constexpr ULONG kDmaRun = 0x3;
constexpr ULONG kIntProgram = 1u << 1;
constexpr ULONG kIntError = 1u << 3;
constexpr ULONG kIntEnable = kIntProgram | kIntError;
constexpr ULONG kWatchdogCommand = 0x0000A55Au;  // the board's watchdog command word

// Registers reached as 32-bit words; every other offset is a byte register.
constexpr ULONG kWordRegisters[] = {0, 4, 8, 12, 20, 24, 28, 32, 44, 48, 52, 64, 76, 80, 84, 88, 92, 96, 100, 120};

struct ByteValue {
    ULONG offset;
    UCHAR value;
};
constexpr ByteValue kDecoderDefaults[] = {
    {0x208, 0x40}, {0x21C, 0x02}, {0x220, 0x13}, {0x224, 0xF0}, {0x228, 0x78}, {0x22C, 0xD0}, {0x230, 0x8D},
    {0x234, 0x00}, {0x238, 0x11}, {0x23C, 0x00}, {0x240, 0x00}, {0x244, 0x64}, {0x24C, 0x80}, {0x250, 0x80},
    {0x254, 0x00}, {0x25C, 0x80}, {0x260, 0x00}, {0x268, 0x00}, {0x270, 0x09}, {0x274, 0x82}, {0x278, 0x00},
    {0x280, 0x50}, {0x284, 0x82}, {0x288, 0x80}, {0x28C, 0xFE}, {0x290, 0x3C}, {0x294, 0x38}, {0x298, 0x44},
    {0x29C, 0x20}, {0x2A0, 0x05}, {0x2A4, 0x15}, {0x2A8, 0xA0}, {0x2AC, 0x44}, {0x2B4, 0x00}, {0x2B8, 0x2D},
    {0x2BC, 0x06}, {0x2C4, 0x00}, {0x2C8, 0x00}, {0x218, 0x00}, {0x288, 0x40}, {0x2B0, 0x30}};
static_assert(std::size(kDecoderDefaults) == 41);  // 0x288 twice

// ---- DMA program ---------------------------------------------------------------------------------

constexpr std::uint32_t kRiscWaitOdd = 0xC0000000;
constexpr std::uint32_t kRiscWaitEven = 0xD0000000;
constexpr std::uint32_t kRiscWrite = 0x90000000;
constexpr std::uint32_t kRiscJumpIrq = 0xB8000000;
constexpr std::uint32_t kDropLineBytes = 8;

constexpr ULONG kProgramBytes = 8192;
constexpr ULONG kDummyBytes = 4096;
constexpr ULONG kStatCount = 17;
constexpr ULONG kStatPrograms = 10;  // DMA programs built into a capture buffer
constexpr ULONG kStatMissed = kStatusFieldsMissedWord;    // fields passed by while restarting late
constexpr ULONG kStatDropped = kStatusFieldsDroppedWord;  // fields sent to the dummy page
constexpr ULONG kFieldsToDrop = 2;
constexpr std::int64_t kKickAfterFields = 100;
constexpr std::int64_t kAliveFields = 500;

// Trace lines go to the kernel's debug output.
const Trace kTrace{"Kvidcap"};

bool IsWordRegister(ULONG off) {
    for (ULONG w : kWordRegisters)
        if (w == off) return true;
    return false;
}

// Bytes of one line of width w pixels.
ULONG LineBytes(ULONG width) { return (3 * width) & ~1u; }

// ---- device extension ----------------------------------------------------------------------------

class Kvidcap;

class KvidcapDevice : public CardDevice {
public:
    KvidcapDevice(Kvidcap& driver, PDEVICE_OBJECT pdo, ULONG unit);
    ~KvidcapDevice() override;

    NTSTATUS Create(Request r) override;
    NTSTATUS Close(Request r) override;
    NTSTATUS Read(Request r) override;
    NTSTATUS Write(Request r) override;
    NTSTATUS DeviceControl(Request r) override;
    NTSTATUS CleanUp(Request r) override;
    NTSTATUS OnStartDevice(Request r) override;
    NTSTATUS OnStopDevice(Request r) override;
    NTSTATUS OnRemoveDevice(Request r) override;

private:
    // The trace of a handler: its name, then the request's code and sizes, length, or minor
    // function.
    static void Enter(const char* handler, Request r);

    // Registers.
    bool RegisterOffsetValid(ULONG off) const {
        return regs_.IsValid() && off < regs_.Length() && (!IsWordRegister(off) || off + 4 <= regs_.Length());
    }

    // Decoder.
    void LoadDecoderDefaults() const;
    void ProgramDecoder() const;

    // DMA.
    void AllocateBuffers();
    void FreeBuffers();
    bool MapBuffersToUser();
    void UnmapBuffersFromUser();
    ULONG BuildRiscProgram();
    void StartDma();
    void StopDma();
    void EnableInterrupts() const { RegWrite(kRegIntMask, kIntEnable); }
    void DisableInterrupts() const { RegWrite(kRegIntMask, 0); }
    void StartCapture();
    void Halt();

    // Interrupt and watchdog.
    bool Isr();
    void CountLostFields(std::int64_t now);
    void FillRecord(ULONG buffer, UCHAR field, std::int64_t now);
    void KickWatchdog(std::int64_t now);
    std::int64_t Now() const { return KeQueryPerformanceCounter(nullptr); }

    // Requests.
    bool OwnControl(ULONG code) const override {
        return code >= KVIDCAP_IOCTL_READRG && code <= KVIDCAP_IOCTL_I2C && (code & 3) == 0;
    }
    void ServeControl(Request r) override;
    NTSTATUS Serial_KVIDCAP_IOCTL_READRG_Handler(Request r);
    NTSTATUS Serial_KVIDCAP_IOCTL_WRITERG_Handler(Request r);
    NTSTATUS Serial_KVIDCAP_IOCTL_DIG_INIT_Handler(Request r);
    NTSTATUS Serial_KVIDCAP_IOCTL_DIG_REQ_Handler(Request r);
    NTSTATUS Serial_KVIDCAP_IOCTL_OUTLIST_Handler(Request r);
    NTSTATUS Serial_KVIDCAP_IOCTL_GETSTATUS_Handler(Request r);
    NTSTATUS Serial_KVIDCAP_IOCTL_GETRESULT_Handler(Request r);
    NTSTATUS Serial_KVIDCAP_IOCTL_RESERVE1_Handler(Request r);
    static bool Needs(Request r, ULONG input, ULONG output) {
        return r.InputLength() >= input && r.OutputLength() >= output;
    }
    NTSTATUS Answer(Request r, const void* data, ULONG bytes) {
        std::memcpy(r.Buffer(), data, bytes);
        return r.Complete(STATUS_SUCCESS, bytes);
    }
    NTSTATUS AnswerU32(Request r, ULONG v) { return Answer(r, &v, 4); }

    ULONG unit_;
    DmaAdapter programAdapter_;
    DmaAdapter bufferAdapter_;
    CommonBuffer program_;
    CommonBuffer chunks_[kBufferCount][kChunksPerBuffer];
    CommonBuffer dummy_;
    ULONG failedAllocations_ = 0;
    PFILE_OBJECT mappedFor_ = nullptr;  // the file whose process holds the mappings
    ULONG chunkUser_[kBufferCount][kChunksPerBuffer]{};
    ULONG openStatus_ = 0;

    // Shared with the interrupt routine: changed only under the interrupt's lock.
    ULONG initUnit_ = 0, initEnable_ = 0, initParameter_ = 0, initFlag_ = 0;
    ULONG requestCount_ = 0;
    ULONG requestWord_ = 0;
    VidCaptureRequest current_{};
    VidCaptureRequest stored_{};
    ULONG state_[kBufferCount]{};
    VidFrameRecord records_[kRecordCount]{};
    ULONG filling_ = 0;       // the buffer being filled (first of a pair)
    ULONG drop_ = 0;          // completed fields still to drop
    UCHAR signal_ = 0;
    bool dmaRunning_ = false;
    ULONG ring_ = 0;          // the next record the interrupt routine fills
    UCHAR parity_ = 1;        // of the programmed field: 1 odd, 0 even
    UCHAR alternate_ = 1;     // mode 2: 1 odd next, 0 even
    bool watchdogEnabled_ = false;
    std::int64_t deadline_ = 0;
    std::int64_t lastKick_ = 0;
    std::int64_t fieldPeriod_ = 0;
    std::int64_t lineTicks_ = 0;  // one video line: 1/312.5 of a field
    ULONG stats_[kStatCount]{};

    // The shape of a DMA program: the parity of its first and last field (1 odd, 0 even), how
    // many fields it takes, their lines, and whether it writes to the dummy page; the interrupt
    // routine tells from it which fields a program took (CountLostFields).
    struct Shape {
        UCHAR first = 1, last = 1;
        ULONG fields = 1;
        ULONG lines = 0;
        UCHAR mode = kModeOdd;
        bool drop = false;
    };
    Shape running_{};   // the program the chip runs now
    Shape finished_{};  // the one before it, and the number of its last field on the grid
    std::int64_t finishedField_ = 0;
    bool haveFinished_ = false;
    std::int64_t gridStart_ = 0;  // when field 0 of the grid began (performance counter)
    UCHAR gridParity_ = 1;        // and its parity
    bool dropping_ = false;       // the last program wrote to the dummy page
};

class Kvidcap : public UnitDriver<Kvidcap, KvidcapDevice> {
public:
    NTSTATUS DriverEntry(const std::string& registryPath) override {
        kTrace("Entering Kvidcap::DriverEntry\n");
        const NTSTATUS st = UnitDriver::DriverEntry(registryPath);
        kTrace("m_bBreakOnEntry loaded from registry, resulting value: [%u]\n", static_cast<unsigned>(BreakOnEntry()));
        return st;
    }
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override {
        kTrace("AddDevice called\n");
        const NTSTATUS st = UnitDriver::AddDevice(pdo);
        if (!NT_SUCCESS(st)) kTrace("KvidcapDevice construction failed, device deleted\n");
        return st;
    }
};

void KvidcapDevice::Enter(const char* handler, Request r) {
    kTrace("Entering KvidcapDevice::%s\n", handler);
    switch (r.Major()) {
    case IRP_MJ_DEVICE_CONTROL:
        kTrace(" Code=0x%x InputSize=0x%x OutputSize=0x%x\n", static_cast<unsigned>(r.IoctlCode()),
               static_cast<unsigned>(r.InputLength()), static_cast<unsigned>(r.OutputLength()));
        break;
    case IRP_MJ_READ: kTrace(" Length=0x%x\n", static_cast<unsigned>(r.ReadLength())); break;
    case IRP_MJ_WRITE: kTrace(" Length=0x%x\n", static_cast<unsigned>(r.WriteLength())); break;
    default: kTrace(" Minor=0x%x Flags=0x%x\n", static_cast<unsigned>(r.Minor()), 0u); break;  // no stack flags here
    }
}

NTSTATUS KvidcapDevice::Read(Request r) {
    Enter("Read", r);
    return CardDevice::Read(r);
}

NTSTATUS KvidcapDevice::Write(Request r) {
    Enter("Write", r);
    return CardDevice::Write(r);
}

NTSTATUS KvidcapDevice::DeviceControl(Request r) {
    Enter("DeviceControl", r);
    return CardDevice::DeviceControl(r);
}

NTSTATUS KvidcapDevice::CleanUp(Request r) {
    Enter("CleanUp", r);
    return CardDevice::CleanUp(r);
}

KvidcapDevice::KvidcapDevice(Kvidcap& driver, PDEVICE_OBJECT pdo, ULONG unit)
    : CardDevice(driver, pdo, "KvidcapDevice" + std::to_string(unit), FILE_DEVICE_UNKNOWN), unit_(unit) {
    if (!NT_SUCCESS(ConstructorStatus())) return;
    AllocateBuffers();
    std::int64_t frequency = 0;
    KeQueryPerformanceCounter(&frequency);
    fieldPeriod_ = frequency / 25 / 2;
    lineTicks_ = fieldPeriod_ * 2 / 625;
}

KvidcapDevice::~KvidcapDevice() {
    irq_.Disconnect();
    regs_.Invalidate();
    FreeBuffers();
}

// ---- decoder -------------------------------------------------------------------------------------

void KvidcapDevice::LoadDecoderDefaults() const {
    RegWrite(kRegDmaControl, 0x40);
    RegWrite(kRegWatchdog2, 0xFF000000);
    RegWrite(kRegIntMask, 0);
    RegWrite(kRegDmaControl2, 0x40);
    for (const auto& d : kDecoderDefaults) RegWrite8(d.offset, d.value);
}

void KvidcapDevice::ProgramDecoder() const {
    const auto& q = current_;
    const ULONG control = q.dmaControl ? 0x40 : 0x50;
    RegWrite(kRegDmaControl, control);
    RegWrite(kRegDmaControl2, control);
    RegWrite8(0x220, 0x28);
    RegWrite8(0x224, static_cast<UCHAR>(q.lines));
    RegWrite8(0x234, 0);
    RegWrite8(0x228, 0x08);
    RegWrite8(0x22C, 0xC8);
    RegWrite8(0x21C, static_cast<UCHAR>(((q.lines >> 8) & 3) << 4 | 0x02));
    const ULONG scale = q.width ? 0x2C800 / (q.width * 712 / 694) : 0x100;
    RegWrite8(0x23C, static_cast<UCHAR>(scale));
    RegWrite8(0x238, static_cast<UCHAR>(((scale >> 8) & 0x0F) | 0x10));
    const UCHAR sharp = q.sharpness ? static_cast<UCHAR>(2 * q.sharpness + 1) : 0;
    RegWrite8(0x248, sharp);
    RegWrite8(0x2B0, sharp | 0x30);
    RegWrite8(0x25C, q.decoderValue | 0x80);
    RegWrite8(0x230, q.norm ? 5 : 13);
}

// ---- DMA -------------------------------------------------------------------------------------------

void KvidcapDevice::AllocateBuffers() {
    failedAllocations_ = 0;
    if (!NT_SUCCESS(programAdapter_.Initialize(Pdo(), kProgramBytes))) ++failedAllocations_;
    if (!NT_SUCCESS(bufferAdapter_.Initialize(Pdo(), kChunkSize))) ++failedAllocations_;
    if (!program_.Allocate(programAdapter_, kProgramBytes)) ++failedAllocations_;
    for (auto& buffer : chunks_)
        for (auto& c : buffer)
            if (!c.Allocate(bufferAdapter_, kChunkSize)) ++failedAllocations_;
    if (!dummy_.Allocate(programAdapter_, kDummyBytes)) ++failedAllocations_;
}

void KvidcapDevice::FreeBuffers() {
    UnmapBuffersFromUser();
    for (auto& buffer : chunks_)
        for (auto& c : buffer) c.Free();
    dummy_.Free();
    program_.Free();
    programAdapter_.Release();
    bufferAdapter_.Release();
}

// The program buffer and the dummy page stay in the kernel: only the chunks are mapped. A user
// address must fit a frame record's 32-bit field.
bool KvidcapDevice::MapBuffersToUser() {
    for (int b = 0; b < kBufferCount; ++b)
        for (int k = 0; k < kChunksPerBuffer; ++k) {
            const auto user = reinterpret_cast<std::uintptr_t>(chunks_[b][k].MapToUser());
            if (user == 0 || user > 0xFFFFFFFFu) {
                UnmapBuffersFromUser();
                return false;
            }
            chunkUser_[b][k] = static_cast<ULONG>(user);
        }
    return true;
}

void KvidcapDevice::UnmapBuffersFromUser() {
    for (int b = 0; b < kBufferCount; ++b)
        for (int k = 0; k < kChunksPerBuffer; ++k) {
            chunks_[b][k].UnmapFromUser();
            chunkUser_[b][k] = 0;
        }
    mappedFor_ = nullptr;
}

// Builds the program for the next field (or pair) into the program buffer. 0 when a capture
// buffer was programmed, 1 for the drop program. Runs under the interrupt's lock.
ULONG KvidcapDevice::BuildRiscProgram() {
    auto* w = reinterpret_cast<std::uint32_t*>(program_.VirtualAddress());
    const ULONG start = program_.LogicalAddress();
    const std::uint32_t lineWord = kRiscWrite | LineBytes(current_.width);
    const ULONG lines = current_.lines;
    const UCHAR mode = current_.fieldMode & 3;
    ULONG n = 0;
    auto lineInto = [&](ULONG buffer) {
        for (ULONG j = 0; j < lines; ++j) {
            w[n++] = lineWord;
            w[n++] = chunks_[buffer][ChunkOfLine(j)].LogicalAddress() + OffsetOfLine(j);
        }
    };
    auto jump = [&] {
        w[n++] = kRiscJumpIrq;
        w[n++] = start + 8;  // the third word: the first line
    };

    for (auto& s : state_)
        if (s == kBufferFilling) s = kBufferFree;

    if (mode == kModePair) {
        for (ULONG b : {0u, 2u}) {
            if (state_[b] != kBufferFree || state_[b + 1] != kBufferFree) continue;
            state_[b] = state_[b + 1] = kBufferFilling;
            filling_ = b;
            parity_ = 1;
            w[n++] = kRiscWaitOdd;
            w[n++] = 0;
            lineInto(b);
            w[n++] = kRiscWaitEven;
            w[n++] = 0;
            lineInto(b + 1);
            jump();
            w[n++] = kRiscWaitOdd;
            w[n++] = 0;
            alternate_ = 1;
            ++stats_[kStatPrograms];
            running_ = {1, 0, 2, lines, mode, false};
            return 0;
        }
    } else {
        const bool odd = mode == kModeOdd || (mode == kModeAlternate && alternate_ == 1);
        for (ULONG i = 1; i <= kBufferCount; ++i) {
            const ULONG b = (filling_ + i) % kBufferCount;
            if (state_[b] != kBufferFree) continue;
            state_[b] = kBufferFilling;
            filling_ = b;
            parity_ = odd ? 1 : 0;
            w[n++] = odd ? kRiscWaitOdd : kRiscWaitEven;
            w[n++] = 0;
            lineInto(b);
            jump();
            w[n++] = odd ? kRiscWaitOdd : kRiscWaitEven;
            w[n++] = 0;
            if (mode == kModeAlternate) alternate_ ^= 1;
            ++stats_[kStatPrograms];
            running_ = {parity_, parity_, 1, lines, mode, false};
            return 0;
        }
    }

    // No buffer free: the field goes to the dummy page.
    const bool odd = mode == kModeOdd || ((mode == kModePair || mode == kModeAlternate) && alternate_ == 1);
    const std::uint32_t wait = odd ? kRiscWaitOdd : kRiscWaitEven;
    w[n++] = wait;
    w[n++] = 0;
    for (ULONG j = 0; j < kMaxLines; ++j) {
        w[n++] = kRiscWrite | kDropLineBytes;
        w[n++] = dummy_.LogicalAddress();
    }
    jump();
    w[n++] = wait;
    w[n++] = 0;
    if (mode == kModeAlternate) alternate_ ^= 1;
    running_ = {static_cast<UCHAR>(odd ? 1 : 0), static_cast<UCHAR>(odd ? 1 : 0), 1, kMaxLines, mode, true};
    return 1;
}

void KvidcapDevice::StartDma() {
    RegWrite(kRegProgramAddr, program_.LogicalAddress());
    RegWrite(kRegDmaControl, RegRead(kRegDmaControl) | kDmaRun);
    ULONG v = RegRead(kRegDmaControl2) & ~3u;
    switch (current_.fieldMode & 3) {
    case kModeOdd: v |= 1; break;
    case kModeEven: v |= 2; break;
    default: v |= 3; break;
    }
    RegWrite(kRegDmaControl2, v);
    dmaRunning_ = true;
}

void KvidcapDevice::StopDma() {
    dmaRunning_ = false;
    RegWrite(kRegDmaControl, RegRead(kRegDmaControl) & ~kDmaRun);
    RegWrite(kRegDmaControl2, RegRead(kRegDmaControl2) & 0xFC);
}

// The current request takes over: decoder, program, two fields dropped, interrupts, DMA.
// Runs under the interrupt's lock.
void KvidcapDevice::StartCapture() {
    DisableInterrupts();
    StopDma();
    current_ = stored_;
    alternate_ = 1;
    ProgramDecoder();
    BuildRiscProgram();
    drop_ = kFieldsToDrop;
    haveFinished_ = false;
    dropping_ = false;
    RegWrite(kRegIntStatus, RegRead(kRegIntStatus));  // nothing of an earlier run reaches this one
    EnableInterrupts();
    StartDma();
}

// The engine stops, and what it latched before stays out of every later interrupt: a field end
// already due would otherwise claim the line and start the engine again.
void KvidcapDevice::Halt() {
    DisableInterrupts();
    StopDma();
    RegWrite(kRegIntStatus, RegRead(kRegIntStatus));
}

// ---- interrupt -------------------------------------------------------------------------------------

void KvidcapDevice::KickWatchdog(std::int64_t now) {
    if (!watchdogEnabled_ || now - lastKick_ <= kKickAfterFields * fieldPeriod_ || now >= deadline_) return;
    RegWrite(kRegWatchdog1, kWatchdogCommand);
    RegWrite(kRegWatchdog2, kWatchdogCommand);
    RegWrite8(kRegWatchdogStrobe, 1);
    lastKick_ = now;
}

void KvidcapDevice::FillRecord(ULONG buffer, UCHAR field, std::int64_t now) {
    VidFrameRecord& rec = records_[ring_];
    rec = VidFrameRecord{};
    rec.signal = signal_;
    rec.unit = initUnit_;
    rec.enable = initEnable_;
    rec.buffer = filling_;
    for (int k = 0; k < kChunksPerBuffer; ++k) rec.chunks[k] = chunkUser_[buffer][k];
    rec.field = field;
    rec.fieldMode = current_.fieldMode;
    rec.tag = current_.tag;
    rec.width = current_.width;
    rec.lines = current_.lines;
    rec.tag30 = current_.tag30;
    rec.time = static_cast<std::uint64_t>(now);
    state_[buffer] = kBufferWaiting;
    ring_ = (ring_ + 1) % kRecordCount;
    rec.ready = 1;  // last: the record is whole
}

// A completed program, at time now. The chip restarts only when the interrupt routine has built
// the next program, and that must happen before the field the program waits for begins (the
// blanking after a field's last line lasts 1.6 ms): an interrupt served later lets the field
// pass, and the wait takes the next field of its parity. Fields begin on a fixed grid, one field
// period apart, odd and even in turn; the routine numbers them from the first program it saw
// complete. The last field of a program began at most its lines' time before its interrupt:
// the latest field of that parity on the grid by then is the one (an interrupt up to two field
// periods late is still placed right). Fields between the one the program was built for and the
// one it took have passed by. An interrupt that comes sooner after its field than the one the
// grid was placed by moves the grid to it.
void KvidcapDevice::CountLostFields(std::int64_t now) {
    const Shape done = running_;
    const std::int64_t latestStart = now - std::int64_t(done.lines) * lineTicks_;
    if (!haveFinished_) {
        gridStart_ = latestStart;
        gridParity_ = done.last;
        finishedField_ = 0;
    } else {
        const std::int64_t asked = finishedField_ + (done.first != finished_.last ? 1 : 2) + std::int64_t(done.fields) - 1;
        const std::int64_t rel = latestStart - gridStart_;
        std::int64_t field = (rel >= 0 ? rel : rel - fieldPeriod_ + 1) / fieldPeriod_;
        if (((field % 2 == 0) ? gridParity_ : 1 - gridParity_) != done.last) --field;
        if (field < asked) {  // sooner after its field than the grid's first: the grid moves
            gridStart_ = latestStart - asked * fieldPeriod_;
            field = asked;
        }
        if (field > asked && drop_ == 0) {
            // Where the mode takes one parity, only every other field passed by was wanted.
            const bool everyField = done.mode == kModePair || done.mode == kModeAlternate;
            const auto lost = static_cast<ULONG>(everyField ? field - asked : (field - asked) / 2);
            stats_[kStatMissed] += lost;
            kTrace("Isr: %u fields lost: the interrupt came too late to restart the DMA before the next field "
                   "(%u in all)\n", static_cast<unsigned>(lost), static_cast<unsigned>(stats_[kStatMissed]));
        }
        finishedField_ = field;
    }
    if (done.drop && drop_ == 0) {
        // In mode 1 the drop program takes the odd field and the even one goes by: a frame.
        stats_[kStatDropped] += done.mode == kModePair ? 2 : 1;
        if (!dropping_)
            kTrace("Isr: no buffer free: fields go to the dummy page (%u dropped in all)\n",
                   static_cast<unsigned>(stats_[kStatDropped]));
    }
    dropping_ = done.drop;
    finished_ = done;
    haveFinished_ = true;
}

bool KvidcapDevice::Isr() {
    signal_ = (RegRead8(kRegSignal) & 0x80) ? 1 : 0;
    const ULONG status = RegRead(kRegIntStatus);
    // Ours only while enabled: a halted engine is never restarted from here.
    if (!(status & RegRead(kRegIntMask) & kIntEnable)) return false;
    Halt();
    RegWrite(kRegIntStatus, status);
    const std::int64_t now = Now();
    const bool pair = (current_.fieldMode & 3) == kModePair;
    // Only a buffer still being filled is given up: one that waits for the application stays.
    auto giveUp = [&] {
        for (ULONG b = filling_; b < filling_ + (pair ? 2 : 1) && b < kBufferCount; ++b)
            if (state_[b] == kBufferFilling) state_[b] = kBufferFree;
    };
    if (status & kIntError) {
        giveUp();
        haveFinished_ = false;  // the program ended early: its time says nothing of the fields
    } else {
        KickWatchdog(now);
        CountLostFields(now);
        if (drop_ > 0) {
            --drop_;
            giveUp();
        } else if (state_[filling_] == kBufferFilling) {
            if (pair) {
                FillRecord(filling_, 1, now);
                FillRecord(filling_ + 1, 0, now);
            } else {
                FillRecord(filling_, parity_, now);
            }
        }
    }
    current_ = stored_;
    ProgramDecoder();
    BuildRiscProgram();
    EnableInterrupts();
    StartDma();
    return true;
}

// ---- requests ------------------------------------------------------------------------------------

NTSTATUS KvidcapDevice::Create(Request r) {
    Enter("Create", r);
    if (failedAllocations_ > 0) return r.Complete(STATUS_SUCCESS);  // registers only
    // The mappings belong to one open file at a time; another open would lose them.
    if (mappedFor_) return r.Complete(STATUS_INVALID_DEVICE_REQUEST);
    if (!MapBuffersToUser()) return r.Complete(STATUS_INSUFFICIENT_RESOURCES);
    mappedFor_ = r.FileObject();
    irq_.Synchronize([&] {
        LoadDecoderDefaults();
        Halt();
    });
    openStatus_ = (RegRead(kRegOpenStatus) >> 1) & 1;
    return r.Complete(STATUS_SUCCESS);
}

NTSTATUS KvidcapDevice::Close(Request r) {
    Enter("Close", r);
    if (failedAllocations_ == 0 && mappedFor_ == r.FileObject()) {
        irq_.Synchronize([&] {
            Halt();
            for (auto& s : state_) s = kBufferFree;
        });
        UnmapBuffersFromUser();
    }
    return r.Complete(STATUS_SUCCESS);
}

void KvidcapDevice::ServeControl(Request r) {
    static constexpr const char* kHandlers[] = {
        "Serial_KVIDCAP_IOCTL_READRG_Handler",   "Serial_KVIDCAP_IOCTL_WRITERG_Handler",
        "Serial_KVIDCAP_IOCTL_DIG_INIT_Handler", "Serial_KVIDCAP_IOCTL_DIG_REQ_Handler",
        "Serial_KVIDCAP_IOCTL_OUTLIST_Handler",  "Serial_KVIDCAP_IOCTL_GETSTATUS_Handler",
        "Serial_KVIDCAP_IOCTL_GETRESULT_Handler", "Serial_KVIDCAP_IOCTL_RESERVE1_Handler",
        "Serial_KVIDCAP_IOCTL_RESERVE2_Handler", "Serial_KVIDCAP_IOCTL_RESERVE3_Handler",
        "Serial_KVIDCAP_IOCTL_I2C_Handler"};
    static_assert(std::size(kHandlers) == (KVIDCAP_IOCTL_I2C - KVIDCAP_IOCTL_READRG) / 4 + 1);
    Enter(kHandlers[(r.IoctlCode() - KVIDCAP_IOCTL_READRG) / 4], r);
    switch (r.IoctlCode()) {
    case KVIDCAP_IOCTL_READRG: Serial_KVIDCAP_IOCTL_READRG_Handler(r); break;
    case KVIDCAP_IOCTL_WRITERG: Serial_KVIDCAP_IOCTL_WRITERG_Handler(r); break;
    case KVIDCAP_IOCTL_DIG_INIT: Serial_KVIDCAP_IOCTL_DIG_INIT_Handler(r); break;
    case KVIDCAP_IOCTL_DIG_REQ: Serial_KVIDCAP_IOCTL_DIG_REQ_Handler(r); break;
    case KVIDCAP_IOCTL_OUTLIST: Serial_KVIDCAP_IOCTL_OUTLIST_Handler(r); break;
    case KVIDCAP_IOCTL_GETSTATUS: Serial_KVIDCAP_IOCTL_GETSTATUS_Handler(r); break;
    case KVIDCAP_IOCTL_GETRESULT: Serial_KVIDCAP_IOCTL_GETRESULT_Handler(r); break;
    case KVIDCAP_IOCTL_RESERVE1: Serial_KVIDCAP_IOCTL_RESERVE1_Handler(r); break;
    case KVIDCAP_IOCTL_RESERVE2:
    case KVIDCAP_IOCTL_RESERVE3:
    case KVIDCAP_IOCTL_I2C: r.Complete(STATUS_SUCCESS); break;
    default: r.Complete(STATUS_INVALID_PARAMETER); break;
    }
}

NTSTATUS KvidcapDevice::Serial_KVIDCAP_IOCTL_READRG_Handler(Request r) {
    if (!Needs(r, 4, 8)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    ULONG off;
    std::memcpy(&off, r.Buffer(), 4);
    if (!RegisterOffsetValid(off)) return r.Complete(STATUS_INVALID_PARAMETER);
    const ULONG answer[2] = {off, IsWordRegister(off) ? RegRead(off) : RegRead8(off)};
    return Answer(r, answer, sizeof answer);
}

NTSTATUS KvidcapDevice::Serial_KVIDCAP_IOCTL_WRITERG_Handler(Request r) {
    if (!Needs(r, 8, 8)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    ULONG in[2];
    std::memcpy(in, r.Buffer(), sizeof in);
    if (!RegisterOffsetValid(in[0])) return r.Complete(STATUS_INVALID_PARAMETER);
    ULONG written = in[1];
    if (IsWordRegister(in[0])) {
        RegWrite(in[0], written);
    } else {
        written &= 0xFF;
        RegWrite8(in[0], static_cast<UCHAR>(written));
    }
    const ULONG answer[2] = {in[0], written};
    return Answer(r, answer, sizeof answer);
}

NTSTATUS KvidcapDevice::Serial_KVIDCAP_IOCTL_DIG_INIT_Handler(Request r) {
    if (!Needs(r, sizeof(VidDigInit), 4)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    VidDigInit init;
    std::memcpy(&init, r.Buffer(), sizeof init);
    if (init.unit != unit_) return AnswerU32(r, kResultOtherUnit);
    if (failedAllocations_ > 0) return AnswerU32(r, kResultNoMemory);
    const std::int64_t now = Now();
    irq_.Synchronize([&] {
        LoadDecoderDefaults();
        Halt();
        if (init.enable == 0) return;
        std::memset(stats_, 0, sizeof stats_);
        ring_ = 0;
        for (auto& rec : records_) rec = VidFrameRecord{};
        for (auto& s : state_) s = kBufferFree;
        initUnit_ = init.unit;
        initEnable_ = init.enable;
        initParameter_ = init.parameter;
        initFlag_ = init.flag;
        watchdogEnabled_ = init.watchdog == kWatchdogEnableWord;
        deadline_ = now + kAliveFields * fieldPeriod_;
        lastKick_ = now;
        RegWrite(kRegProgramAddr, program_.LogicalAddress());  // nothing runs until a capture request
    });
    return AnswerU32(r, kResultOk);
}

NTSTATUS KvidcapDevice::Serial_KVIDCAP_IOCTL_DIG_REQ_Handler(Request r) {
    if (!Needs(r, 2, 4)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    const std::uint8_t* in = r.Buffer();
    const auto count = static_cast<std::int8_t>(in[1]);
    if (count > 0 && r.InputLength() < 2 + sizeof(VidCaptureRequest)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    if (in[0] != unit_) return AnswerU32(r, kResultOtherUnit);
    if (failedAllocations_ > 0) return AnswerU32(r, kResultNoMemory);
    const ULONG wordAt = count > 0 ? 2 + sizeof(VidCaptureRequest) : 2;
    ULONG word = 0;
    if (r.InputLength() >= wordAt + 4) std::memcpy(&word, in + wordAt, 4);
    if (count <= 0) {
        irq_.Synchronize([&] {
            requestCount_ = 0;
            requestWord_ = word;
            Halt();
            for (auto& s : state_) s = kBufferFree;
        });
        return AnswerU32(r, kResultOk);
    }
    VidCaptureRequest q;
    std::memcpy(&q, in + 2, sizeof q);
    if (LineBytes(q.width) > kMaxLineBytes || q.width > kMaxLineBytes || q.lines > kMaxLines)
        return AnswerU32(r, kResultBeyondLimits);
    irq_.Synchronize([&] {
        requestCount_ = static_cast<ULONG>(count);
        requestWord_ = word;
        stored_ = q;
        bool busy = false;
        for (ULONG s : state_) busy = busy || s != kBufferFree;
        // With the DMA stopped no interrupt would pick the request up: it starts now.
        if (!busy || !dmaRunning_) StartCapture();
    });
    return AnswerU32(r, kResultOk);
}

NTSTATUS KvidcapDevice::Serial_KVIDCAP_IOCTL_OUTLIST_Handler(Request r) {
    if (!Needs(r, 1, kOutListBytes)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    const std::uint8_t unit = r.Buffer()[0];
    std::uint8_t answer[kOutListBytes] = {kNoFrame};
    ULONG bytes = 1;
    const std::int64_t now = Now();
    irq_.Synchronize([&] {
        if (unit == unit_ && failedAllocations_ == 0)
            for (ULONG i = 0; i < kRecordCount - 2; ++i) {
                const ULONG k = (ring_ + 2 + i) % kRecordCount;
                if (records_[k].ready != 1) continue;
                answer[0] = static_cast<std::uint8_t>(k);
                std::memcpy(answer + 1, &records_[k], sizeof(VidFrameRecord));
                records_[k].ready = 0;
                bytes = kOutListBytes;
                break;
            }
        deadline_ = now + kAliveFields * fieldPeriod_;
        KickWatchdog(now);
    });
    return Answer(r, answer, bytes);
}

NTSTATUS KvidcapDevice::Serial_KVIDCAP_IOCTL_GETSTATUS_Handler(Request r) {
    if (!Needs(r, 0, kStatusBytes)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    ULONG words[kStatusBytes / 4]{};
    irq_.Synchronize([&] {
        for (int i = 0; i < 14; ++i) words[i] = stats_[i];
        for (int b = 0; b < kBufferCount; ++b) words[14 + b] = state_[b];
        for (int k = 0; k < kRecordCount; ++k) words[18 + k] = records_[k].ready;
        words[26] = initUnit_;
        words[27] = initEnable_;
        words[29] = requestCount_;
        words[30] = kStatusConstant;
        words[31] = stats_[16];
        words[32] = openStatus_;
    });
    return Answer(r, words, sizeof words);
}

NTSTATUS KvidcapDevice::Serial_KVIDCAP_IOCTL_GETRESULT_Handler(Request r) {
    if (!Needs(r, 0, kResultBytes)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    ULONG words[kResultBytes / 4]{};
    irq_.Synchronize([&] {
        for (int i = 0; i < 16; ++i) words[i] = stats_[i];
        for (int b = 0; b < kBufferCount; ++b) words[16 + b] = state_[b];
        for (int k = 0; k < kRecordCount; ++k) words[20 + k] = records_[k].ready;
    });
    return Answer(r, words, sizeof words);
}

NTSTATUS KvidcapDevice::Serial_KVIDCAP_IOCTL_RESERVE1_Handler(Request r) {
    if (!Needs(r, 2, 1)) return r.Complete(STATUS_BUFFER_TOO_SMALL);
    const std::uint8_t unit = r.Buffer()[0];
    const std::uint8_t index = r.Buffer()[1];
    std::uint8_t result = kResultOk;
    if (unit != unit_) result = kResultOtherUnit;
    else if (failedAllocations_ > 0) result = kResultNoMemory;
    else if (index >= kBufferCount) result = kResultBadIndex;
    else irq_.Synchronize([&] { state_[index] = kBufferFree; });
    return Answer(r, &result, 1);
}

// ---- start, stop, remove --------------------------------------------------------------------------

NTSTATUS KvidcapDevice::OnStartDevice(Request r) {
    Enter("OnStartDevice", r);
    return StartHardware(r, kRegWindow, [this] { return Isr(); }, [this] {
        DisableInterrupts();
        LoadDecoderDefaults();
    });
}

// The chip stops writing and interrupting before its window and line go.
NTSTATUS KvidcapDevice::OnStopDevice(Request r) {
    Enter("OnStopDevice", r);
    irq_.Synchronize([&] { Halt(); });
    irq_.Disconnect();
    regs_.Invalidate();
    return STATUS_SUCCESS;
}

NTSTATUS KvidcapDevice::OnRemoveDevice(Request r) {
    Enter("OnRemoveDevice", r);
    OnStopDevice(r);
    FreeBuffers();
    return STATUS_SUCCESS;
}

}  // namespace

// ---- dispatch table ---------------------------------------------------------------------------------

QEL_DRIVER_MODULE(Kvidcap)
