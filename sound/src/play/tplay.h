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
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convert/tmixer.h"
#include "play/block_pcm.h"
#include "win/wave.h"

namespace qel {
struct AudioBlockHeader;
}

namespace qel::sound {

class TPlay : public BlockPcm, public TMixer {
public:
    static constexpr int kBuffers = 3;

    TPlay(int deviceId, int volume);
    ~TPlay();
    TPlay(const TPlay&) = delete;
    TPlay& operator=(const TPlay&) = delete;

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

    int deviceId() const { return constructDeviceId_; }
    int volume() const { return volume_.load(); }
    bool capturePlay() const { return capturePlay_.load(); }
    bool alarmFlag() const { return alarmFlag_.load(); }
    // Observers: whether the device is open, buffers handed to the device so far, and buffers
    // holding sound (queued or playing).
    bool deviceOpen();
    std::uint64_t writtenCount() const { return written_.load(); }
    // Buffers handed to a device by every playback object of the process.
    static std::uint64_t WrittenInProcess();
    int filledBuffers();

    // 0 → 1 → 2 → 0.
    static int NextBuffer(int i) { return (i + 1) % kBuffers; }

private:
    struct PlayBuffer {
        WAVEHDR hdr{};
        std::vector<std::uint8_t> data;  // grows to the largest block it held, never shrinks
        std::uint32_t durationMs = 0;
        std::uint32_t length = 0;
        bool filled = false;    // holds sound not yet given back by the device
        bool onDevice = false;  // handed to the device and not yet given back
        double startTime = 0;   // recorded date-time of its first sample
        std::uint32_t position = 0;  // the device's byte position of its first sample
        bool positioned = false;     // position is known (set when handed to the device)
    };

    static void CALLBACK_DoneProc(HWAVEOUT, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR);
    void OnDone(WAVEHDR* hdr);
    void PlayThread();

    // Opens the device with the format (-1 meaning device 0); false, with the error text, when
    // it does not open (it stays closed and later blocks try again).
    bool OpenDevice(int deviceId, const WAVEFORMATEX& format);
    void CloseDevice();
    // Stops the play thread from handing buffers to the device and waits for a hand-over in
    // progress; ResumeWrites lets it go on.
    void HoldWrites();
    void ResumeWrites();
    // Clears every buffer's state (under the internal lock).
    void ClearBuffersLocked();

    void Log(const std::string& text) const;

    const int constructDeviceId_;
    std::atomic<int> volume_;
    std::atomic<bool> capturePlay_{false};
    std::atomic<bool> alarmFlag_{false};
    std::atomic<bool> mayPlay_{true};

    // Play-call state (touched only under the play lock).
    int lastChannel_ = -1;
    std::uint32_t timeHole_ = 0;
    double prevEnd_ = 0;
    bool mixerOpened_ = false;
    int usedDeviceId_ = -2;  // none yet
    bool haveOutputFormat_ = false;
    WAVEFORMATEX outputFormat_{};
    std::mutex mixerMutex_;  // the output mixer: play calls and volume changes

    // Shared with the play thread, the done callback and GetPlayTime (under mutex_).
    std::mutex mutex_;
    std::condition_variable cv_;
    HWAVEOUT handle_ = nullptr;
    bool deviceOpen_ = false;
    int nextToWrite_ = -1;
    int fillIndex_ = 0;
    int playing_ = -1;
    int freeBuffers_ = kBuffers;
    int holdWrites_ = 0;
    bool writing_ = false;
    bool kick_ = false;
    bool stop_ = false;
    std::uint32_t writtenEnd_ = 0;  // the device's byte position after the last buffer handed over
    PlayBuffer buffers_[kBuffers];
    std::atomic<std::uint64_t> written_{0};

    std::thread thread_;
};

}  // namespace qel::sound
