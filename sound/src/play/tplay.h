// Block playback on one wave-out device. The host hands in audio blocks of any channel and
// device kind; each is turned into PCM (a compression-manager stream for the 72-byte kinds, the
// phone-line decoder library for voice records), put into one of three output buffers, and a
// play thread hands the buffers to the device in order. The position is reported as the
// recorded time of the sound now leaving the loudspeaker.
//
// Threads: the play calls (PlayBlock, ClearPlayBlocks, SetCapturePlay) run under the process's
// play lock, so never two at once; the play thread, the device's done callback and GetPlayTime
// run beside them. All of them share the buffer state under one small internal lock, which is
// never held across a wave-out call.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "play/play_hand_over.h"
#include "win/wave.h"

namespace qel {
struct AudioBlockHeader;
}

namespace qel::sound {

// What a buffer of the capture library's playback adds: the recorded time of its sound.
struct TimedSlot : PlaySlot {
    std::uint32_t durationMs = 0;
    double startTime = 0;        // recorded date-time of its first sample
    std::uint32_t position = 0;  // the device's byte position of its first sample
    bool positioned = false;     // position is known (set when handed to the device)
};

class TPlay : public PlayHandOver<TimedSlot> {
public:
    TPlay(int deviceId, int volume);
    ~TPlay();

    // 0 while capture play is on (nothing queued); otherwise PlayBlock without PCM output.
    int Play(int deviceId, const void* block);
    // PlayBlock with PCM output, also while capture play is on.
    int PlayEx(int deviceId, const void* block, char* pcmOut);
    // 0 queued, 1 not played (alarm music has priority, no free buffer, reset running),
    // -1 a bad block or a failed conversion (nothing played), -2 null block.
    int PlayBlock(int deviceId, const void* block, char* pcmOut);
    // The recorded date-time of the sound now playing; 0.0 when nothing plays.
    double GetPlayTime();
    // Drops everything queued and resets the device.
    void ClearPlayBlocks();
    void SetCapturePlay(int on);
    // Through the output mixer, once it is open; kept for the mixer's opening otherwise.
    void SetVolume(int percent);
    void SetAlarmFlag() { alarmFlag_.store(true); }
    void ClearAlarmFlag() { alarmFlag_.store(false); }

    bool alarmFlag() const { return alarmFlag_.load(); }
    // Buffers handed to a device by every playback object of the process.
    static std::uint64_t WrittenInProcess();
    // Buffers holding sound (queued or playing).
    int filledBuffers();

private:
    static void CALLBACK_DoneProc(HWAVEOUT, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR);
    void OnDone(WAVEHDR* hdr);
    void PlayThread();

    // Opens the device with the format (-1 meaning device 0); false, with the error text, when
    // it does not open (it stays closed and later blocks try again).
    bool OpenDevice(int deviceId, const WAVEFORMATEX& format);
    void CloseDevice();
    // Clears every buffer's state (under the internal lock).
    void ClearBuffersLocked();

    void Log(const std::string& text) const;

    std::atomic<bool> capturePlay_{false};
    std::atomic<bool> alarmFlag_{false};

    // Play-call state (touched only under the play lock).
    std::uint32_t timeHole_ = 0;
    double prevEnd_ = 0;

    // Shared with the play thread, the done callback and GetPlayTime (under mutex_).
    std::uint32_t writtenEnd_ = 0;  // the device's byte position after the last buffer handed over
};

}  // namespace qel::sound
