// The configuration seam of the conversion code. With the configuration model built in, it
// forwards to the record accessors, the wave-format builders and the error sink there; without
// it (a build of this folder alone) it reads the record fields at their fixed offsets and builds
// the formats from the same table of templates.
#include "convert/conv_config.h"

#include <cstring>
#include <mutex>

#if __has_include("config/wave_formats.h")
#include "config/error_sink.h"
#include "config/sound_dev_par.h"
#include "config/wave_formats.h"
#define QEL_CONVERT_WITH_CONFIG 1
#endif

namespace qel::sound::convcfg {
namespace {

std::mutex g_observerMutex;
std::function<void(const char*)>& observer() {
    static auto* o = new std::function<void(const char*)>;
    return *o;
}

}  // namespace

#if QEL_CONVERT_WITH_CONFIG

bool ReadDeviceFormat(const SoundDevPar* rec, DeviceFormat& out) {
    if (!rec) return false;
    out.kind = SoundDevPar::GetKind(rec);
    out.rate = SoundDevPar::GetRate(rec);
    out.bits = SoundDevPar::GetBits(rec);
    out.formatTag = SoundDevPar::GetFormatTag(rec);
    return true;
}

void MakeConvFormats(int bits, std::uint32_t rate, int formatTag, WAVEFORMATEX* pcm, WAVEFORMATEX* target) {
    ::MakeConvFormats(bits, rate, formatTag, reinterpret_cast<PcmFormat*>(pcm), reinterpret_cast<TargetFormat*>(target));
}

#else

namespace {
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
}  // namespace

bool ReadDeviceFormat(const SoundDevPar* rec, DeviceFormat& out) {
    if (!rec) return false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(rec);
    out.kind = u16(p + 0);         // Kind
    out.rate = u32(p + 116);       // Rate
    out.bits = p[120];             // Bits
    out.formatTag = u16(p + 122);  // FormatTag
    return true;
}

void MakeConvFormats(int bits, std::uint32_t rate, int formatTag, WAVEFORMATEX* pcm, WAVEFORMATEX* target) {
    // Source: mono PCM.
    std::memset(pcm, 0, 20);
    pcm->wFormatTag = WAVE_FORMAT_PCM;
    pcm->nChannels = 1;
    pcm->nSamplesPerSec = rate;
    pcm->nBlockAlign = static_cast<WORD>((bits + 7) / 8);
    pcm->nAvgBytesPerSec = pcm->nBlockAlign * rate;
    pcm->wBitsPerSample = static_cast<WORD>(bits);

    // Destination: the coded format's template (only the low 16 bits of the rate are kept).
    std::memset(target, 0, 84);
    auto* t = reinterpret_cast<std::uint8_t*>(target);
    const DWORD r16 = rate & 0xFFFF;
    switch (formatTag) {
    case WAVE_FORMAT_PCM:
        target->wFormatTag = WAVE_FORMAT_PCM;
        target->nChannels = 1;
        target->nSamplesPerSec = rate;
        target->nBlockAlign = static_cast<WORD>(bits / 8);
        target->nAvgBytesPerSec = target->nBlockAlign * rate;
        target->wBitsPerSample = static_cast<WORD>(bits);
        break;
    case WAVE_FORMAT_IMA_ADPCM: {
        auto* f = reinterpret_cast<IMAADPCMWAVEFORMAT*>(t);
        f->wfx = {WAVE_FORMAT_IMA_ADPCM, 1, r16, r16 == 16000 ? 8110u : 4055u, 256, 4, 2};
        f->wSamplesPerBlock = 505;
        break;
    }
    case WAVE_FORMAT_DSPGROUP_TRUESPEECH: {
        auto* f = reinterpret_cast<TRUESPEECHWAVEFORMAT*>(t);
        f->wfx = {WAVE_FORMAT_DSPGROUP_TRUESPEECH, 1, r16, 1067, 32, 1, 32};
        f->wRevision = 1;
        f->nSamplesPerBlock = 240;
        break;
    }
    case WAVE_FORMAT_GSM610: {
        auto* f = reinterpret_cast<GSM610WAVEFORMAT*>(t);
        DWORD bps = 1625;
        if (r16 == 4000) bps = 812;
        if (r16 == 16000) bps = 3250;
        if (r16 == 32000) bps = 6500;
        f->wfx = {WAVE_FORMAT_GSM610, 1, r16, bps, 65, 0, 2};
        f->wSamplesPerBlock = 320;
        break;
    }
    case WAVE_FORMAT_MPEGLAYER3: {
        auto* f = reinterpret_cast<MPEGLAYER3WAVEFORMAT*>(t);
        f->wfx = {WAVE_FORMAT_MPEGLAYER3, 1, r16, r16 == 16000 ? 2000u : 1000u, 1, 0, 12};
        f->wID = 1;
        f->fdwFlags = 2;
        f->nBlockSize = 72;
        f->nFramesPerBlock = 1;
        f->nCodecDelay = 1393;
        break;
    }
    default: break;  // unknown: 84 zero bytes
    }
}

#endif

void ShowError(const char* text) {
#if QEL_CONVERT_WITH_CONFIG
    ::ShowErrorText(text);
#endif
    std::function<void(const char*)> o;
    {
        std::lock_guard lock(g_observerMutex);
        o = observer();
    }
    if (o) o(text);
}

void SetErrorObserver(std::function<void(const char*)> o) {
    std::lock_guard lock(g_observerMutex);
    observer() = std::move(o);
}

}  // namespace qel::sound::convcfg
