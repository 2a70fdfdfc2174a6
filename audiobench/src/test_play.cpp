#include "test_play.h"

#include <algorithm>
#include <cstring>

#include "convert/conv_config.h"
#include "program_hooks.h"
#include "play/play_texts.h"
#include "test_engine.h"
#include "win/clock.h"
#include "win/thread.h"

using qel::AudioBlockHeader;
using qel::sound::AudioBlockPtr;

namespace {

constexpr std::int64_t kTickNs = 10'000'000;  // the play thread looks at the buffers every 10 ms

}  // namespace

TPlay::TPlay(int deviceId, int volume)
    : noCard_(NoOutputCard.load() == 1), constructDeviceId_(deviceId), volume_(volume) {
    thread_ = std::thread([this] { PlayThread(); });
}

TPlay::~TPlay() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    StopTestSound();
    if (!noCard_ && deviceOpen()) CloseDevice();
    CloseVolumeHandle();
}

int TPlay::Play(int deviceId, AudioBlockPtr& block, const BlockMarks& marks) {
    std::memcpy(markWords_, marks.words, sizeof markWords_);
    return PlayBlock(deviceId, block);
}

bool TPlay::deviceOpen() {
    std::lock_guard lock(mutex_);
    return deviceOpen_;
}

bool TPlay::toneOn() {
    std::lock_guard lock(toneMutex_);
    return toneHandle_ != nullptr;
}

int TPlay::freeBuffers() {
    std::lock_guard lock(mutex_);
    return freeBuffers_;
}

int TPlay::PlayBlock(int deviceId, AudioBlockPtr& block) {
    if (!block) return -2;
    auto fillFree = [&] {
        std::lock_guard lock(mutex_);
        return !buffers_[fillIndex_].filled;
    };
    if (!mayPlay_.load()) return 0;
    if (!fillFree()) {
        // Buffers held by a device that never opened cannot play: try the device again first
        // (opening it frees them).
        if (!noCard_ && !deviceOpen() && haveOutputFormat_) OpenDevice(usedDeviceId_, outputFormat_);
        if (!fillFree()) return 0;
    }
    const AudioBlockHeader h = ReadHeader(block.get());
    const std::uint8_t* data = block.get() + h.HeaderSize;
    lastChannel_ = h.GlobalChannel;  // a change of channel lets the queued buffers play out

    const std::uint8_t* pcm = nullptr;
    std::uint32_t pcmLen = 0;
    auto seen = [&](const WAVEFORMATEX& f, std::uint32_t) {
        bool open;
        {
            std::lock_guard lock(mutex_);
            open = deviceOpen_;
        }
        if (deviceId != usedDeviceId_ || !open || outputFormat_.nSamplesPerSec != f.nSamplesPerSec ||
            outputFormat_.wBitsPerSample != f.wBitsPerSample) {
            OpenDevice(deviceId, f);
            usedDeviceId_ = deviceId;
        }
    };
    const bool converted = Playable(h, data) && ToPcm(h, data, seen, pcm, pcmLen);
    if (!converted) {
        block.reset();
        return -1;
    }

    // The buffer at the fill index is free: neither the play thread nor the done callback touches
    // it until it is marked filled, so it is filled without the lock.
    int fill;
    HWAVEOUT handle;
    {
        std::lock_guard lock(mutex_);
        fill = fillIndex_;
        handle = deviceOpen_ && !noCard_ ? handle_ : nullptr;
    }
    PlayBuffer& b = buffers_[fill];
    if (b.data.size() < pcmLen) {
        if (handle) waveOutUnprepareHeader(handle, &b.hdr, sizeof b.hdr);
        b.data.resize(pcmLen);
        b.hdr.lpData = reinterpret_cast<LPSTR>(b.data.data());
        b.hdr.dwBufferLength = pcmLen;
        if (handle) waveOutPrepareHeader(handle, &b.hdr, sizeof b.hdr);
    }
    b.hdr.lpData = reinterpret_cast<LPSTR>(b.data.data());
    std::memcpy(b.data.data(), pcm, pcmLen);
    {
        std::lock_guard lock(mutex_);
        b.length = pcmLen;
        b.hdr.dwBufferLength = pcmLen;
        b.hdr.dwFlags = WHDR_PREPARED;
        b.marks[0] = PlayMark{h.DevKind, 0, pcmLen, markWords_[0], markWords_[1]};
        b.markCount = 1;
        b.filled = true;
        b.onDevice = false;
        if (freeBuffers_ > 0) --freeBuffers_;
        if (nextToWrite_ == -1) nextToWrite_ = fill;
        fillIndex_ = NextBuffer(fill);
        kick_ = true;
    }
    cv_.notify_all();
    block.reset();
    return 1;
}

