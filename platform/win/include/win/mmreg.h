// Wave-format records as the multimedia interfaces lay them out (packed, little-endian).
#pragma once
#include "win/types.h"

// Format tags name a wave stream's coding. Each codec record begins with a WAVEFORMATEX and
// appends its codec's fields, and the assertions below fix every record's packed byte size.
constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_IMA_ADPCM = 17;
constexpr WORD WAVE_FORMAT_DSPGROUP_TRUESPEECH = 34;
constexpr WORD WAVE_FORMAT_GSM610 = 49;
constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 85;

#pragma pack(push, 1)
// Packed with no padding: 2+2+4+4+2+2+2 = 18 bytes.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
// The same fields without cbSize, so 16 bytes.
struct PCMWAVEFORMAT {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
};
struct IMAADPCMWAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD wSamplesPerBlock;
};
struct GSM610WAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD wSamplesPerBlock;
};
struct TRUESPEECHWAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD wRevision;
    WORD nSamplesPerBlock;
    BYTE abReserved[28];
};
// 18 bytes of header plus 2+4+2+2+2 = 12 codec bytes, giving 30.
struct MPEGLAYER3WAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD wID;
    DWORD fdwFlags;
    WORD nBlockSize;
    WORD nFramesPerBlock;
    WORD nCodecDelay;
};
#pragma pack(pop)

// Any change to packing or field types breaks these at compile time.
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(PCMWAVEFORMAT) == 16);
static_assert(sizeof(IMAADPCMWAVEFORMAT) == 20);
static_assert(sizeof(GSM610WAVEFORMAT) == 20);
static_assert(sizeof(TRUESPEECHWAVEFORMAT) == 50);
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30);

using LPWAVEFORMATEX = WAVEFORMATEX*;
