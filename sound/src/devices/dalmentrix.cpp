#include "devices/dalmentrix.h"

namespace qel::sound {

TDalmentrix::TDalmentrix(int number) : number_(number) {}
TDalmentrix::~TDalmentrix() = default;

int TDalmentrix::Open(SoundDevPar* rec) {
    rec_ = rec;
    return 0;
}

void TDalmentrix::ChannelOn(int) {}
void TDalmentrix::ChannelOff(int) {}
AudioBlockPtr TDalmentrix::PopBlock(int) { return nullptr; }
int TDalmentrix::GetAlarm(int) { return 0; }
void TDalmentrix::ClearAlarm(int) {}
int TDalmentrix::TakeAlarm(int) { return 0; }

}  // namespace qel::sound
