// The phone-line adapters, one object shared by all of them.
// The engine's interface to the device; capture comes with the device's own module, until then
// the device does not open.
#pragma once
#include "block/audio_block_ptr.h"
#include "engine/capture_device.h"
#include "engine/config_bridge.h"

namespace qel::sound {

class TVostrelLine {
public:
    static constexpr ChannelAddress kChannelAddress = ChannelAddress::GlobalNumber;
    static constexpr bool kShared = true;

    TVostrelLine();
    ~TVostrelLine();
    TVostrelLine(const TVostrelLine&) = delete;
    TVostrelLine& operator=(const TVostrelLine&) = delete;

    // 1 when the device runs with the record's settings, 0 when it cannot.
    int Open(SoundDevPar* rec);
    // Channel operations take the channel's global channel number.
    void ChannelOn(int chan);
    void ChannelOff(int chan);
    AudioBlockPtr PopBlock(int chan);
    int GetAlarm(int chan);
    void ClearAlarm(int chan);
    // Reads the alarm latch and clears it in one step.
    int TakeAlarm(int chan);

    SoundDevPar* record() const { return rec_; }

private:
    SoundDevPar* rec_ = nullptr;
};

static_assert(CaptureDevice<TVostrelLine>);

}  // namespace qel::sound
