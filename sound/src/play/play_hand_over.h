// The hand-over of PCM to one wave-out device, shared by both playback classes (the capture
// library's and the settings program's): three output buffers filled in turn by the play calls,
// a play thread that hands the filled ones to the device in order every 10 ms (or at once when a
// block was queued), the device's done callback that gives them back, and holding, resuming and
// clearing the hand-over while the device is reset, closed or reopened. Each playback keeps what
// it adds per buffer in its Slot (derived from PlaySlot) and does its own writes in its play
// thread with the steps below.
//
// Threads: the play calls run under the process's play lock, so never two at once; the play
// thread, the device's done callback and the observers run beside them. All of them share the
// buffer state under mutex_, which is never held across a wave-out call.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/conv_config.h"
#include "convert/tmixer.h"
#include "play/block_pcm.h"
#include "play/play_texts.h"
#include "win/clock.h"
#include "win/wave.h"

namespace qel::sound {

// What every output buffer holds.
struct PlaySlot {
    WAVEHDR hdr{};
    std::vector<std::uint8_t> data;  // grows to the largest block it held, never shrinks
    std::uint32_t length = 0;
    bool filled = false;    // holds sound not yet given back
    bool onDevice = false;  // handed to the device and not yet given back
};

// Where the wave-out calls' results go (the capture library's debug log); null: nowhere.
using PlayLog = void (*)(const std::string&);

template <class Slot>
class PlayHandOver : public BlockPcm, public TMixer {
public:
    static constexpr int kBuffers = 3;

    PlayHandOver(const PlayHandOver&) = delete;
    PlayHandOver& operator=(const PlayHandOver&) = delete;

    // 0 → 1 → 2 → 0.
    static int NextBuffer(int i) { return (i + 1) % kBuffers; }

    bool deviceOpen() {
        std::lock_guard lock(mutex_);
        return deviceOpen_;
    }
    int deviceId() const { return constructDeviceId_; }
    int volume() const { return volume_.load(); }
    // Buffers handed to the device so far.
    std::uint64_t writtenCount() const { return written_.load(); }

protected:
    static constexpr std::int64_t kTickNs = 10'000'000;  // the play thread looks every 10 ms

    PlayHandOver(int deviceId, int volume) : constructDeviceId_(deviceId), volume_(volume) {}
    ~PlayHandOver() { StopThread(); }

    template <class Body>
    void StartThread(Body body) {
        thread_ = std::thread(std::move(body));
    }
    // Sets stop and waits for the play thread to end (before the owner takes anything down).
    void StopThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Play thread, with the lock held: waits for a block queued or writes resumed; while a filled
    // buffer waits for the device (a write that failed, writes held, no device), or always when
    // the caller keeps time by the tick, also for the next tick.
    void WaitTick(std::unique_lock<std::mutex>& lock, bool everyTick = false) {
        if (everyTick || WaitingBufferLocked())
            qel::clock().waitUntil(lock, cv_, qel::clock().monotonicNs() + kTickNs, [&] { return stop_ || kick_; });
        else
            cv_.wait(lock, [&] { return stop_ || kick_; });
        kick_ = false;
    }
    bool WaitingBufferLocked() const {
        return nextToWrite_ >= 0 && buffers_[nextToWrite_].filled && !buffers_[nextToWrite_].onDevice;
    }
    // Play thread, with the lock held: the buffer to hand to the device now, marked as on the
    // device and being written; -1 when there is none (stopped, held, no device, not filled).
    int TakeNextLocked() {
        if (stop_ || holdWrites_ != 0 || !deviceOpen_ || nextToWrite_ < 0) return -1;
        const int i = nextToWrite_;
        Slot& b = buffers_[i];
        if (!b.filled || b.onDevice) return -1;
        b.onDevice = true;
        writing_ = true;
        return i;
    }
    // Play thread, with the lock held: the write of a buffer is over (holders may go on).
    void WriteEndedLocked() {
        writing_ = false;
        cv_.notify_all();
    }
    // Play thread, with the lock held: the buffer after i is the next to write when it waits.
    void AdvanceLocked(int i) {
        const int next = NextBuffer(i);
        nextToWrite_ = buffers_[next].filled && !buffers_[next].onDevice ? next : -1;
    }

    // Stops the play thread from handing buffers to the device and waits for a hand-over in
    // progress; ResumeWrites lets it go on.
    void HoldWrites() {
        std::unique_lock lock(mutex_);
        ++holdWrites_;
        cv_.wait(lock, [&] { return !writing_; });
    }
    void ResumeWrites() {
        {
            std::lock_guard lock(mutex_);
            --holdWrites_;
            kick_ = true;
        }
        cv_.notify_all();
    }

