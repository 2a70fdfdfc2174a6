// The settings record of one input device (SoundDevPar, six kinds with their own sizes and
// channel-block layouts) and of one playback card (SoundDevOutPar). Both are persisted formats:
// packed, little-endian, stored whole in the registry and read by other deliverables.
//
// A SoundDevPar* points at a heap block of exactly its kind's size (GetRecordSize); every field is
// reached through the accessors below, which do nothing (or give 0, null, -1 for GetKind) for a
// null record, and ignore a channel index outside the blocks in use.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "win/mmreg.h"
#include "win/types.h"

using SoundDevKind = WORD;
constexpr SoundDevKind kKindSoundCard = 1;
constexpr SoundDevKind kKindPhoneLine = 2;
constexpr SoundDevKind kKindVoiceRecorder = 3;
constexpr SoundDevKind kKindBt878 = 4;
constexpr SoundDevKind kKindTw6816 = 5;
constexpr SoundDevKind kKindIpCamera = 6;

// CapFlags
constexpr DWORD CAP_FULL_DUPLEX = 1;
constexpr DWORD CAP_KIND_SOUNDCARD = 2;
constexpr DWORD CAP_KIND_OTHER = 4;
constexpr DWORD CAP_KIND_8 = 8;
constexpr DWORD CAP_ALL_16 = 16;
constexpr DWORD CAP_MICROPHONE = 32;  // a camera: its gain is adjustable
constexpr DWORD CAP_LINE = 64;
constexpr DWORD CAP_DEVICE_PAGE = 512;
// UseFlags
constexpr DWORD USE_MICROPHONE = 1;  // output record: the selected playback card
constexpr DWORD USE_SELECTED_OUTPUT = 1;
constexpr DWORD USE_LINE = 2;
constexpr DWORD USE_HIDDEN = 4;
constexpr DWORD USE_ENABLED = 8;
constexpr DWORD USE_FLAG16 = 16;
constexpr DWORD USE_BT_EXTRA_GAIN = 32;
constexpr DWORD USE_BT_EXPRESS = 64;
// ChanFlags
constexpr WORD CHAN_ENABLED = 1;
constexpr WORD CHAN_LIVE = 2;
constexpr WORD CHAN_ALARM = 4;
constexpr WORD CHAN_GAIN = 16;
constexpr WORD CHAN_AGC = 256;
constexpr WORD CHAN_PHANTOM = 512;

#pragma pack(push, 1)

// Common head of every kind (128 bytes).
struct SoundDevHead {
    WORD Kind;
    char Name[32];
    char Caption[64];
    BYTE pad98[2];
    DWORD CapFlags;
    DWORD UseFlags;
    WORD HwIndex;
    WORD DevNumber;
    WORD FirstChannel;
    BYTE pad114[2];
    DWORD Rate;
    BYTE Bits;
    BYTE pad121;
    WORD FormatTag;
    BYTE ChannelCount;
    BYTE MaxChannels;
    BYTE ExtraByte;
    BYTE pad127;
};

// SoundChanPar: the part every channel block starts with (40 bytes); the rest depends on the kind.
struct SoundChanPar {
    char ChanName[32];
    WORD ChanIndex;
    WORD ChanNumber;
    WORD ChanTag;
    WORD ChanFlags;
};

// Channel blocks by kind.
struct SoundChanParSB {  // kinds 1 and 4
    SoundChanPar h;
    LONG ChanLong;
    WORD ChanWord;
    BYTE Threshold;
    BYTE pad47;
    float Gain;
};
struct SoundChanParLine {  // kind 2
    SoundChanPar h;
    WORD ChanWord;
    BYTE pad42[2];
    float GainNoAgc;
    float GainProg;
    float GainHw;
    LONG AgcTime;
    WORD ChanFormat;
    BYTE Threshold;
    BYTE pad63;
    float Gain;
};
struct SoundChanParRec {  // kind 3
    SoundChanPar h;
    WORD ChanWord;
    BYTE Threshold;
    BYTE pad43;
    float Gain;
};
struct SoundChanParTW {  // kind 5
    SoundChanPar h;
    WORD DriverWord;
    WORD ChanWord;
    BYTE Threshold;
    BYTE pad45[3];
    float HwGain;
    float Gain;
    BYTE pad56[2];
    WORD KaudcapNumber;
};
struct SoundChanParCam {  // kind 6
    SoundChanPar h;
    WORD ChanWord;
    BYTE Threshold;
    BYTE pad43;
    float HwGain;
    float Gain;
};

