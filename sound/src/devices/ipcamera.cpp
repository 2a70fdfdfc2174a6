#include "devices/ipcamera.h"

namespace qel::sound {

TIPCamera::TIPCamera() = default;
TIPCamera::~TIPCamera() = default;

int TIPCamera::Open(SoundDevPar* rec) {
    rec_ = rec;
    return 0;
}

void TIPCamera::ChannelOn(int) {}
void TIPCamera::ChannelOff(int) {}
AudioBlockPtr TIPCamera::PopBlock(int) { return nullptr; }
int TIPCamera::GetAlarm(int) { return 0; }
void TIPCamera::ClearAlarm(int) {}
int TIPCamera::TakeAlarm(int) { return 0; }

}  // namespace qel::sound
