#include "block_decoder.h"

#include <cstring>

#include "config/wave_formats.h"

namespace qel::centre {

BlockDecoder::~BlockDecoder() { close(); }

void BlockDecoder::close() {
    if (stream_) acmStreamClose(stream_, 0);
    stream_ = nullptr;
}

bool BlockDecoder::decode(const std::uint8_t* block, std::uint32_t size, std::vector<std::uint8_t>& pcm,
                          std::string& error) {
    pcm.clear();
    QelSoundBlockHeader h;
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
    if (acmStreamSize(stream_, h.data_size, &outBytes, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR ||
        outBytes == 0) {
        error = "decoder cannot size the block";
        return false;
    }
    pcm.resize(outBytes);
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
    acmStreamUnprepareHeader(stream_, &a, 0);
    if (r != MMSYSERR_NOERROR) {
        error = "decoding failed";
        pcm.clear();
        return false;
    }
    pcm.resize(a.cbDstLengthUsed);
    return true;
}

}  // namespace qel::centre
