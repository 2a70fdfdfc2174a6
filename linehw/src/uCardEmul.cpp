/*
 * Drives an emulated card from its worker thread, with no hardware behind it. The first Tick only
 * resets every channel that has a child and announces its line type. Each later Tick advances a
 * step clock by one 100 ms step and, for each present channel, moves the line through idle,
 * ringing and off-hook, raises voice-activity and level events, and hands over one voice block
 * from the pool. The channel table, step clock, pool cursor and shortage flag are shared with the
 * action and diagnostic methods, so they are touched only under the card's Guard. Events are
 * always raised after the Guard is dropped. Init must allocate the pool before the block is filed,
 * and DestroyCommon frees it only after the base has stopped the worker.
 */
#include "uCardEmul.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "uLogMsg.h"

namespace qel::linehw {

namespace {
// Values held in TEmulChannel::LineState; StepLine cycles them 0 → 1 → 2 → 0.
constexpr std::uint8_t kIdle = 0, kRinging = 1, kOffHook = 2;
// FILETIME counts 100 ns units, so one second is 10,000,000 of them.
constexpr std::uint64_t kSecond = 10'000'000;      // FILETIME units
constexpr std::uint64_t kRingTime = 3 * kSecond;  // ringing until off-hook
constexpr std::uint8_t kSeverityInformation = 0;
constexpr std::uint8_t kSeverityError = 32;
constexpr const char* kLineType = "PSTN";
constexpr const char* kBlockStorage = "Block storage";

// Idle and off-hook last (10 + 2 i) s on channel i.
std::uint64_t HoldTime(std::int32_t i) { return static_cast<std::uint64_t>(10 + 2 * i) * kSecond; }

// Shared by every card in the process, so one mutex serialises both the generator step and its
// reset.
std::mutex g_randomMutex;
std::uint32_t g_random = 0;  // the generator's state, from the library's load on

// A pool block starts with its header; the kEmulBlockData bytes after it are the voice data.
VoiceBlockHeader* Header(std::uint8_t* block) { return reinterpret_cast<VoiceBlockHeader*>(block); }
}  // namespace

// Only formats 2, 3, 4 and 8 are generated, at 100 bytes per step for each unit of the format
// (format 8 gives 800 bytes per 100 ms); the 0 for any other format makes DoAction refuse it.
std::uint16_t EmulBytesPerStep(std::uint16_t f) {
    switch (f) {
        case 2: return 200;
        case 3: return 300;
        case 4: return 400;
        case 8: return 800;
        default: return 0;
    }
}

std::int16_t EmulLevel(std::uint8_t v) {
    // Runs from v = 0, where log10(1/255) ≈ -2.407 and ×40 rounds to -96, up to v = 254, where the
    // ratio is 1 and the level is 0; v = 255 gives +0.07, which rounds to 0.
    return static_cast<std::int16_t>(std::lround(2.0 * 20.0 * std::log10((v + 1.0) / 255.0)));
}

char EmulRandomDigit() {
    std::lock_guard<std::mutex> lk(g_randomMutex);
    // The product wraps modulo 2^32 through the unsigned 32-bit arithmetic.
    g_random = g_random * 134775813u + 1u;
    // Scales the state into 0..9 by taking the top bits of 10 × state; from state 0 the first call
    // makes the state 1 and 10 >> 32 = 0, so it returns '0'.
    return static_cast<char>('0' + ((std::uint64_t{10} * g_random) >> 32));
}

void EmulResetRandom() {
    std::lock_guard<std::mutex> lk(g_randomMutex);
    g_random = 0;
}

TCardEmul::TCardEmul() : TBlock(kClassName) {}
TCardEmul::~TCardEmul() = default;

// ---- life ----

void TCardEmul::Init(const std::string& propText, const TBlockLinks& links) {
    // The pool exists before the block is filed, so no action or tick finds it missing.
    pool_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(kEmulPoolBlocks) * kEmulVoiceBlockSize);
    // One child slot per emulated channel, set before the base Init runs.
    SetChildSlots(kEmulChannels);
    TBlock::Init(propText, links);
    std::string text = propText;
    // The debug mask is read as hexadecimal from a copy of the property text, with 0 as its
    // default.
    SetDebugMask(static_cast<std::uint32_t>(ReadHex(text, prmDebugMask, 0)));
}

