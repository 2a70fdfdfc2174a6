/*
 * Plays monitored blocks through three marked buffers on top of PlayHandOver. PlayBlock converts a
 * block to PCM, reopening the device when the conversion reports a new format, copies the data
 * into a free slot with one mark, queues it and wakes the play thread. On each tick the play
 * thread writes queued slots to wave-out, or without a card stamps each with an emulated end time,
 * and copies the sound to the oscilloscope. Slots come back through the done callback or, without
 * a card, through OnNoCardTimer, and playing_ names the slot currently sounding. The test tone and
 * the mixer handle use separate wave-out handles, each with its own mutex.
 */
#include "test_play.h"

#include <algorithm>
#include <cstring>

#include "program_hooks.h"
#include "win/clock.h"
#include "win/thread.h"

using qel::AudioBlockHeader;
using qel::sound::AudioBlockPtr;

// noCard_ is fixed from NoOutputCard at construction, so the flag must be set before new, as
// ReplacePlay does. The play thread starts only after the base and members are built.
TPlay::TPlay(int deviceId, int volume) : PlayHandOver(deviceId, volume), noCard_(NoOutputCard.load() == 1) {
    StartThread([this] { PlayThread(); });
}

TPlay::~TPlay() {
    // The thread stops first, so no write can overlap closing the device; the tone and the mixer
    // handle are closed after it.
    StopThread();
    StopTestSound();
    if (!noCard_ && deviceOpen()) CloseDevice();
    CloseVolumeHandle();
}

int TPlay::Play(int deviceId, AudioBlockPtr& block, const std::uint16_t (&markWords)[kMarkWords]) {
    // The marks are kept in a member that the following PlayBlock reads. Callers hold the process
    // play lock, so only one copy is in use at a time.
    std::memcpy(markWords_, markWords, sizeof markWords_);
    return PlayBlock(deviceId, block);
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
    // While playing is not allowed, the block is left with the caller (0), so the monitor can
    // offer it again.
    if (!mayPlay_.load()) return 0;
    if (!FillFree()) {
        // Buffers held by a device that never opened cannot play: try the device again first
        // (opening it frees them).
        if (!noCard_ && !deviceOpen() && haveOutputFormat_) OpenDevice(usedDeviceId_, outputFormat_);
        if (!FillFree()) return 0;
    }
    const AudioBlockHeader h = ReadHeader(block.get());
    const std::uint8_t* data = block.get() + h.HeaderSize;
    lastChannel_ = h.GlobalChannel;  // a change of channel lets the queued buffers play out

    const std::uint8_t* pcm = nullptr;
    std::uint32_t pcmLen = 0;
    auto seen = [&](const WAVEFORMATEX& f, std::uint32_t) {
        if (NeedsOpen(deviceId, f)) {
            OpenDevice(deviceId, f);
            // The id is remembered so the retry above can reopen the same device after a failed
            // open.
            usedDeviceId_ = deviceId;
        }
    };
    // A block that fails the Playable check is never converted; either failure frees the block and
    // returns -1.
    const bool converted = Playable(h, data) && ToPcm(h, data, seen, pcm, pcmLen);
    if (!converted) {
        block.reset();
        return -1;
    }

    const int fill = CopyIn(pcm, pcmLen, !noCard_);
    {
        std::lock_guard lock(mutex_);
        MarkedSlot& b = buffers_[fill];
        // One mark covers the whole buffer: offset 0, the PCM length, the block's flag word and
        // its level.
        b.marks[0] = PlayMark{h.DevKind, 0, pcmLen, markWords_[0], markWords_[1]};
        b.markCount = 1;
        QueueLocked(fill, pcmLen);
    }
    // The notification comes after mutex_ is released, so the woken play thread does not block on
    // it straight away.
    cv_.notify_all();
    block.reset();
    return 1;
}

bool TPlay::OpenDevice(int deviceId, const WAVEFORMATEX& format) {
    // The mixer-only handle is closed first, because it would keep a one-stream card busy.
    CloseVolumeHandle();
    if (!noCard_ && deviceOpen()) CloseDevice();
    SetOutputFormat(format);
    if (!noCard_)
        return OpenWaveOut(deviceId, format, &TPlay::CALLBACK_DoneProc, this, [this] { ClearBuffersLocked(); },
                           nullptr);
    // Without a card, the buffers are sized and cleared between HoldWrites and ResumeWrites, so
    // the play thread writes nothing while they change.
    HoldWrites();
    {
        std::lock_guard lock(mutex_);
        SizeBuffersLocked(format, 28);
        ClearBuffersLocked();
        deviceOpen_ = true;
    }
    ResumeWrites();
    ForgetStream();
    return true;
}

void TPlay::CloseDevice() { CloseWaveOut([this] { ClearBuffersLocked(); }, nullptr); }

void TPlay::CloseVolumeHandle() {
    std::lock_guard lock(mixerMutex_);
    if (!volumeHandle_) return;
    waveOutClose(volumeHandle_);
    volumeHandle_ = nullptr;
}

void TPlay::ClearBuffersLocked() {
    // The marks and emulated end times are reset along with the slots, so the emulated clock
    // restarts from the current time at the next write.
    ClearSlotsLocked();
    for (MarkedSlot& b : buffers_) {
        b.markCount = 0;
        b.endNs = 0;
    }
    emulatedEndNs_ = 0;
}

