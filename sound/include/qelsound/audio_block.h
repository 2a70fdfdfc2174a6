// The header of every sound block the capture library hands out. It crosses deliverables
// (capture library, centre application, settings program, AVI export library), so its layout is
// fixed: little-endian, packed, the data starting at the offset the first field gives.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qel {

enum SoundDevKind : std::uint8_t {
    kKindSoundCard = 1,
    kKindPhoneLine = 2,
    kKindVoiceRecorder = 3,
    kKindBt878 = 4,
    kKindTw6816 = 5,
    kKindIpCamera = 6,
};

constexpr std::uint16_t kAudioHeaderSize = 72;      // kinds 1, 3, 4, 5, 6 and alarm music
constexpr std::uint16_t kPhoneLineHeaderSize = 66;  // kind 2: voice records follow
constexpr std::uint8_t kAudioBlockVersion = 1;

#pragma pack(push, 1)
struct AudioBlockHeader {
    std::uint16_t HeaderSize;     // +0  72 or 66; also the offset of the data
    std::uint8_t Version;         // +2  1
    std::uint8_t DevKind;         // +3  SoundDevKind of the producer
    char ChanName[32];            // +4  the channel's name, all 32 bytes (Windows-1251)
    std::uint8_t Level;           // +36 0..255
    std::uint8_t Reserved1;       // +37
    std::int16_t GlobalChannel;   // +38 -1 for alarm music
    std::uint16_t ChanTag;        // +40 kinds 1 and 6; 0 otherwise
    std::uint8_t Reserved2[6];    // +42
    double StartTime;             // +48 local date-time of the first sample
    std::uint32_t DurationMs;     // +56
    std::uint32_t DataSize;       // +60 bytes after the header
    union {
        struct {
            std::uint32_t SampleRate;     // +64
            std::uint16_t BitsPerSample;  // +68
            std::uint8_t FormatTag;       // +70 1, 17, 34, 49 or 85
            std::uint8_t Reserved3;       // +71
        } Pcm;
        struct {
            std::uint16_t RecordCount;    // +64 voice records in the data (66-byte form)
        } Phone;
    };
};
#pragma pack(pop)

static_assert(sizeof(AudioBlockHeader) == 72);
static_assert(offsetof(AudioBlockHeader, HeaderSize) == 0);
static_assert(offsetof(AudioBlockHeader, Version) == 2);
static_assert(offsetof(AudioBlockHeader, DevKind) == 3);
static_assert(offsetof(AudioBlockHeader, ChanName) == 4);
static_assert(offsetof(AudioBlockHeader, Level) == 36);
static_assert(offsetof(AudioBlockHeader, GlobalChannel) == 38);
static_assert(offsetof(AudioBlockHeader, ChanTag) == 40);
static_assert(offsetof(AudioBlockHeader, StartTime) == 48);
static_assert(offsetof(AudioBlockHeader, DurationMs) == 56);
static_assert(offsetof(AudioBlockHeader, DataSize) == 60);
static_assert(offsetof(AudioBlockHeader, Pcm) == 64);
static_assert(offsetof(AudioBlockHeader, Pcm.BitsPerSample) == 68);
static_assert(offsetof(AudioBlockHeader, Pcm.FormatTag) == 70);
static_assert(offsetof(AudioBlockHeader, Phone.RecordCount) == 64);

}  // namespace qel
