/*
 * Builds the default records a configuration starts from. MakeDefaultSoundDevPar creates a zeroed
 * record of the given kind, names it from the kind's word and hardware index, and sets head and
 * per-channel fields to values chosen per kind. For kinds whose record holds formats, it also
 * writes a PCM source and an 8000 Hz IMA ADPCM target. MakeDefaultSoundDevOutPar fills a zeroed
 * output record, and CameraCaptureFormat picks the rate and bits a camera codec is captured at.
 */
#include "config/defaults.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/wave_formats.h"

// Returns null when the kind is unknown or allocation fails, since Create then yields null.
SoundDevPar* MakeDefaultSoundDevPar(const SoundDevDefaults& d) {
    const SoundDevKindInfo* k = GetSoundDevKindInfo(d.kind);
    SoundDevPar* rec = SoundDevPar::Create(d.kind);
    if (!k || !rec) return rec;
    // For example, the word SoundBlaster with hardware index 0 gives SoundBlaster0; SetName keeps
    // at most 31 characters.
    SoundDevPar::SetName(rec, (std::string(k->word) + std::to_string(d.hwIndex)).c_str());
    SoundDevPar::SetCaption(rec, d.caption);
    SoundDevPar::SetHwIndex(rec, d.hwIndex);
    SoundDevPar::SetDevNumber(rec, d.devNumber);

    // Defaults for kinds the switch leaves alone: the kind's maximum channel count and 8-bit IMA
    // ADPCM at 8000 Hz.
    int count = k->maxChannels;
    DWORD rate = 8000;
    int bits = 8;
    int tag = WAVE_FORMAT_IMA_ADPCM;
    DWORD cap = CAP_ALL_16;
    DWORD use = USE_ENABLED | USE_FLAG16;
    int srcChannels = 1;
    int srcBits = 8;
    DWORD srcRate = 8000;
    switch (d.kind) {
        case kKindSoundCard:
            // 0xFFFF gives 2; other counts are clamped to 1..2, so 0 gives 1 and 5 gives 2.
            count = d.channels == 0xFFFF ? 2 : std::clamp(d.channels, 1, 2);
            rate = 16000;
            bits = 16;
            cap |= CAP_KIND_SOUNDCARD | CAP_KIND_8 | CAP_DEVICE_PAGE;
            use = USE_ENABLED;
            srcChannels = count;
            if (d.firstRate) srcRate = d.firstRate;
            break;
        case kKindPhoneLine:
            count = std::clamp(d.channels, 0, static_cast<int>(k->maxChannels));
            // Zero rate, bits and tag. This kind's table row also has format offsets of 0, so no
            // formats are written below.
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
            // Express boards replace the use flags outright, dropping USE_ENABLED and USE_FLAG16.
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
    // The channel count must be set before the loop below, because the channel setters accept only
    // indices below it.
    SoundDevPar::SetChannelCount(rec, count);
    SoundDevPar::SetCapFlags(rec, cap);
    SoundDevPar::SetUseFlags(rec, use);

    // Kinds without one of these fields ignore its setter.
    if (d.kind != kKindSoundCard) {  // a card's rates are what it accepts: the caller's to set
        const DWORD rates[] = {8000, 16000};
        SoundDevPar::SetRates(rec, rates, 2);
    }
    SoundDevPar::SetBufferCount(rec, kDefaultCardBufferCount);
    SoundDevPar::SetQueueDepth(rec, 4);
    SoundDevPar::SetBlockMs(rec, 1010);
    SoundDevPar::SetInputLevel(rec, 80);

    for (int i = 0; i < count; ++i) {
        SoundDevPar::SetChanIndex(rec, i, i);
        if (d.kind != kKindSoundCard) SoundDevPar::SetChanLive(rec, i, 1);
        switch (d.kind) {
            case kKindSoundCard:
            case kKindBt878:
                // Only these two kinds have a long field in chanFields; for the others SetChanLong
                // writes nothing.
                SoundDevPar::SetChanLong(rec, i, 100);
                SoundDevPar::SetChanGain(rec, i, 1.0f);
                break;
            case kKindPhoneLine:
                SoundDevPar::SetChanGainHw(rec, i, 1.6f);
                SoundDevPar::SetChanAgcTime(rec, i, 100);
                SoundDevPar::SetChanFormat(rec, i, 2);  // 2 bits per sample
                break;
            case kKindTw6816:
                SoundDevPar::SetChanDriverWord(rec, i, 3);
                SoundDevPar::SetChanHwGain(rec, i, 1.0f);
                SoundDevPar::SetChanGain(rec, i, 1.0f);
                break;
            case kKindIpCamera:
                SoundDevPar::SetChanHwGain(rec, i, 1.0f);
                SoundDevPar::SetChanGain(rec, i, 1.0f);
                break;
            default:
                SoundDevPar::SetChanGain(rec, i, 1.0f);
                break;
        }
    }

    // Kinds with a source-format offset of 0 skip this. The target is always 8000 Hz IMA ADPCM at
    // the source's bits, even when a sound card's source runs at its first rate.
    if (k->srcFormat) {
        PcmFormat src;
        TargetFormat dst;
        MakePcmFormat(&src, srcChannels, srcBits, srcRate);
        MakeTargetFormat(srcBits, 8000, WAVE_FORMAT_IMA_ADPCM, &dst, nullptr);
        std::memcpy(SoundDevPar::GetSrcFormat(rec), src.bytes, sizeof src.bytes);
        std::memcpy(SoundDevPar::GetDstFormat(rec), dst.bytes, sizeof dst.bytes);
    }
    return rec;
}

// The record is calloc-zeroed, so copying at most size - 1 bytes leaves the last byte of Name and
// Product as terminator. A null product leaves Product empty, and a channel count of 0xFFFF gives
// 2.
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

// Codec 1 keeps the stream's own rate and bits; codecs 5, 10, 20 and 21 give 8000 Hz 16-bit; any
// other codec gives 8000 Hz 8-bit.
CameraSamples CameraCaptureFormat(int codec, DWORD formatRate, int formatBits) {
    if (codec == 1) return {formatRate, formatBits};
    if (codec == 5 || codec == 10 || codec == 20 || codec == 21) return {8000, 16};
    return {8000, 8};
}