void TPlay::ClearPlayBlocks() {
    ClearQueued(!noCard_, [](MMRESULT) {}, [this] { ClearBuffersLocked(); });
    ResumeWrites();
    // Taking blocks is allowed again only after the clear, so no block lands in a buffer that is
    // about to be dropped.
    mayPlay_.store(true);
}

void TPlay::SetVolume(int percent) {
    if (noCard_) return;
    volume_.store(percent);
    std::lock_guard lock(mixerMutex_);
    if (!deviceOpen() && !volumeHandle_) {
        // Before the first block: a device opened only to reach the output mixer.
        const WAVEFORMATEX f = MonoPcm(8000, 8);
        // A negative device id from construction falls back to wave-out device 0.
        const UINT id = constructDeviceId_ < 0 ? 0 : static_cast<UINT>(constructDeviceId_);
        // If this open fails, the handle stays null and SetOutputVolume is still called with the
        // new percent.
        if (waveOutOpen(&volumeHandle_, id, &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) volumeHandle_ = nullptr;
        else OpenOutput(reinterpret_cast<HANDLE>(volumeHandle_));
    }
    SetOutputVolume(percent);
}

void TPlay::Pause() {
    std::lock_guard lock(mutex_);
    // Only an open device on a real card is paused; in the mode without a card this does nothing.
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
    // The header points at the caller's tone without copying it, so that buffer must stay valid
    // until StopTestSound.
    toneHeader_ = WAVEHDR{};
    toneHeader_.lpData = reinterpret_cast<LPSTR>(const_cast<std::uint8_t*>(tone));
    toneHeader_.dwBufferLength = kToneBytes;
    toneHeader_.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    // Each pass is 16000 bytes at 8000 bytes per second, which is 2 s, so 10000 loops last about
    // 20000 s unless stopped.
    toneHeader_.dwLoops = kToneLoops;
    r = waveOutPrepareHeader(h, &toneHeader_, sizeof toneHeader_);
    if (r == MMSYSERR_NOERROR) r = waveOutWrite(h, &toneHeader_, sizeof toneHeader_);
    lastResult_.store(static_cast<int>(r));
    // On failure the handle is closed and toneHandle_ stays null, so a later call tries again.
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
    // The reset returns the looping header from the device before it is unprepared and the handle
    // closed.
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
    // instance is the this pointer passed to OpenWaveOut; only the done message is handled.
    if (msg == WOM_DONE) reinterpret_cast<TPlay*>(instance)->OnDone(reinterpret_cast<WAVEHDR*>(p1));
}

void TPlay::ReleaseLocked(int i) {
    buffers_[i].markCount = 0;
    const int next = NextBuffer(i);
    // The next slot in the ring becomes the playing one only if it is filled and already on the
    // device. Otherwise playing_ is -1 until the play thread writes again.
    playing_ = buffers_[next].filled && buffers_[next].onDevice ? next : -1;
    CountFreedLocked();
}

void TPlay::OnDone(WAVEHDR* hdr) {
    std::lock_guard lock(mutex_);
    const int i = GiveBackLocked(hdr);
    if (i >= 0) ReleaseLocked(i);  // else not one of ours, or cleared already
}

void TPlay::OnNoCardTimer(std::int64_t nowNs) {
    // Buffers play out in the order they were handed over.
    for (int n = 0; n < kBuffers && playing_ >= 0; ++n) {
        MarkedSlot& b = buffers_[playing_];
        if (!b.onDevice || b.endNs > nowNs) break;
        const int i = playing_;
        ReleaseSlotLocked(i);
        ReleaseLocked(i);
    }
}

void TPlay::PlayThread() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    std::unique_lock lock(mutex_);
    while (!stop_) {
        WaitTick(lock, noCard_);  // without a card the tick is the emulated loudspeaker's clock
        if (noCard_) OnNoCardTimer(qel::clock().monotonicNs());
        for (int i; (i = TakeNextLocked()) >= 0;) {
            MarkedSlot& b = buffers_[i];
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
                // Marks are trimmed to the bytes shown. Example: a buffer longer than the area,
                // with a mark at offset 0 covering it all, gets a mark length equal to the area
                // size.
                count = std::clamp(b.markCount, 0, kMarks);
                for (int m = 0; m < count; ++m) {
                    marks[m] = b.marks[m];
                    marks[m].offset = std::min(marks[m].offset, shown);
                    marks[m].length = std::min(marks[m].length, shown - marks[m].offset);
                }
                const std::uint8_t* src = b.data.data();
                lock.unlock();
                // The copy runs without mutex_, so the callback is not held up; src points at the
                // slot's own storage.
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
                // Buffers queue back to back from the later of now and the previous end. Example:
                // 8-bit mono at 8000 Hz gives 8000 bytes/s, so an 800-byte buffer lasts 100 ms.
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
                WriteEndedLocked();
                break;  // tried again at the next tick
            }
            ++written_;
            // The first buffer written while nothing is playing becomes the playing one;
            // ReleaseLocked passes the role on from there.
            if (playing_ == -1 && b.onDevice) playing_ = i;
            if (viewer) {
                lock.unlock();
                // Feed runs outside mutex_ and uses the local copies of the marks, since the slot
                // may already have been given back.
                viewer->Feed(0, rate, bits, area, shown, count, marks);
                lock.lock();
            }
            WriteEndedLocked();
            AdvanceLocked(i);
        }
    }
}
