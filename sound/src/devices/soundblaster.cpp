#include "devices/soundblaster.h"

#include <cstring>
#include <new>

#include "block/level.h"
#include "config/error_sink.h"
#include "devices/refusal.h"
#include "devices/soundblaster_texts.h"
#include "win/clock.h"
#include "win/message.h"

namespace qel::sound {

namespace {
std::atomic<void (*)(int)> g_captureHook{nullptr};
}  // namespace

void SetCaptureHookForTest(void (*hook)(int cardNumber)) { g_captureHook = hook; }

TSoundBlaster::TSoundBlaster(int cardNumber) : cardNumber_(cardNumber) {}

TSoundBlaster::~TSoundBlaster() {
    {
        std::lock_guard<std::mutex> lk(deviceMutex_);
        open_ = false;
        if (handle_) {
            if (waveInStop(handle_) != MMSYSERR_NOERROR) ShowErrorText(texts::kStopFailed);
            // Every buffer the driver holds comes back before the reset returns; their done
            // messages find the card closed and are ignored.
            if (waveInReset(handle_) != MMSYSERR_NOERROR) ShowErrorText(texts::kResetFailed);
        }
    }
    StopThread();
    std::lock_guard<std::mutex> lk(deviceMutex_);
    if (handle_) {
        for (auto& b : ring_)
            if (waveInUnprepareHeader(handle_, &b->hdr, sizeof b->hdr) == MMSYSERR_NOERROR) b->queued = false;
        if (waveInClose(handle_) != MMSYSERR_NOERROR) ShowErrorText(texts::kCloseFailed);
        handle_ = nullptr;
    }
    FreeBuffers();
}

void TSoundBlaster::StartThread() {
    if (thread_.running() && threadAlive_) return;
    thread_.join();
    {
        std::lock_guard<std::mutex> lk(threadMutex_);
        threadReady_ = false;
        threadId_ = 0;
    }
    stopRequested_ = false;
    threadAlive_ = true;
    thread_.start([this](std::stop_token st) { ThreadBody(st); });
    // The thread must have its message queue before the driver posts to it.
    std::unique_lock<std::mutex> lk(threadMutex_);
    threadCv_.wait(lk, [&] { return threadReady_; });
}

void TSoundBlaster::ThreadBody(std::stop_token) {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    {
        std::lock_guard<std::mutex> lk(threadMutex_);
        threadId_ = GetCurrentThreadId();
        threadReady_ = true;
    }
    threadCv_.notify_all();
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        if (m.message == kCaptureStopMessage) break;
        // A device closed for a reopening says so too; the thread serves the next device.
        if (m.message == MM_WIM_CLOSE) {
            if (stopRequested_) break;
            continue;
        }
        OnWaveInMessage(m.message, m.wParam, m.lParam);
    }
    threadAlive_ = false;
    threadCv_.notify_all();
}

void TSoundBlaster::StopThread() {
    if (!thread_.running()) return;
    stopRequested_ = true;
    DWORD tid;
    {
        std::lock_guard<std::mutex> lk(threadMutex_);
        tid = threadId_;
    }
    // Post the stop message until the thread has ended (a post can fail while its queue is full).
    std::unique_lock<std::mutex> lk(threadMutex_);
    while (threadAlive_) {
        PostThreadMessageA(tid, kCaptureStopMessage, 0, 0);
        threadCv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return !threadAlive_.load(); });
    }
    lk.unlock();
    thread_.join();
}

