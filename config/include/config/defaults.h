// Records as discovery first makes them, with the defaults of each kind. Hardware-specific facts
// (a card's rates and lines, a camera's formats) are the caller's to fill in.
#pragma once
#include "config/sound_dev_par.h"

struct SoundDevDefaults {
    int kind = kKindSoundCard;
    int hwIndex = 0;
    int devNumber = 1;
    // Sound card: its channel count (0xFFFF: 2; taken into 1..2, the record's room, so that a
    // driver reporting 0 still gives a card with a channel to enable); phone-line adapter: its
    // lines; camera: its channels (taken into 1..4). Other kinds have a fixed count.
    int channels = 2;
    // Sound card: the first rate it accepts, the rate of its source format (0: none, 8000).
    DWORD firstRate = 0;
    const char* caption = "";
    bool express = false;  // Bt878: an Express board (16 bits, UseFlags 64 only)
};

// A sound card's capture buffers as discovery sets them.
inline constexpr int kDefaultCardBufferCount = 2;

// A new record (SoundDevPar::Free releases it): Name = kind word + hwIndex, Caption, HwIndex,
// DevNumber, the kind's rate, bits, format, channel count, flags, queue depth, block ms, input
// level, rates, the source and target formats, and channel blocks 0..count-1 with their index
// and default gains. Every channel is disabled; the device is switched on. Null for an unknown
// kind.
SoundDevPar* MakeDefaultSoundDevPar(const SoundDevDefaults& d);

// A new output record: "OutputDevice" + id, the product name, capabilities 0x82 (+0x100 with a
// volume control), volume 70, the channel count (0xFFFF: 2); selected marks the playback card.
SoundDevOutPar* MakeDefaultSoundDevOutPar(int deviceId, const char* product, int channels,
                                          bool hasVolume, bool selected);

// The samples a camera's sound decoder gives for a sound format of the camera (its codec code,
// the format's first rate and bits), which are a camera record's Rate and Bits: PCM (1) keeps the
// format's rate and bits; ADPCM (5) and the G.711 codes 10, 20 and 21 give 8000 Hz and 16 bits;
// every other codec 8000 Hz and 8 bits.
struct CameraSamples {
    DWORD rate;
    int bits;
};
CameraSamples CameraCaptureFormat(int codec, DWORD formatRate, int formatBits);
