/*
 * Loads the capture library at run time with dlopen and fills each of SoundHost's public function
 * pointers by dlsym; the destructor unloads it. Callers use the pointers only after load returns
 * true, because an export that is not found leaves its pointer null.
 */
#include "sound_host.h"

#include <dlfcn.h>

namespace qel::centre {

SoundHost::~SoundHost() {
    if (handle_) dlclose(handle_);
}

bool SoundHost::load(const std::string& library, std::string& error) {
    // RTLD_NOW resolves all of the library's symbols here, so a missing dependency fails at load
    // rather than at the first call. RTLD_LOCAL keeps its symbols out of the global namespace.
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* e = dlerror();
        error = e ? e : ("cannot load " + library);
        return false;
    }
    bool ok = true;
    // bind carries on after a miss, so error lists every missing export, for example "missing
    // export _QelSound_Open, missing export _QelSound_Close".
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle_, name));
        if (!fn) {
            error += std::string(error.empty() ? "" : ", ") + "missing export " + name;
            ok = false;
        }
    };
    bind(Open, "_QelSound_Open");
    bind(Close, "_QelSound_Close");
    bind(GetData, "_QelSound_GetData");
    bind(GetAlarm, "_QelSound_GetAlarm");
    bind(GetPosition, "_QelSound_GetPosition");
    bind(ChannelOn, "_QelSound_ChannelOn");
    bind(ChannelOff, "_QelSound_ChannelOff");
    bind(PlayData, "_QelSound_PlayData");
    bind(PlayDataEX, "_QelSound_PlayDataEX");
    bind(PlayAlarmMusic, "_QelSound_PlayAlarmMusic");
    bind(StopPlayAlarmMusic, "_QelSound_StopPlayAlarmMusic");
    bind(GetGlobalChannelName, "_QelSound_GetGlobalChannelName");
    bind(ResetSound, "_QelSound_ResetSound");
    bind(SetPlayVolume, "_QelSound_SetPlayVolume");
    bind(CapturePlay, "_QelSound_CapturePlay");
    return ok;
}

}  // namespace qel::centre
