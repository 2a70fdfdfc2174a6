// MPEG Layer-3: mono PCM is encoded with LAME at the constant bit rate the coded format's bytes
// per second give, and decoded with the process's MP3 decoder (win/mp3_decoder.h, mpg123). A
// START opens a fresh encoder or decoder; an END flushes the encoder, so each stretch of sound is
// a complete MP3 stream.
#include <lame/lame.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "codec.h"
#include "win/acm_mp3.h"
#include "win/mp3_decoder.h"

namespace qel::acm {
namespace {

// LAME's parameter set-up fills shared tables; it runs under one lock.
std::mutex g_lameMutex;

bool mpegRate(DWORD rate, int& samplesPerFrame, int& coef) {
    switch (rate) {
    case 32000: case 44100: case 48000: samplesPerFrame = 1152; coef = 144; return true;
    case 8000: case 11025: case 12000: case 16000: case 22050: case 24000:
        samplesPerFrame = 576; coef = 72; return true;
    default: return false;
    }
}

DWORD clampDword(std::uint64_t v) { return static_cast<DWORD>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); }

lame_t newEncoder(DWORD rate, int kbps) {
    std::lock_guard lock(g_lameMutex);
    lame_t gf = lame_init();
    if (!gf) return nullptr;
    lame_set_num_channels(gf, 1);
    lame_set_in_samplerate(gf, static_cast<int>(rate));
    lame_set_out_samplerate(gf, static_cast<int>(rate));
    lame_set_mode(gf, MONO);
    lame_set_VBR(gf, vbr_off);
    lame_set_brate(gf, kbps);
    lame_set_quality(gf, 5);
    lame_set_bWriteVbrTag(gf, 0);
    if (lame_init_params(gf) < 0 || lame_get_brate(gf) != kbps) {
        lame_close(gf);
        return nullptr;
    }
    return gf;
}

void closeEncoder(lame_t gf) {
    if (!gf) return;
    std::lock_guard lock(g_lameMutex);
    lame_close(gf);
}

class Mp3Encoder final : public Converter {
public:
    Mp3Encoder(PcmSide pcm, int kbps, int spf, int coef) : pcm_(pcm), kbps_(kbps), spf_(spf), coef_(coef) {}
    ~Mp3Encoder() override { closeEncoder(gf_); }

    bool init() {
        closeEncoder(gf_);
        gf_ = newEncoder(pcm_.rate, kbps_);
        return gf_ != nullptr;
    }

    DWORD destSizeFor(DWORD srcBytes) const override {
        std::uint64_t n = srcBytes / pcm_.bytesPerSample;
        if (n == 0) return 0;
        // Every frame that the samples, the encoder's delay and the final flush can make.
        std::uint64_t frames = (n + 4 * 1152) / spf_ + 4;
        std::uint64_t frameBytes = std::uint64_t(coef_) * kbps_ * 1000 / pcm_.rate + 1;
        return clampDword(frames * frameBytes);
    }

    DWORD sourceSizeFor(DWORD dstBytes) const override {
        std::uint64_t frameBytes = std::uint64_t(coef_) * kbps_ * 1000 / pcm_.rate + 1;
        std::uint64_t frames = dstBytes / frameBytes;
        return clampDword(frames > 8 ? (frames - 8) * spf_ * pcm_.bytesPerSample : 0);
    }

    MMRESULT convert(const BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen, bool start, bool end,
                     Result& out) override {
        if ((start || flushed_ || !gf_) && !init()) return MMSYSERR_ERROR;
        flushed_ = false;
        const std::uint64_t n = srcLen / pcm_.bytesPerSample;
        std::vector<std::int16_t> pcm(std::max<std::uint64_t>(n, 1));
        readPcm(pcm_, src, n, pcm.data());
        DWORD written = 0;
        constexpr std::uint64_t kChunk = 4096;
        for (std::uint64_t i = 0; i < n; i += kChunk) {
            int m = static_cast<int>(std::min(kChunk, n - i));
            int r = lame_encode_buffer(gf_, pcm.data() + i, pcm.data() + i, m, dst + written,
                                       static_cast<int>(dstLen - written));
            if (r < 0) return r == -1 ? ACMERR_NOTPOSSIBLE : MMSYSERR_ERROR;  // -1: no room left
            written += r;
        }
        if (end) {
            int r = lame_encode_flush(gf_, dst + written, static_cast<int>(dstLen - written));
            if (r < 0) return ACMERR_NOTPOSSIBLE;
            written += r;
            flushed_ = true;
        }
        out.srcUsed = static_cast<DWORD>(n * pcm_.bytesPerSample);
        out.dstUsed = written;
        return MMSYSERR_NOERROR;
    }

private:
    PcmSide pcm_;
    int kbps_, spf_, coef_;
    lame_t gf_ = nullptr;
    bool flushed_ = false;
};

class Mp3Decoder final : public Converter {
public:
    explicit Mp3Decoder(PcmSide pcm) : pcm_(pcm) {}

    bool init() { return dec_.open(static_cast<long>(pcm_.rate)); }