// Whole records by kind.
struct SoundDevParSB {  // kind 1, 900 bytes
    SoundDevHead h;
    WORD RateCount;
    BYTE pad130[2];
    DWORD Rates[8];
    BYTE BufferCount;
    BYTE QueueDepth;
    WORD BlockMs;
    WORD InputLevel;
    BYTE pad170[2];
    SoundChanParSB Chan[12];
    BYTE SrcFormat[20];
    BYTE DstFormat[84];
};
struct SoundDevParLine {  // kind 2, 672 bytes
    SoundDevHead h;
    SoundChanParLine Chan[8];
};
struct SoundDevParRec {  // kind 3, 848 bytes
    SoundDevHead h;
    BYTE pad128[37];
    BYTE QueueDepth;
    WORD BlockMs;
    SoundChanParRec Chan[12];
    BYTE SrcFormat[20];
    BYTE DstFormat[84];
};
struct SoundDevParBt {  // kind 4, 328 bytes
    SoundDevHead h;
    WORD RateCount;
    BYTE pad130[2];
    DWORD Rates[8];
    BYTE pad164;
    BYTE QueueDepth;
    WORD BlockMs;
    WORD InputLevel;
    BYTE pad170[2];
    SoundChanParSB Chan[1];
    BYTE SrcFormat[20];
    BYTE DstFormat[84];
};
struct SoundDevParTW {  // kind 5, 512 bytes
    SoundDevHead h;
    WORD RateCount;
    BYTE pad130[2];
    DWORD Rates[8];
    BYTE pad164;
    BYTE QueueDepth;
    WORD BlockMs;
    SoundChanParTW Chan[4];
    BYTE SrcFormat[20];
    BYTE DstFormat[84];
};

// One sound format of a camera, as the camera library lists it (64 bytes).
struct CamFormatEntry {
    LONG Codec;
    LONG RateCount;
    DWORD Rates[4];
    LONG BitsCount;
    WORD Bits[4];
    DWORD BitRateCount;
    DWORD BitRates[6];
};
constexpr int kCamFormatEntries = 5;

// The camera library's sound parameter block (477 bytes); only these fields are ours to read.
struct CamSoundPar {
    char Text[128];
    LONG ChannelCount;
    BYTE ExtraByte;
    BYTE pad133[3];
    BYTE GainAdjustable;
    BYTE pad137[3];
    float GainMin;
    float GainMax;
    float GainStep;
    LONG FormatCount;
    CamFormatEntry Formats[kCamFormatEntries];
    BYTE tail[1];
};

struct SoundDevParCam {  // kind 6, 948 bytes
    SoundDevHead h;
    WORD CamCodec;
    BYTE pad130[2];
    DWORD CamRate;
    WORD CamBits;
    BYTE pad138[2];
    DWORD CamExtra;
    BYTE pad144[12];
    CamSoundPar Sound;
    BYTE QueueDepth;
    WORD BlockMs;
    SoundChanParCam Chan[4];
    BYTE SrcFormat[20];
    BYTE DstFormat[84];
};

// The record of one playback card (116 bytes).
struct SoundDevOutPar {
    WORD Kind;
    char Name[32];
    char Product[64];
    BYTE pad98[2];
    DWORD CapFlags;
    DWORD UseFlags;
    WORD DeviceId;
    WORD Volume;
    BYTE pad112[2];
    BYTE Channels;
    BYTE pad115;
};

