// MPEG Layer-3: mono PCM is encoded with LAME at the constant bit rate the coded format's bytes
// per second give, and decoded with the process's MP3 decoder (win/mp3_decoder.h, mpg123). A
// START opens a fresh encoder or decoder; an END flushes the encoder, so each stretch of sound is
// a complete MP3 stream. A stretch converted in one call (START and END together, as every sound
// block is) begins with an information frame (Xing "Info" with LAME's extension: the encoder
// delay and padding), so a gapless decoder gives exactly the samples encoded. The compression
// manager's own decoding reads that frame but applies neither, as it decodes a stream without
// one: its lead-in is the same for both (acmMp3LeadIn).
#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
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

// The information frame: a frame header, side information of zeros, the Xing "Info" part (120
// bytes) and LAME's extension (36 bytes), in a frame of the stream's MPEG version and rate at
// the lowest bit rate whose frame holds them.
constexpr std::size_t kXingBytes = 120;
constexpr std::size_t kLameExtBytes = 36;

// Side information of a mono frame: 17 bytes in MPEG-1, 9 in MPEG-2 and 2.5.
std::size_t monoSideInfo(int samplesPerFrame) { return samplesPerFrame == 1152 ? 17 : 9; }

// Layer III bit rates (kbit/s) by bit-rate index 1..14.
constexpr std::array<int, 14> kMpeg1Kbps = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::array<int, 14> kMpeg2Kbps = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

struct InfoFrameSize {
    int bitrateIndex = 0;  // 0: no frame of this rate holds the information
    std::size_t bytes = 0;
};

InfoFrameSize infoFrameSize(DWORD rate, int samplesPerFrame, int coef) {
    const std::size_t need = 4 + monoSideInfo(samplesPerFrame) + kXingBytes + kLameExtBytes;
    const auto& table = samplesPerFrame == 1152 ? kMpeg1Kbps : kMpeg2Kbps;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::size_t bytes = std::size_t(coef) * std::size_t(table[i]) * 1000 / rate;
        if (bytes >= need) return {static_cast<int>(i + 1), bytes};
    }
    return {};
}

// CRC-16 with the polynomial 0x8005, bits reflected, starting from 0 (LAME's tag and music CRCs).
std::uint16_t crc16(const BYTE* p, std::size_t n, std::uint16_t crc = 0) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

void putBe(BYTE* p, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<BYTE>(v & 0xFF);
}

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
    Mp3Encoder(PcmSide pcm, int kbps, int spf, int coef)
        : pcm_(pcm), kbps_(kbps), spf_(spf), coef_(coef), info_(infoFrameSize(pcm.rate, spf, coef)) {}
    ~Mp3Encoder() override { closeEncoder(gf_); }

    bool init() {
        closeEncoder(gf_);
        gf_ = newEncoder(pcm_.rate, kbps_);
        return gf_ != nullptr;
    }

    DWORD destSizeFor(DWORD srcBytes) const override {
        std::uint64_t n = srcBytes / pcm_.bytesPerSample;
        if (n == 0) return 0;
        // Every frame that the samples, the encoder's delay and the final flush can make, and the
        // information frame.
        std::uint64_t frames = (n + 4 * 1152) / spf_ + 4;
        std::uint64_t frameBytes = std::uint64_t(coef_) * kbps_ * 1000 / pcm_.rate + 1;
        return clampDword(frames * frameBytes + info_.bytes);
    }

    DWORD sourceSizeFor(DWORD dstBytes) const override {
        std::uint64_t frameBytes = std::uint64_t(coef_) * kbps_ * 1000 / pcm_.rate + 1;
        std::uint64_t frames = dstBytes > info_.bytes ? (dstBytes - info_.bytes) / frameBytes : 0;
        return clampDword(frames > 8 ? (frames - 8) * spf_ * pcm_.bytesPerSample : 0);
    }

    MMRESULT convert(const BYTE* src, DWORD srcLen, BYTE* dst, DWORD dstLen, bool start, bool end,
                     Result& out) override {
        const bool fresh = start || flushed_ || !gf_;
        if (fresh && !init()) return MMSYSERR_ERROR;
        flushed_ = false;
        // A whole stream in this call: room for its information frame in front.
        const DWORD info = fresh && end ? static_cast<DWORD>(info_.bytes) : 0;
        if (info > dstLen) return ACMERR_NOTPOSSIBLE;
        const std::uint64_t n = srcLen / pcm_.bytesPerSample;
        std::vector<std::int16_t> pcm(std::max<std::uint64_t>(n, 1));
        readPcm(pcm_, src, n, pcm.data());
        DWORD written = info;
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
        if (info) {
            const BYTE* audio = dst + info;
            if (written >= info + 4 && audio[0] == 0xFF && (audio[1] & 0xE0) == 0xE0) {
                writeInfoFrame(dst, info, written - info, n);
            } else {  // no frame to describe: the stream as LAME made it
                std::memmove(dst, audio, written - info);
                written -= info;
            }
        }
        out.srcUsed = static_cast<DWORD>(n * pcm_.bytesPerSample);
        out.dstUsed = written;
        return MMSYSERR_NOERROR;
    }