    DWORD destSizeFor(DWORD srcBytes) const override {
        // The smallest frame at this rate (the lowest bit rate of its MPEG version) bounds the
        // number of frames the bytes can hold.
        int spf = 0, coef = 0;
        mpegRate(pcm_.rate, spf, coef);
        const std::uint64_t minKbps = spf == 1152 ? 32 : 8;
        std::uint64_t minFrame = std::max<std::uint64_t>(coef * minKbps * 1000 / pcm_.rate, 1);
        std::uint64_t frames = srcBytes / minFrame + 1;
        return clampDword(frames * spf * 2);
    }

    DWORD sourceSizeFor(DWORD dstBytes) const override {
        int spf = 0, coef = 0;
        mpegRate(pcm_.rate, spf, coef);
        const std::uint64_t minKbps = spf == 1152 ? 32 : 8;
        std::uint64_t minFrame = std::max<std::uint64_t>(coef * minKbps * 1000 / pcm_.rate, 1);
        return clampDword(dstBytes / (std::uint64_t(spf) * 2) * minFrame);
    }

    MMRESULT convert(const BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen, bool start, bool /*end*/,
                     Result& out) override {
        if ((start || !dec_.isOpen()) && !init()) return MMSYSERR_ERROR;
        if (!dec_.feed(src, srcLen)) return MMSYSERR_ERROR;
        const int bps = pcm_.bytesPerSample;
        std::vector<std::int16_t> pcm16(4096);
        DWORD written = 0;
        // Decodes what fits; sound beyond the room stays in the decoder for the next call.
        for (;;) {
            const std::size_t room = std::min<std::size_t>(pcm16.size(), (dstLen - written) / bps);
            if (room == 0) break;
            std::size_t got = 0;
            const auto st = dec_.read(pcm16.data(), room, got);
            writePcm(pcm_, pcm16.data(), got, dst + written);
            written += static_cast<DWORD>(got * bps);
            if (st == qel::Mp3Decoder::Status::Samples) continue;
            if (st == qel::Mp3Decoder::Status::NeedMore) break;
            return st == qel::Mp3Decoder::Status::WrongRate ? ACMERR_NOTPOSSIBLE : MMSYSERR_ERROR;
        }
        out.srcUsed = srcLen;
        out.dstUsed = written;
        return MMSYSERR_NOERROR;
    }

private:
    PcmSide pcm_;
    qel::Mp3Decoder dec_;
};

}  // namespace

MMRESULT makeMp3Converter(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::unique_ptr<Converter>& out) {
    const bool encode = src.wFormatTag == WAVE_FORMAT_PCM;
    const WAVEFORMATEX& pcmF = encode ? src : dst;
    const WAVEFORMATEX& mp3F = encode ? dst : src;
    PcmSide pcm;
    int spf = 0, coef = 0;
    if (!monoPcm(pcmF, pcm) || !mpegRate(pcm.rate, spf, coef)) return ACMERR_NOTPOSSIBLE;
    if (mp3F.nChannels != 1 || mp3F.nSamplesPerSec != pcm.rate) return ACMERR_NOTPOSSIBLE;
    if (encode) {
        int kbps = static_cast<int>(mp3F.nAvgBytesPerSec * 8 / 1000);
        auto enc = std::make_unique<Mp3Encoder>(pcm, kbps, spf, coef);
        if (kbps <= 0 || !enc->init()) return ACMERR_NOTPOSSIBLE;  // a rate and bit rate LAME refuses
        out = std::move(enc);
        return MMSYSERR_NOERROR;
    }
    auto dec = std::make_unique<Mp3Decoder>(pcm);
    if (!dec->init()) return ACMERR_NOTPOSSIBLE;
    out = std::move(dec);
    return MMSYSERR_NOERROR;
}

int mp3LeadIn(const WAVEFORMATEX& mp3) {
    int spf = 0, coef = 0;
    const int kbps = static_cast<int>(mp3.nAvgBytesPerSec * 8 / 1000);
    if (mp3.wFormatTag != WAVE_FORMAT_MPEGLAYER3 || mp3.nChannels != 1 || kbps <= 0 ||
        !mpegRate(mp3.nSamplesPerSec, spf, coef))
        return -1;
    // Asked for every block a reader decodes: the answer for each rate and bit rate LAME takes is
    // kept (a handful of pairs).
    static std::mutex mutex;
    static std::map<std::pair<DWORD, int>, int> known;
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(mp3.nSamplesPerSec, kbps);
    if (auto it = known.find(key); it != known.end()) return it->second;
    int leadIn = -1;
    if (lame_t gf = newEncoder(mp3.nSamplesPerSec, kbps)) {
        leadIn = lame_get_encoder_delay(gf) + kMp3DecoderDelay;
        closeEncoder(gf);
    }
    if (leadIn >= 0) known.emplace(key, leadIn);
    return leadIn;
}

}  // namespace qel::acm

namespace qel {

int acmMp3LeadIn(const WAVEFORMATEX* mp3) { return mp3 ? acm::mp3LeadIn(*mp3) : -1; }

}  // namespace qel