#pragma pack(pop)

static_assert(sizeof(SoundDevHead) == 128);
static_assert(offsetof(SoundDevHead, Name) == 2 && offsetof(SoundDevHead, Caption) == 34);
static_assert(offsetof(SoundDevHead, CapFlags) == 100 && offsetof(SoundDevHead, UseFlags) == 104);
static_assert(offsetof(SoundDevHead, HwIndex) == 108 && offsetof(SoundDevHead, DevNumber) == 110);
static_assert(offsetof(SoundDevHead, FirstChannel) == 112 && offsetof(SoundDevHead, Rate) == 116);
static_assert(offsetof(SoundDevHead, Bits) == 120 && offsetof(SoundDevHead, FormatTag) == 122);
static_assert(offsetof(SoundDevHead, ChannelCount) == 124 && offsetof(SoundDevHead, MaxChannels) == 125);
static_assert(offsetof(SoundDevHead, ExtraByte) == 126);
static_assert(sizeof(SoundChanPar) == 40);
static_assert(offsetof(SoundChanPar, ChanIndex) == 32 && offsetof(SoundChanPar, ChanNumber) == 34);
static_assert(offsetof(SoundChanPar, ChanTag) == 36 && offsetof(SoundChanPar, ChanFlags) == 38);
static_assert(sizeof(SoundChanParSB) == 52 && offsetof(SoundChanParSB, ChanLong) == 40);
static_assert(offsetof(SoundChanParSB, ChanWord) == 44 && offsetof(SoundChanParSB, Threshold) == 46);
static_assert(offsetof(SoundChanParSB, Gain) == 48);
static_assert(sizeof(SoundChanParLine) == 68 && offsetof(SoundChanParLine, GainNoAgc) == 44);
static_assert(offsetof(SoundChanParLine, GainProg) == 48 && offsetof(SoundChanParLine, GainHw) == 52);
static_assert(offsetof(SoundChanParLine, AgcTime) == 56 && offsetof(SoundChanParLine, ChanFormat) == 60);
static_assert(offsetof(SoundChanParLine, Threshold) == 62 && offsetof(SoundChanParLine, Gain) == 64);
static_assert(sizeof(SoundChanParRec) == 48 && offsetof(SoundChanParRec, Threshold) == 42);
static_assert(offsetof(SoundChanParRec, Gain) == 44);
static_assert(sizeof(SoundChanParTW) == 60 && offsetof(SoundChanParTW, DriverWord) == 40);
static_assert(offsetof(SoundChanParTW, ChanWord) == 42 && offsetof(SoundChanParTW, Threshold) == 44);
static_assert(offsetof(SoundChanParTW, HwGain) == 48 && offsetof(SoundChanParTW, Gain) == 52);
static_assert(offsetof(SoundChanParTW, KaudcapNumber) == 58);
static_assert(sizeof(SoundChanParCam) == 52 && offsetof(SoundChanParCam, Threshold) == 42);
static_assert(offsetof(SoundChanParCam, HwGain) == 44 && offsetof(SoundChanParCam, Gain) == 48);
static_assert(sizeof(SoundDevParSB) == 900 && offsetof(SoundDevParSB, RateCount) == 128);
static_assert(offsetof(SoundDevParSB, Rates) == 132 && offsetof(SoundDevParSB, BufferCount) == 164);
static_assert(offsetof(SoundDevParSB, QueueDepth) == 165 && offsetof(SoundDevParSB, BlockMs) == 166);
static_assert(offsetof(SoundDevParSB, InputLevel) == 168 && offsetof(SoundDevParSB, Chan) == 172);
static_assert(offsetof(SoundDevParSB, SrcFormat) == 796 && offsetof(SoundDevParSB, DstFormat) == 816);
static_assert(sizeof(SoundDevParLine) == 672 && offsetof(SoundDevParLine, Chan) == 128);
static_assert(sizeof(SoundDevParRec) == 848 && offsetof(SoundDevParRec, QueueDepth) == 165);
static_assert(offsetof(SoundDevParRec, BlockMs) == 166 && offsetof(SoundDevParRec, Chan) == 168);
static_assert(offsetof(SoundDevParRec, SrcFormat) == 744 && offsetof(SoundDevParRec, DstFormat) == 764);
static_assert(sizeof(SoundDevParBt) == 328 && offsetof(SoundDevParBt, QueueDepth) == 165);
static_assert(offsetof(SoundDevParBt, InputLevel) == 168 && offsetof(SoundDevParBt, Chan) == 172);
static_assert(offsetof(SoundDevParBt, SrcFormat) == 224 && offsetof(SoundDevParBt, DstFormat) == 244);
static_assert(sizeof(SoundDevParTW) == 512 && offsetof(SoundDevParTW, QueueDepth) == 165);
static_assert(offsetof(SoundDevParTW, Chan) == 168);
static_assert(offsetof(SoundDevParTW, SrcFormat) == 408 && offsetof(SoundDevParTW, DstFormat) == 428);
static_assert(sizeof(CamFormatEntry) == 64 && offsetof(CamFormatEntry, BitsCount) == 24);
static_assert(offsetof(CamFormatEntry, Bits) == 28 && offsetof(CamFormatEntry, BitRateCount) == 36);
static_assert(offsetof(CamFormatEntry, BitRates) == 40);
static_assert(sizeof(CamSoundPar) == 477);
static_assert(sizeof(SoundDevParCam) == 948 && offsetof(SoundDevParCam, CamRate) == 132);
static_assert(offsetof(SoundDevParCam, CamBits) == 136 && offsetof(SoundDevParCam, CamExtra) == 140);
static_assert(offsetof(SoundDevParCam, Sound) == 156);
static_assert(offsetof(SoundDevParCam, Sound) + offsetof(CamSoundPar, ChannelCount) == 284);
static_assert(offsetof(SoundDevParCam, Sound) + offsetof(CamSoundPar, ExtraByte) == 288);
static_assert(offsetof(SoundDevParCam, Sound) + offsetof(CamSoundPar, GainAdjustable) == 292);
static_assert(offsetof(SoundDevParCam, Sound) + offsetof(CamSoundPar, GainMin) == 296);
static_assert(offsetof(SoundDevParCam, Sound) + offsetof(CamSoundPar, FormatCount) == 308);
static_assert(offsetof(SoundDevParCam, Sound) + offsetof(CamSoundPar, Formats) == 312);
static_assert(offsetof(SoundDevParCam, QueueDepth) == 633 && offsetof(SoundDevParCam, BlockMs) == 634);
static_assert(offsetof(SoundDevParCam, Chan) == 636);
static_assert(offsetof(SoundDevParCam, SrcFormat) == 844 && offsetof(SoundDevParCam, DstFormat) == 864);
static_assert(sizeof(SoundDevOutPar) == 116 && offsetof(SoundDevOutPar, Product) == 34);
static_assert(offsetof(SoundDevOutPar, CapFlags) == 100 && offsetof(SoundDevOutPar, UseFlags) == 104);
static_assert(offsetof(SoundDevOutPar, DeviceId) == 108 && offsetof(SoundDevOutPar, Volume) == 110);
static_assert(offsetof(SoundDevOutPar, Channels) == 114);

