// TRkUsb: the base of the USB telephone-line adapters. Finds the adapters among the device
// interfaces, reads and writes their pipes with time-outs, speaks the interrupt packet protocol
// (short and long packets, acknowledgements, error answers), keeps the bulk ring of 64-byte
// voice packets, runs the adapter state machine and uploads firmware. It owns what every adapter
// has over USB: the four pipes, the send and receive area, the bulk buffer and the pool of voice
// blocks. The adapter classes fill in the hooks.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "uBlock.h"
#include "uUsbPacket.h"
#include "uVoicePool.h"
#include "win/types.h"

namespace qel::linehw {

constexpr std::uint16_t kUsbVendorId = 0x0400;
constexpr std::uint16_t kUsbProductId = 0x5429;
inline constexpr const char* kAdapterInterfaceGuid = "{0CC25180-67E9-11D5-A3ED-006052059DE4}";
constexpr std::uint32_t kPipeTimeoutMs = 1000;
// Time in Error before the adapter is reset again.
constexpr std::int32_t kErrorRetryMs = 10000;
// Time a step of the start sequence waits for the adapter's answer.
constexpr std::uint32_t kStartAnswerTimeoutMs = 5000;
// \\?\usb#vid_0400&pid_5429#
std::string UsbPathPrefix();

// Adapter states.
enum : std::int32_t {
    stReset = 0,
    stWork = 1,
    stError = 2,
    stWaitForReset = 4,
    stWaitForAck = 5,
    stAskVersion = 9,
    stWaitForVersion = 13,
    stAskChannels = 17,
    stWaitForChannels = 21,
    stAskLineHwMode = 25,
    stWaitForLineHwMode = 29,
    stSynchronousMode = 61,
};

// Log masks of the USB adapters.
constexpr std::uint32_t locsError = 1;
constexpr std::uint32_t locsUsbDataFlow = 2;
constexpr std::uint32_t locsState = 4;
constexpr std::uint32_t locsSameCmd = 8;
constexpr std::uint32_t locsUsbBulkFlow = 0x10;
constexpr std::uint32_t locsCmdFlow = 0x100;
constexpr std::uint32_t locsHwChanChg = 0x1000;

// The reset command, the same on every adapter, and the characters a dial string may hold (the
// index of a character is its digit code).
constexpr std::uint8_t kAdapterResetCommand = 0xA5;
constexpr std::uint8_t kAdapterVersionCommand = 0x0F;
inline constexpr const char* kDialChars = "0123456789*#DFWAHO";

// Firmware upload: the caller's record and progress procedure. Stage 1 after the reset request,
// 2 after the start request, 3 after each data chunk; in stage 3 *proceed is the continue flag.
using FirmwareProgressProc = void (*)(std::uintptr_t user, std::int32_t stage, std::uint32_t total,
                                      std::uint32_t sent, std::int32_t failed, std::uint8_t* proceed);
struct FirmwareUploadRec {
    const std::uint8_t* Header;  // at least 9 bytes; bytes 4-5 and 6 give the image length
    const std::uint8_t* Data;
    std::uintptr_t User;
    FirmwareProgressProc Progress;
};

// What sets one adapter kind apart at this level.
struct TUsbAdapterShape {
    std::int32_t childSlots;   // lines and other channel objects below the adapter
    std::int32_t poolBlocks;   // voice blocks of the pool allocated once
    bool pipePathsInLog;       // a pipe that does not open is logged with its path
};

class TRkUsb : public TBlock {
public:
    static constexpr bool kCard = true;  // a worker thread, the pipes' buffers and a voice pool
    TRkUsb(std::string className, const TUsbAdapterShape& shape);

    void StartThread() override;
    void WorkerStarted() override;
    bool NeedsLock() override { return true; }
    bool NeedsThread() override { return true; }
    bool TickWaited() override { return tickWaited_.load(); }
    // Allocates the areas and the pool, files the object, then loads its parameters.
    void Init(const std::string& propText, const TBlockLinks& links) override;
    void DestroyCommon() override;
    void DefineParams(const std::string& propText) override;
    std::string GetDebugText() override;
    void GetInfo(TBlockInfo& info) override;
    void Tick() override;
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override;
    void ParamsChanged() override;
    void RefreshParams() override;

    // A new hardware id (refused unless valid or empty) restarts the adapter on it.
    virtual void SetHwId(const std::string& id);
    virtual std::string GetPathPrefix();
    virtual std::string GetDevicePath();
    virtual bool OpenPipes();
    virtual void ClosePipes();
    virtual bool ReadInterrupt(HANDLE pipe, UsbIoBuffer* buffer);
    virtual bool WriteInterrupt(HANDLE pipe, const std::uint8_t* bytes, std::size_t count);
    virtual bool ReadBulk(HANDLE pipe, BulkRing* ring);
    virtual void ProcessBulk(HANDLE pipe, BulkRing* ring);
    // Reads the interrupt pipe and hands its packets on, then the bulk pipe.
    virtual void PollPipes();
    virtual bool SendCommand(HANDLE pipe, UsbIoBuffer* buffer, std::int32_t dataSize, const std::uint8_t* data,
                             bool wantAck, std::uint8_t command);
    virtual void DispatchCommand(std::uint8_t command, std::uint8_t lengthByte, std::int32_t size,
                                 const std::uint8_t* data);
    virtual void StartDevice() {}
    virtual void OnAckErr(std::uint8_t command, std::uint8_t lengthByte, std::int32_t size, const std::uint8_t* data);
    virtual void OnAckOk(std::uint8_t command, std::uint8_t lengthByte, std::int32_t size, const std::uint8_t* data);
    virtual void OnErrRxCmd(std::uint8_t command, std::uint8_t lengthByte, std::int32_t size, const std::uint8_t* data);
    virtual void OnDeviceCommand(std::uint8_t command, std::uint8_t lengthByte, std::int32_t size,
                                 const std::uint8_t* data) {
        (void)command, (void)lengthByte, (void)size, (void)data;
    }
    virtual void OnBulkPacket(std::uint8_t channel, std::uint8_t format, std::int32_t size, const std::uint8_t* data) {
        (void)channel, (void)format, (void)size, (void)data;
    }
    // The 100-ns units of sound a bulk packet carries (0: none, or not known).
    virtual std::uint64_t BulkPacketSound(std::uint8_t channel, std::uint8_t format) {
        (void)channel, (void)format;
        return 0;
    }
    virtual void OnPeriodic() {}
    virtual void StepState() {}
    virtual std::string GetCommandText(std::uint8_t command, const std::uint8_t* data, std::int32_t size) {
        (void)command, (void)data, (void)size;
        return {};
    }
    virtual std::string GetStateName(std::int32_t state);

