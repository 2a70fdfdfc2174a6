// Internal interface of the compression manager: one converter per open stream.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "win/msacm.h"

namespace qel::acm {

struct Result {
    DWORD srcUsed = 0;
    DWORD dstUsed = 0;
};

class Converter {
public:
    virtual ~Converter() = default;
    // Destination bytes that srcBytes source bytes need at most.
    virtual DWORD destSizeFor(DWORD srcBytes) const = 0;
    // Source bytes whose conversion fits in dstBytes destination bytes.
    virtual DWORD sourceSizeFor(DWORD dstBytes) const = 0;
    // start: a new stretch of sound; end: the last piece of it.
    virtual MMRESULT convert(const BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen, bool start,
                             bool end, Result& out) = 0;
};

// Builds the converter between two formats; ACMERR_NOTPOSSIBLE (or MMSYSERR_INVALPARAM for a
// malformed record) when there is none.
MMRESULT makeConverter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out);

// Codec families (each in its own file).
MMRESULT makePcmConverter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out);
MMRESULT makeImaConverter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out);
MMRESULT makeGsmConverter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out);
MMRESULT makeMp3Converter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out);
// The MP3 codec's lead-in for a coded format (qel::acmMp3LeadIn).
int mp3LeadIn(const WAVEFORMATEX& mp3);

// PCM side of a codec stream: mono, 8 or 16 bits.
struct PcmSide {
    DWORD rate = 0;
    int bytesPerSample = 2;  // 1 (unsigned 8-bit) or 2 (signed 16-bit little-endian)
};
// True when f is mono PCM of 8 or 16 bits.
bool monoPcm(const WAVEFORMATEX& f, PcmSide& side);

// Reads n samples of the PCM side into 16-bit values.
void readPcm(const PcmSide& side, const BYTE* src, std::size_t n, std::int16_t* out);
// Writes n 16-bit values as samples of the PCM side.
void writePcm(const PcmSide& side, const std::int16_t* in, std::size_t n, BYTE* dst);

}  // namespace qel::acm