int TSoundBlaster::Open(SoundDevPar* rec) {
    // The capture thread converts through the stream and reads the record under the device
    // lock, so both change only while it is held, and only once the old device is closed.
    std::lock_guard<std::mutex> lk(deviceMutex_);
    if (open_ || handle_) CloseDevice();
    if (!OpenDeviceStream(rec)) SayNoStream(DeviceNamed(rec), rec);  // its channels are metered and alarmed only

    settings_ = ReadCardSettings(rec);
    const CardSettings& s = settings_;
    {
        std::unique_lock<std::shared_mutex> cl(channelsMutex_);
        rec_ = rec;  // the host's alarm reads take it under the channel lock
        channels_.clear();
        for (int u = 0; u < s.channelCount; ++u) {
            ChannelSetup cs;
            AudioBlockHeader& h = cs.header;
            h.HeaderSize = kAudioHeaderSize;
            h.Version = kAudioBlockVersion;
            h.DevKind = kKindSoundCard;
            h.Pcm.SampleRate = s.rate;
            h.Pcm.BitsPerSample = static_cast<std::uint16_t>(s.bits);
            h.Pcm.FormatTag = static_cast<std::uint8_t>(s.formatTag);
            cs.queueBound = static_cast<std::size_t>(s.queueDepth);
            cs.windows = LevelWindows::Nineteen;
            cs.bits = s.bits;
            channels_.push_back(std::make_unique<CardChannel>(cs));
        }
    }
    StartThread();

    if (s.channelCount < 1) {
        SayRefused(DeviceNamed(rec), "not opened: its record has no channel", texts::kOpenFailed);
        return 0;
    }
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = static_cast<WORD>(s.channelCount);
    f.nSamplesPerSec = s.rate;
    f.wBitsPerSample = static_cast<WORD>(s.bits);
    f.nBlockAlign = static_cast<WORD>(s.channelCount * ((s.bits + 7) / 8));
    f.nAvgBytesPerSec = f.nBlockAlign * s.rate;
    DWORD tid;
    {
        std::lock_guard<std::mutex> tl(threadMutex_);
        tid = threadId_;
    }
    counted_ = false;
    lastResult_ = waveInOpen(&handle_, static_cast<UINT>(s.hwIndex), &f, tid, 0, CALLBACK_THREAD | WAVE_ALLOWSYNC);
    if (lastResult_ != MMSYSERR_NOERROR) {
        handle_ = nullptr;
        const std::string device = "wave-in device " + std::to_string(s.hwIndex);
        std::string why = "not opened: " + device + " did not open (error " + std::to_string(lastResult_) + ")";
        if (lastResult_ == WAVERR_BADFORMAT)
            why = "not opened: " + device + " does not record " + std::to_string(s.channelCount) +
                  (s.channelCount == 1 ? " channel" : " channels") + " of " + std::to_string(s.bits) + " bits at " +
                  std::to_string(s.rate) + " Hz";
        // No such card, or no card at all: it is missing (unplugged, or not described).
        const bool missing = lastResult_ == MMSYSERR_BADDEVICEID || lastResult_ == MMSYSERR_NODRIVER;
        if (missing) why = "not opened: there is no " + device;
        if (missing) SayMissing(DeviceNamed(rec), why, texts::kOpenFailed);
        else SayRefused(DeviceNamed(rec), why, texts::kOpenFailed);
        return 0;
    }
    SayFound(DeviceNamed(rec));
    open_ = true;
    OpenInput(handle_, s.hwIndex, s.useFlags);
    SelectInputLine();
    FindInputVolume();

    const std::uint64_t size = (std::uint64_t(s.blockMs) * f.nAvgBytesPerSec + 500) / 1000;
    bufferSize_ = size > 0xFFFFFFF0u ? 0 : static_cast<std::uint32_t>(size / f.nBlockAlign * f.nBlockAlign);
    if (!AllocBuffers()) {
        TMixer::Close();
        SayRefused(DeviceNamed(rec), "not opened: its " + std::to_string(s.bufferCount) + " capture buffers of " +
                                         std::to_string(size) + " bytes could not be made",
                   texts::kOpenFailed);
        open_ = false;
        waveInClose(handle_);
        handle_ = nullptr;
        return 0;
    }
    QueueBuffers();
    waveInStart(handle_);
    SetInputVolume(s.inputLevel);
    TMixer::Close();
    return 1;
}

void TSoundBlaster::CloseDevice() {
    open_ = false;
    if (handle_) {
        waveInReset(handle_);
        for (auto& b : ring_)
            if (waveInUnprepareHeader(handle_, &b->hdr, sizeof b->hdr) == MMSYSERR_NOERROR) b->queued = false;
        waveInClose(handle_);
        handle_ = nullptr;
    }
    FreeBuffers();
}

