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
#include <cstdint>
#include <mutex>

#include "block/audio_block_ptr.h"
#include "play/play_hand_over.h"
#include "sound_viewer.h"
#include "win/wave.h"

// What a buffer of the settings program's playback adds: the oscilloscope's area and marks, and
// without a device when its sound has played out.
struct MarkedSlot : qel::sound::PlaySlot {
    static constexpr int kMarks = 10;
    std::uint8_t* viewerArea = nullptr;
    int markCount = 0;
    PlayMark marks[kMarks]{};
    std::int64_t endNs = 0;  // without a device: when its sound has played out
};

class TPlay : public qel::sound::PlayHandOver<MarkedSlot> {
public:
    static constexpr int kMarks = MarkedSlot::kMarks;
    static constexpr int kMarkWords = 11;
    static constexpr std::uint32_t kToneBytes = 16000;
    static constexpr DWORD kToneLoops = 10000;

    // Without a wave-out device when NoOutputCard is 1 at construction.
    TPlay(int deviceId, int volume);
    ~TPlay();

    // Keeps the block's mark words (word 0 its flag word, word 1 its level), then PlayBlock.
    int Play(int deviceId, qel::sound::AudioBlockPtr& block, const std::uint16_t (&markWords)[kMarkWords]);
    // 1 taken (the block is freed and the pointer null), 0 not taken (the block stays the
    // caller's), -1 the block could not be converted (freed), -2 null block.
    int PlayBlock(int deviceId, qel::sound::AudioBlockPtr& block);
    // Drops every buffer (queued or playing) and resets the device.
    void ClearPlayBlocks();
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
    bool toneOn();
    int freeBuffers();
    int lastResult() const { return lastResult_.load(); }

private:
    static void CALLBACK_DoneProc(HWAVEOUT, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR);
    void OnDone(WAVEHDR* hdr);
    void PlayThread();
    // Without a device: every buffer whose sound has played out by now is given back.
    void OnNoCardTimer(std::int64_t nowNs);
    // The rest of giving a buffer back (its slot already released): no marks, the next buffer
    // playing when it is on the device, one more free buffer.
    void ReleaseLocked(int i);
    bool OpenDevice(int deviceId, const WAVEFORMATEX& format);
    void CloseDevice();
    void CloseVolumeHandle();
    void ClearBuffersLocked();

    const bool noCard_;
    std::atomic<int> lastResult_{0};
    std::uint16_t markWords_[kMarkWords] = {};

    HWAVEOUT volumeHandle_ = nullptr;  // under mixerMutex_

    std::mutex toneMutex_;
    HWAVEOUT toneHandle_ = nullptr;
    WAVEHDR toneHeader_{};

    // Shared with the play thread and the done callback (under mutex_).
    std::int64_t emulatedEndNs_ = 0;  // without a device: when everything handed over has played
    SoundViewer* viewer_ = nullptr;
};
