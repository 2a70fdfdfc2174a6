// TRkUsbAnalog: one USB analog telephone-line adapter with up to eight lines. Runs the start
// sequence after a reset, keeps the per-line hardware settings that the host wants and those the
// adapter confirmed and sends the difference one setting at a time, turns the adapter's packets
// into line events, and collects each line's voice packets into VoiceBlocks of about 100 ms from
// a pool allocated once.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "uRkUsb.h"
#include "uVoicePool.h"

namespace qel::linehw {

using HwChan = std::array<std::uint8_t, 26>;

// Commands of the analog adapter.
enum : std::uint8_t {
    cmdReset = 0xA5,
    cmdVersion = 0x0F,
    cmdLineCount = 0x01,
    cmdLineModeQuestion = 0x14,
    cmdSetupMainChannels = 0x10,
    cmdTransmitSetup = 0x11,
    cmdSetupLineHwMode = 0x13,
    cmdLinePower = 0xF5,
    cmdDial = 0xD6,
    cmdVoxIn = 0x70,
    cmdLineStatIn = 0x7E,
    cmdDtmfIn = 0x7A,
    cmdFirmwareStart = 0xD9,
    cmdFirmwareData = 0xDA,
};

constexpr std::int32_t kAnalogLines = 8;
constexpr std::int32_t kVoicePoolBlocks = 6400;

// The adapter's device format code of a DataFormat (255 when it has none; -1 above 33), and back.
std::int32_t DeviceFormatCode(std::uint16_t dataFormat);
std::uint16_t DataFormatOfDeviceCode(std::uint8_t code);

class TRkUsbAnalog : public TRkUsb {
public:
    static constexpr const char* kClassName = "TRkUsbAnalog";
    TRkUsbAnalog();
    ~TRkUsbAnalog() override;

    void Init(const std::string& propText, const TBlockLinks& links) override;
    void DefineParams(const std::string& propText) override;
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override;
    void ParamsChanged() override;
    void StartDevice() override;
    void OnAckOk(std::uint8_t command, std::uint8_t lengthByte, std::int32_t size, const std::uint8_t* data) override;
    void OnDeviceCommand(std::uint8_t command, std::uint8_t lengthByte, std::int32_t size,
                         const std::uint8_t* data) override;
    void OnBulkPacket(std::uint8_t channel, std::uint8_t format, std::int32_t size, const std::uint8_t* data) override;
    std::uint64_t BulkPacketSound(std::uint8_t channel, std::uint8_t format) override;
    void StepState() override;

    // For diagnostics and tests (copies taken under the lock).
    std::uint8_t LineCount();
    HwChan DeviceHwChan(std::int32_t line);
    HwChan WantedHwChan(std::int32_t line);

private:
    void AnnounceChannels();
    void SyncChannelStep();
    void ProcessVoice(std::int32_t line, std::uint16_t dataFormat, std::int32_t count, const std::uint8_t* bytes,
                      const TVoiceArrival& arrival);
    bool ValidLine(std::int32_t line);
    void Raise(std::int32_t line, std::int32_t code, void* data, std::int32_t* size);
    void LogHwChan(std::int32_t line, const char* what);

    std::uint8_t lineCount_ = 0;
    std::uint8_t pendingModes_ = 0;
    HwChan device_[kAnalogLines] = {};
    HwChan wanted_[kAnalogLines] = {};
    std::uint8_t syncPhase_ = 0;
    std::uint8_t syncCursor_ = 0;
};

}  // namespace qel::linehw
