// Wave-format descriptions of capture and conversion: the 20-byte PCM source and the 84-byte
// target (as stored in the device records).
#pragma once
#include "win/mmreg.h"
#include "win/types.h"

union PcmFormat {
    WAVEFORMATEX wfx;
    BYTE bytes[20];
};
union TargetFormat {
    WAVEFORMATEX wfx;
    BYTE bytes[84];
};
static_assert(sizeof(PcmFormat) == 20 && sizeof(TargetFormat) == 84);

// Zeroes the 20 bytes and fills a PCM description; gives the bytes per second.
DWORD MakePcmFormat(PcmFormat* out, int channels, int bits, DWORD rate);
// Zeroes the 84 bytes and fills the target description of formatTag: 1 (mono PCM, 1000 ms),
// 17 (IMA ADPCM, 1010 ms), 34 (TrueSpeech, 960 ms), 49 (GSM 6.10, 1000 ms), 85 (MPEG Layer-3,
// block ms left as it is). Coded formats carry only the low 16 bits of the rate. Any other tag
// leaves the zeros and the block ms. blockMs may be null.
void MakeTargetFormat(int bits, DWORD rate, int formatTag, TargetFormat* out, int* blockMs);
// The source (mono PCM) and target of a capture conversion.
void MakeConvFormats(int bits, DWORD rate, int formatTag, PcmFormat* pcm, TargetFormat* target);

class SoundDevPar;
// A device record's formats as a device page sets them from bits, rate and format tag: the
// source format (mono PCM), the target format and the block length that follows from them. The
// record's own Bits, Rate and FormatTag fields are left as they are.
void StoreRecordFormats(SoundDevPar* record, int bits, DWORD rate, int formatTag);
