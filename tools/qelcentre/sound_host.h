// The capture library as the centre application sees it: loaded at run time by name, every
// export looked up, called only through the public header's types.
#pragma once
#include <string>

#include "qelsound/qelsound.h"

namespace qel::centre {

class SoundHost {
public:
    SoundHost() = default;
    ~SoundHost();
    SoundHost(const SoundHost&) = delete;
    SoundHost& operator=(const SoundHost&) = delete;

    // Loads the library (a path, or a name the dynamic loader finds) and resolves every export.
    bool load(const std::string& library, std::string& error);

    QelSound_Open_t Open = nullptr;
    QelSound_Close_t Close = nullptr;
    QelSound_GetData_t GetData = nullptr;
    QelSound_GetAlarm_t GetAlarm = nullptr;
    QelSound_GetPosition_t GetPosition = nullptr;
    QelSound_ChannelOn_t ChannelOn = nullptr;
    QelSound_ChannelOff_t ChannelOff = nullptr;
    QelSound_PlayData_t PlayData = nullptr;
    QelSound_PlayDataEX_t PlayDataEX = nullptr;
    QelSound_PlayAlarmMusic_t PlayAlarmMusic = nullptr;
    QelSound_StopPlayAlarmMusic_t StopPlayAlarmMusic = nullptr;
    QelSound_GetGlobalChannelName_t GetGlobalChannelName = nullptr;
    QelSound_ResetSound_t ResetSound = nullptr;
    QelSound_SetPlayVolume_t SetPlayVolume = nullptr;
    QelSound_CapturePlay_t CapturePlay = nullptr;

private:
    void* handle_ = nullptr;
};

}  // namespace qel::centre