    // Whether the buffer at the fill index is free.
    bool FillFree() {
        std::lock_guard lock(mutex_);
        return !buffers_[fillIndex_].filled;
    }
    // Whether the device must be (re)opened for a block of this PCM format.
    bool NeedsOpen(int deviceId, const WAVEFORMATEX& f) {
        return deviceId != usedDeviceId_ || !deviceOpen() || outputFormat_.nSamplesPerSec != f.nSamplesPerSec ||
               outputFormat_.wBitsPerSample != f.wBitsPerSample;
    }

    // Copies the PCM into the buffer at the fill index (free: neither the play thread nor the
    // done callback touches it until it is marked filled, so it is filled without the lock); its
    // array grows, and is prepared again on the device, when the PCM is longer. Gives its index.
    int CopyIn(const std::uint8_t* pcm, std::uint32_t length, bool useDevice) {
        int fill;
        HWAVEOUT handle;
        {
            std::lock_guard lock(mutex_);
            fill = fillIndex_;
            handle = deviceOpen_ && useDevice ? handle_ : nullptr;
        }
        Slot& b = buffers_[fill];
        if (b.data.size() < length) {
            if (handle) waveOutUnprepareHeader(handle, &b.hdr, sizeof b.hdr);
            b.data.resize(length);
            b.hdr.lpData = reinterpret_cast<LPSTR>(b.data.data());
            b.hdr.dwBufferLength = length;  // prepared for the length it will be written with
            if (handle) waveOutPrepareHeader(handle, &b.hdr, sizeof b.hdr);
        }
        b.hdr.lpData = reinterpret_cast<LPSTR>(b.data.data());
        std::memcpy(b.data.data(), pcm, length);
        return fill;
    }
    // With the lock held: the buffer copied in is queued for the play thread. True when it is
    // the next to write.
    bool QueueLocked(int fill, std::uint32_t length) {
        Slot& b = buffers_[fill];
        b.length = length;
        b.hdr.dwBufferLength = length;
        b.hdr.dwFlags = WHDR_PREPARED;
        b.filled = true;
        b.onDevice = false;
        if (freeBuffers_ > 0) --freeBuffers_;
        const bool first = nextToWrite_ == -1;
        if (first) nextToWrite_ = fill;
        fillIndex_ = NextBuffer(fill);
        kick_ = true;
        return first;
    }

    // With the lock held: every buffer sized for a second of the format, with the header flags.
    void SizeBuffersLocked(const WAVEFORMATEX& format, DWORD flags) {
        const std::uint32_t second = format.wBitsPerSample / 8u * format.nSamplesPerSec;
        const std::size_t capacity = (std::size_t{second} + 31) / 32 * 32;
        for (Slot& b : buffers_) {
            if (b.data.size() < capacity) b.data.resize(capacity);
            b.hdr = WAVEHDR{};
            b.hdr.lpData = reinterpret_cast<LPSTR>(b.data.data());
            b.hdr.dwBufferLength = second;
            b.hdr.dwFlags = flags;
            b.hdr.dwLoops = 1;
        }
    }

    // Opens the device with the format (-1 meaning device 0), the done callback given the owner;
    // false, with the error text, when it does not open. The buffers are sized and prepared on it
    // and cleared with clearLocked (under the lock), the decompression stream is opened afresh by
    // the next block, and the first device opened reaches the output mixer.
    template <class ClearLocked>
    bool OpenWaveOut(int deviceId, const WAVEFORMATEX& format, void (*done)(HWAVEOUT, UINT, DWORD_PTR, DWORD_PTR,
                                                                                  DWORD_PTR),
                     void* owner, ClearLocked clearLocked, PlayLog log) {
        HWAVEOUT h = nullptr;
        const UINT id = deviceId < 0 ? 0 : static_cast<UINT>(deviceId);
        const MMRESULT r = waveOutOpen(&h, id, &format, reinterpret_cast<DWORD_PTR>(done),
                                       reinterpret_cast<DWORD_PTR>(owner), CALLBACK_FUNCTION | WAVE_ALLOWSYNC);
        if (r != MMSYSERR_NOERROR) {
            convcfg::ShowError(play_texts::kOutputOpenError);
            return false;
        }
        {
            // The device is not yet known to the play thread: the buffers are set up without it.
            std::lock_guard lock(mutex_);
            clearLocked();
            SizeBuffersLocked(format, 0);
        }
        for (Slot& b : buffers_) {
            const MMRESULT p = waveOutPrepareHeader(h, &b.hdr, sizeof b.hdr);
            if (log) log("waveOutPrepareHeader  " + std::to_string(p));
        }
        {
            std::lock_guard lock(mutex_);
            handle_ = h;
            deviceOpen_ = true;
            clearLocked();
        }
        ForgetStream();  // the decompression stream is opened afresh by the next block
        if (!mixerOpened_) {
            mixerOpened_ = true;
            std::lock_guard lock(mixerMutex_);
            OpenOutput(reinterpret_cast<HANDLE>(h));
            SetOutputVolume(volume_.load());
        }
        return true;
    }
    // The format the device is opened with next (kept for a retry when the open fails).
    void SetOutputFormat(const WAVEFORMATEX& format) {
        {
            std::lock_guard lock(mutex_);
            outputFormat_ = format;
        }
        haveOutputFormat_ = true;
    }

