// Conversion streams of the compression manager: handles, headers and the dispatch to codecs.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "codec.h"

namespace qel::acm {

// Accepts only mono PCM of 8 or 16 bits whose block is exactly one sample, so 16-bit mono needs
// nBlockAlign 2. On success it fills side with the rate and bytes per sample; on failure side is
// left untouched.
bool monoPcm(const WAVEFORMATEX& f, PcmSide& side) {
    if (f.wFormatTag != WAVE_FORMAT_PCM || f.nChannels != 1 || f.nSamplesPerSec == 0) return false;
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
    if (f.nBlockAlign != f.wBitsPerSample / 8) return false;
    side.rate = f.nSamplesPerSec;
    side.bytesPerSample = f.wBitsPerSample / 8;
    return true;
}

// Widens n samples to signed 16-bit. 8-bit PCM is unsigned and centred on 128, so byte 200 becomes
// (200-128)*256 = 18432. 16-bit samples are read little-endian whatever the host order.
void readPcm(const PcmSide& side, const BYTE* src, std::size_t n, std::int16_t* out) {
    if (side.bytesPerSample == 1) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((src[i] - 128) * 256);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::int16_t>(src[2 * i] | (src[2 * i + 1] << 8));
    }
}

void writePcm(const PcmSide& side, const std::int16_t* in, std::size_t n, BYTE* dst) {
    if (side.bytesPerSample == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            int v = (in[i] + 128) >> 8;  // rounded to the nearest 8-bit step
            // The clamp is needed at the top end: 32767+128 shifted right by 8 gives 128, which
            // would wrap to byte 0. Clamped to 127 it gives 255, while -32768 gives -128 and then
            // byte 0.
            dst[i] = static_cast<BYTE>(std::clamp(v, -128, 127) + 128);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // Taking the unsigned form lets the shifts split the two's complement bits into a low
            // and a high byte, written little-endian.
            auto u = static_cast<std::uint16_t>(in[i]);
            dst[2 * i] = static_cast<BYTE>(u & 0xFF);
            dst[2 * i + 1] = static_cast<BYTE>(u >> 8);
        }
    }
}

// Chooses a converter by format tags. Zero channels or a zero rate on either side is refused
// first. Then PCM to PCM goes to the PCM converter, two coded formats are refused, and a PCM side
// paired with a coded side goes to that codec.
MMRESULT makeConverter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out) {
    if (src.nChannels == 0 || dst.nChannels == 0 || src.nSamplesPerSec == 0 || dst.nSamplesPerSec == 0)
        return MMSYSERR_INVALPARAM;
    const bool srcPcm = src.wFormatTag == WAVE_FORMAT_PCM;
    const bool dstPcm = dst.wFormatTag == WAVE_FORMAT_PCM;
    if (srcPcm && dstPcm) return makePcmConverter(src, dst, out);
    if (srcPcm == dstPcm) return ACMERR_NOTPOSSIBLE;  // coded to coded
    // Exactly one side is PCM here, so the other side's tag picks the codec. For example, PCM to
    // IMA ADPCM and IMA ADPCM to PCM both reach makeImaConverter.
    switch (srcPcm ? dst.wFormatTag : src.wFormatTag) {
    case WAVE_FORMAT_IMA_ADPCM: return makeImaConverter(src, dst, out);
    case WAVE_FORMAT_GSM610: return makeGsmConverter(src, dst, out);
    case WAVE_FORMAT_MPEGLAYER3: return makeMp3Converter(src, dst, out);
    default: return ACMERR_NOTPOSSIBLE;  // TrueSpeech and anything else: no codec installed
    }
}

namespace {

// Owned jointly by the table and by each call using it, so a stream closed during a conversion is
// freed only when that call drops its reference.
struct Stream {
    std::mutex mutex;  // one conversion at a time on one stream
    std::unique_ptr<Converter> conv;
};

// Open streams by handle. A handle not in the table is refused, so a closed or made-up handle
// never reaches freed memory; a call holds its own reference while it converts.
std::mutex g_tableMutex;
// Allocated once and never deleted, so the table is still there for calls made during static
// destruction.
std::map<HACMSTREAM, std::shared_ptr<Stream>>& table() {
    static auto* t = new std::map<HACMSTREAM, std::shared_ptr<Stream>>;
    return *t;
}

// Copies the shared pointer under the table lock, so the stream stays alive after the lock is
// released even if another thread closes it.
std::shared_ptr<Stream> find(HACMSTREAM h) {
    std::lock_guard lock(g_tableMutex);
    auto it = table().find(h);
    return it == table().end() ? nullptr : it->second;
}

// Fields of dwReservedDriver that the manager keeps while a header is prepared.
constexpr int kPreparedSrc = 0;
// acmStreamConvert refuses any later length above the one recorded in either slot.
constexpr int kPreparedDst = 1;

}  // namespace
}  // namespace qel::acm

using namespace qel::acm;