bool TSoundBlaster::AllocBuffers() {
    FreeBuffers();
    if (bufferSize_ == 0) return false;
    for (int i = 0; i < settings_.bufferCount; ++i) {
        auto b = std::unique_ptr<CaptureBuffer>(new (std::nothrow) CaptureBuffer);
        if (!b) return false;
        b->data.reset(new (std::nothrow) std::uint8_t[std::size_t(bufferSize_) + 4]());
        if (!b->data) return false;
        b->hdr.lpData = reinterpret_cast<LPSTR>(b->data.get());
        b->hdr.dwBufferLength = bufferSize_;
        b->hdr.dwUser = reinterpret_cast<DWORD_PTR>(b.get());
        ring_.push_back(std::move(b));
    }
    return true;
}

void TSoundBlaster::FreeBuffers() {
    // A buffer the driver still holds is never freed: it is given up instead.
    for (auto& b : ring_)
        if (b && b->queued) (void)b.release();
    ring_.clear();
}

bool TSoundBlaster::AnyChannelEnabled() const {
    for (int u = 0; u < settings_.channelCount; ++u)
        if (CardChanFlags(rec_, u) & kChanEnabled) return true;
    return false;
}

void TSoundBlaster::Requeue(CaptureBuffer& b) {
    b.hdr.dwBytesRecorded = 0;
    b.hdr.dwFlags = 0;
    if (waveInPrepareHeader(handle_, &b.hdr, sizeof b.hdr) != MMSYSERR_NOERROR) return;
    if (waveInAddBuffer(handle_, &b.hdr, sizeof b.hdr) == MMSYSERR_NOERROR) b.queued = true;
}

void TSoundBlaster::QueueBuffers() {
    if (!AnyChannelEnabled()) return;
    for (auto& b : ring_) Requeue(*b);
}

void TSoundBlaster::OnWaveInMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    if (msg != MM_WIM_DATA) return;
    if (auto hook = g_captureHook.load()) hook(cardNumber_);
    std::lock_guard<std::mutex> lk(deviceMutex_);
    // Only a buffer of the device now open that the driver held: a message left from before a
    // reset or a reopening is ignored.
    if (!open_ || !handle_ || reinterpret_cast<HWAVEIN>(wParam) != handle_) return;
    CaptureBuffer* b = nullptr;
    for (auto& r : ring_)
        if (reinterpret_cast<LPARAM>(&r->hdr) == lParam) b = r.get();
    if (!b || !b->queued) return;

    waveInUnprepareHeader(handle_, &b->hdr, sizeof b->hdr);
    b->queued = false;
    const std::uint32_t recorded = std::min(b->hdr.dwBytesRecorded, bufferSize_);
    b->hdr.dwBufferLength = bufferSize_;
    b->hdr.dwBytesRecorded = 0;
    b->hdr.dwFlags = 0;

    // Each channel's block is stamped by its sample count, and the card's own count says when
    // the buffer was heard: a buffer handled late (the capture thread held up, a backlog of
    // buffers at once) still starts where the one before it ended, and sound the card lost for
    // want of a queued buffer shows as a gap of its length. A channel the settings program
    // switched off skips the buffer: its stream begins again when it is switched on, at the time
    // of the sound it then takes.
    const Heard heard = Observe(b->hdr, recorded / (settings_.channelCount * ((settings_.bits + 7) / 8)));
    for (int u = 0; u < settings_.channelCount; ++u) {
        if (CardChanFlags(rec_, u) & kChanEnabled) {
            ProcessChannel(u, b->data.get(), recorded, heard);
        } else {
            std::shared_lock<std::shared_mutex> cl(channelsMutex_);
            if (CardChannel* c = Channel(u)) c->pipe().Restart();
        }
    }

    if (AnyChannelEnabled()) Requeue(*b);
}

TSoundBlaster::Heard TSoundBlaster::Observe(const WAVEHDR& h, std::uint32_t frames) {
    // A position read is taken with the clock read right before and after it; the two readings
    // must lie close together, so no pause of this thread comes between the count and its time.
    constexpr double kReadTogetherMs = 2;
    constexpr int kReadTries = 4;
    Heard out;
    std::uint64_t first = 0;
    if (frames == 0 || waveInBufferPosition(handle_, &h, &first) != MMSYSERR_NOERROR) return out;
    MMTIME t{};
    double at = 0;
    for (int i = 0; i < kReadTries; ++i) {
        const double before = qel::clock().localDateTime();
        t.wType = TIME_SAMPLES;
        if (waveInGetPosition(handle_, &t, sizeof t) != MMSYSERR_NOERROR || t.wType != TIME_SAMPLES) return out;
        at = qel::clock().localDateTime();
        if ((at - before) * kMsPerDay <= kReadTogetherMs) break;
    }
    // Frames heard from the buffer's first on; the position gives the count's low 32 bits.
    const DWORD since = t.u.sample - static_cast<DWORD>(first);
    out.known = true;
    out.firstAt = at - double(since) / double(settings_.rate) / 86400.0;
    if (counted_ && first > nextFrame_) out.lost = first - nextFrame_;
    nextFrame_ = first + frames;
    counted_ = true;
    return out;
}

