// The settings program's block playback: the monitored channel's blocks turned into PCM (by the
// capture library's block conversion), three output buffers that a play thread hands to the
// chosen wave-out device every 10 ms, each buffer with the marks of its block shown by the
// oscilloscope as it is played; a mode without any wave-out device that keeps the pace of real
// time; a looping test tone; pause and restart.
//
// Threads: PlayBlock runs on the monitor thread under the process's play lock; the play thread,
// the device's done callback and the GUI thread (volume, pause, restart, clear, test tone) share
// the buffer state under one small internal lock, never held across a wave-out call.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "block/audio_block_ptr.h"
#include "convert/tmixer.h"
#include "play/block_pcm.h"
#include "sound_viewer.h"
#include "win/wave.h"

struct BlockMarks;

class TPlay : public qel::sound::BlockPcm, public qel::sound::TMixer {
public:
    static constexpr int kBuffers = 3;
    static constexpr int kMarks = 10;
    static constexpr std::uint32_t kToneBytes = 16000;
    static constexpr DWORD kToneLoops = 10000;

    // Without a wave-out device when NoOutputCard is 1 at construction.
    TPlay(int deviceId, int volume);
    ~TPlay();
    TPlay(const TPlay&) = delete;
    TPlay& operator=(const TPlay&) = delete;

    // Keeps the block's marks, then PlayBlock.
    int Play(int deviceId, qel::sound::AudioBlockPtr& block, const BlockMarks& marks);
    // 1 taken (the block is freed and the pointer null), 0 not taken (the block stays the
    // caller's), -1 the block could not be converted (freed), -2 null block.
    int PlayBlock(int deviceId, qel::sound::AudioBlockPtr& block);
    // Drops every buffer (queued or playing) and resets the device.
    void ClearPlayBlocks();
    static int NextBuffer(int i) { return (i + 1) % kBuffers; }
    // Nothing without a device; before the first block a volume handle reaches the mixer.
    void SetVolume(int percent);
    void Pause();
    void Restart();
    // 16000 bytes of 8-bit mono samples at 8000 Hz, looped until StopTestSound (not in the mode
    // without a device).
    void PlayTestSound(const std::uint8_t* tone);
    void StopTestSound();
    // The oscilloscope and its three sample areas (null: none).
    void SetViewer(SoundViewer* viewer, std::uint8_t* areas);

    // Observers.
    bool noCard() const { return noCard_; }
    bool deviceOpen();
    bool toneOn();
    int freeBuffers();
    int lastResult() const { return lastResult_.load(); }
    // Buffers handed to the device (or, without one, to the emulated loudspeaker).
    std::uint64_t writtenCount() const { return written_.load(); }

private:
    struct PlayBuffer {
        WAVEHDR hdr{};
        std::vector<std::uint8_t> data;  // grows to the largest block it held, never shrinks
        std::uint8_t* viewerArea = nullptr;
        int markCount = 0;
        PlayMark marks[kMarks]{};
        std::uint32_t length = 0;
        bool filled = false;     // holds sound not yet played out
        bool onDevice = false;   // handed to the device (or the emulated loudspeaker)
        std::int64_t endNs = 0;  // without a device: when its sound has played out
    };

    static void CALLBACK_DoneProc(HWAVEOUT, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR);
    void OnDone(WAVEHDR* hdr);
    void PlayThread();
    // Without a device: every buffer whose sound has played out by now is given back.
    void OnNoCardTimer(std::int64_t nowNs);
    void ReleaseLocked(int i);
    bool OpenDevice(int deviceId, const WAVEFORMATEX& format);
    void CloseDevice();
    void CloseVolumeHandle();
    void HoldWrites();
    void ResumeWrites();
    void ClearBuffersLocked();

    const bool noCard_;
    const int constructDeviceId_;
    std::atomic<int> volume_;
    std::atomic<bool> mayPlay_{true};
    std::atomic<int> lastResult_{0};
    std::uint16_t markWords_[11] = {};

    // Play-call state (the monitor thread, under the play lock).
    int lastChannel_ = -1;
    bool mixerOpened_ = false;
    int usedDeviceId_ = -2;  // none yet
    bool haveOutputFormat_ = false;
    WAVEFORMATEX outputFormat_{};
    std::mutex mixerMutex_;         // the output mixer and the volume handle
    HWAVEOUT volumeHandle_ = nullptr;

    std::mutex toneMutex_;
    HWAVEOUT toneHandle_ = nullptr;
    WAVEHDR toneHeader_{};

    // Shared with the play thread and the done callback (under mutex_).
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
    std::int64_t emulatedEndNs_ = 0;  // without a device: when everything handed over has played
    SoundViewer* viewer_ = nullptr;
    PlayBuffer buffers_[kBuffers];
    std::atomic<std::uint64_t> written_{0};

    std::thread thread_;
};
