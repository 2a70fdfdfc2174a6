#include "devices/tw6816.h"

namespace qel::sound {

TTw6816::TTw6816(int boardIndex) : boardIndex_(boardIndex) {}
TTw6816::~TTw6816() = default;

int TTw6816::Open(SoundDevPar* rec) {
    rec_ = rec;
    return 0;
}

void TTw6816::ChannelOn(int) {}
void TTw6816::ChannelOff(int) {}
AudioBlockPtr TTw6816::PopBlock(int) { return nullptr; }
int TTw6816::GetAlarm(int) { return 0; }
void TTw6816::ClearAlarm(int) {}
int TTw6816::TakeAlarm(int) { return 0; }

}  // namespace qel::sound