void TCardEmul::DestroyCommon() {
    // Stops the worker and frees the channels first: nothing uses the pool afterwards.
    TBlock::DestroyCommon();
    pool_.reset();
}

std::string TCardEmul::GetDebugText() { return FormatText("%s=%x", {prmDebugMask, GetDebugMask()}); }

// Four hexadecimal digits of the index in the category, then four of the category.
std::string TCardEmul::Identity() { return Hex8(AddressWord(GetObjId())); }

// ---- actions ----

std::int32_t TCardEmul::DoAction(std::int32_t code, void* data, std::int32_t* size) {
    // The base handles the action first and its result is returned unchanged; the card only reads
    // the two channel records below as well.
    const std::int32_t result = TBlock::DoAction(code, data, size);
    if (!data || !size) return result;
    const auto* rec = static_cast<const std::uint8_t*>(data);
    std::uint32_t channel;
    // Format record: a 4-byte channel number followed by a 2-byte format. An out-of-range channel
    // or a format with no bytes per step is ignored without any error.
    if (code == actChanFormat && *size >= 6) {
        std::memcpy(&channel, rec, 4);
        std::uint16_t format;
        std::memcpy(&format, rec + 4, 2);
        if (channel < static_cast<std::uint32_t>(kEmulChannels) && EmulBytesPerStep(format) != 0) {
            Guard g(this);
            channels_[channel].DataFormat = format;
        }
    } else if (code == actChanEnable && *size >= 5) {
        std::memcpy(&channel, rec, 4);
        // Enable record: a 4-byte channel number followed by one byte that must be 0 or 1.
        if (channel < static_cast<std::uint32_t>(kEmulChannels) && rec[4] <= 1) {
            Guard g(this);
            channels_[channel].Enabled = rec[4];
        }
    }
    return result;
}

TEmulChannel TCardEmul::Channel(std::int32_t i) {
    Guard g(this);
    // Returns a copy taken under the lock; an out-of-range index gives an all-zero channel.
    return i >= 0 && i < kEmulChannels ? channels_[i] : TEmulChannel{};
}

std::uint64_t TCardEmul::StepClock() {
    Guard g(this);
    return clock_;
}

std::uint32_t TCardEmul::NextBlockIndex() {
    Guard g(this);
    return nextBlock_;
}

std::uint8_t* TCardEmul::PoolBlock(std::int32_t index) {
    // Unlocked. Returns null before Init, after DestroyCommon or for an index outside 0..19199;
    // otherwise block n starts n × kEmulVoiceBlockSize bytes into the pool.
    if (!pool_ || index < 0 || index >= kEmulPoolBlocks) return nullptr;
    return pool_.get() + static_cast<std::size_t>(index) * kEmulVoiceBlockSize;
}

// ---- worker ----

void TCardEmul::Event(std::int32_t i, std::int32_t code, void* data, std::int32_t size) {
    // Raised without the card's lock: the host's callback may call back into the library.
    std::int32_t s = size;
    // The child gets a copy of the size, so what it writes back never reaches the caller.
    ChildAct(i, code, data, &s);
}

void TCardEmul::TextEvent(std::int32_t i, std::int32_t code, const std::string& text) {
    std::uint8_t buf[256] = {};
    // Sent as a counted string in a fixed 256-byte record: "1234567" gives byte 0 = 7, seven
    // characters, and zeros after them.
    const std::size_t n = std::min<std::size_t>(text.size(), 255);
    buf[0] = static_cast<std::uint8_t>(n);
    std::memcpy(buf + 1, text.data(), n);
    Event(i, code, buf, sizeof buf);
}

void TCardEmul::Tick() {
    // The first tick only starts the emulation; stepping begins with the next one.
    if (!started_) {
        StartEmulation();
        return;
    }
    const std::uint64_t now = NowFileTime();
    {
        Guard g(this);
        // One step per tick: after a stall the worker catches up a step at a time.
        if (now < clock_ || now - clock_ < kEmulStep) return;
        clock_ += kEmulStep;
    }
    Step(now);
}

