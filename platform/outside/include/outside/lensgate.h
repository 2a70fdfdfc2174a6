// Our stand-in for the outside camera library "Lensgate" (libLensgate.so): access to IP cameras
// and their coded sound. Hosts load it by name (LoadLibraryA("Lensgate")) and look its entry
// points up by name; this header gives their types and the sound parameter block.
//
// The cameras are those of the machine description (hardware.ini in the machine root), one
// [ipcamera] section per camera, numbered from 0 in file order:
//
//   [ipcamera]
//   name     = Gate camera      text naming the camera (at most 127 characters)
//   channels = 2                sound channels, 1..16 (hosts use at most 4)
//   codec    = 21               the camera's sound codec code: 1 PCM, 10 or 20 A-law,
//                               11 or 21 u-law, 50..54 G.726 (50 and 53: 32 kbit/s, 51: 16,
//                               52: 24, 54: 40); any other code (70 AAC, ...) is reported
//                               as it is, and the data are then PCM samples, which nothing
//                               decodes as that codec
//   rate     = 8000             sample rate, 8000..48000 (G.711 and G.726: 8000)
//   bits     = 16               PCM sample size, 8 (signed) or 16
//   gain     = no               the camera's gain is adjustable (range 0..10, step 0.5)
//   sound    = yes              the camera has sound
//   online   = yes              the camera answers; tests and hosts switch it with
//                               IPCamSimSetOnline
//   source0  = tone 1000 50     what channel 0 hears (as a sound card's sources)
//
// The library reads the description when the camera list is asked for, and otherwise looks for
// a change (a camera plugged in or out, or reconfigured) at most once a second of the platform
// clock, or at once when the machine root changes. A camera whose description changed is made
// afresh: IPCamGetSoundPar gives its new parameters, and its sound starts again at its next data
// call, which answers nothing. So a caller that asks the parameters again after a data call that
// answered nothing, before its next data call, knows the codec of every answer.
//
// A camera's sound is produced in step with the platform clock from the moment it is first
// asked for data; what a camera holds beyond one second is lost; while a camera is offline its
// sound is lost and its data call answers 0.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

#pragma pack(push, 1)
// One sound format of a camera.
struct LensgateFormat {
    std::int32_t Codec;
    std::int32_t RateCount;
    std::uint32_t Rates[4];
    std::int32_t BitsCount;
    std::uint16_t Bits[4];
    std::uint32_t BitRateCount;
    std::uint32_t BitRates[6];
};
// The camera's sound parameter block, 477 bytes, as IPCamGetSoundPar fills it.
struct LensgateSoundPar {
    char Text[128];
    std::int32_t ChannelCount;
    std::uint8_t ExtraByte;
    std::uint8_t pad1[3];
    std::uint8_t GainAdjustable;
    std::uint8_t pad2[3];
    float GainMin;
    float GainMax;
    float GainStep;
    std::int32_t FormatCount;
    LensgateFormat Formats[5];
    std::uint8_t tail[1];
};
#pragma pack(pop)
static_assert(sizeof(LensgateFormat) == 64 && offsetof(LensgateFormat, BitsCount) == 24);
static_assert(offsetof(LensgateFormat, Bits) == 28 && offsetof(LensgateFormat, BitRates) == 40);
static_assert(sizeof(LensgateSoundPar) == 477 && offsetof(LensgateSoundPar, ChannelCount) == 128);
static_assert(offsetof(LensgateSoundPar, ExtraByte) == 132 && offsetof(LensgateSoundPar, GainAdjustable) == 136);
static_assert(offsetof(LensgateSoundPar, GainMin) == 140 && offsetof(LensgateSoundPar, FormatCount) == 152);
static_assert(offsetof(LensgateSoundPar, Formats) == 156);

// Entry points (looked up by name).
using IPCamGetNumbFn = int (*)();
using IPCamCheckSoundFn = int (*)(int camera);
using IPCamGetSoundParFn = void (*)(int camera, void* par);
// Copies the camera's coded sound for that channel into buffer; *length goes in as the buffer
// size and comes back as the bytes delivered. Nonzero with a nonzero *length means data. Answers
// at once.
using IPCamGetDataFn = int (*)(std::uint16_t camera, int channel, void* buffer, int* length);
using IPCamCloseLibraryFn = void (*)();
// Further entry points of the stand-in, for tests and the demo: a camera drops off (0) or comes
// back (1); the camera's next data answer is malformed (see LensgateFault).
using IPCamSimSetOnlineFn = void (*)(int camera, int online);
using IPCamSimFaultFn = void (*)(int camera, int fault);

}  // extern "C"

// Malformed data answers the stand-in can give once.
enum LensgateFault : int {
    kLensgateFaultNone = 0,
    kLensgateFaultLengthTooLarge = 1,  // *length reports more than the buffer holds
    kLensgateFaultNegativeLength = 2,  // *length comes back negative
    kLensgateFaultEmptyData = 3,       // nonzero answer with *length 0
    kLensgateFaultOddLength = 4,       // one byte more than whole samples
};