constexpr DWORD kSoundDevOutParSize = sizeof(SoundDevOutPar);
// Room the caption makers need in a caller's buffer (with the terminator).
constexpr std::size_t kDevCaptionSize = 128;
constexpr std::size_t kChanCaptionSize = 48;
constexpr std::size_t kCodecNameSize = 32;

// Layout facts of one kind.
struct SoundDevKindInfo {
    SoundDevKind kind;
    const char* word;   // the kind word that starts Name
    DWORD recordSize;
    DWORD firstChan;    // offset of channel block 0
    DWORD chanSize;
    BYTE chanBlocks;
    BYTE maxChannels;
    DWORD srcFormat;    // 0: none
    DWORD dstFormat;
};
// Null for a kind other than 1 to 6.
const SoundDevKindInfo* GetSoundDevKindInfo(int kind);

// The device record. Its storage is raw bytes: never declared, only pointed at.
class SoundDevPar {
public:
    SoundDevPar() = delete;

    // A zeroed record of the kind's size with Kind and MaxChannels set; null for another kind.
    static SoundDevPar* Create(int kind);
    // A zeroed heap block of size bytes (a record read from the registry); Free releases either.
    static SoundDevPar* Allocate(std::size_t size);
    static void Free(SoundDevPar* rec);
    static BYTE* Bytes(SoundDevPar* rec) { return reinterpret_cast<BYTE*>(rec); }
    static const BYTE* Bytes(const SoundDevPar* rec) { return reinterpret_cast<const BYTE*>(rec); }

