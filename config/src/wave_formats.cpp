/*
 * Builds WAVEFORMATEX-shaped byte blocks: a PCM source format and a coded target format. Each
 * field is written little-endian at its fixed offset through put16 and put32, so the result does
 * not depend on how the host lays out structs. MakePcmFormat and MakeTargetFormat zero their
 * output first, so any byte a case does not set stays zero. MakeConvFormats builds both blocks for
 * one mono stream. StoreRecordFormats copies them into a record's source and destination slots and
 * stores the block length the target chose.
 */
#include "config/wave_formats.h"

#include "config/sound_dev_par.h"

#include <cstring>

namespace {

// Keeps only the low 16 bits of v, low byte first; higher bits are dropped.
void put16(BYTE* p, std::size_t off, DWORD v) {
    p[off] = static_cast<BYTE>(v);
    p[off + 1] = static_cast<BYTE>(v >> 8);
}
// Writes the two halves low half first, so 0x12345678 lands as 78 56 34 12.
void put32(BYTE* p, std::size_t off, DWORD v) {
    put16(p, off, v & 0xFFFF);
    put16(p, off + 2, v >> 16);
}

// WAVEFORMATEX fields in their order, little-endian.
void header(BYTE* p, DWORD tag, DWORD channels, DWORD rate, DWORD bytesPerSec, DWORD align, DWORD bits,
            DWORD extra) {
    put16(p, 0, tag);
    put16(p, 2, channels);
    put32(p, 4, rate);
    put32(p, 8, bytesPerSec);
    put16(p, 12, align);
    put16(p, 14, bits);
    // The last field is the count of extra bytes; the coded cases below fill that many bytes from
    // offset 18 onward.
    put16(p, 16, extra);
}

}  // namespace

DWORD MakePcmFormat(PcmFormat* out, int channels, int bits, DWORD rate) {
    if (!out) return 0;
    std::memset(out->bytes, 0, sizeof out->bytes);
    // Bits are rounded up to whole bytes per channel: 2 channels of 12 bits give 2 * 2 = 4, and at
    // rate 8000 the function returns 32000.
    const DWORD align = static_cast<DWORD>(channels) * ((static_cast<DWORD>(bits) + 7) / 8);
    const DWORD bps = align * rate;
    header(out->bytes, WAVE_FORMAT_PCM, static_cast<DWORD>(channels), rate, bps, align,
           static_cast<DWORD>(bits), 0);
    return bps;
}

void MakeTargetFormat(int bits, DWORD rate, int formatTag, TargetFormat* out, int* blockMs) {
    if (!out) return;
    BYTE* p = out->bytes;
    std::memset(p, 0, sizeof out->bytes);
    // A rate above 65535 loses its high bits in these cases: 70000 is stored as 4464.
    const DWORD r16 = rate & 0xFFFF;  // the coded templates keep 16 bits of the rate
    switch (formatTag) {
        case WAVE_FORMAT_PCM: {
            // Unlike MakePcmFormat, this truncates: 12 bits give 1 byte per sample, not 2, and the
            // target is always mono.
            const DWORD align = static_cast<DWORD>(bits) / 8;
            header(p, WAVE_FORMAT_PCM, 1, rate, align * rate, align, static_cast<DWORD>(bits), 0);
            if (blockMs) *blockMs = 1000;
            break;
        }
        case WAVE_FORMAT_IMA_ADPCM:
            // The byte rate is 8110 only at exactly 16000; every other rate gets 4055.
            header(p, WAVE_FORMAT_IMA_ADPCM, 1, r16, rate == 16000 ? 8110 : 4055, 256, 4, 2);
            put16(p, 18, 505);
            if (blockMs) *blockMs = 1010;
            break;
        case WAVE_FORMAT_DSPGROUP_TRUESPEECH:
            header(p, WAVE_FORMAT_DSPGROUP_TRUESPEECH, 1, r16, 1067, 32, 1, 32);
            put16(p, 18, 1);
            put16(p, 20, 240);
            if (blockMs) *blockMs = 960;
            break;
        case WAVE_FORMAT_GSM610: {
            DWORD bps = 1625;
            // Any rate not listed here keeps 1625.
            if (rate == 4000) bps = 812;
            else if (rate == 16000) bps = 3250;
            else if (rate == 32000) bps = 6500;
            header(p, WAVE_FORMAT_GSM610, 1, r16, bps, 65, 0, 2);
            put16(p, 18, 320);
            if (blockMs) *blockMs = 1000;
            break;
        }
        case WAVE_FORMAT_MPEGLAYER3:
            // The byte rate is 2000 only at 16000 and 1000 otherwise; this case leaves *blockMs as
            // the caller passed it.
            header(p, WAVE_FORMAT_MPEGLAYER3, 1, r16, rate == 16000 ? 2000 : 1000, 1, 0, 12);
            put16(p, 18, 1);     // identifier
            put32(p, 20, 2);     // flags
            put16(p, 24, 72);    // block size
            put16(p, 26, 1);     // frames per block
            put16(p, 28, 1393);  // codec delay
            break;
        // An unknown tag leaves the block all zero and *blockMs unchanged.
        default:
            break;
    }
}

void MakeConvFormats(int bits, DWORD rate, int formatTag, PcmFormat* pcm, TargetFormat* target) {
    MakePcmFormat(pcm, 1, bits, rate);
    MakeTargetFormat(bits, rate, formatTag, target, nullptr);
}

// Null slots are skipped. The record's current block length is read first, so an unknown tag or
// MPEG layer 3 keeps the value already stored.
void StoreRecordFormats(SoundDevPar* record, int bits, DWORD rate, int formatTag) {
    PcmFormat pcm;
    MakePcmFormat(&pcm, 1, bits, rate);
    if (BYTE* src = SoundDevPar::GetSrcFormat(record)) std::memcpy(src, pcm.bytes, sizeof pcm.bytes);
    TargetFormat target;
    int blockMs = SoundDevPar::GetBlockMs(record);
    MakeTargetFormat(bits, rate, formatTag, &target, &blockMs);
    if (BYTE* dst = SoundDevPar::GetDstFormat(record)) std::memcpy(dst, target.bytes, sizeof target.bytes);
    SoundDevPar::SetBlockMs(record, blockMs);
}