extern "C" {

MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                       const WAVEFORMATEX* pwfxDst, LPWAVEFILTER pwfltr, DWORD_PTR dwCallback,
                       DWORD_PTR dwInstance, DWORD fdwOpen) {
    (void)dwInstance;
    const bool query = (fdwOpen & ACM_STREAMOPENF_QUERY) != 0;
    if (phas) *phas = nullptr;
    // A query only tests whether a converter can be made, so phas may be null then. When phas is
    // given it is cleared first, so a failed open never leaves an old handle in it.
    if (!pwfxSrc || !pwfxDst || (!phas && !query)) return MMSYSERR_INVALPARAM;
    if (fdwOpen & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_NONREALTIME | ACM_STREAMOPENF_ASYNC))
        return MMSYSERR_INVALFLAG;
    // Only the default driver, no filter and synchronous conversion without a callback are
    // accepted.
    if (had || pwfltr) return MMSYSERR_NOTSUPPORTED;
    if ((fdwOpen & ACM_STREAMOPENF_ASYNC) || dwCallback) return MMSYSERR_NOTSUPPORTED;
    auto s = std::make_shared<Stream>();
    // The converter is built even for a query, so a query fails exactly as a real open of the same
    // formats would.
    MMRESULT r = makeConverter(*pwfxSrc, *pwfxDst, s->conv);
    if (r != MMSYSERR_NOERROR) return r;
    if (query) return MMSYSERR_NOERROR;
    // The stream's own address is the handle; it is unique while the stream is in the table.
    HACMSTREAM h = s.get();
    {
        std::lock_guard lock(g_tableMutex);
        table().emplace(h, std::move(s));
    }
    *phas = h;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose) {
    if (fdwClose != 0) return MMSYSERR_INVALFLAG;
    std::shared_ptr<Stream> s;
    {
        std::lock_guard lock(g_tableMutex);
        auto it = table().find(has);
        if (it == table().end()) return MMSYSERR_INVALHANDLE;
        // The entry is removed before waiting, so no new call can find the handle while a running
        // conversion finishes.
        s = std::move(it->second);
        table().erase(it);
    }
    std::lock_guard wait(s->mutex);  // a conversion in progress on another thread ends first
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, LPDWORD pdwOutputBytes, DWORD fdwSize) {
    auto s = find(has);
    if (!s) return MMSYSERR_INVALHANDLE;
    if (!pdwOutputBytes) return MMSYSERR_INVALPARAM;
    *pdwOutputBytes = 0;
    if (fdwSize != ACM_STREAMSIZEF_SOURCE && fdwSize != ACM_STREAMSIZEF_DESTINATION) return MMSYSERR_INVALFLAG;
    std::lock_guard lock(s->mutex);
    *pdwOutputBytes = fdwSize == ACM_STREAMSIZEF_SOURCE ? s->conv->destSizeFor(cbInput)
                                                        : s->conv->sourceSizeFor(cbInput);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare) {
    auto s = find(has);
    if (!s) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER) || !pash->pbSrc || !pash->pbDst)
        return MMSYSERR_INVALPARAM;
    if (fdwPrepare != 0) return MMSYSERR_INVALFLAG;
    // A second prepare keeps the lengths recorded the first time, so preparing again cannot raise
    // the header's limits.
    if (pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) return MMSYSERR_NOERROR;
    pash->dwReservedDriver[kPreparedSrc] = pash->cbSrcLength;
    pash->dwReservedDriver[kPreparedDst] = pash->cbDstLength;
    // The assignment clears every other status bit, DONE from an earlier conversion included.
    pash->fdwStatus = ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare) {
    auto s = find(has);
    if (!s) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    if (fdwUnprepare != 0) return MMSYSERR_INVALFLAG;
    if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
    // A header still marked as queued cannot be unprepared.
    if (pash->fdwStatus & ACMSTREAMHEADER_STATUSF_INQUEUE) return ACMERR_BUSY;
    pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert) {
    auto s = find(has);
    if (!s) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    if (fdwConvert & ~(ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END))
        return MMSYSERR_INVALFLAG;
    if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
    // The lengths may shrink after preparing, never grow past the prepared buffers.
    if (pash->cbSrcLength > pash->dwReservedDriver[kPreparedSrc] ||
        pash->cbDstLength > pash->dwReservedDriver[kPreparedDst])
        return MMSYSERR_INVALPARAM;
    std::lock_guard lock(s->mutex);
    // DONE and the used counts are reset before converting, so a failed conversion leaves the
    // header showing nothing converted.
    pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    pash->cbSrcLengthUsed = 0;
    pash->cbDstLengthUsed = 0;
    Result res;
    // The end flag reaches the converter only when BLOCKALIGN is absent, so a call with both END
    // and BLOCKALIGN converts as one without END.
    MMRESULT r = s->conv->convert(pash->pbSrc, pash->cbSrcLength, pash->pbDst, pash->cbDstLength,
                                  (fdwConvert & ACM_STREAMCONVERTF_START) != 0,
                                  (fdwConvert & ACM_STREAMCONVERTF_END) != 0 &&
                                      !(fdwConvert & ACM_STREAMCONVERTF_BLOCKALIGN),
                                  res);
    if (r != MMSYSERR_NOERROR) return r;
    pash->cbSrcLengthUsed = res.srcUsed;
    pash->cbDstLengthUsed = res.dstUsed;
    pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return MMSYSERR_NOERROR;
}

}  // extern "C"