    // Takes the complete packets out of the receive area and hands them to their handlers.
    void ParseInterrupt(UsbIoBuffer* buffer, HANDLE outPipe);
    bool UploadFirmware(HANDLE inPipe, HANDLE outPipe, const FirmwareUploadRec& rec);
    // The upload on the adapter's own interrupt pipes (a host thread; the adapter must be in Work).
    bool UploadFirmware(const FirmwareUploadRec& rec);

    // Work, or Work waiting for the acknowledgement of a command: the start sequence is done.
    static bool IsWorking(std::int32_t state);
    std::int32_t GetState();
    void SetState(std::int32_t state);
    bool EnterSynchronousMode();
    void ForceState(std::int32_t state);
    std::uint32_t StateTick();

    std::string HwId();
    std::string SerialLabel();
    std::string VersionLabel();

protected:
    // Builds a command in the one send area and writes it to the interrupt pipe.
    bool Send(std::int32_t size, const std::uint8_t* data, bool wantAck, std::uint8_t command);
    // The first step of a start: clears the areas and asks for the reset. False (after a pause)
    // when it could not be sent.
    bool SendReset();
    // The start steps every adapter shares: waiting for the reset's acknowledgement, asking for
    // the version and waiting for it. False for any other state.
    bool StepSharedStart(std::int32_t state);
    // A wait of the start sequence that has lasted longer than its answer may take starts the
    // adapter again.
    void ResetWhenLate(const char* what);
    // The version answer (at least 7 bytes): kept as the version label; then the next state.
    void TakeVersion(const std::uint8_t* data, std::int32_t next);
    // Tells every filled slot below count that its channel starts again and what line it is.
    void AnnounceChannels(std::int32_t count, const std::string& lineType);
    // Adds voice bytes to a line's block; a full block goes to the line's object.
    TVoicePool::Result AppendVoice(std::int32_t line, std::uint16_t dataFormat, std::int32_t count,
                                   const std::uint8_t* bytes, const TVoiceArrival& arrival);
    // The last bulk read: when it came back, and whether it was exact (it came back promptly
    // and did not fill all the room it was given, so the adapter held no more).
    std::uint64_t BulkReadTime() const { return bulkReadTime_; }
    bool BulkReadExact() const { return bulkReadExact_; }
    // A read begun at `began` (FILETIME) that had room bytes and got got of them.
    void NoteBulkRead(std::uint64_t began, std::uint64_t room, std::uint64_t got);
    // The debug mask parameter with the names of its bits.
    void DefineDebugMask(const std::string& propText, const char* variants);

    void StoreHwId(const std::string& id);
    // Asks the worker to start again from Reset at the top of its next step (from any thread:
    // a state set beside a running step could be overwritten by it).
    void RequestReset() { resetRequested_ = true; }
    void SetSerialLabel(const std::string& s);
    void SetVersionLabel(const std::string& s);
    // An error answer during the start sequence: logged, and the adapter goes to Error (so it is
    // reset again after the retry time) instead of Work. False in Work: the caller goes on.
    bool RefusedDuringStart(const std::string& answer);

    HANDLE intIn_ = INVALID_HANDLE_VALUE;
    HANDLE intOut_ = INVALID_HANDLE_VALUE;
    HANDLE bulkIn_ = INVALID_HANDLE_VALUE;
    HANDLE bulkOut_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<UsbIoBuffer> io_;
    std::unique_ptr<BulkRing> ring_;
    std::unique_ptr<TVoicePool> pool_;
    // The bulk read being handed over (the worker only).
    TVoiceDelivery delivery_;

private:
    // Removes the oldest complete packet (logging it and answering its ACK request); answers its
    // command byte, or -1 when no complete packet is held. With dispatch the packet also goes to
    // its handler.
    std::int32_t TakePacket(UsbIoBuffer* buffer, HANDLE outPipe, bool dispatch);
    bool WaitAnswer(HANDLE inPipe, HANDLE outPipe, UsbIoBuffer& buffer, std::uint32_t ms, bool strict);
    void Step();

    const TUsbAdapterShape shape_;
    std::string hwId_;
    std::int32_t state_ = stReset;
    std::uint32_t stateTick_ = 0;
    std::string serialLabel_;
    std::string versionLabel_;
    // Held by the worker for each polling step and by a firmware upload for its whole run, so
    // the two never use the pipes at once.
    std::mutex stepMutex_;
    std::atomic<bool> tickWaited_{false};  // the last tick read the interrupt pipe
    std::atomic<bool> resetRequested_{false};
    std::uint64_t bulkReadTime_ = 0;
    bool bulkReadExact_ = false;
};

}  // namespace qel::linehw
