/*
 * Wraps one ACM conversion stream. OpenDeviceStream or OpenStream fills the two kept format blocks
 * and opens the stream, Convert pushes whole buffers through it, and CloseStream releases it.
 * Convert caches the output size the stream reports for a source length, so blocks of the same
 * length skip the size query. Closing or reopening drops that cache. Failures go to the error sink
 * with texts such as the one CodecErrorText builds.
 */
#include "convert/sound_blaster_compress.h"

#include <cstring>
#include <new>

#include "convert/conv_config.h"
#include "convert/texts.h"

namespace qel::sound {

namespace {

// Maps a format tag to its display name, or to null for any tag outside the five listed, which
// lets CodecErrorText stop early.
const char* CodecName(int tag) {
    switch (tag) {
    case WAVE_FORMAT_PCM: return convert_texts::kPcm;
    case WAVE_FORMAT_IMA_ADPCM: return convert_texts::kImaAdpcm;
    case WAVE_FORMAT_DSPGROUP_TRUESPEECH: return convert_texts::kTrueSpeech;
    case WAVE_FORMAT_GSM610: return convert_texts::kGsm610;
    case WAVE_FORMAT_MPEGLAYER3: return convert_texts::kMpegLayer3;
    default: return nullptr;
    }
}

}  // namespace

SoundBlasterCompress::SoundBlasterCompress() = default;

// A stream still open when the object dies is released through CloseStream.
SoundBlasterCompress::~SoundBlasterCompress() { CloseStream(); }

std::string SoundBlasterCompress::CodecErrorText(int srcTag, int dstTag) {
    std::string text = convert_texts::kNoCodec;
    const char* src = CodecName(srcTag);
    // With an unknown source tag the text is the bare prefix; with an unknown destination tag it
    // ends right after the joining word.
    if (!src) return text;
    text += src;
    text += convert_texts::kInto;
    if (const char* dst = CodecName(dstTag)) text += dst;
    return text;
}

std::uint32_t SoundBlasterCompress::CodecBlockSamples(int bits, std::uint32_t rate, int formatTag) {
    // The zeroed stack blocks only carry what MakeConvFormats builds; the coded one has the same
    // 84 bytes as the kept formats, room for the extended headers read below.
    alignas(4) std::uint8_t pcm[20] = {}, coded[84] = {};
    convcfg::MakeConvFormats(bits, rate, formatTag, reinterpret_cast<WAVEFORMATEX*>(pcm),
                             reinterpret_cast<WAVEFORMATEX*>(coded));
    // Each coded header stores its samples per block in its own field, so the cast follows the
    // tag.
    switch (formatTag) {
    case WAVE_FORMAT_IMA_ADPCM: return reinterpret_cast<const IMAADPCMWAVEFORMAT*>(coded)->wSamplesPerBlock;
    case WAVE_FORMAT_GSM610: return reinterpret_cast<const GSM610WAVEFORMAT*>(coded)->wSamplesPerBlock;
    case WAVE_FORMAT_DSPGROUP_TRUESPEECH: return reinterpret_cast<const TRUESPEECHWAVEFORMAT*>(coded)->nSamplesPerBlock;
    case WAVE_FORMAT_MPEGLAYER3: return 0;
    default: return 1;
    }
}

void SoundBlasterCompress::KeepFormat(std::array<std::uint8_t, 84>& to, const WAVEFORMATEX* f) {
    to.fill(0);
    // For PCM only the base structure is copied and cbSize is ignored; other tags bring cbSize
    // extra bytes, capped at 84. IMA ADPCM with cbSize 2 copies 18 + 2 = 20 bytes, and the fill
    // above leaves the rest zero.
    std::size_t n = std::min<std::size_t>(to.size(), sizeof(WAVEFORMATEX) + (f->wFormatTag == WAVE_FORMAT_PCM ? 0 : f->cbSize));
    std::memcpy(to.data(), f, n);
}

int SoundBlasterCompress::OpenDeviceStream(const SoundDevPar* rec) {
    CloseStream();
    convcfg::DeviceFormat fmt;
    // On a failed read the previous stream is already closed and the kept formats stay as they
    // were.
    if (!convcfg::ReadDeviceFormat(rec, fmt)) return 0;
    switch (fmt.kind) {
    case 1: case 3: case 4: case 5: case 6:
        convcfg::MakeConvFormats(fmt.bits, fmt.rate, fmt.formatTag, reinterpret_cast<WAVEFORMATEX*>(srcFormat_.data()),
                                 reinterpret_cast<WAVEFORMATEX*>(dstFormat_.data()));
        break;
    default:  // no conversion of its own: formats of an earlier record must not serve it
        srcFormat_.fill(0);
        dstFormat_.fill(0);
        break;
    }
    const DWORD flags = fmt.formatTag == WAVE_FORMAT_DSPGROUP_TRUESPEECH ? ACM_STREAMOPENF_NONREALTIME : 0;
    // The stream is opened from the kept blocks rather than from fmt, so a pair zeroed by the
    // default branch reaches acmStreamOpen as it is.
    lastResult_ = acmStreamOpen(&stream_, nullptr, SourceFormat(), DestFormat(), nullptr, 0, 0, flags);
    if (lastResult_ != MMSYSERR_NOERROR) {
        // Keeps stream_ null after a failed open, so CloseStream has nothing to close.
        stream_ = nullptr;
        convcfg::ShowError(CodecErrorText(SourceFormat()->wFormatTag, DestFormat()->wFormatTag).c_str());
        return 0;
    }
    open_ = true;
    return 1;
}

int SoundBlasterCompress::OpenStream(const WAVEFORMATEX* src, const WAVEFORMATEX* dst) {
    CloseStream();
    if (!src || !dst) return 0;
    KeepFormat(srcFormat_, src);
    KeepFormat(dstFormat_, dst);
    lastResult_ = acmStreamOpen(&stream_, nullptr, src, dst, nullptr, 0, 0, 0);
    if (lastResult_ != MMSYSERR_NOERROR) {
        stream_ = nullptr;
        convcfg::ShowError(CodecErrorText(src->wFormatTag, dst->wFormatTag).c_str());
        return 0;
    }
    open_ = true;
    return 1;
}

void SoundBlasterCompress::CloseStream() {
    if (stream_) acmStreamClose(stream_, 0);
    stream_ = nullptr;
    open_ = false;
    askedFor_.reset();  // a size asked of the old stream says nothing about the next one
    outSize_ = 0;
}

SoundBlasterCompress::Buffer SoundBlasterCompress::Convert(int noHeader, const void* src, std::uint32_t srcLen,
                                                           int /*unused*/, std::uint16_t headerSize,
                                                           std::uint32_t* outLen) {
    if (!src || !open_) return nullptr;
    // The size is asked anew without a header, or when the cached length differs. Blocks of 3200
    // bytes ask once and then reuse outSize_. A headerless call refills the cache too, so a later
    // headered call of the same length reuses it.
    if (noHeader == 1 || askedFor_ != srcLen) {
        askedFor_.reset();
        DWORD size = 0;
        // ACM_STREAMSIZEF_SOURCE turns a source length into the destination room the codec may
        // need; the bytes actually written come back in cbDstLengthUsed.
        lastResult_ = acmStreamSize(stream_, srcLen, &size, ACM_STREAMSIZEF_SOURCE);
        if (lastResult_ != MMSYSERR_NOERROR) {
            convcfg::ShowError(convert_texts::kNoResultSize);
            return nullptr;
        }
        // Zero would leave the buffer no room for converted data.
        if (size == 0) {
            convcfg::ShowError(convert_texts::kSourceTooSmall);
            return nullptr;
        }
        outSize_ = size;
        askedFor_ = srcLen;
    }
    const std::uint32_t room = noHeader == 1 ? 0 : headerSize;
    Buffer buf;
    if (noHeader == 1) {
        buf.reset(new (std::nothrow) std::uint8_t[outSize_]());
        if (!buf) {
            convcfg::ShowError(convert_texts::kNoMemoryDecompressed);
            return nullptr;
        }
    } else {
        // With headerSize 8 and outSize_ 1000 the block is 1008 bytes and the codec writes from
        // offset 8. Only the header part is zeroed.
        buf.reset(new (std::nothrow) std::uint8_t[std::size_t{room} + outSize_]);
        // Every early return from here on frees buf through the unique_ptr.
        if (!buf) {
            convcfg::ShowError(convert_texts::kNoMemoryCompressed);
            return nullptr;
        }
        std::memset(buf.get(), 0, room);  // the header is the caller's to fill
    }

    ACMSTREAMHEADER hdr{};
    hdr.cbStruct = sizeof hdr;
    hdr.pbSrc = static_cast<LPBYTE>(const_cast<void*>(src));
    hdr.cbSrcLength = srcLen;
    hdr.pbDst = buf.get() + room;
    hdr.cbDstLength = outSize_;
    lastResult_ = acmStreamPrepareHeader(stream_, &hdr, 0);
    if (lastResult_ != MMSYSERR_NOERROR) {
        convcfg::ShowError(convert_texts::kCannotPrepareHeader);
        return nullptr;
    }
    lastResult_ = acmStreamConvert(stream_, &hdr, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END);
    // The header is unprepared before the result is checked, so it never stays prepared after a
    // failed conversion.
    acmStreamUnprepareHeader(stream_, &hdr, 0);
    if (lastResult_ != MMSYSERR_NOERROR) {
        convcfg::ShowError(convert_texts::kCannotConvert);
        return nullptr;
    }
    // outLen may be null; the buffer is returned either way.
    if (outLen) *outLen = hdr.cbDstLengthUsed;
    return buf;
}

}  // namespace qel::sound