private:
    // Fills the information frame in front of the stream's `sound` bytes (which start at
    // dst + bytes), for `samples` samples encoded and flushed.
    void writeInfoFrame(BYTE* dst, std::size_t bytes, std::size_t sound, std::uint64_t samples) const {
        BYTE* f = dst;
        const BYTE* audio = dst + bytes;
        std::memset(f, 0, bytes);
        // The stream's own frame header, at the information frame's bit rate, without padding.
        std::memcpy(f, audio, 4);
        f[2] = static_cast<BYTE>((f[2] & 0x0C) | (info_.bitrateIndex << 4));
        BYTE* x = f + 4 + monoSideInfo(spf_);
        const std::uint32_t frames = static_cast<std::uint32_t>(lame_get_frameNum(gf_));
        const std::uint32_t total = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes + sound, 0xFFFFFFFFu));
        std::memcpy(x, "Info", 4);
        putBe(x + 4, 0x0F, 4);  // frames, bytes, table of contents and quality present
        putBe(x + 8, frames, 4);
        putBe(x + 12, total, 4);
        for (int i = 0; i < 100; ++i) x[16 + i] = static_cast<BYTE>(i * 256 / 100);  // constant bit rate
        putBe(x + 116, static_cast<std::uint32_t>(std::clamp(100 - 10 * lame_get_VBR_q(gf_) - lame_get_quality(gf_), 0, 100)), 4);
        BYTE* l = x + kXingBytes;
        const std::string version = std::string("LAME") + get_lame_short_version();
        std::memcpy(l, version.data(), std::min<std::size_t>(version.size(), 9));
        l[9] = 0x01;  // revision 0, constant bit rate
        l[10] = static_cast<BYTE>(std::clamp((lame_get_lowpassfreq(gf_) + 50) / 100, 0, 255));
        l[19] = static_cast<BYTE>(lame_get_ATHtype(gf_) & 0x0F);
        l[20] = static_cast<BYTE>(std::min(kbps_, 255));
        // The encoder's delay and padding, 12 bits each: the samples in front of the first one
        // encoded and behind the last in the decoded frames.
        const std::uint64_t delay = static_cast<std::uint64_t>(std::max(lame_get_encoder_delay(gf_), 0));
        const std::uint64_t decoded = std::uint64_t(frames) * static_cast<std::uint64_t>(spf_);
        const std::uint64_t padding = decoded > delay + samples ? decoded - delay - samples : 0;
        putBe(l + 21, static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, 0xFFF) << 12 | std::min<std::uint64_t>(padding, 0xFFF)), 3);
        putBe(l + 28, total, 4);
        putBe(l + 32, crc16(audio, sound), 2);
        putBe(l + 34, crc16(f, static_cast<std::size_t>(l + 34 - f)), 2);
    }

    PcmSide pcm_;
    int kbps_, spf_, coef_;
    InfoFrameSize info_;
    lame_t gf_ = nullptr;
    bool flushed_ = false;
};

class Mp3Decoder final : public Converter {
public:
    explicit Mp3Decoder(PcmSide pcm) : pcm_(pcm) {}

    // Every frame's sound, as for a stream without an information frame.
    bool init() { return dec_.open(static_cast<long>(pcm_.rate), false); }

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
