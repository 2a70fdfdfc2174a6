// The header of every sound block the capture library hands out. It crosses deliverables
// (capture library, centre application, settings program, AVI export library), so its layout is
// fixed: little-endian, packed, the data starting at the offset the first field gives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Bytes of the whole block (header and data) that a header describes.
inline std::size_t AudioBlockTotalSize(const AudioBlockHeader& h) {
    return std::size_t(h.HeaderSize) + h.DataSize;
}

// True when the first `avail` bytes at p hold a header of one of the two forms whose data fits
// in those bytes. Blocks handed back by a host go through this before anything trusts their sizes.
inline bool IsValidAudioBlock(const void* p, std::size_t avail) {
    if (!p || avail < kPhoneLineHeaderSize) return false;
    std::uint16_t hs;
    std::memcpy(&hs, p, sizeof hs);
    if (hs != kAudioHeaderSize && hs != kPhoneLineHeaderSize) return false;
    if (avail < hs) return false;
    std::uint32_t ds;
    std::memcpy(&ds, static_cast<const std::uint8_t*>(p) + offsetof(AudioBlockHeader, DataSize), sizeof ds);
    return ds <= avail - hs;
}

// Copies a channel name into the 32-byte field: all 32 bytes, zero-filled after the text.
inline void SetAudioChanName(AudioBlockHeader& h, const char* name) {
    std::memset(h.ChanName, 0, sizeof h.ChanName);
    if (name) std::memcpy(h.ChanName, name, strnlen(name, sizeof h.ChanName));
}

// The 72-byte form (sound card, voice recorder, Bt878, TW6816, IP camera, alarm music): every
// fixed field filled, start time, duration, level and data size left 0 for each block to set.
inline AudioBlockHeader MakeAudioHeader(std::uint8_t kind, const char* name, std::int16_t globalChannel,
                                        std::uint16_t chanTag, std::uint32_t rate, std::uint16_t bits,
                                        std::uint8_t formatTag) {
    AudioBlockHeader h;
    std::memset(&h, 0, sizeof h);
    h.HeaderSize = kAudioHeaderSize;
    h.Version = kAudioBlockVersion;
    h.DevKind = kind;
    SetAudioChanName(h, name);
    h.GlobalChannel = globalChannel;
    h.ChanTag = chanTag;
    h.Pcm.SampleRate = rate;
    h.Pcm.BitsPerSample = bits;
    h.Pcm.FormatTag = formatTag;
    return h;
}

// The 66-byte form of phone-line blocks: the data (voice records) starts at +66, so only the
// first 66 bytes of the structure are written to the block; the rest stays 0 here.
inline AudioBlockHeader MakePhoneLineHeader(const char* name, std::int16_t globalChannel, std::uint8_t level,
                                            double startTime, std::uint32_t durationMs, std::uint32_t dataSize,
                                            std::uint16_t recordCount) {
    AudioBlockHeader h;
    std::memset(&h, 0, sizeof h);
    h.HeaderSize = kPhoneLineHeaderSize;
    h.Version = kAudioBlockVersion;
    h.DevKind = kKindPhoneLine;
    SetAudioChanName(h, name);
    h.Level = level;
    h.GlobalChannel = globalChannel;
    h.StartTime = startTime;
    h.DurationMs = durationMs;
    h.DataSize = dataSize;
    h.Phone.RecordCount = recordCount;
    return h;
}

// Writes a header of either form to the front of a block (HeaderSize bytes).
inline void WriteAudioHeader(void* block, const AudioBlockHeader& h) {
    std::memcpy(block, &h, h.HeaderSize == kPhoneLineHeaderSize ? kPhoneLineHeaderSize : kAudioHeaderSize);
}

}  // namespace qel
