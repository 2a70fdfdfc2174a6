// The configuration seam of the conversion code: it forwards to the record accessors, the
// wave-format builders and the error sink of the configuration model.
#include "convert/conv_config.h"

#include <mutex>

#include "config/error_sink.h"
#include "config/sound_dev_par.h"
#include "config/wave_formats.h"

namespace qel::sound::convcfg {
namespace {

std::mutex g_observerMutex;
std::function<void(const char*)>& observer() {
    static auto* o = new std::function<void(const char*)>;
    return *o;
}

}  // namespace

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

void ShowError(const char* text) {
    ::ShowErrorText(text);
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
