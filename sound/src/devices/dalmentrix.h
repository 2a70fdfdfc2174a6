// USB voice recorder.
// The engine's interface to the device; capture comes with the device's own module, until then
// the device does not open.
#pragma once
#include "block/audio_block_ptr.h"
#include "engine/capture_device.h"
#include "engine/config_bridge.h"

namespace qel::sound {

class TDalmentrix {
public:
    static constexpr ChannelAddress kChannelAddress = ChannelAddress::LocalIndex;
    static constexpr bool kShared = false;

    explicit TDalmentrix(int number);
    ~TDalmentrix();
    TDalmentrix(const TDalmentrix&) = delete;
    TDalmentrix& operator=(const TDalmentrix&) = delete;

    // 1 when the device runs with the record's settings, 0 when it cannot.
    int Open(SoundDevPar* rec);
    // Channel operations take the channel's local index (ChanIndex).
    void ChannelOn(int chan);
    void ChannelOff(int chan);
    AudioBlockPtr PopBlock(int chan);
    int GetAlarm(int chan);
    void ClearAlarm(int chan);
    // Reads the alarm latch and clears it in one step.
    int TakeAlarm(int chan);

    int number() const { return number_; }
    SoundDevPar* record() const { return rec_; }

private:
    int number_;
    SoundDevPar* rec_ = nullptr;
};

static_assert(CaptureDevice<TDalmentrix>);

}  // namespace qel::sound