    static int GetKind(const SoundDevPar* rec);
    static int GetKindUnchecked(const SoundDevPar* rec);
    static void SetKind(SoundDevPar* rec, int kind);
    static const char* GetName(const SoundDevPar* rec);
    static void SetName(SoundDevPar* rec, const char* name);
    static const char* GetCaption(const SoundDevPar* rec);
    static void SetCaption(SoundDevPar* rec, const char* caption);
    static DWORD GetUseFlags(const SoundDevPar* rec);
    static void SetUseFlags(SoundDevPar* rec, DWORD flags);
    static DWORD GetCapFlags(const SoundDevPar* rec);
    static void SetCapFlags(SoundDevPar* rec, DWORD flags);
    static int GetHwIndex(const SoundDevPar* rec);
    static void SetHwIndex(SoundDevPar* rec, int v);
    static int GetDevNumber(const SoundDevPar* rec);
    static void SetDevNumber(SoundDevPar* rec, int v);
    static int GetFirstChannel(const SoundDevPar* rec);
    static void SetFirstChannel(SoundDevPar* rec, int v);
    static int GetFormatTag(const SoundDevPar* rec);
    static void SetFormatTag(SoundDevPar* rec, int v);
    static DWORD GetRate(const SoundDevPar* rec);
    static void SetRate(SoundDevPar* rec, DWORD v);
    static int GetBits(const SoundDevPar* rec);
    static void SetBits(SoundDevPar* rec, int v);
    static int GetChannelCount(const SoundDevPar* rec);
    static void SetChannelCount(SoundDevPar* rec, int v);
    static int GetMaxChannels(const SoundDevPar* rec);
    static void SetMaxChannels(SoundDevPar* rec, int v);
    static void SetExtraByte(SoundDevPar* rec, int v);

    // Change operations: on 1 sets the bits, on 0 clears them, any other value changes nothing.
    // Test operations: true when any of the bits is set.
    static void ChangeUseFlags(SoundDevPar* rec, DWORD bits, int on);
    static bool TestUseFlags(const SoundDevPar* rec, DWORD bits);
    static void ChangeCapFlags(SoundDevPar* rec, DWORD bits, int on);
    static bool TestCapFlags(const SoundDevPar* rec, DWORD bits);
    static bool IsFullDuplex(const SoundDevPar* rec);
    static void SetFullDuplex(SoundDevPar* rec, int on);
    static bool IsEnabled(const SoundDevPar* rec);
    static void SetEnabled(SoundDevPar* rec, int on);
    static void SetUseFlag16(SoundDevPar* rec, int on);
    static DWORD GetRecordSize(const SoundDevPar* rec);
    static DWORD GetChanOffset(const SoundDevPar* rec);

