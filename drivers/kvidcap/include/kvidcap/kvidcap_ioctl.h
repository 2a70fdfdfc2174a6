// The video capture driver's device-control codes and records, as user mode sees them. All
// fields little-endian. The first card is opened as "\\.\KvidcapDevice0", the next as 1, ...
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvidcap {

constexpr std::uint32_t IoctlCode(std::uint32_t i) { return (0x22u << 16) | ((0x800u + i) << 2); }

constexpr std::uint32_t KVIDCAP_IOCTL_READRG = IoctlCode(0);     // 0x222000
constexpr std::uint32_t KVIDCAP_IOCTL_WRITERG = IoctlCode(1);    // 0x222004
constexpr std::uint32_t KVIDCAP_IOCTL_DIG_INIT = IoctlCode(2);   // 0x222008
constexpr std::uint32_t KVIDCAP_IOCTL_DIG_REQ = IoctlCode(3);    // 0x22200C
constexpr std::uint32_t KVIDCAP_IOCTL_OUTLIST = IoctlCode(4);    // 0x222010
constexpr std::uint32_t KVIDCAP_IOCTL_GETSTATUS = IoctlCode(5);  // 0x222014
constexpr std::uint32_t KVIDCAP_IOCTL_GETRESULT = IoctlCode(6);  // 0x222018
constexpr std::uint32_t KVIDCAP_IOCTL_RESERVE1 = IoctlCode(7);   // 0x22201C
constexpr std::uint32_t KVIDCAP_IOCTL_RESERVE2 = IoctlCode(8);   // 0x222020
constexpr std::uint32_t KVIDCAP_IOCTL_RESERVE3 = IoctlCode(9);   // 0x222024
constexpr std::uint32_t KVIDCAP_IOCTL_I2C = IoctlCode(10);       // 0x222028
static_assert(KVIDCAP_IOCTL_READRG == 0x222000 && KVIDCAP_IOCTL_I2C == 0x222028);

constexpr int kBufferCount = 4;
constexpr int kChunksPerBuffer = 9;
constexpr std::uint32_t kChunkSize = 65536;
constexpr std::uint32_t kLineStride = 2048;        // bytes from one line to the next in a chunk
constexpr std::uint32_t kLinesPerChunk = 32;
constexpr std::uint32_t kMaxLines = 288;           // lines per field a buffer holds
constexpr std::uint32_t kMaxLineBytes = 2048;
constexpr int kRecordCount = 8;

// Buffer states.
constexpr std::uint32_t kBufferFree = 0;
constexpr std::uint32_t kBufferFilling = 1;
constexpr std::uint32_t kBufferWaiting = 2;

// Results of DIG_INIT, DIG_REQ and RESERVE1.
constexpr std::uint32_t kResultOk = 0;
constexpr std::uint32_t kResultOtherUnit = 1;
constexpr std::uint32_t kResultNoMemory = 2;
constexpr std::uint32_t kResultBadIndex = 3;       // RESERVE1
constexpr std::uint32_t kResultBeyondLimits = 4;   // DIG_REQ: line over 2048 bytes or over 288 lines
constexpr std::uint8_t kNoFrame = 0xFF;            // OUTLIST without a ready record

// The watchdog word that, given to DIG_INIT, lets the driver kick the board's watchdog.
constexpr std::uint32_t kWatchdogEnableWord = 0x57D06B0Au;

// Field modes (low two bits of VidCaptureRequest::fieldMode).
constexpr std::uint8_t kModeOdd = 0, kModePair = 1, kModeAlternate = 2, kModeEven = 3;

#pragma pack(push, 1)
struct VidCaptureRequest {
    std::uint32_t tag;          // +0, copied into every frame record
    std::uint32_t reserved4[2];
    std::uint32_t width;        // +12 pixels per line; a line is 3 x width bytes rounded down to even
    std::uint32_t lines;        // +16 lines per field
    std::uint8_t reserved20;
    std::uint8_t norm;          // +21 decoder control 5 (not 0) or 13 (0)
    std::uint8_t reserved22[2];
    std::uint8_t fieldMode;     // +24
    std::uint8_t dmaControl;    // +25 0x40 (not 0) or 0x50 (0)
    std::uint8_t reserved26;
    std::uint8_t decoderValue;  // +27 sent with bit 7 set
    std::uint8_t reserved28[2];
    std::uint8_t tag30;         // +30 copied into every frame record
    std::uint8_t reserved31[8];
    std::uint8_t sharpness;     // +39
};
static_assert(sizeof(VidCaptureRequest) == 40 && offsetof(VidCaptureRequest, fieldMode) == 24 &&
              offsetof(VidCaptureRequest, tag30) == 30 && offsetof(VidCaptureRequest, sharpness) == 39);

struct VidFrameRecord {
    std::uint32_t zero0;
    std::uint8_t ready;
    std::uint8_t signal;
    std::uint8_t zero6[2];
    std::uint32_t unit;
    std::uint32_t enable;
    std::uint32_t buffer;
    std::uint32_t chunks[kChunksPerBuffer];  // user addresses, in line order
    std::uint8_t zero56[8];
    std::uint8_t field;  // 1 odd, 0 even
    std::uint8_t zero65[3];
    std::uint8_t fieldMode;
    std::uint8_t zero69[7];
    std::uint32_t tag;
    std::uint32_t width;
    std::uint32_t lines;
    std::uint8_t tag30;
    std::uint8_t zero89[3];
    std::uint32_t zero92;
    std::uint64_t time;  // performance counter at the interrupt
};
static_assert(sizeof(VidFrameRecord) == 104 && offsetof(VidFrameRecord, chunks) == 20 &&
              offsetof(VidFrameRecord, field) == 64 && offsetof(VidFrameRecord, tag) == 76 &&
              offsetof(VidFrameRecord, time) == 96);

struct VidDigInit {
    std::uint32_t unit;
    std::uint32_t enable;
    std::uint32_t parameter;
    std::uint32_t watchdog;
    std::uint32_t flag;
};
static_assert(sizeof(VidDigInit) == 20);
#pragma pack(pop)

constexpr std::uint32_t kOutListBytes = 1 + sizeof(VidFrameRecord);  // 105
constexpr std::uint32_t kStatusBytes = 132;
constexpr std::uint32_t kResultBytes = 112;
constexpr std::uint32_t kStatusConstant = 691;  // word 30 of GETSTATUS
// Statistics words (GETSTATUS and GETRESULT words 11 and 12), counted from DIG_INIT on: fields the
// application asked for that never reached a buffer, because the interrupt came too late to
// restart the chip before the next field began (missed), or because no buffer was free
// (dropped into the dummy page). The two fields a capture request drops at its start count in
// neither.
constexpr std::uint32_t kStatusFieldsMissedWord = 11;
constexpr std::uint32_t kStatusFieldsDroppedWord = 12;

// Where line j of a field lies among a buffer's chunks.
constexpr std::uint32_t ChunkOfLine(std::uint32_t j) { return j / kLinesPerChunk; }
constexpr std::uint32_t OffsetOfLine(std::uint32_t j) { return (j % kLinesPerChunk) * kLineStride; }

}  // namespace kvidcap