void TCardEmul::StartEmulation() {
    {
        Guard g(this);
        // Each channel becomes enabled, format 2, idle, with StateTime 0. Because the idle time is
        // measured from 0, every present channel rings on its first step.
        for (auto& c : channels_) c = TEmulChannel{1, 2, kIdle, 0};
        clock_ = NowFileTime();
    }
    for (std::int32_t i = 0; i < kEmulChannels; ++i) {
        if (!Child(i)) continue;
        Event(i, evChannelReset, nullptr, 0);
        LogFmt(locsEmulFlow, "->C%#02x: Reset", {i});
        // Line type as a counted string of at most 10 characters in an 11-byte record.
        std::uint8_t type[11] = {};
        const std::size_t n = std::min<std::size_t>(std::strlen(kLineType), 10);
        type[0] = static_cast<std::uint8_t>(n);
        std::memcpy(type + 1, kLineType, n);
        Event(i, evLineType, type, sizeof type);
    }
    // Set only after the reset events, so this start-up runs once on the worker.
    started_ = 1;
}

// For each channel the order is line events, then vox and level, then the voice block; the channel
// copy is taken after StepLine so the block uses any format change already made.
void TCardEmul::Step(std::uint64_t now) {
    for (std::int32_t i = 0; i < kEmulChannels; ++i) {
        if (!Child(i)) continue;
        StepLine(i, now);
        TEmulChannel c;
        std::uint64_t stepClock;
        {
            Guard g(this);
            c = channels_[i];
            stepClock = clock_;
        }
        // Derived from the step clock, not the wall clock, so every channel gets the same value in
        // one step; it rises by one every 640000 units and wraps after 255.
        std::uint8_t vox = static_cast<std::uint8_t>((stepClock / 640000) % 256);
        Event(i, evVox, &vox, 1);
        LogFmt(locsEmulVox, "->C%#02x: Vox=%d", {i, vox});
        std::int16_t level = EmulLevel(vox);
        Event(i, evLevel, &level, 2);
        StepVoice(i, c);
    }
}

// Timing per channel i: idle for 10 + 2i s, ringing for 3 s, off-hook for 10 + 2i s. For example,
// channel 3 is idle 16 s, rings 3 s, then stays off-hook 16 s.
void TCardEmul::StepLine(std::int32_t i, std::uint64_t now) {
    std::uint8_t was;
    std::uint64_t since;
    {
        Guard g(this);
        was = channels_[i].LineState;
        since = channels_[i].StateTime;
    }
    // A wall clock earlier than the last change counts as no time elapsed rather than wrapping
    // around.
    const std::uint64_t elapsed = now >= since ? now - since : 0;
    auto change = [&](std::uint8_t to) {
        Guard g(this);
        channels_[i].LineState = to;
        channels_[i].StateTime = now;
    };
    if (was == kIdle && elapsed >= HoldTime(i)) {
        change(kRinging);
        Event(i, evRing, nullptr, 0);
        LogFmt(locsEmulFlow, "->C%#02x: Ring", {i});
    } else if (was == kRinging && elapsed >= kRingTime) {
        // Off-hook raises the hook signal, then comment, phone and caller id, in that order.
        change(kOffHook);
        std::uint8_t hook = 1;
        Event(i, evHwSignal, &hook, 1);
        LogFmt(locsEmulFlow, "->C%#02x: HwSig=1", {i});
        const std::string comment = "Comment for OnBoardId 0x" + Hex4(static_cast<std::uint16_t>(i));
        TextEvent(i, evComment, comment);
        LogFmt(locsEmulFlow, "->C%#02x: Comment:%s", {i, comment});
        auto number = [](bool fixed) {
            if (fixed) return std::string("1234567");
            std::string s;
            for (int k = 0; k < 7; ++k) s += EmulRandomDigit();
            return s;
        };
        // Channel 0 gets the fixed phone number and channel 1 the fixed caller id; every other
        // number takes seven digits from the shared generator, phone first.
        const std::string phone = number(i == 0);
        TextEvent(i, evPhone, phone);
        LogFmt(locsEmulFlow, "->C%#02x: Phone:%s", {i, phone});
        const std::string callerId = number(i == 1);
        TextEvent(i, evCallerId, callerId);
        LogFmt(locsEmulFlow, "->C%#02x: CID:  %s", {i, callerId});
    } else if (was == kOffHook && elapsed >= HoldTime(i)) {
        change(kIdle);
        std::uint8_t hook = 0;
        Event(i, evHwSignal, &hook, 1);
        LogFmt(locsEmulFlow, "->C%#02x: HwSig=0", {i});
    }
}

