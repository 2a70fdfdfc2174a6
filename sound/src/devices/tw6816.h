// TW6816 capture board.
// The engine's interface to the device; capture comes with the device's own module, until then
// the device does not open.
#pragma once
#include "block/audio_block_ptr.h"
#include "engine/capture_device.h"
#include "engine/config_bridge.h"

namespace qel::sound {

class TTw6816 {
public:
    static constexpr ChannelAddress kChannelAddress = ChannelAddress::LocalIndex;
    static constexpr bool kShared = false;

    explicit TTw6816(int boardIndex);
    ~TTw6816();
    TTw6816(const TTw6816&) = delete;
    TTw6816& operator=(const TTw6816&) = delete;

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

    int boardIndex() const { return boardIndex_; }
    SoundDevPar* record() const { return rec_; }

private:
    int boardIndex_;
    SoundDevPar* rec_ = nullptr;
};

static_assert(CaptureDevice<TTw6816>);

}  // namespace qel::sound
