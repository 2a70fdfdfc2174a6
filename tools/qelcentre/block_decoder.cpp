/*
 * Turns a channel's blocks back into PCM, choosing the path by the first 16-bit field of each
 * block: a value of 66 sends it to decodeVoice, anything else must be a full QelSoundBlockHeader
 * whose data is copied as PCM or run through a compression-manager stream. The open stream_ and
 * its tag_, bits_ and rate_ persist between calls, so consecutive blocks of one format share one
 * stream. The voice filter likewise lasts from block to block. Each path records the output format
 * that pcmBits() and rate() report.
 */
#include "block_decoder.h"

#include <cstring>

#include "config/wave_formats.h"
#include "linehw/vostrelhw.h"
#include "vocodec/vocodec.h"

namespace qel::centre {

BlockDecoder::~BlockDecoder() {
    close();
    closeVoice();
}

void BlockDecoder::closeVoice() {
    DestroyFilter(voiceFilter_);
    voiceFilter_ = nullptr;
    voiceFormat_ = -1;
}

// The voice records of a phone-line block one after the other; a filter is kept from block to
// block and made anew when the records' format changes, so the coded stream decodes whole.
bool BlockDecoder::decodeVoice(const std::uint8_t* block, std::uint32_t size, std::vector<std::uint8_t>& pcm,
                               std::string& error) {
    constexpr std::uint32_t kHeader = 66;
    QelSoundBlockHeader h;
    std::memcpy(&h, block, kHeader);
    if (h.data_size > size - kHeader) {
        error = "data cut short";
        return false;
    }
    // Voice blocks do not use the compression-manager stream, so it is closed here; the next coded
    // 72-byte block opens a fresh one.
    close();
    // Voice output is always 16-bit at 8000 Hz, whatever formats the records have.
    tag_ = WAVE_FORMAT_PCM, bits_ = 16, rate_ = 8000;
    const std::uint8_t* p = block + kHeader;
    const std::uint8_t* end = p + h.data_size;
    for (unsigned k = 0; k < h.u.record_count; ++k) {
        VoiceBlockHeader r;
        // A truncated record header ends the loop quietly, and what was decoded so far stands.
        if (end - p < static_cast<std::ptrdiff_t>(sizeof r)) break;
        std::memcpy(&r, p, sizeof r);
        p += sizeof r;
        if (end - p < r.Length) {
            error = "voice record past the block";
            return false;
        }
        if (r.DataFormat == 9) {
            // Format 9 is copied as is, with its length rounded down to an even count so no half
            // sample is kept: a Length of 161 copies 160 bytes.
            pcm.insert(pcm.end(), p, p + (r.Length & ~1u));
        } else if (vocodec::FilterMaxOutput(r.DataFormat, 1) > 0) {
            if (!voiceFilter_ || voiceFormat_ != r.DataFormat) {
                closeVoice();
                voiceFilter_ = CreateFilter(r.DataFormat);
                voiceFormat_ = r.DataFormat;
            }
            // The buffer is sized for the largest output of this record's length; Filter sets n to
            // the bytes it actually wrote.
            std::vector<std::uint8_t> out(vocodec::FilterMaxOutput(r.DataFormat, r.Length));
            std::uint16_t n = 0;
            Filter(voiceFilter_, p, r.Length, out.data(), &n);
            pcm.insert(pcm.end(), out.begin(), out.begin() + n);
        } else {
            // The record is skipped and the loop goes on, so the call still returns true with this
            // text in error.
            error = "no decoder for voice format " + std::to_string(r.DataFormat);
        }
        p += r.Length;
    }
    return true;
}

void BlockDecoder::close() {
    if (stream_) acmStreamClose(stream_, 0);
    stream_ = nullptr;
}

bool BlockDecoder::decode(const std::uint8_t* block, std::uint32_t size, std::vector<std::uint8_t>& pcm,
                          std::string& error) {
    pcm.clear();
    QelSoundBlockHeader h;
    std::uint16_t headerSize = 0;
    if (block && size >= 66) std::memcpy(&headerSize, block, sizeof headerSize);
    // This check comes before the full-header size check below, which voice blocks are not held
    // to.
    if (headerSize == 66) return decodeVoice(block, size, pcm, error);
    if (!block || size < sizeof h) {
        error = "block shorter than its header";
        return false;
    }
    std::memcpy(&h, block, sizeof h);
    if (h.header_size != sizeof h || h.data_size > size - sizeof h) {
        error = "not a 72-byte block or data cut short";
        return false;
    }
    const std::uint8_t* data = block + sizeof h;
    const int tag = h.u.pcm.format_tag;
    const int bits = h.u.pcm.bits_per_sample;
    const std::uint32_t rate = h.u.pcm.sample_rate;
    if (tag == WAVE_FORMAT_PCM) {
        close();
        tag_ = tag, bits_ = bits, rate_ = rate;
        pcm.assign(data, data + h.data_size);
        return true;
    }
    // The stream is reopened only when the format changes, so a coded stream of one format decodes
    // across block boundaries.
    if (!stream_ || tag != tag_ || bits != bits_ || rate != rate_) {
        close();
        PcmFormat out;
        TargetFormat coded;
        MakeConvFormats(bits, rate, tag, &out, &coded);
        MMRESULT r = acmStreamOpen(&stream_, nullptr, &coded.wfx, &out.wfx, nullptr, 0, 0, 0);
        if (r != MMSYSERR_NOERROR) {
            stream_ = nullptr;
            error = "no decoder for format tag " + std::to_string(tag);
            return false;
        }
        tag_ = tag, bits_ = bits, rate_ = rate;
    }
    DWORD outBytes = 0;
    // A zero size is treated as failure as well, since nothing could be converted into it.
    if (acmStreamSize(stream_, h.data_size, &outBytes, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR ||
        outBytes == 0) {
        error = "decoder cannot size the block";
        return false;
    }
    pcm.resize(outBytes);
    // The data is copied because pbSrc takes a non-const pointer.
    std::vector<std::uint8_t> src(data, data + h.data_size);
    ACMSTREAMHEADER a{};
    a.cbStruct = sizeof a;
    a.pbSrc = src.data();
    a.cbSrcLength = h.data_size;
    a.pbDst = pcm.data();
    a.cbDstLength = outBytes;
    if (acmStreamPrepareHeader(stream_, &a, 0) != MMSYSERR_NOERROR) {
        error = "decoder refused the block";
        pcm.clear();
        return false;
    }
    MMRESULT r = acmStreamConvert(stream_, &a, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END);
    // The header is unprepared before the result is checked, so it is released on failure too.
    acmStreamUnprepareHeader(stream_, &a, 0);
    if (r != MMSYSERR_NOERROR) {
        error = "decoding failed";
        pcm.clear();
        return false;
    }
    // The buffer is shrunk from the estimated size to the bytes the conversion actually produced.
    pcm.resize(a.cbDstLengthUsed);
    return true;
}

}  // namespace qel::centre
