#include "devices/soundblaster_settings.h"

#include <algorithm>
#include <cstring>

#include "config/defaults.h"
#include "config/sound_dev_par.h"

namespace qel::sound {

namespace {

// Samples in one block of the codec of a format tag (1 for PCM).
std::uint32_t CodecBlockSamples(int formatTag) {
    switch (formatTag) {
        case WAVE_FORMAT_IMA_ADPCM: return 505;
        case WAVE_FORMAT_DSPGROUP_TRUESPEECH: return 240;
        case WAVE_FORMAT_GSM610: return 320;
        case WAVE_FORMAT_MPEGLAYER3: return 1152;
        default: return 1;
    }
}

}  // namespace

std::uint32_t MinBlockMs(int formatTag, std::uint32_t rate) {
    if (rate == 0) return 1;
    const std::uint64_t samples = CodecBlockSamples(formatTag);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (samples * 1000 + rate - 1) / rate));
}

CardSettings ReadCardSettings(const SoundDevPar* rec) {
    CardSettings s;
    if (SoundDevPar::GetKind(rec) != kKindSoundCard) return s;
    s.hwIndex = SoundDevPar::GetHwIndex(rec);
    s.useFlags = SoundDevPar::GetUseFlags(rec);
    s.rate = SoundDevPar::GetRate(rec);
    s.bits = SoundDevPar::GetBits(rec);
    s.formatTag = SoundDevPar::GetFormatTag(rec);
    // Only as many channels as the record has room for in this kind.
    s.channelCount = std::clamp(SoundDevPar::GetChannelCount(rec), 0, kMaxCardChannels);
    // No buffer would capture nothing: a record stored before the field existed (extended with
    // zeros when read) gets the count discovery gives.
    s.bufferCount = SoundDevPar::GetBufferCount(rec);
    if (s.bufferCount == 0) s.bufferCount = kDefaultCardBufferCount;
    s.queueDepth = SoundDevPar::GetQueueDepth(rec);
    // A block shorter than one block of the codec would never convert.
    s.blockMs = std::max<std::uint32_t>(static_cast<std::uint32_t>(SoundDevPar::GetBlockMs(rec)),
                                       MinBlockMs(s.formatTag, s.rate));
    s.inputLevel = SoundDevPar::GetInputLevel(rec);
    for (int u = 0; u < s.channelCount; ++u) s.chan[u] = CardChanIdentity(rec, u);
    return s;
}

CardChannelSettings CardChanIdentity(const SoundDevPar* rec, int chan) {
    CardChannelSettings c;
    if (chan < 0 || chan >= kMaxCardChannels) return c;
    if (const char* n = SoundDevPar::GetChanName(rec, chan)) std::memcpy(c.name, n, sizeof c.name);
    c.number = static_cast<std::uint16_t>(SoundDevPar::GetChanNumber(rec, chan));
    c.tag = static_cast<std::uint16_t>(SoundDevPar::GetChanTag(rec, chan));
    return c;
}

std::uint16_t CardChanFlags(const SoundDevPar* rec, int chan) {
    if (chan < 0 || chan >= kMaxCardChannels) return 0;
    return static_cast<std::uint16_t>(SoundDevPar::GetChanFlags(rec, chan));
}

float CardChanGain(const SoundDevPar* rec, int chan) {
    if (chan < 0 || chan >= kMaxCardChannels) return 1.0f;
    return SoundDevPar::GetChanGain(rec, chan);
}

std::uint8_t CardChanThreshold(const SoundDevPar* rec, int chan) {
    if (chan < 0 || chan >= kMaxCardChannels) return 0;
    return static_cast<std::uint8_t>(SoundDevPar::GetChanThreshold(rec, chan));
}

}  // namespace qel::sound