bool TPlay::OpenDevice(int deviceId, const WAVEFORMATEX& format) {
    CloseVolumeHandle();
    if (!noCard_ && deviceOpen()) CloseDevice();
    {
        std::lock_guard lock(mutex_);
        outputFormat_ = format;
    }
    haveOutputFormat_ = true;
    const std::uint32_t second = format.wBitsPerSample / 8u * format.nSamplesPerSec;
    const std::size_t capacity = (std::size_t{second} + 31) / 32 * 32;
    if (noCard_) {
        HoldWrites();
        {
            std::lock_guard lock(mutex_);
            for (PlayBuffer& b : buffers_) {
                if (b.data.size() < capacity) b.data.resize(capacity);
                b.hdr = WAVEHDR{};
                b.hdr.lpData = reinterpret_cast<LPSTR>(b.data.data());
                b.hdr.dwBufferLength = second;
                b.hdr.dwFlags = 28;
                b.hdr.dwLoops = 1;
            }
            ClearBuffersLocked();
            deviceOpen_ = true;
        }
        ResumeWrites();
        ForgetStream();
        return true;
    }
    HWAVEOUT h = nullptr;
    const UINT id = deviceId < 0 ? 0 : static_cast<UINT>(deviceId);
    const MMRESULT r = waveOutOpen(&h, id, &format, reinterpret_cast<DWORD_PTR>(&TPlay::CALLBACK_DoneProc),
                                   reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION | WAVE_ALLOWSYNC);
    if (r != MMSYSERR_NOERROR) {
        qel::sound::convcfg::ShowError(qel::sound::play_texts::kOutputOpenError);
        return false;
    }
    {
        // The device is not yet known to the play thread: the buffers are set up without it.
        std::lock_guard lock(mutex_);
        ClearBuffersLocked();
        for (PlayBuffer& b : buffers_) {
            if (b.data.size() < capacity) b.data.resize(capacity);
            b.hdr = WAVEHDR{};
            b.hdr.lpData = reinterpret_cast<LPSTR>(b.data.data());
            b.hdr.dwBufferLength = second;
            b.hdr.dwLoops = 1;
        }
    }
    for (PlayBuffer& b : buffers_) waveOutPrepareHeader(h, &b.hdr, sizeof b.hdr);
    {
        std::lock_guard lock(mutex_);
        handle_ = h;
        deviceOpen_ = true;
        ClearBuffersLocked();
    }
    ForgetStream();
    if (!mixerOpened_) {
        mixerOpened_ = true;
        std::lock_guard lock(mixerMutex_);
        OpenOutput(reinterpret_cast<HANDLE>(h));
        SetOutputVolume(volume_.load());
    }
    return true;
}

void TPlay::CloseDevice() {
    HoldWrites();
    HWAVEOUT h;
    {
        std::lock_guard lock(mutex_);
        h = handle_;
    }
    waveOutReset(h);
    for (PlayBuffer& b : buffers_) waveOutUnprepareHeader(h, &b.hdr, sizeof b.hdr);
    waveOutClose(h);
    {
        std::lock_guard lock(mutex_);
        handle_ = nullptr;
        deviceOpen_ = false;
        ClearBuffersLocked();
    }
    ResumeWrites();
}

void TPlay::CloseVolumeHandle() {
    std::lock_guard lock(mixerMutex_);
    if (!volumeHandle_) return;
    waveOutClose(volumeHandle_);
    volumeHandle_ = nullptr;
}

void TPlay::HoldWrites() {
    std::unique_lock lock(mutex_);
    ++holdWrites_;
    cv_.wait(lock, [&] { return !writing_; });
}

void TPlay::ResumeWrites() {
    {
        std::lock_guard lock(mutex_);
        --holdWrites_;
        kick_ = true;
    }
    cv_.notify_all();
}

void TPlay::ClearBuffersLocked() {
    for (PlayBuffer& b : buffers_) {
        b.filled = false;
        b.onDevice = false;
        b.markCount = 0;
        b.endNs = 0;
        b.hdr.dwFlags &= ~WHDR_DONE;
    }
    freeBuffers_ = kBuffers;
    fillIndex_ = 0;
    nextToWrite_ = -1;
    playing_ = -1;
    emulatedEndNs_ = 0;
}

