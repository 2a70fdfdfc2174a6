#include "play/block_pcm.h"

#include <algorithm>
#include <cstring>

#include "convert/conv_config.h"
#include "convert/mp3_block.h"
#include "play/play_texts.h"
#include "vocodec/vocodec.h"

namespace qel::sound {

namespace {

constexpr std::size_t kVoiceHeader = 17;  // in front of each voice record of a phone-line block

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool KnownFormatTag(int tag) {
    return tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IMA_ADPCM || tag == WAVE_FORMAT_DSPGROUP_TRUESPEECH ||
           tag == WAVE_FORMAT_GSM610 || tag == WAVE_FORMAT_MPEGLAYER3;
}

// The voice records of a phone-line block lie inside its data: each record's 17-byte header and
// the data length it gives.
bool VoiceRecordsFit(const std::uint8_t* data, std::uint32_t dataSize, std::uint16_t records) {
    std::size_t off = 0;
    for (unsigned r = 0; r < records; ++r) {
        if (dataSize - off < kVoiceHeader) return false;
        const std::uint16_t len = U16(data + off + 15);
        if (dataSize - off - kVoiceHeader < len) return false;
        off += kVoiceHeader + len;
    }
    return true;
}

}  // namespace

BlockPcm::BlockPcm() { decoderFormat_ = MonoPcm(8000, 16); }

BlockPcm::~BlockPcm() {
    if (decoder_) DestroyFilter(decoder_);
    decoder_ = nullptr;
}

WAVEFORMATEX BlockPcm::MonoPcm(std::uint32_t rate, int bits) {
    const WORD align = static_cast<WORD>(bits / 8);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, 1, rate, rate * align, align, static_cast<WORD>(bits), 0};
}

AudioBlockHeader BlockPcm::ReadHeader(const void* block) {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    AudioBlockHeader h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(&h, bytes, kPhoneLineHeaderSize);
    if (h.HeaderSize == kAudioHeaderSize) std::memcpy(&h, bytes, kAudioHeaderSize);
    return h;
}

bool BlockPcm::Playable(const AudioBlockHeader& h, const std::uint8_t* data) {
    switch (h.DevKind) {
    case kKindPhoneLine:
        return h.HeaderSize == kPhoneLineHeaderSize && h.DataSize != 0 && h.Phone.RecordCount != 0 &&
               VoiceRecordsFit(data, h.DataSize, h.Phone.RecordCount);
    case kKindSoundCard:
    case kKindVoiceRecorder:
    case kKindBt878:
    case kKindTw6816:
    case kKindIpCamera:
        return h.HeaderSize == kAudioHeaderSize && h.DataSize != 0 && h.Pcm.SampleRate != 0 &&
               (h.Pcm.BitsPerSample == 8 || h.Pcm.BitsPerSample == 16) && KnownFormatTag(h.Pcm.FormatTag);
    default: return false;
    }
}

bool BlockPcm::ToPcm(const AudioBlockHeader& h, const std::uint8_t* data, const FormatSeen& seen,
                     const std::uint8_t*& pcm, std::uint32_t& length) {
    pcm = nullptr;
    length = 0;
    if (h.DevKind == kKindPhoneLine) {
        if (!DecodePhoneLineBlock(data, h.DataSize, h.Phone.RecordCount, length)) return false;
        pcm = decode_.data();
        if (seen) seen(decoderFormat_, length);
        return length != 0;
    }
    const std::uint32_t rate = h.Pcm.SampleRate;
    const int bits = h.Pcm.BitsPerSample;
    const int tag = h.Pcm.FormatTag;
    alignas(4) std::uint8_t source[20] = {}, coded[84] = {};
    auto* src = reinterpret_cast<WAVEFORMATEX*>(source);
    auto* cod = reinterpret_cast<WAVEFORMATEX*>(coded);
    convcfg::MakeConvFormats(bits, rate, tag, src, cod);
    if (seen) seen(*src, 0);
    // The stream is reopened whenever the coded side changes, not only its tag.
    if (!IsOpen() || streamTag_ != tag || streamRate_ != int(rate) || streamBits_ != bits) {
        CloseStream();
        streamTag_ = -1;
        if (!OpenStream(cod, src)) {
            convcfg::ShowError(play_texts::kStreamOpenError);
            return false;
        }
        streamTag_ = tag;
        streamRate_ = int(rate);
        streamBits_ = bits;
    }
    converted_ = Convert(1, data, h.DataSize, 0, 0, &length);
    if (!converted_) {
        length = 0;
        return false;
    }
    pcm = converted_.get();
    if (tag == WAVE_FORMAT_MPEGLAYER3) {
        // Each MP3 block decodes with the codec's lead-in and padding around its sound; play only
        // the block's own DurationMs.
        length = static_cast<std::uint32_t>(Mp3BlockSound(h, pcm, length, mp3Sound_));
        pcm = mp3Sound_.data();
    }
    return length != 0;
}

bool BlockPcm::DecodePhoneLineBlock(const std::uint8_t* data, std::uint32_t dataSize, std::uint16_t records,
                                    std::uint32_t& outLength) {
    outLength = 0;
    if (!VoiceRecordsFit(data, dataSize, records)) return false;
    // The output room: the most the records can decode to.
    std::size_t need = 0, off = 0;
    for (unsigned r = 0; r < records; ++r) {
        const std::uint16_t code = U16(data + off + 13), len = U16(data + off + 15);
        need += (code == 0 || code == 9) ? len : vocodec::FilterMaxOutput(code, len);
        off += kVoiceHeader + len;
    }
    if (decode_.size() < need) decode_.resize(need);

    std::size_t out = 0;
    off = 0;
    for (unsigned r = 0; r < records; ++r) {
        const std::uint16_t code = U16(data + off + 13), len = U16(data + off + 15);
        const std::uint8_t* src = data + off + kVoiceHeader;
        off += kVoiceHeader + len;
        SelectDecoder(code);
        if (code == 0 || code == 9) {
            // Linear records are 16-bit samples: an odd trailing byte is dropped so the records
            // after it stay aligned.
            const std::size_t whole = len & ~std::size_t{1};
            if (whole != 0) std::memcpy(decode_.data() + out, src, whole);
            out += whole;
            continue;
        }
        if (!decoder_) continue;  // no decoder for the format: no sound for the record
        // Each call takes no more than its output room holds, and stays within the 16-bit count.
        for (std::size_t pos = 0; pos < len;) {
            const std::size_t chunk =
                std::min<std::size_t>(len - pos, vocodec::FilterMaxInput(code, decode_.size() - out));
            if (chunk == 0) break;
            std::uint16_t got = 0;
            Filter(decoder_, src + pos, static_cast<std::uint16_t>(chunk), decode_.data() + out, &got);
            out += got;
            pos += chunk;
        }
    }
    outLength = static_cast<std::uint32_t>(out);
    return true;
}

void BlockPcm::SelectDecoder(int code) {
    if (code == decoderCode_) return;
    if (decoder_) DestroyFilter(decoder_);
    decoder_ = CreateFilter(static_cast<std::uint32_t>(code));
    decoderCode_ = code;
    const std::uint32_t rate = (code >= 18 && code <= 25) ? 16000 : (code >= 26 && code <= 35) ? 11250 : 8000;
    decoderFormat_ = MonoPcm(rate, 16);
}

}  // namespace qel::sound