    // Channel blocks: i counts from 0 and must be below both ChannelCount and the kind's number
    // of blocks.
    static bool IsChanIndexValid(const SoundDevPar* rec, int i);
    static char* GetChanName(SoundDevPar* rec, int i);
    static const char* GetChanName(const SoundDevPar* rec, int i);
    static void SetChanName(SoundDevPar* rec, int i, const char* name);
    static int GetChanIndex(const SoundDevPar* rec, int i);
    static void SetChanIndex(SoundDevPar* rec, int i, int v);
    static int GetChanNumber(const SoundDevPar* rec, int i);
    static void SetChanNumber(SoundDevPar* rec, int i, int v);
    static int GetChanTag(const SoundDevPar* rec, int i);
    static void SetChanWord(SoundDevPar* rec, int i, int v);
    static void SetChanLong(SoundDevPar* rec, int i, LONG v);
    static int GetChanFlags(const SoundDevPar* rec, int i);
    static void ChangeChanFlags(SoundDevPar* rec, int i, WORD bits, int on);
    static bool TestChanFlags(const SoundDevPar* rec, int i, WORD bits);
    static bool IsChanEnabled(const SoundDevPar* rec, int i);
    static void SetChanEnabled(SoundDevPar* rec, int i, int on);
    static bool IsChanLive(const SoundDevPar* rec, int i);
    static void SetChanLive(SoundDevPar* rec, int i, int on);
    static bool IsChanAlarmOn(const SoundDevPar* rec, int i);
    static void SetChanAlarmOn(SoundDevPar* rec, int i, int on);
    static bool IsChanGainOn(const SoundDevPar* rec, int i);
    static void SetChanGainOn(SoundDevPar* rec, int i, int on);
    static int GetChanThreshold(const SoundDevPar* rec, int i);
    static void SetChanThreshold(SoundDevPar* rec, int i, int v);
    static float GetChanGain(const SoundDevPar* rec, int i);
    static void SetChanGain(SoundDevPar* rec, int i, float v);

    // Kind-specific fields, named as in the record; 0 (null, nothing done) for a kind without
    // the field or a channel index outside the blocks in use.
    static int GetBufferCount(const SoundDevPar* rec);  // kind 1
    static void SetBufferCount(SoundDevPar* rec, int v);
    static int GetQueueDepth(const SoundDevPar* rec);  // kinds 1, 3, 4, 5, 6
    static void SetQueueDepth(SoundDevPar* rec, int v);
    static int GetBlockMs(const SoundDevPar* rec);  // kinds 1, 3, 4, 5, 6
    static void SetBlockMs(SoundDevPar* rec, int v);
    static int GetInputLevel(const SoundDevPar* rec);  // kinds 1, 4
    static void SetInputLevel(SoundDevPar* rec, int v);
    // Rates (kinds 1, 4, 5): RateCount entries, at most the eight the record holds.
    static int GetRateCount(const SoundDevPar* rec);
    static DWORD GetRateAt(const SoundDevPar* rec, int i);
    static void SetRates(SoundDevPar* rec, const DWORD* rates, int count);
    // The camera (kind 6).
    static int GetCamCodec(const SoundDevPar* rec);
    static void SetCamCodec(SoundDevPar* rec, int v);
    static DWORD GetCamRate(const SoundDevPar* rec);
    static void SetCamRate(SoundDevPar* rec, DWORD v);
    static int GetCamBits(const SoundDevPar* rec);
    static void SetCamBits(SoundDevPar* rec, int v);
    static DWORD GetCamExtra(const SoundDevPar* rec);
    static void SetCamExtra(SoundDevPar* rec, DWORD v);
    static CamSoundPar* GetCamSoundPar(SoundDevPar* rec);
    static const CamSoundPar* GetCamSoundPar(const SoundDevPar* rec);
    // The camera's format count taken into 0..5, and entry n below it (null otherwise).
    static int GetCamFormatCount(const SoundDevPar* rec);
    static const CamFormatEntry* GetCamFormat(const SoundDevPar* rec, int n);
    // The 20-byte source and 84-byte target formats (null for a phone-line adapter).
    static BYTE* GetSrcFormat(SoundDevPar* rec);
    static BYTE* GetDstFormat(SoundDevPar* rec);