void TSoundBlaster::ProcessChannel(int u, const std::uint8_t* data, std::uint32_t recorded, const Heard& heard) {
    const int n = settings_.channelCount;
    const std::uint32_t per = recorded / static_cast<std::uint32_t>(n);
    std::unique_ptr<std::uint8_t[]> work(new (std::nothrow) std::uint8_t[per + 16]);
    if (!work) return;
    const bool gainOn = CardChanFlags(rec_, u) & kChanGainOn;
    const float gain = CardChanGain(rec_, u);
    std::uint32_t bytes;
    if (settings_.bits == 8) {
        bytes = per;
        for (std::uint32_t i = 0; i < per; ++i) work[i] = data[std::size_t(i) * n + u];
        dc_[u].Process8(work.get(), bytes, gainOn, gain);
    } else {
        const std::uint32_t samples = per / 2;
        bytes = samples * 2;
        auto* out = reinterpret_cast<std::int16_t*>(work.get());
        for (std::uint32_t i = 0; i < samples; ++i) {
            const std::uint8_t* p = data + (std::size_t(i) * n + u) * 2;
            out[i] = static_cast<std::int16_t>(p[0] | p[1] << 8);
        }
        dc_[u].Process16(out, samples, gainOn, gain);
    }
    const std::uint8_t level = BufferLevel(work.get(), bytes, settings_.bits, LevelWindows::Nineteen);

    std::shared_lock<std::shared_mutex> cl(channelsMutex_);
    CaptureChannel* ch = u < static_cast<int>(channels_.size()) ? &channels_[u]->pipe() : nullptr;
    if (!ch) return;
    // The settings program edits the running record: alarm detection, threshold and the
    // channel's identity are taken from it for every buffer.
    const std::uint16_t flags = CardChanFlags(rec_, u);
    ch->SetAlarmSettings(flags & kChanAlarmOn, CardChanThreshold(rec_, u));
    const CardChannelSettings id = CardChanIdentity(rec_, u);
    ch->SetIdentity(id.name, static_cast<std::int16_t>(id.number), id.tag);
    if (heard.known) {
        const std::uint32_t samples = bytes / (settings_.bits == 8 ? 1 : 2);
        ch->clock().Lost(heard.lost);
        ch->Arrive(samples, heard.firstAt + double(samples) / double(settings_.rate) / 86400.0, true);
    }
    if (!IsOpen()) {
        // No conversion stream: the channel is metered and alarmed, nothing is queued.
        if ((flags & kChanAlarmOn) && level >= ch->AlarmLevel()) ch->alarm().Set();
        return;
    }
    ch->CompleteWithLevel(work.get(), bytes, level,
                          [this](const std::uint8_t* pcm, std::uint32_t len, std::uint16_t room, std::uint32_t& size) {
                              return ConvertWithHeaderRoom(pcm, len, room, size);
                          });
}

TSoundBlaster::CardChannel* TSoundBlaster::Channel(int chan) {
    return chan >= 0 && chan < static_cast<int>(channels_.size()) ? channels_[chan].get() : nullptr;
}

bool TSoundBlaster::PopMarked(int chan, QueuedBlock& out) {
    std::shared_lock<std::shared_mutex> cl(channelsMutex_);
    auto* c = Channel(chan);
    return c && c->pipe().queue().PopCounted(out, startCount_);
}

bool TSoundBlaster::AlarmLive(int chan, CardChannel&) const {
    const std::uint16_t flags = CardChanFlags(rec_, chan);
    return (flags & kChanEnabled) && (flags & kChanAlarmOn);
}

}  // namespace qel::sound
