// TCardEmul: a recording card without hardware. Its worker invents, for each of its 24 channels,
// a repeating call (ring, off-hook with comment, phone number and caller id, hang-up), a
// voice-activity value and a level every 100 ms, and a voice block of 100 ms of constant data
// every 100 ms, taken from a pool allocated once. Hosts and tests run the whole event and
// voice-block path of the library with it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "uBlock.h"

namespace qel::linehw {

constexpr std::int32_t kEmulChannels = 24;
constexpr std::int32_t kEmulPoolBlocks = 19200;
constexpr std::int32_t kEmulBlockData = kEmulVoiceBlockSize - static_cast<std::int32_t>(sizeof(VoiceBlockHeader));
constexpr std::uint64_t kEmulStep = 1'000'000;  // 100 ms in FILETIME units
// Log masks of the card (bit 0 is the errors').
constexpr std::uint32_t locsEmulFlow = 2;  // line events and blocks
constexpr std::uint32_t locsEmulVox = 4;   // voice activity

// One channel of the card.
#pragma pack(push, 1)
struct TEmulChannel {
    std::uint8_t Enabled;
    std::uint16_t DataFormat;
    std::uint8_t LineState;  // 0 idle, 1 ringing, 2 off-hook
    std::uint64_t StateTime;  // FILETIME of the last line-state change
};
#pragma pack(pop)
static_assert(sizeof(TEmulChannel) == 12);
static_assert(offsetof(TEmulChannel, DataFormat) == 1);
static_assert(offsetof(TEmulChannel, LineState) == 3);
static_assert(offsetof(TEmulChannel, StateTime) == 4);

// Voice bytes of 100 ms in a DataFormat the card generates (0 for the others).
std::uint16_t EmulBytesPerStep(std::uint16_t dataFormat);
// The level event's value for a voice-activity value: 2 * 20 * log10((v + 1) / 255), rounded.
std::int16_t EmulLevel(std::uint8_t vox);
// The next pseudo-random digit of the process ('0'..'9'); the sequence starts afresh with the
// library and is the same in every process.
char EmulRandomDigit();
void EmulResetRandom();  // back to the state of a freshly loaded library (tests)

class TCardEmul : public TBlock {
public:
    static constexpr const char* kClassName = "TCardEmul";
    static constexpr bool kCard = true;  // a worker thread and a pool of voice blocks
    TCardEmul();
    ~TCardEmul() override;

    bool NeedsLock() override { return true; }
    bool NeedsThread() override { return true; }
    void Init(const std::string& propText, const TBlockLinks& links) override;
    void DestroyCommon() override;
    std::string GetDebugText() override;
    void Tick() override;
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override;

    // For tests and diagnostics.
    TEmulChannel Channel(std::int32_t i);
    std::uint64_t StepClock();
    std::uint32_t NextBlockIndex();
    std::uint8_t* PoolBlock(std::int32_t index);

private:
    void StartEmulation();
    void Step(std::uint64_t now);
    void StepLine(std::int32_t i, std::uint64_t now);
    void StepVoice(std::int32_t i, const TEmulChannel& c);
    bool TakeFreeBlock(std::uint32_t& slot);
    void Event(std::int32_t i, std::int32_t code, void* data, std::int32_t size);
    void TextEvent(std::int32_t i, std::int32_t code, const std::string& text);
    std::string Identity();

    std::uint8_t started_ = 0;
    std::uint64_t clock_ = 0;
    TEmulChannel channels_[kEmulChannels]{};
    std::unique_ptr<std::uint8_t[]> pool_;
    std::uint32_t nextBlock_ = 0;
    bool shortage_ = false;
};

}  // namespace qel::linehw
