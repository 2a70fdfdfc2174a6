/*
 * Plays audio blocks through one wave-out device and reports where playback stands in the blocks'
 * own date-time. A play call checks the block, converts it to PCM (opening or reopening the device
 * for its format on the way), copies it into the next free output buffer and queues it. The play
 * thread hands queued buffers to the device and records each one's starting byte position. The
 * done callback gives them back and moves the playing index on. GetPlayTime turns the device's
 * byte position into a time inside the playing block, so it depends on the positions the play
 * thread stored.
 */
#include "play/tplay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "play/debug_log.h"
#include "qelsound/audio_block.h"
#include "win/clock.h"
#include "win/thread.h"

namespace qel::sound {

namespace {

// A fixed figure, not computed from the buffers or the format.
constexpr std::uint32_t kFreeAllSpaceLogged = 288000;  // the figure the open line of the log shows

// Counts writes by every TPlay in the process, while written_ counts those of one object.
std::atomic<std::uint64_t> g_writtenInProcess{0};

// "hh:mm:ss.zzz" of a date-time value (days since 1899-12-30).
std::string TimeText(double dt) {
    if (!std::isfinite(dt)) return "--:--:--.---";
    // Only the fraction of a day is used: 45000.5 gives 0.5 of a day, which prints as
    // 12:00:00.000.
    std::int64_t ms = std::llround((dt - std::floor(dt)) * kMsPerDay);
    // The clamp keeps a fraction that rounds up to a whole day at hour 23 instead of printing 24.
    ms = std::clamp<std::int64_t>(ms, 0, 86'399'999);
    char s[32];
    std::snprintf(s, sizeof s, "%02d:%02d:%02d.%03d", int(ms / 3'600'000), int(ms / 60'000 % 60), int(ms / 1000 % 60),
                  int(ms % 1000));
    return s;
}

// Milliseconds between two date-time values, truncated and held to the u32 range.
std::uint32_t MsBetween(double a, double b) {
    const double ms = std::fabs(a - b) * kMsPerDay;
    // This catches NaN, which fails every comparison.
    if (!(ms >= 0)) return 0;
    if (ms >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::uint64_t TPlay::WrittenInProcess() { return g_writtenInProcess.load(); }

TPlay::TPlay(int deviceId, int volume) : PlayHandOver(deviceId, volume) {
    // The thread starts before any device exists; it idles in WaitTick until a block is queued.
    StartThread([this] { PlayThread(); });
    if (!DebugLogOn()) DebugLogInit();
}

TPlay::~TPlay() {
    // The thread is joined before the device closes, so no write can race the close; the base
    // destructor's second StopThread finds nothing to join.
    StopThread();
    if (deviceOpen()) CloseDevice();
}

void TPlay::Log(const std::string& text) const { DebugLogWrite(text); }

int TPlay::Play(int deviceId, const void* block) {
    // While capture play is on, Play reports success without playing; PlayEx still plays.
    if (capturePlay_.load()) return 0;
    return PlayBlock(deviceId, block, nullptr);
}

int TPlay::PlayEx(int deviceId, const void* block, char* pcmOut) { return PlayBlock(deviceId, block, pcmOut); }

int TPlay::filledBuffers() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const TimedSlot& b : buffers_) n += b.filled;
    return n;
}

int TPlay::PlayBlock(int deviceId, const void* block, char* pcmOut) {
    if (!DebugLogOn()) DebugLogInit();
    Log("E N T E R    " + TimeText(qel::clock().localDateTime()));
    if (!block) {
        Log("dll     Return -2");
        return -2;
    }
    // The header is read by its own size: a phone-line block may end right after its 66 bytes.
    const AudioBlockHeader h = ReadHeader(block);
    const std::uint8_t* data = static_cast<const std::uint8_t*>(block) + h.HeaderSize;

    Log("may_play,play_alarm_music,chanNumb " + std::to_string(int(mayPlay_.load())) + "  " +
        std::to_string(int(alarmFlag_.load())) + "  " + std::to_string(h.GlobalChannel));
    // Return codes: -2 for no block, -1 for a block that cannot be played or gives no PCM, 1 for a
    // block that is skipped, 0 for a block that is queued.
    if (!Playable(h, data)) {
        Log("dll     Return -1");
        return -1;
    }
    // During alarm music only blocks of channel -1 pass; mayPlay_ is false while ClearQueued runs.
    if (!mayPlay_.load() || (alarmFlag_.load() && h.GlobalChannel != -1)) {
        Log("Play Alarm now - miss other sound block");
        Log("dll     Return 1");
        return 1;
    }
    // A change of channel drops whatever is still queued from the old one, so the channels never
    // play mixed.
    if (h.GlobalChannel != lastChannel_) {
        ClearPlayBlocks();
        lastChannel_ = h.GlobalChannel;
    }
    Log("Start play audio block  channel " + std::to_string(h.GlobalChannel) + " size  " +
        std::to_string(h.DurationMs) + " mlsec  " + TimeText(h.StartTime));

    if (!FillFree()) {
        // Buffers held by a device that never opened cannot play: try the device again first
        // (opening it frees them).
        if (!deviceOpen() && haveOutputFormat_) OpenDevice(usedDeviceId_, outputFormat_);
        if (!FillFree()) {
            Log("Missed audio block - there are no free blocks");
            Log("dll     Return 1");
            return 1;
        }
    }
    // A prevEnd_ of 0 means no block since the last open or clear, so no hole is measured.
    if (prevEnd_ != 0) {
        timeHole_ = MsBetween(h.StartTime, prevEnd_);
        Log("Time hole between current and previous audio blocks  " + std::to_string(timeHole_));
    }

    const std::uint8_t* pcm = nullptr;
    std::uint32_t pcmLen = 0, rate = 0, bits = 0;
    // The device is (re)opened for the block's PCM format before its data are converted.
    const bool converted = ToPcm(h, data, [&](const WAVEFORMATEX& f, std::uint32_t decoded) {
        rate = f.nSamplesPerSec;
        bits = f.wBitsPerSample;
        const bool phone = h.DevKind == kKindPhoneLine;
        if (phone)
            Log("Regatta  " + std::to_string(decoded) + "  " + std::to_string(rate) + "  " + std::to_string(bits));
        if (NeedsOpen(deviceId, f)) {
            if (phone)
                Log("Regatta : Open Device " + std::to_string(deviceId) + " " + std::to_string(rate) + " " +
                    std::to_string(bits));
            OpenDevice(deviceId, f);
            usedDeviceId_ = deviceId;
            if (phone) Log("Regatta: end open device");
        }
    }, pcm, pcmLen);
    // A failed conversion may still have set a length, so the length is forced to 0.
    if (!converted) pcmLen = 0;
    if (pcmLen == 0) {  // nothing to play
        Log("dll     Return -1");
        return -1;
    }

    if (pcmOut) {
        // The first word counts the 12-byte prefix too: 16000 bytes of PCM give 16012. pcmOut must
        // hold that many bytes.
        const std::uint32_t prefix[3] = {pcmLen + 12, rate, bits};
        std::memcpy(pcmOut, prefix, sizeof prefix);
        std::memcpy(pcmOut + sizeof prefix, pcm, pcmLen);
    }

    // The copy runs without the lock, because the fill buffer stays untouched by the other threads
    // until QueueLocked marks it filled.
    const int fill = CopyIn(pcm, pcmLen, true);
    // This is the block's end as a date-time, used to measure the next block's time hole.
    prevEnd_ = h.StartTime + h.DurationMs / kMsPerDay;
    {
        std::lock_guard lock(mutex_);
        TimedSlot& b = buffers_[fill];
        b.durationMs = h.DurationMs;
        b.startTime = h.StartTime;
        b.position = 0;
        b.positioned = false;
        const bool first = QueueLocked(fill, pcmLen);
        Log("F i l l   b l o c k   " + std::to_string(fill) + "  " + std::to_string(pcmLen) + "  " +
            std::to_string(pcmLen));
        if (first) Log("F i l l   b l o c k  currentBuffer =  " + std::to_string(fill));
    }
    // QueueLocked set kick_, and the notify wakes the play thread once the lock is released.
    cv_.notify_all();
    Log("Stop play audio block");
    Log("dll     Return 0");
    return 0;
}

bool TPlay::OpenDevice(int deviceId, const WAVEFORMATEX& format) {
    if (deviceOpen()) {
        CloseDevice();
        // The timing resets because a new open starts a new stream of positions.
        prevEnd_ = 0;
        timeHole_ = 0;
    }
    // The format is kept before the open so that a failed open can be retried with it.
    SetOutputFormat(format);
    if (!OpenWaveOut(deviceId, format, &TPlay::CALLBACK_DoneProc, this, [this] { ClearBuffersLocked(); },
                     &DebugLogWrite))
        return false;
    prevEnd_ = 0;
    timeHole_ = 0;
    Log("OpenDevice freeAllSpace " + std::to_string(kFreeAllSpaceLogged));
    return true;
}

void TPlay::CloseDevice() { CloseWaveOut([this] { ClearBuffersLocked(); }, &DebugLogWrite); }

void TPlay::ClearBuffersLocked() {
    ClearSlotsLocked();
    for (TimedSlot& b : buffers_) {
        b.startTime = 0;
        b.position = 0;
        b.positioned = false;
    }
    // The device's byte position restarts at 0 after a reset or an open, so the running end
    // restarts with it.
    writtenEnd_ = 0;
}

void TPlay::ClearPlayBlocks() {
    const MMRESULT r = ClearQueued(
        true, [this](MMRESULT reset) { Log("------------------- waveOutReset " + std::to_string(reset)); },
        [this] { ClearBuffersLocked(); });
    prevEnd_ = 0;
    timeHole_ = 0;
    // This balances the HoldWrites in ClearQueued; blocks are accepted again only after it.
    ResumeWrites();
    Log("------------------- ClearPlayBlocks " + std::to_string(r));
    mayPlay_.store(true);
}

void TPlay::SetCapturePlay(int on) {
    // Queued blocks are dropped only when capture play turns on from off.
    if (on && !capturePlay_.load()) ClearPlayBlocks();
    capturePlay_.store(on != 0);
}

void TPlay::SetVolume(int percent) {
    // The stored volume is also what the first device open applies to the mixer.
    volume_.store(percent);
    std::lock_guard lock(mixerMutex_);
    SetOutputVolume(percent);
}

void TPlay::CALLBACK_DoneProc(HWAVEOUT, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    // The instance is the this pointer that OpenWaveOut gave waveOutOpen; the first parameter is
    // the returned header.
    if (msg == WOM_DONE) reinterpret_cast<TPlay*>(instance)->OnDone(reinterpret_cast<WAVEHDR*>(p1));
}

void TPlay::OnDone(WAVEHDR* hdr) {
    std::lock_guard lock(mutex_);
    const int i = GiveBackLocked(hdr);
    if (i < 0) return;  // not one of ours, or cleared already
    buffers_[i].positioned = false;
    const int next = NextBuffer(i);
    // The buffer after the finished one becomes the playing one only if it holds sound.
    playing_ = buffers_[next].filled ? next : -1;
    CountFreedLocked();
    Log("FinishedPlayBuffer free blocks " + std::to_string(freeBuffers_));
}

void TPlay::PlayThread() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    std::unique_lock lock(mutex_);
    while (!stop_) {
        WaitTick(lock);
        // Hand over every filled buffer in order; a failed write is tried again at the next tick.
        for (int i; (i = TakeNextLocked()) >= 0;) {
            TimedSlot& b = buffers_[i];
            const HWAVEOUT h = handle_;
            lock.unlock();
            MMTIME before{TIME_BYTES, {}};
            // The position is read before the write so that an idle device's stopped position can
            // be seen.
            const bool havePosition = waveOutGetPosition(h, &before, sizeof before) == MMSYSERR_NOERROR &&
                                      before.wType == TIME_BYTES;
            // The header belongs to the device once written: the log shows the flags it was
            // written with, as the device took it.
            const MMRESULT r = waveOutWrite(h, &b.hdr, sizeof b.hdr);
            // The flags are derived from the result, because once written the header belongs to
            // the device.
            const DWORD written = r == MMSYSERR_NOERROR ? WHDR_PREPARED | WHDR_INQUEUE : WHDR_PREPARED;
            lock.lock();
            WriteEndedLocked();
            if (r != MMSYSERR_NOERROR) {
                b.onDevice = false;
                Log("waveOutWrite " + std::to_string(i) + " " + std::to_string(b.hdr.dwFlags) + " " + std::to_string(r));
                // The buffer stays next to write, so WaitTick retries it at the next tick.
                break;
            }
            ++written_;
            ++g_writtenInProcess;
            // The buffer starts where the one before it ends, or where the device stands now when
            // it had played everything (the position does not move while the device is idle).
            std::uint32_t start = writtenEnd_;
            // The signed difference survives counter wrap. With writtenEnd_ at 1000, an idle
            // device at 1500 makes the start 1500, and a device at 800 keeps it at 1000.
            if (havePosition && static_cast<std::int32_t>(before.u.cb - writtenEnd_) > 0) start = before.u.cb;
            writtenEnd_ = start + b.length;
            Log("waveOutWrite " + std::to_string(i) + " " + std::to_string(written) + " " + std::to_string(r) +
                " " + std::to_string(b.length) + " " + TimeText(qel::clock().localDateTime()));
            // The done callback may have given the buffer back between the write and the relock.
            if (b.onDevice) {  // not given back already
                b.position = start;
                b.positioned = true;
                if (playing_ == -1) playing_ = i;
            }
            Log("playing " + std::to_string(playing_));
            AdvanceLocked(i);
        }
    }
}

double TPlay::GetPlayTime() {
    int index;
    // The fields are copied under the lock so that the device can be queried without it.
    TimedSlot b;
    HWAVEOUT h;
    {
        std::lock_guard lock(mutex_);
        index = playing_;
        if (index >= 0) {
            const TimedSlot& p = buffers_[index];
            b.startTime = p.startTime;
            b.durationMs = p.durationMs;
            b.length = p.length;
            b.position = p.position;
            b.positioned = p.positioned;
        }
        h = deviceOpen_ ? handle_ : nullptr;
    }
    Log("========= GetPlayTime == playCurrentBuffer " + std::to_string(index) +
        (index != -1 ? " startTime " + TimeText(b.startTime) : std::string()));
    if (index < 0) return 0.0;
    if (!b.positioned || !h) return b.startTime;  // not handed to the device yet
    MMTIME t{TIME_BYTES, {}};
    if (waveOutGetPosition(h, &t, sizeof t) != MMSYSERR_NOERROR || t.wType != TIME_BYTES) return b.startTime;
    // With a start position of 1000, a device at 9000, a length of 16000 and a duration of 1000
    // ms, 8000 bytes played give an offset of 500 ms.
    const std::int32_t played = static_cast<std::int32_t>(t.u.cb - b.position);
    std::uint64_t offsetMs = 0;
    if (played > 0 && b.length != 0)
        offsetMs = std::min<std::uint64_t>(std::uint64_t(played) * b.durationMs / b.length, b.durationMs);
    Log("========= GetPlayTime == cPosTime.u.cb " + std::to_string(t.u.cb) + "  currentPosN " +
        std::to_string(offsetMs));
    const double result = b.startTime + double(offsetMs) / kMsPerDay;
    Log("========= GetPlayTime == return " + TimeText(result));
    return result;
}

}  // namespace qel::sound
