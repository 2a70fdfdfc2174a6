// TRkUsbIsdn: one USB ISDN adapter with eight basic-rate interfaces: sixteen B-channel lines
// that carry voice (slots 0..15; interface n has the lines n-1 and n+7) and eight D-channels
// (slots 16..23) whose signalling bytes go to objects the host chooses. After the reset it asks
// for the version and the serial number and sets every line up with parameter writes; in Work
// it polls the interfaces' power, takes a bulk stream of tagged records (voice, D-channel bytes,
// DTMF digits, voice activity), passes device requests of other objects through one at a time,
// sends its parameter file as parameter writes and hands the chosen ISDN plug-in to its
// D-channel objects.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "uIsdnUtils.h"
#include "uRkUsb.h"
#include "uVoicePool.h"

namespace qel::linehw {

// Commands of the ISDN adapter.
enum : std::uint8_t {
    cmdIsdnReset = 0xA5,
    cmdIsdnVersion = 0x0F,
    cmdIsdnSerial = 0x28,
    cmdIsdnQuery = 0x40,
    cmdIsdnQueryArgs = 0x41,
    cmdIsdnSetParam = 0x42,
    cmdIsdnGetParam = 0x43,
};

// States of the start sequence that only this adapter has.
enum : std::int32_t {
    stAskSerial = 33,
    stWaitForSerial = 37,
    stLineSetup = 41,
};

// Bulk record kinds and formats.
enum : std::uint8_t {
    recVoice = 1,
    recDChannel = 2,
    recDtmf = 3,
    recVox = 4,
};
enum : std::uint8_t {
    fmtDChannel = 32,
    fmtDtmf = 33,
    fmtVox = 64,
    fmtIgnored = 65,
};
constexpr std::uint8_t kBulkSync = 0x55;
constexpr std::int32_t kIsdnLines = 16;
constexpr std::int32_t kIsdnSlots = 24;  // 16 lines, then the D-channels of interfaces 1..8
constexpr std::int32_t kIsdnPoolBlocks = 12800;
constexpr std::size_t kIsdnBulkBuffer = 65536;
// Time the power poll waits for an answer before it asks the next question.
constexpr std::uint32_t kPowerAnswerTimeoutMs = 1000;

// Log masks of the ISDN adapter (beside those of the USB transport).
constexpr std::uint32_t locsNoVox = 0x800;
constexpr std::uint32_t locsVoice = 0x8000;
constexpr std::uint32_t locsReloadPrm = 0x10000;
constexpr std::uint32_t locsRawModChanData = 0x20000;
constexpr std::uint32_t locsActions = 0x40000;


// Data of evDChannelData: the bytes are valid only during the call.
#pragma pack(push, 1)
struct TDChannelData {
    std::uint64_t Arrival;       // FILETIME
    std::uint32_t Side;          // 0 for lines 1..8, 1 for lines 9..16
    const std::uint8_t* Bytes;
    std::uint32_t Count;
};
// Data of actControlDial: the codes are valid only during the call.
struct TControlDial {
    std::int32_t Zero;
    const std::uint8_t* Codes;
    std::int32_t Count;
};
#pragma pack(pop)
static_assert(offsetof(TDChannelData, Side) == 8);
static_assert(offsetof(TDChannelData, Bytes) == 12);
static_assert(offsetof(TDChannelData, Count) == 12 + sizeof(void*));
static_assert(sizeof(TDChannelData) == 16 + sizeof(void*));  // 20 bytes in a 32-bit process
static_assert(offsetof(TControlDial, Codes) == 4);
static_assert(offsetof(TControlDial, Count) == 4 + sizeof(void*));
static_assert(sizeof(TControlDial) == 8 + sizeof(void*));  // 12 bytes in a 32-bit process

// Data of the device-request actions 455 to 457: the requester's id, where each record has it.
constexpr std::int32_t kQueryArgsRequester = 12;
constexpr std::int32_t kParamRequester = 16;
constexpr std::int32_t kParamValues = 24;

class TRkUsbIsdn : public TRkUsb {
public:
    static constexpr const char* kClassName = "TRkUsbIsdn";
    TRkUsbIsdn();
    ~TRkUsbIsdn() override;

    void Init(const std::string& propText, const TBlockLinks& links) override;
    void DefineParams(const std::string& propText) override;
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override;
    void ParamsChanged() override;
    void RefreshParams() override;
    // The bulk area is used linearly here: Data from the front, WriteIndex the fill count.
    bool ReadBulk(HANDLE pipe, BulkRing* buffer) override;
    void ProcessBulk(HANDLE pipe, BulkRing* buffer) override;
    void StartDevice() override;
    void OnDeviceCommand(std::uint8_t command, std::uint8_t lengthByte, std::int32_t size,
                         const std::uint8_t* data) override;
    void StepState() override;

    // One parameter write [a1, a2, a3, values]; nothing for no value bytes.
    bool SendParam(std::uint8_t a1, std::uint8_t a2, std::uint8_t a3, const std::uint8_t* values, std::int32_t count);
    // Sends the parameter file's lines as parameter writes; with onlyWhenChanged only when its
    // write time differs from the one of the last read. False when the file could not be had.
    bool LoadPrmFile(bool onlyWhenChanged);
    std::string PrmFilePath();
    // Hands the plug-in of a folder (its "Isdn.dll") to the D-channel objects.
    void SendPluginPath(const std::string& folder);

    // For diagnostics and tests.
    std::uint32_t ControlCardId();
    std::uint8_t NtPower(std::int32_t line);
    bool DtmfReporting(std::int32_t line);
    std::uint8_t PollPhase() const { return pollPhase_.load(); }

private:
    struct LineRec {
        std::uint8_t dtmf = 0;       // DTMF reporting on
        std::uint8_t ntPower = 0;    // NT power value of the line's interface
    };

    // The shared send; on a host thread a failed pipe answers false instead of throwing.
    bool Send(std::int32_t size, const std::uint8_t* data, bool wantAck, std::uint8_t command);
    bool SendRequest(TObjId requester, std::uint8_t command, const std::uint8_t* data, std::int32_t size);
    void AnswerRequest(std::uint8_t command, std::int32_t size, const std::uint8_t* data);
    void LineSetup();
    void AnnounceChannels();
    void PowerPoll();
    void OnPowerAnswer(std::int32_t size, const std::uint8_t* data);
    void OnIncomingData(std::uint8_t kind, std::int32_t line, std::int32_t size, const std::uint8_t* data,
                        std::uint8_t format);
    void ProcessVoice(std::int32_t line, std::uint16_t dataFormat, std::int32_t count, const std::uint8_t* bytes,
                      const TVoiceArrival& arrival);
    void Dial(const std::uint8_t* rec, std::int32_t size);
    void ListControlCards();

    LineRec lines_[kIsdnLines];
    std::int64_t prmWriteTime_ = -1;  // last-write time of the parameter file when last read
    TObjId pendingId_{};               // no request is pending while Cat and InCat are 0
    std::uint8_t pendingCommand_ = 0;
    std::uint32_t controlCard_ = 0;   // category in the low 16 bits, index in the high 16 bits
    // The power poll: touched by the worker only.
    std::uint32_t pollTick_ = 0;
    std::uint32_t askedTick_ = 0;  // when the question now waiting was sent
    std::atomic<std::uint8_t> pollPhase_{0};  // 0 ask NT, 1 wait NT, 2 ask TE, 3 wait TE (read by tests)
    std::uint8_t pollInterface_ = 8;
    bool pollStarted_ = false;
    std::vector<TIsdnPlugin> plugins_;  // as listed at the last refresh
};

}  // namespace qel::linehw
