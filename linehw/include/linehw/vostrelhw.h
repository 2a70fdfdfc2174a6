// Public interface of the phone-line adapter library libVostrelHw.so.
//
// A host initialises the library with its event procedure, builds the object tree with a
// structure text (action 608 to the root), starts it (action 4 to the root), talks to objects
// with CommandToHw and receives voice blocks and line events through its event procedure on the
// adapters' worker threads. DoneVostrelHw stops and frees everything.
//
// Exported functions (plain C, ordinals as documented for the Windows build):
//   1 GetHwIdList   2 CommandToHw   3 DoneVostrelHw   4 InitVostrelHw
#pragma once
#include <cstddef>
#include <cstdint>

#define VOSTRELHW_API __attribute__((visibility("default")))

// The address of an object: category and index within the category. 0xFFFF in Cat addresses
// every category, in InCat every object of the category. Extra is the creation stamp.
#pragma pack(push, 1)
struct TObjId {
    std::uint16_t Cat;
    std::uint16_t InCat;
    std::int32_t Extra;
};
#pragma pack(pop)
static_assert(sizeof(TObjId) == 8);

// The host's event procedure: category and index of the recording channel that raises the
// event, the event code, its data and a pointer to its size (either may be null).
using THwEventProc = std::int32_t (*)(std::uint32_t Cat, std::uint32_t InCat, std::int32_t Code,
                                      void* Data, std::int32_t* Size);

// The record a host passes to InitVostrelHw. Only the first field is read; whatever follows it
// belongs to the host.
struct THwInitRec {
    THwEventProc EventProc;
};

// Data of action 6 (actCreateChild): 520 bytes, texts length-prefixed (byte 0 the length).
#pragma pack(push, 1)
struct TChildCreateRec {
    std::int32_t Index;            // slot in the parent, -1 for the first free one
    std::uint8_t ClassName[256];   // length-prefixed class name
    std::uint16_t Cat;             // category of the new object
    std::uint16_t InCat;           // index in the category, 0xFFFF for the first free one
    std::uint8_t PropText[256];    // length-prefixed property text
};
#pragma pack(pop)
static_assert(sizeof(TChildCreateRec) == 520);
static_assert(offsetof(TChildCreateRec, ClassName) == 4);
static_assert(offsetof(TChildCreateRec, Cat) == 260);
static_assert(offsetof(TChildCreateRec, InCat) == 262);
static_assert(offsetof(TChildCreateRec, PropText) == 264);

// A block of recorded sound as an adapter hands it to the host (evVoiceBlock). The host may
// read it only while its event procedure runs.
#pragma pack(push, 1)
struct VoiceBlockHeader {
    std::uint8_t InUse;          // 1 while taken from the adapter's pool
    std::uint64_t StartTime;     // FILETIME (100-ns units since 1601-01-01, UTC)
    std::uint32_t Duration;      // 100-ns units
    std::uint16_t DataFormat;    // encoding of the data
    std::uint16_t Length;        // data bytes that follow
};
#pragma pack(pop)
static_assert(sizeof(VoiceBlockHeader) == 17);
static_assert(offsetof(VoiceBlockHeader, StartTime) == 1);
static_assert(offsetof(VoiceBlockHeader, Duration) == 9);
static_assert(offsetof(VoiceBlockHeader, DataFormat) == 13);
static_assert(offsetof(VoiceBlockHeader, Length) == 15);
constexpr std::int32_t kVoiceBlockMaxData = 3200;
constexpr std::int32_t kVoiceBlockSize = 17 + 3200;     // analog and ISDN adapters
constexpr std::int32_t kEmulVoiceBlockSize = 17 + 800;  // emulated card

// Object categories.
enum : std::uint16_t {
    catRoot = 0,
    catRecChannel = 4,
    catRecCard = 19,
    catControlCard = 28,
    catAll = 0xFFFF,
};
constexpr std::uint16_t kAllInCat = 0xFFFF;

// Action codes.
enum : std::int32_t {
    actTick = 1,
    actStartThread = 2,
    actStopThread = 3,
    actStart = 4,
    actFree = 5,
    actCreateChild = 6,
    actRemoveChild = 7,
    actChildCount = 8,
    actGetParams = 9,
    actSetParams = 10,
    actGetParamsText = 11,
    actSetPendingParams = 12,
    actDropPendingParams = 13,
    actApplyPendingParams = 14,
    actStoreStructure = 15,
    actSetParamsText = 16,
    actGetInfoTree = 17,
    actGetAlias = 18,
    actGetIndex = 19,
    actGetStructure = 20,
    actAdapterState = 256,
    actAdapterInfo = 258,
    actChanFormat = 448,
    actChanEnable = 449,
    actChanOptions = 450,
    actControlDial = 451,
    actChanGain = 452,
    actChanLineMode = 453,
    actDevQuery = 454,
    actDevQueryArgs = 455,
    actDevGetParam = 456,
    actDevSetParam = 457,
    actUploadFirmware = 458,
    actGetHwId = 459,
    actSetHwId = 460,
    actChanDial = 461,
    actChanPhantomPower = 462,
    actPluginPath = 480,
    actSetStructure = 608,
};

// Event codes (raised by adapters to their recording channels; most reach the host).
enum : std::int32_t {
    evVoiceBlock = 416,
    evRing = 417,
    evHwSignal = 418,
    evPhone = 419,
    evCallerId = 420,
    evVox = 421,
    evChannelReset = 422,
    evLineState = 424,
    evLineType = 425,
    evDtmf = 426,
    evComment = 427,
    evDChannelData = 430,
    evLevel = 431,
    evDevQueryAnswer = 433,
    evDevQueryArgsAnswer = 434,
    evDevGetParamAnswer = 435,
    evDevSetParamAnswer = 436,
    evDataHole = 437,
};

extern "C" {
// Ordinal 1. The hardware ids of the present adapters, each in double quotes, separated by
// commas, zero-terminated. Answers 1 when copied; otherwise 0 with the needed size in *Size.
VOSTRELHW_API std::int32_t GetHwIdList(char* Buffer, std::int32_t* Size);
// Ordinal 2. Delivers an action to the object (Cat, InCat); answers the object's result.
// A null Size counts as 0.
VOSTRELHW_API std::int32_t CommandToHw(std::uint16_t Cat, std::uint16_t InCat, std::int32_t Code,
                                       void* Data, std::int32_t* Size);
// Ordinal 3. Forgets the event procedure, stops every worker and frees the tree.
VOSTRELHW_API void DoneVostrelHw();
// Ordinal 4. 0 on success, -1 for a null record or a second initialisation, -3 when the
// library could not make its objects.
VOSTRELHW_API std::int32_t InitVostrelHw(const THwInitRec* Init);
}
