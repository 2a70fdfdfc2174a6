#include "devices/vostrelline.h"

namespace qel::sound {

TVostrelLine::TVostrelLine() = default;
TVostrelLine::~TVostrelLine() = default;

int TVostrelLine::Open(SoundDevPar* rec) {
    rec_ = rec;
    return 0;
}

void TVostrelLine::ChannelOn(int) {}
void TVostrelLine::ChannelOff(int) {}
AudioBlockPtr TVostrelLine::PopBlock(int) { return nullptr; }
int TVostrelLine::GetAlarm(int) { return 0; }
void TVostrelLine::ClearAlarm(int) {}
int TVostrelLine::TakeAlarm(int) { return 0; }

}  // namespace qel::sound