// Takes the slot at nextBlock_ or none. shortage_ makes the error and the recovery each get logged
// once per run of failures, and the logging happens after the Guard is released.
bool TCardEmul::TakeFreeBlock(std::uint32_t& slot) {
    // Only the slot in turn is tried; a slot still in use keeps its turn.
    bool ended = false, began = false, got = false;
    std::uint32_t tried;
    {
        Guard g(this);
        tried = nextBlock_;
        std::uint8_t* b = PoolBlock(static_cast<std::int32_t>(tried));
        // A slot still marked in use is not skipped, so the cursor waits on it until it is freed.
        if (Header(b)->InUse == 0) {
            Header(b)->InUse = 1;
            slot = tried;
            // The cursor wraps from 19199 back to 0.
            nextBlock_ = tried + 1 < static_cast<std::uint32_t>(kEmulPoolBlocks) ? tried + 1 : 0;
            ended = shortage_;
            shortage_ = false;
            got = true;
        } else {
            began = !shortage_;
            shortage_ = true;
        }
    }
    if (ended) {
        Log(kLogError, "OK: Found new block for data");
        PostLogMessage(kSeverityInformation, Identity(), 1, kBlockStorage, 0);
    }
    if (began) {
        // Names the slot that blocked, for example " @5 of 19200".
        const std::string where = " @" + IntText(static_cast<std::int32_t>(tried)) + " of " + IntText(kEmulPoolBlocks);
        Log(kLogError, "Can not find new block for data" + where);
        PostLogMessage(kSeverityError, Identity(), 1024, std::string(kBlockStorage) + where, 0);
    }
    return got;
}

void TCardEmul::StepVoice(std::int32_t i, const TEmulChannel& c) {
    std::uint64_t stepClock;
    {
        Guard g(this);
        stepClock = clock_;
    }
    std::uint32_t slot = 0;
    if (!TakeFreeBlock(slot)) {
        // With no free block the channel gets a data-hole event carrying the 8-byte step clock
        // instead.
        Event(i, evDataHole, &stepClock, sizeof stepClock);
        if (GetDebugMask() & locsEmulFlow) LogFmt(locsEmulFlow, "->C%#02x: DataHole", {i});
        return;
    }
    std::uint8_t* b = PoolBlock(static_cast<std::int32_t>(slot));
    VoiceBlockHeader* h = Header(b);
    // The step's sound was heard over the 100 ms the step clock just advanced by.
    h->StartTime = stepClock - kEmulStep;
    h->Duration = static_cast<std::uint32_t>(kEmulStep);
    h->DataFormat = c.DataFormat;
    // The format was checked when it was set, so Length is the format's bytes per step, such as
    // 800 for format 8.
    h->Length = EmulBytesPerStep(c.DataFormat);
    // The whole data area is filled with the channel index, whatever Length says.
    std::memset(b + sizeof(VoiceBlockHeader), i, kEmulBlockData);
    Event(i, evVoiceBlock, b, kEmulVoiceBlockSize);
    // The channel frees the block once the host's callback has returned; a block still marked
    // was taken by no channel (it went away meanwhile) and goes back to the pool.
    Header(b)->InUse = 0;
    if (GetDebugMask() & locsEmulFlow)
        LogFmt(locsEmulFlow, "->C%#02x: DataBlock #%04d %#08x",
               {i, slot, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(b))});
}

}  // namespace qel::linehw
