#include "devices/bt878.h"

namespace qel::sound {

TBt878::TBt878(int number) : number_(number) {}
TBt878::~TBt878() = default;

int TBt878::Open(SoundDevPar* rec) {
    rec_ = rec;
    return 0;
}

void TBt878::ChannelOn(int) {}
void TBt878::ChannelOff(int) {}
AudioBlockPtr TBt878::PopBlock(int) { return nullptr; }
int TBt878::GetAlarm(int) { return 0; }
void TBt878::ClearAlarm(int) {}
int TBt878::TakeAlarm(int) { return 0; }

}  // namespace qel::sound
