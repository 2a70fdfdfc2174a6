// The audio capture driver's device-control codes and records, as user mode sees them. Every
// field is a little-endian u32. Devices are opened as "\\.\KaudcapDevice<N>", N = 4 × card +
// input.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kaudcap {

constexpr std::uint32_t IoctlCode(std::uint32_t i) { return (0x22u << 16) | ((0x800u + i) << 2); }

constexpr std::uint32_t KAUDCAP_IOCTL_CONFIG = IoctlCode(0);      // 0x222000
constexpr std::uint32_t KAUDCAP_IOCTL_GETBUFFERS = IoctlCode(1);  // 0x222004
constexpr std::uint32_t KAUDCAP_IOCTL_GETSTATUS = IoctlCode(2);   // 0x222008
constexpr std::uint32_t KAUDCAP_IOCTL_RELEASEBUF = IoctlCode(3);  // 0x22200C
constexpr std::uint32_t KAUDCAP_IOCTL_REGLIST = IoctlCode(4);     // 0x222010
constexpr std::uint32_t KAUDCAP_IOCTL_READRG = IoctlCode(5);      // 0x222014
constexpr std::uint32_t KAUDCAP_IOCTL_START = IoctlCode(6);       // 0x222018
constexpr std::uint32_t KAUDCAP_IOCTL_STOP = IoctlCode(7);        // 0x22201C
constexpr std::uint32_t KAUDCAP_IOCTL_DUMPRG = IoctlCode(8);      // 0x222020
constexpr std::uint32_t KAUDCAP_IOCTL_MODIFYRG = IoctlCode(9);    // 0x222024
static_assert(KAUDCAP_IOCTL_CONFIG == 0x222000 && KAUDCAP_IOCTL_MODIFYRG == 0x222024);

constexpr int kBufferCount = 4;
constexpr std::uint32_t kBufferSize = 8192;

// Buffer states in the table.
constexpr std::uint32_t kBufferFree = 0;
constexpr std::uint32_t kBufferFilled = 1;
constexpr std::uint32_t kBufferFilling = 2;

#pragma pack(push, 1)
struct AudConfig {
    std::uint32_t input;         // not used by the driver
    std::uint32_t bits;          // 16 selects 16-bit samples, anything else 8-bit
    std::uint32_t rate;          // Hz
    std::uint32_t inputControl;  // register 0x24
    std::uint32_t parameter;     // bits 8-15 of register 0x10
    std::uint32_t select[4];     // 5 bits each
};
struct AudConfigAnswer {
    std::uint32_t bufferCount;
    std::uint32_t bufferSize;
};
struct AudBufferInfo {
    std::uint32_t allocated;    // 1 / 0
    std::uint32_t state;        // kBufferFree, kBufferFilled, kBufferFilling
    std::uint32_t userAddress;  // where the buffer is mapped in the opening process
    std::uint32_t size;         // 8192 once CONFIG has run, 0 before
};
struct AudModifyRegister {
    std::uint32_t offset;
    std::uint32_t andMask;
    std::uint32_t orMask;
};
#pragma pack(pop)
static_assert(sizeof(AudConfig) == 36 && offsetof(AudConfig, select) == 20);
static_assert(sizeof(AudConfigAnswer) == 8);
static_assert(sizeof(AudBufferInfo) == 16 && offsetof(AudBufferInfo, userAddress) == 8);
static_assert(sizeof(AudModifyRegister) == 12);

// GETSTATUS: eight u32 words {0, 0, interrupt mask, segments per buffer, segment size, interrupt
// status, overruns, 26}. Overruns counts the buffers the chip began to write over while the table
// still called them filled (their sound is lost) since the last CONFIG or START.
constexpr std::uint32_t kGetStatusBytes = 32;
constexpr std::uint32_t kStatusOverrunsWord = 6;
constexpr std::uint32_t kGetBuffersBytes = kBufferCount * sizeof(AudBufferInfo);  // 64

// GETBUFFERS answers the four AudBufferInfo in ring order; when the caller's room holds more, an
// AudRingTail follows them, taken in the same instant as the table (96 bytes in all).
//   sequence[i]: the number, in the stream, of the buffer element i holds (filled) or is filling,
//     counted from 0 at the program's last start (CONFIG or START): element i holds the stream's
//     samples from sequence[i] x the samples of a buffer on. The chip writing a buffer again gives
//     it a new number, so a buffer whose number is the same after it was copied was copied whole,
//     and numbers a reader never saw are sound it lost.
//   startCounter: the performance counter (KeQueryPerformanceCounter, at counterFrequency ticks a
//     second) when the program last started: the moment the stream's first sample was heard.
struct AudRingTail {
    std::uint32_t sequence[kBufferCount];
    std::uint32_t startCounterLow;
    std::uint32_t startCounterHigh;
    std::uint32_t counterFrequencyLow;
    std::uint32_t counterFrequencyHigh;
};
static_assert(sizeof(AudRingTail) == 32 && offsetof(AudRingTail, startCounterLow) == 16);
constexpr std::uint32_t kGetBuffersTailBytes = kGetBuffersBytes + sizeof(AudRingTail);  // 96
constexpr std::uint32_t kDumpBytes = 31 * 4;                                      // 124
constexpr std::uint32_t kRegListAnswerBytes = 20;

// REGLIST commands, in a list of u32 words ended by a 0 word.
constexpr std::uint32_t kRegListField = 1;  // {1, offset, low bit, high bit, value}
constexpr std::uint32_t kRegListSet = 2;    // {2, what, value}
constexpr std::uint32_t kRegListSetWidth = 1;
constexpr std::uint32_t kRegListSetRate = 2;

}  // namespace kaudcap
