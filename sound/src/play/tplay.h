// Block playback on one wave-out device. This is the interface the engine uses; until the
// playback module is in, the object accepts settings but plays nothing.
#pragma once
#include <atomic>

namespace qel::sound {

class TPlay {
public:
    TPlay(int deviceId, int volume);
    ~TPlay();
    TPlay(const TPlay&) = delete;
    TPlay& operator=(const TPlay&) = delete;

    // 0 queued (also 0 while capture play is on), 1 not played, -1 conversion failed, -2 null block.
    int Play(int deviceId, const void* block);
    // As Play, not held back by capture play; pcmOut receives the PCM prefix and bytes when queued.
    int PlayEx(int deviceId, const void* block, char* pcmOut);
    double GetPlayTime();
    void ClearPlayBlocks();
    void SetCapturePlay(int on);
    void SetVolume(int percent);
    void SetAlarmFlag();
    void ClearAlarmFlag();

    int deviceId() const { return deviceId_; }
    int volume() const { return volume_.load(); }
    bool capturePlay() const { return capturePlay_.load(); }

private:
    int deviceId_;
    std::atomic<int> volume_;
    std::atomic<bool> capturePlay_{false};
    std::atomic<bool> alarmFlag_{false};
};

}  // namespace qel::sound