    static void SetChanTag(SoundDevPar* rec, int i, int v);
    static float GetChanHwGain(const SoundDevPar* rec, int i);  // kinds 5, 6
    static void SetChanHwGain(SoundDevPar* rec, int i, float v);
    static int GetChanDriverWord(const SoundDevPar* rec, int i);  // kind 5
    static void SetChanDriverWord(SoundDevPar* rec, int i, int v);
    static int GetChanKaudcapNumber(const SoundDevPar* rec, int i);  // kind 5
    static void SetChanKaudcapNumber(SoundDevPar* rec, int i, int v);
    // The phone-line adapter's channel settings (kind 2).
    static float GetChanGainNoAgc(const SoundDevPar* rec, int i);
    static void SetChanGainNoAgc(SoundDevPar* rec, int i, float v);
    static float GetChanGainProg(const SoundDevPar* rec, int i);
    static void SetChanGainProg(SoundDevPar* rec, int i, float v);
    static float GetChanGainHw(const SoundDevPar* rec, int i);
    static void SetChanGainHw(SoundDevPar* rec, int i, float v);
    static LONG GetChanAgcTime(const SoundDevPar* rec, int i);
    static void SetChanAgcTime(SoundDevPar* rec, int i, LONG v);
    static int GetChanFormat(const SoundDevPar* rec, int i);
    static void SetChanFormat(SoundDevPar* rec, int i, int v);

    // The number of enabled blocks among those in use, whether or not the device is on.
    static int CountEnabledChannels(const SoundDevPar* rec);

    // Captions (Windows-1251). The char* forms write into a buffer of at least kDevCaptionSize,
    // kChanCaptionSize or kCodecNameSize bytes.
    static std::string MakeDevCaption(const SoundDevPar* rec, int w);
    static void MakeDevCaption(char* out, const SoundDevPar* rec, int w);
    static std::string MakeChanCaption(const SoundDevPar* rec, int i);
    static void MakeChanCaption(char* out, const SoundDevPar* rec, int i);
    // The name of the codec of camera format entry n (n below the camera's format count and the
    // five entries); an empty text otherwise.
    static std::string GetCamCodecName(const SoundDevPar* rec, int n);
    static void GetCamCodecName(const SoundDevPar* rec, int n, char* out);

    // Brings a record read from outside into shape: the size of its kind (extended with zeros or
    // cut) and every text field terminated inside its field. Gives the record to keep (the old
    // block is freed when it had to move); a kind other than 1 to 6 keeps its size, at least the
    // common head.
    static SoundDevPar* Normalize(SoundDevPar* rec, std::size_t size);

    // What is wrong with a device record's bytes as they were stored (empty when nothing): a kind
    // other than 1 to 6, another size than its kind's, or more channels in use than its kind has.
    static std::string StoredDamage(const BYTE* bytes, std::size_t size);
};

// Device and output lists: each owns its records (FreeParList releases them).
using SoundDevList = std::vector<SoundDevPar*>;
using SoundDevOutList = std::vector<SoundDevOutPar*>;

// What is wrong with an output record's bytes as they were stored (empty when nothing): another
// size than 116 bytes.
std::string StoredOutputDamage(std::size_t size);

// Records (device or output) loaded from stored bytes that had such damage: noted by the loader
// with what was wrong and the value name they were stored under. Such a record is shown as it was
// brought to shape, but a save writes neither its bytes nor another name for it: its stored value
// stays as it was until the user changes the record (ForgetStoredDamage) or replaces it. Freeing
// the record forgets the note.
void NoteStoredDamage(const void* rec, const std::string& why, const std::string& storedName);
void ForgetStoredDamage(const void* rec);
bool IsStoredDamaged(const void* rec);
std::string StoredDamageOf(const void* rec);  // empty when not noted
std::string StoredNameOf(const void* rec);    // empty when not noted

SoundDevOutPar* NewSoundDevOutPar();
void FreeParList(SoundDevList* list);
void FreeParList(SoundDevOutList* list);
