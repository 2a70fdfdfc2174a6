#include "config/defaults.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/wave_formats.h"

namespace {

template <class T>
void put(SoundDevPar* rec, std::size_t off, T v) {
    std::memcpy(SoundDevPar::Bytes(rec) + off, &v, sizeof v);
}

// Offsets of the kind-specific head fields (0: the kind has none).
struct KindHead {
    std::size_t rateCount, rates, bufferCount, queueDepth, blockMs, inputLevel;
};
KindHead kindHead(int kind) {
    switch (kind) {
        case kKindSoundCard: return {128, 132, 164, 165, 166, 168};
        case kKindVoiceRecorder: return {0, 0, 0, 165, 166, 0};
        case kKindBt878: return {128, 132, 0, 165, 166, 168};
        case kKindTw6816: return {128, 132, 0, 165, 166, 0};
        case kKindIpCamera: return {0, 0, 0, 633, 634, 0};
        default: return {0, 0, 0, 0, 0, 0};
    }
}

}  // namespace

SoundDevPar* MakeDefaultSoundDevPar(const SoundDevDefaults& d) {
    const SoundDevKindInfo* k = GetSoundDevKindInfo(d.kind);
    SoundDevPar* rec = SoundDevPar::Create(d.kind);
    if (!k || !rec) return rec;
    SoundDevPar::SetName(rec, (std::string(k->word) + std::to_string(d.hwIndex)).c_str());
    SoundDevPar::SetCaption(rec, d.caption);
    SoundDevPar::SetHwIndex(rec, d.hwIndex);
    SoundDevPar::SetDevNumber(rec, d.devNumber);

    int count = k->maxChannels;
    DWORD rate = 8000;
    int bits = 8;
    int tag = WAVE_FORMAT_IMA_ADPCM;
    DWORD cap = CAP_ALL_16;
    DWORD use = USE_ENABLED | USE_FLAG16;
    int srcChannels = 1;
    int srcBits = 8;
    switch (d.kind) {
        case kKindSoundCard:
            count = d.channels == 0xFFFF ? 2 : std::clamp(d.channels, 1, 2);
            rate = 16000;
            bits = 16;
            cap |= CAP_KIND_SOUNDCARD | CAP_KIND_8 | CAP_DEVICE_PAGE;
            use = USE_ENABLED;
            srcChannels = count;
            break;
        case kKindPhoneLine:
            count = std::clamp(d.channels, 0, static_cast<int>(k->maxChannels));
            rate = 0;
            bits = 0;
            tag = 0;
            cap |= CAP_KIND_OTHER;
            break;
        case kKindVoiceRecorder:
            bits = 16;
            cap |= CAP_KIND_OTHER | CAP_DEVICE_PAGE;
            srcBits = 16;
            break;
        case kKindBt878:
            bits = d.express ? 16 : 8;
            cap |= CAP_KIND_OTHER | CAP_KIND_8 | CAP_DEVICE_PAGE;
            if (d.express) use = USE_BT_EXPRESS;
            break;
        case kKindTw6816:
            cap |= CAP_KIND_OTHER | CAP_DEVICE_PAGE;
            break;
        case kKindIpCamera:
            count = std::clamp(d.channels, 1, 4);
            cap |= CAP_KIND_OTHER | CAP_DEVICE_PAGE;
            srcBits = 16;
            break;
    }
    SoundDevPar::SetRate(rec, rate);
    SoundDevPar::SetBits(rec, bits);
    SoundDevPar::SetFormatTag(rec, tag);
    SoundDevPar::SetChannelCount(rec, count);
    SoundDevPar::SetCapFlags(rec, cap);
    SoundDevPar::SetUseFlags(rec, use);

    const KindHead h = kindHead(d.kind);
    if (h.rateCount && d.kind != kKindSoundCard) {
        put<WORD>(rec, h.rateCount, 2);
        put<DWORD>(rec, h.rates, 8000);
        put<DWORD>(rec, h.rates + 4, 16000);
    }
    if (h.bufferCount) put<BYTE>(rec, h.bufferCount, 2);
    if (h.queueDepth) put<BYTE>(rec, h.queueDepth, 4);
    if (h.blockMs) put<WORD>(rec, h.blockMs, 1010);
    if (h.inputLevel) put<WORD>(rec, h.inputLevel, 80);

    for (int i = 0; i < count; ++i) {
        SoundDevPar::SetChanIndex(rec, i, i);
        if (d.kind != kKindSoundCard) SoundDevPar::SetChanLive(rec, i, 1);
        const std::size_t b = k->firstChan + static_cast<std::size_t>(i) * k->chanSize;
        switch (d.kind) {
            case kKindSoundCard:
            case kKindBt878:
                SoundDevPar::SetChanLong(rec, i, 100);
                SoundDevPar::SetChanGain(rec, i, 1.0f);
                break;
            case kKindPhoneLine:
                put<float>(rec, b + 52, 1.6f);  // hardware gain
                put<LONG>(rec, b + 56, 100);    // AGC time
                put<WORD>(rec, b + 60, 2);      // 2 bits per sample
                break;
            case kKindTw6816:
                put<WORD>(rec, b + 40, 3);
                put<float>(rec, b + 48, 1.0f);
                SoundDevPar::SetChanGain(rec, i, 1.0f);
                break;
            case kKindIpCamera:
                put<float>(rec, b + 44, 1.0f);
                SoundDevPar::SetChanGain(rec, i, 1.0f);
                break;
            default:
                SoundDevPar::SetChanGain(rec, i, 1.0f);
                break;
        }
    }

    if (k->srcFormat) {
        PcmFormat src;
        TargetFormat dst;
        MakePcmFormat(&src, srcChannels, srcBits, 8000);
        MakeTargetFormat(srcBits, 8000, WAVE_FORMAT_IMA_ADPCM, &dst, nullptr);
        std::memcpy(SoundDevPar::Bytes(rec) + k->srcFormat, src.bytes, sizeof src.bytes);
        std::memcpy(SoundDevPar::Bytes(rec) + k->dstFormat, dst.bytes, sizeof dst.bytes);
    }
    return rec;
}

SoundDevOutPar* MakeDefaultSoundDevOutPar(int deviceId, const char* product, int channels,
                                          bool hasVolume, bool selected) {
    SoundDevOutPar* rec = NewSoundDevOutPar();
    if (!rec) return nullptr;
    rec->Kind = 1;
    std::string name = "OutputDevice" + std::to_string(deviceId);
    std::strncpy(rec->Name, name.c_str(), sizeof rec->Name - 1);
    if (product) std::strncpy(rec->Product, product, sizeof rec->Product - 1);
    rec->CapFlags = 0x82 | (hasVolume ? 0x100 : 0);
    rec->UseFlags = selected ? USE_SELECTED_OUTPUT : 0;
    rec->DeviceId = static_cast<WORD>(deviceId);
    rec->Volume = 70;
    rec->Channels = static_cast<BYTE>(channels == 0xFFFF ? 2 : channels);
    return rec;
}
