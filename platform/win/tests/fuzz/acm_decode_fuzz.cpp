// Coded sound from outside (blocks handed back for playback or export) decodes, or fails,
// without reading or writing past its buffers. The first byte picks the stream, the rest is data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/msacm.h"

namespace {

struct Format {
    // 84 bytes hold the WAVEFORMATEX header plus the largest cbSize used below (12), and the
    // alignment lets the bytes be read as the format structs.
    alignas(4) std::uint8_t bytes[84] = {};
    WAVEFORMATEX* wfx() { return reinterpret_cast<WAVEFORMATEX*>(bytes); }
};

Format source(int kind, DWORD rate) {
    Format f;
    switch (kind) {
    case 0:
        *f.wfx() = {WAVE_FORMAT_IMA_ADPCM, 1, rate, 4055, 256, 4, 2};
        // IMA ADPCM mono in 256-byte blocks of 4-bit samples: (256 − 4) × 2 + 1 = 505 samples per
        // block.
        reinterpret_cast<IMAADPCMWAVEFORMAT*>(f.bytes)->wSamplesPerBlock = 505;
        break;
    case 1:
        *f.wfx() = {WAVE_FORMAT_GSM610, 1, rate, 1625, 65, 0, 2};
        reinterpret_cast<GSM610WAVEFORMAT*>(f.bytes)->wSamplesPerBlock = 320;
        break;
    case 2: *f.wfx() = {WAVE_FORMAT_MPEGLAYER3, 1, rate, 1000, 1, 0, 12}; break;
    // PCM input gets a rate other than the destination's (11025 when the destination is 8000,
    // otherwise 8000), so kind 3 is a rate conversion.
    default: *f.wfx() = {WAVE_FORMAT_PCM, 1, rate == 8000 ? 11025u : 8000u, 0, 2, 16, 0}; break;
    }
    if (kind == 3) f.wfx()->nAvgBytesPerSec = f.wfx()->nSamplesPerSec * 2;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // For example, 0x0D gives kind 1 (GSM 6.10), 16000 Hz and an 8-bit destination.
    const int kind = data[0] & 3;
    const DWORD rate = (data[0] & 4) ? 16000 : 8000;
    const WORD bits = (data[0] & 8) ? 8 : 16;
    std::vector<std::uint8_t> in(data + 1, data + size);  // exactly sized: overreads are caught
    Format s = source(kind, rate);
    Format d;
    *d.wfx() = {WAVE_FORMAT_PCM, 1, rate, rate * (bits / 8), static_cast<WORD>(bits / 8), bits, 0};
    HACMSTREAM h = nullptr;
    // Every pairing the first byte can pick must open, so a refused open aborts and is reported as
    // a finding.
    if (acmStreamOpen(&h, nullptr, s.wfx(), d.wfx(), nullptr, 0, 0, 0) != MMSYSERR_NOERROR) std::abort();
    DWORD outSize = 0;
    if (acmStreamSize(h, static_cast<DWORD>(in.size()), &outSize, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR)
        std::abort();
    std::vector<std::uint8_t> out(outSize);
    ACMSTREAMHEADER hdr{};
    hdr.cbStruct = sizeof hdr;
    // An empty vector's data() may be null, so an empty buffer borrows the other's pointer; with
    // both empty the check below skips the conversion.
    hdr.pbSrc = in.empty() ? out.data() : in.data();
    hdr.cbSrcLength = static_cast<DWORD>(in.size());
    hdr.pbDst = out.empty() ? in.data() : out.data();
    hdr.cbDstLength = outSize;
    if (hdr.pbSrc && hdr.pbDst && acmStreamPrepareHeader(h, &hdr, 0) == MMSYSERR_NOERROR) {
        // A conversion that reports more bytes used than either buffer holds aborts.
        if (acmStreamConvert(h, &hdr, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END) == MMSYSERR_NOERROR &&
            (hdr.cbDstLengthUsed > outSize || hdr.cbSrcLengthUsed > in.size()))
            std::abort();
        acmStreamUnprepareHeader(h, &hdr, 0);
    }
    acmStreamClose(h, 0);
    return 0;
}