    // Resets, unprepares and closes the device; the buffers cleared with clearLocked.
    template <class ClearLocked>
    void CloseWaveOut(ClearLocked clearLocked, PlayLog log) {
        HoldWrites();
        HWAVEOUT h;
        {
            std::lock_guard lock(mutex_);
            h = handle_;
        }
        waveOutReset(h);
        for (Slot& b : buffers_) {
            const MMRESULT r = waveOutUnprepareHeader(h, &b.hdr, sizeof b.hdr);
            if (log) log("OpenDevice  waveOutUnprepareHeader  " + std::to_string(r));
        }
        waveOutClose(h);
        {
            std::lock_guard lock(mutex_);
            handle_ = nullptr;
            deviceOpen_ = false;
            clearLocked();
        }
        ResumeWrites();
    }

    // Drops everything queued: no block is taken meanwhile, the hand-over is held, the device (when
    // useDevice and open) paused and reset (every buffer it holds comes back, done, before the
    // reset returns; afterReset sees the result), the buffers cleared with clearLocked. Gives the
    // reset's result (no error without a device).
    template <class AfterReset, class ClearLocked>
    MMRESULT ClearQueued(bool useDevice, AfterReset afterReset, ClearLocked clearLocked) {
        mayPlay_.store(false);
        HoldWrites();
        HWAVEOUT h;
        {
            std::lock_guard lock(mutex_);
            h = deviceOpen_ && useDevice ? handle_ : nullptr;
        }
        MMRESULT r = MMSYSERR_NOERROR;
        if (h) {
            waveOutPause(h);
            r = waveOutReset(h);
            afterReset(r);
        }
        {
            std::lock_guard lock(mutex_);
            clearLocked();
        }
        return r;
    }
    // With the lock held: the shared state of every buffer and the indexes as after an open.
    void ClearSlotsLocked() {
        for (Slot& b : buffers_) {
            b.filled = false;
            b.onDevice = false;
            b.hdr.dwFlags &= ~WHDR_DONE;
        }
        freeBuffers_ = kBuffers;
        fillIndex_ = 0;
        nextToWrite_ = -1;
        playing_ = -1;
    }
    // With the lock held: the buffer whose header the device gave back, given back; -1 when it
    // is not one of ours or was cleared already.
    int GiveBackLocked(const WAVEHDR* hdr) {
        int i = 0;
        while (i < kBuffers && &buffers_[i].hdr != hdr) ++i;
        if (i == kBuffers || !buffers_[i].onDevice) return -1;
        ReleaseSlotLocked(i);
        return i;
    }
    // With the lock held: the buffer is no longer filled nor on the device.
    void ReleaseSlotLocked(int i) {
        Slot& b = buffers_[i];
        b.onDevice = false;
        b.filled = false;
        b.hdr.dwFlags &= ~WHDR_DONE;
    }
    void CountFreedLocked() {
        if (freeBuffers_ < kBuffers) ++freeBuffers_;
    }

    const int constructDeviceId_;
    std::atomic<int> volume_;
    std::atomic<bool> mayPlay_{true};

    // Play-call state (touched only under the play lock).
    int lastChannel_ = -1;
    bool mixerOpened_ = false;
    int usedDeviceId_ = -2;  // none yet
    bool haveOutputFormat_ = false;
    WAVEFORMATEX outputFormat_{};
    std::mutex mixerMutex_;  // the output mixer: play calls and volume changes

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
    Slot buffers_[kBuffers];
    std::atomic<std::uint64_t> written_{0};

private:
    std::thread thread_;
};

}  // namespace qel::sound
