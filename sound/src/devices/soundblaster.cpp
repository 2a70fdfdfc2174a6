#include "devices/soundblaster.h"

namespace qel::sound {

TSoundBlaster::TSoundBlaster(int cardNumber) : cardNumber_(cardNumber) {}
TSoundBlaster::~TSoundBlaster() = default;

int TSoundBlaster::Open(SoundDevPar* rec) {
    rec_ = rec;
    return 0;
}

void TSoundBlaster::ChannelOn(int) {}
void TSoundBlaster::ChannelOff(int) {}
AudioBlockPtr TSoundBlaster::PopBlock(int) { return nullptr; }
int TSoundBlaster::GetAlarm(int) { return 0; }
void TSoundBlaster::ClearAlarm(int) {}
int TSoundBlaster::TakeAlarm(int) { return 0; }

}  // namespace qel::sound