void TPlay::ClearPlayBlocks() {
    mayPlay_.store(false);
    HoldWrites();
    HWAVEOUT h;
    {
        std::lock_guard lock(mutex_);
        h = deviceOpen_ && !noCard_ ? handle_ : nullptr;
    }
    if (h) {
        // Every buffer the device holds comes back (done) before the reset returns.
        waveOutPause(h);
        waveOutReset(h);
    }
    {
        std::lock_guard lock(mutex_);
        ClearBuffersLocked();
    }
    ResumeWrites();
    mayPlay_.store(true);
}

void TPlay::SetVolume(int percent) {
    if (noCard_) return;
    volume_.store(percent);
    std::lock_guard lock(mixerMutex_);
    if (!deviceOpen() && !volumeHandle_) {
        // Before the first block: a device opened only to reach the output mixer.
        const WAVEFORMATEX f = MonoPcm(8000, 8);
        const UINT id = constructDeviceId_ < 0 ? 0 : static_cast<UINT>(constructDeviceId_);
        if (waveOutOpen(&volumeHandle_, id, &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) volumeHandle_ = nullptr;
        else OpenOutput(reinterpret_cast<HANDLE>(volumeHandle_));
    }
    SetOutputVolume(percent);
}

void TPlay::Pause() {
    std::lock_guard lock(mutex_);
    if (deviceOpen_ && !noCard_) waveOutPause(handle_);
}

void TPlay::Restart() {
    std::lock_guard lock(mutex_);
    if (deviceOpen_ && !noCard_) waveOutRestart(handle_);
}

void TPlay::PlayTestSound(const std::uint8_t* tone) {
    if (!tone || noCard_) return;
    // The handle opened only to reach the mixer would hold a card that plays one stream at a time.
    CloseVolumeHandle();
    std::lock_guard lock(toneMutex_);
    if (toneHandle_) return;  // already looping
    const WAVEFORMATEX f = MonoPcm(8000, 8);
    const UINT id = constructDeviceId_ < 0 ? 0 : static_cast<UINT>(constructDeviceId_);
    HWAVEOUT h = nullptr;
    MMRESULT r = waveOutOpen(&h, id, &f, 0, 0, CALLBACK_NULL | WAVE_ALLOWSYNC | WAVE_FORMAT_DIRECT);
    lastResult_.store(static_cast<int>(r));
    if (r != MMSYSERR_NOERROR) return;  // silence, no message
    toneHeader_ = WAVEHDR{};
    toneHeader_.lpData = reinterpret_cast<LPSTR>(const_cast<std::uint8_t*>(tone));
    toneHeader_.dwBufferLength = kToneBytes;
    toneHeader_.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    toneHeader_.dwLoops = kToneLoops;
    r = waveOutPrepareHeader(h, &toneHeader_, sizeof toneHeader_);
    if (r == MMSYSERR_NOERROR) r = waveOutWrite(h, &toneHeader_, sizeof toneHeader_);
    lastResult_.store(static_cast<int>(r));
    if (r != MMSYSERR_NOERROR) {
        waveOutUnprepareHeader(h, &toneHeader_, sizeof toneHeader_);
        waveOutClose(h);
        return;
    }
    toneHandle_ = h;
}

void TPlay::StopTestSound() {
    std::lock_guard lock(toneMutex_);
    if (!toneHandle_) return;
    waveOutPause(toneHandle_);
    waveOutReset(toneHandle_);
    waveOutUnprepareHeader(toneHandle_, &toneHeader_, sizeof toneHeader_);
    waveOutClose(toneHandle_);
    toneHandle_ = nullptr;
}

void TPlay::SetViewer(SoundViewer* viewer, std::uint8_t* areas) {
    HoldWrites();
    {
        std::lock_guard lock(mutex_);
        viewer_ = areas ? viewer : nullptr;
        for (int i = 0; i < kBuffers; ++i)
            buffers_[i].viewerArea = areas ? areas + std::size_t(i) * SoundViewer::kAreaBytes : nullptr;
    }
    ResumeWrites();
}

void TPlay::CALLBACK_DoneProc(HWAVEOUT, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    if (msg == WOM_DONE) reinterpret_cast<TPlay*>(instance)->OnDone(reinterpret_cast<WAVEHDR*>(p1));
}

void TPlay::ReleaseLocked(int i) {
    PlayBuffer& b = buffers_[i];
    b.onDevice = false;
    b.filled = false;
    b.markCount = 0;
    b.hdr.dwFlags &= ~WHDR_DONE;
    const int next = NextBuffer(i);
    playing_ = buffers_[next].filled && buffers_[next].onDevice ? next : -1;
    if (freeBuffers_ < kBuffers) ++freeBuffers_;
}

void TPlay::OnDone(WAVEHDR* hdr) {
    std::lock_guard lock(mutex_);
    int i = 0;
    while (i < kBuffers && &buffers_[i].hdr != hdr) ++i;
    if (i == kBuffers || !buffers_[i].onDevice) return;  // not one of ours, or cleared already
    ReleaseLocked(i);
}

void TPlay::OnNoCardTimer(std::int64_t nowNs) {
    // Buffers play out in the order they were handed over.
    for (int n = 0; n < kBuffers && playing_ >= 0; ++n) {
        PlayBuffer& b = buffers_[playing_];
        if (!b.onDevice || b.endNs > nowNs) break;
        ReleaseLocked(playing_);
    }
}

void TPlay::PlayThread() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Every 10 ms, and at once when a block was queued.
        qel::clock().waitUntil(lock, cv_, qel::clock().monotonicNs() + kTickNs, [&] { return stop_ || kick_; });
        kick_ = false;
        if (noCard_) OnNoCardTimer(qel::clock().monotonicNs());
        while (!stop_ && holdWrites_ == 0 && deviceOpen_ && nextToWrite_ >= 0) {
            const int i = nextToWrite_;
            PlayBuffer& b = buffers_[i];
            if (!b.filled || b.onDevice) break;
            b.onDevice = true;
            writing_ = true;
            // The oscilloscope gets what goes to the loudspeaker, as much as its area holds; the
            // copy is taken before the device may give the buffer back.
            SoundViewer* viewer = viewer_ && b.viewerArea && viewer_->Shown() ? viewer_ : nullptr;
            PlayMark marks[kMarks];
            int count = 0;
            std::uint32_t shown = 0;
            std::uint8_t* area = b.viewerArea;
            const int rate = static_cast<int>(outputFormat_.nSamplesPerSec);
            const int bits = outputFormat_.wBitsPerSample;
            if (viewer) {
                shown = std::min<std::uint32_t>(b.length, SoundViewer::kAreaBytes);
                count = std::clamp(b.markCount, 0, kMarks);
                for (int m = 0; m < count; ++m) {
                    marks[m] = b.marks[m];
                    marks[m].offset = std::min(marks[m].offset, shown);
                    marks[m].length = std::min(marks[m].length, shown - marks[m].offset);
                }
                const std::uint8_t* src = b.data.data();
                lock.unlock();
                std::memcpy(area, src, shown);
                lock.lock();
            }
            MMRESULT r = MMSYSERR_NOERROR;
            if (noCard_) {
                // The emulated loudspeaker plays the buffers back to back in real time.
                const std::uint32_t avg = outputFormat_.nAvgBytesPerSec;  // a packed field: read by value
                const std::uint64_t perSecond = avg ? avg : 1;
                const std::int64_t now = qel::clock().monotonicNs();
                const std::int64_t start = std::max(now, emulatedEndNs_);
                b.endNs = start + static_cast<std::int64_t>(std::uint64_t(b.length) * 1'000'000'000ull / perSecond);
                emulatedEndNs_ = b.endNs;
            } else {
                const HWAVEOUT h = handle_;
                lock.unlock();
                r = waveOutWrite(h, &b.hdr, sizeof b.hdr);
                lock.lock();
            }
            if (r != MMSYSERR_NOERROR) {
                b.onDevice = false;
                writing_ = false;
                cv_.notify_all();
                break;  // tried again at the next tick
            }
            ++written_;
            if (playing_ == -1 && b.onDevice) playing_ = i;
            if (viewer) {
                lock.unlock();
                viewer->Feed(0, rate, bits, area, shown, count, marks);
                lock.lock();
            }
            writing_ = false;
            cv_.notify_all();
            const int next = NextBuffer(i);
            nextToWrite_ = buffers_[next].filled && !buffers_[next].onDevice ? next : -1;
        }
    }
}
