#include "play/tplay.h"

namespace qel::sound {

TPlay::TPlay(int deviceId, int volume) : deviceId_(deviceId), volume_(volume) {}
TPlay::~TPlay() = default;

int TPlay::Play(int deviceId, const void* block) {
    if (capturePlay_.load()) return 0;
    return PlayEx(deviceId, block, nullptr);
}

int TPlay::PlayEx(int, const void* block, char*) {
    if (!block) return -2;
    return 1;  // no output yet: not played
}

double TPlay::GetPlayTime() { return 0.0; }
void TPlay::ClearPlayBlocks() {}
void TPlay::SetCapturePlay(int on) {
    if (on && !capturePlay_.load()) ClearPlayBlocks();
    capturePlay_.store(on != 0);
}
void TPlay::SetVolume(int percent) { volume_.store(percent); }
void TPlay::SetAlarmFlag() { alarmFlag_.store(true); }
void TPlay::ClearAlarmFlag() { alarmFlag_.store(false); }

}  // namespace qel::sound
