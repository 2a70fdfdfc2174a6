#include "devices/dalmentrix.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "block/level.h"
#include "block/sample_dsp.h"
#include "devices/refusal.h"
#include "win/clock.h"

namespace qel::sound {

namespace {

constexpr int kChanEnabled = 1;
constexpr int kChanSwitchable = 2;
constexpr int kChanAlarmOn = 4;
constexpr int kChanGainOn = 16;
// The caption holds the kind word "Dalmentrix" and a hyphen before the recorder's identifier.
constexpr std::size_t kCaptionIdOffset = 11;
constexpr std::size_t kCaptionRoom = 64;

}  // namespace

// ---- RecChannel ----

RecChannel::RecChannel(TDalmentrix& device, SoundDevPar* rec, int i, std::uint32_t blockBytes)
    : device_(device), bits_(SoundDevPar::GetBits(rec) == 8 ? 8 : 16) {
    const int flags = SoundDevPar::GetChanFlags(rec, i);
    switchable_ = (flags & kChanSwitchable) != 0;
    captured_ = (flags & kChanEnabled) && (flags & kChanSwitchable);
    gainOn_ = (flags & kChanGainOn) != 0;
    gain_ = SoundDevPar::GetChanGain(rec, i);

    ChannelSetup s;
    const char* name = SoundDevPar::GetChanName(rec, i);
    s.header = MakeAudioHeader(kKindVoiceRecorder, name ? name : "",
                               static_cast<std::int16_t>(SoundDevPar::GetChanNumber(rec, i)), 0,
                               static_cast<std::uint32_t>(SoundDevPar::GetRate(rec)),
                               static_cast<std::uint16_t>(SoundDevPar::GetBits(rec)),
                               static_cast<std::uint8_t>(SoundDevPar::GetFormatTag(rec)));
    s.queueBound = static_cast<std::size_t>(std::max(1, SoundDevPar::GetQueueDepth(rec)));
    s.alarmOn = (flags & kChanAlarmOn) != 0;
    s.threshold = static_cast<std::uint8_t>(SoundDevPar::GetChanThreshold(rec, i));
    s.windows = LevelWindows::Nineteen;
    s.bits = bits_;
    pipe_.Setup(s);
    pipe_.clock().SetTolerance(TDalmentrix::kClockToleranceMs);

    samplesPerBlock_ = bits_ == 16 ? blockBytes / 2 : blockBytes;
    if (samplesPerBlock_ == 0) return;
    try {
        samples_.assign(samplesPerBlock_, 0);
        if (bits_ == 8) bytes_.assign(samplesPerBlock_, 128);
    } catch (const std::bad_alloc&) {
        return;
    }
    valid_ = true;
}

void RecChannel::ProcessBlock() {
    count_ = 0;
    if (!valid_) return;
    if (gainOn_) RecorderGain16(samples_.data(), samples_.size(), gain_);
    const BlockConverter convert = [this](const std::uint8_t* pcm, std::uint32_t bytes, std::uint16_t,
                                          std::uint32_t& dataSize) { return device_.Convert(pcm, bytes, dataSize); };
    if (bits_ == 16) {
        pipe_.Complete(reinterpret_cast<const std::uint8_t*>(samples_.data()),
                       static_cast<std::uint32_t>(samples_.size() * 2), convert);
    } else {
        for (std::size_t k = 0; k < samples_.size(); ++k)
            bytes_[k] = static_cast<std::uint8_t>((samples_[k] >> 8) + 128);
        pipe_.Complete(bytes_.data(), static_cast<std::uint32_t>(bytes_.size()), convert);
    }
}

// ---- TDalmentrix ----

TDalmentrix::TDalmentrix(int number) : number_(number) {}

TDalmentrix::~TDalmentrix() { Stop(); }

AudioBlockPtr TDalmentrix::Convert(const std::uint8_t* pcm, std::uint32_t bytes, std::uint32_t& dataSize) {
    return ConvertWithHeaderRoom(pcm, bytes, kAudioHeaderSize, dataSize);
}

void TDalmentrix::Stop() {
    {
        std::lock_guard<std::mutex> lk(restMutex_);
        running_.store(false);
    }
    restCv_.notify_all();
    if (started_) _StopRecording(id_.c_str());
    started_ = false;
    poll_.requestStop();
    poll_.join();
    threadAlive_.store(false);
    {
        std::unique_lock<std::shared_mutex> lk(channelsMutex_);
        for (auto& c : channels_) c.reset();
    }
    // The recorder has stopped and the poll thread has ended: nobody uses the buffers now.
    if (ringPrepared_) _FreeRecBufs(&ring_);
    ringPrepared_ = false;
}

int TDalmentrix::Open(SoundDevPar* rec) {
    Stop();
    rec_ = rec;
    lastInput_ = kChannels - 1;
    id_.clear();
    if (const char* caption = SoundDevPar::GetCaption(rec)) {
        const std::size_t n = strnlen(caption, kCaptionRoom);
        if (n > kCaptionIdOffset) id_.assign(caption + kCaptionIdOffset, n - kCaptionIdOffset);
    }
    if (!OpenDeviceStream(rec)) SayNoStream(DeviceNamed(rec), rec);  // its blocks are metered only

    const std::uint64_t blockBytes =
        (static_cast<std::uint64_t>(SoundDevPar::GetRate(rec)) * static_cast<std::uint64_t>(SoundDevPar::GetBits(rec)) / 8 *
             static_cast<std::uint64_t>(std::max(0, SoundDevPar::GetBlockMs(rec))) +
         500) /
        1000;
    if (id_.empty()) {
        SayRefused(DeviceNamed(rec),
                   "not opened: its caption names no recorder (\"Dalmentrix-\" and the recorder's id)");
        return 0;
    }
    if (blockBytes == 0 || blockBytes > 0xFFFFFFFFu) {
        SayRefused(DeviceNamed(rec), "not opened: a block of " + std::to_string(SoundDevPar::GetBlockMs(rec)) +
                                         " ms is " + std::to_string(blockBytes) + " bytes");
        return 0;
    }

    // The library starts only recorders it has listed.
    char ids[TAPELINK_MAX_RECORDERS][TAPELINK_ID_ROOM];
    const int listed = std::min<int>(_GetRecordersCount(ids), TAPELINK_MAX_RECORDERS);
    bool present = false;
    for (int k = 0; k < listed && !present; ++k) present = id_ == std::string(ids[k], strnlen(ids[k], TAPELINK_ID_ROOM));
    if (!present) {
        SayMissing(DeviceNamed(rec), "not opened: recorder " + id_ + " is not connected");
        return 0;
    }
    SayFound(DeviceNamed(rec));
    if (!_PrepareRecBufs(&ring_, kRingWords, kRingBuffers)) {
        SayRefused(DeviceNamed(rec), "not opened: the recorder library made no ring buffers");
        return 0;
    }
    rate_ = SoundDevPar::GetRate(rec);
    const std::int64_t wordsPerSecond = std::int64_t(kChannels) * std::max<std::int64_t>(1, SoundDevPar::GetRate(rec));
    restNs_ = std::clamp<std::int64_t>(std::int64_t(kRingWords) * 1'000'000'000 / wordsPerSecond / 8, 1'000'000,
                                       40'000'000);
    ringPrepared_ = true;
    if (!_SetRecordParams(id_.c_str(), kChannels, static_cast<std::uint16_t>(SoundDevPar::GetRate(rec)))) {
        SayRefused(DeviceNamed(rec), "not opened: recorder " + id_ + " does not record " +
                                         std::to_string(kChannels) + " channels at " +
                                         std::to_string(SoundDevPar::GetRate(rec)) + " Hz");
        Stop();
        return 0;
    }
    {
        std::unique_lock<std::shared_mutex> lk(channelsMutex_);
        for (int i = 0; i < kChannels; ++i)
            channels_[i] = std::make_unique<RecChannel>(*this, rec, i, static_cast<std::uint32_t>(blockBytes));
    }
    if (!_StartRecording(id_.c_str(), &ring_)) {
        SayRefused(DeviceNamed(rec), "not opened: recorder " + id_ + " did not start recording");
        Stop();
        return 0;
    }
    started_ = true;
    // The poll thread sees the running flag set from its first step.
    running_.store(true);
    threadAlive_.store(true);
    if (!poll_.start([this](std::stop_token st) { PollThread(st); })) {
        SayRefused(DeviceNamed(rec), "not opened: its poll thread did not start");
        Stop();
        return 0;
    }
    return 1;
}

void TDalmentrix::SortBuffer(const RecBuf& buf, const RecBufStamp* stamp) {
    const std::uint16_t n = std::min(buf.Filled, buf.Capacity);
    const std::int64_t nowNs = qel::clock().monotonicNs();
    const std::uint64_t dropped = stamp ? stamp->Dropped : 0;
    // The words the library dropped right before this buffer, the ring being full: the inputs
    // follow one another in the recorder's order, so each channel lost its share of them,
    // counted on from the input after the last word sorted. Each channel books its loss before
    // its next samples arrive: the gap lies exactly there.
    if (dropped > 0) {
        for (int c = 0; c < kChannels; ++c) {
            const std::uint64_t lost =
                dropped / kChannels + (std::uint64_t((c - lastInput_ - 1 + 2 * kChannels) % kChannels) < dropped % kChannels);
            if (RecChannel* ch = channels_[c].get(); ch && ch->valid() && ch->captured()) ch->Lost(lost);
        }
        lastInput_ = static_cast<int>((lastInput_ + dropped) % kChannels);
    }
    // When the buffer's words were heard: its last one by the time its read completed. Words the
    // recorder held before the read are older still, so this is a bound, never early; but none
    // of them waited longer than the recorder keeps words (kRecorderHeldWords of all its inputs),
    // so a read whose words would have waited longer shows words lost before it that nobody
    // counted, and their length. Each channel's samples arrive before they are sorted, so its
    // blocks are stamped by its sample count.
    std::uint32_t counts[kChannels] = {};
    for (std::uint16_t k = 0; k < n; ++k)
        if ((buf.Data[k] & 0xF) < kChannels) ++counts[buf.Data[k] & 0xF];
    const std::int64_t sinceNs = stamp ? std::max<std::int64_t>(0, nowNs - stamp->ReadDoneNs) : 0;
    const double heardBy = qel::clock().localDateTime() - double(sinceNs) / 1e9 / 86400.0;
    const double heldDays = double(kRecorderHeldWords) / double(kChannels) / double(std::max<std::uint32_t>(rate_, 1)) / 86400.0;
    for (int c = 0; c < kChannels; ++c)
        if (RecChannel* ch = channels_[c].get(); ch && ch->valid() && ch->captured() && counts[c])
            ch->Arrive(counts[c], heardBy, heldDays);
    for (std::uint16_t k = 0; k < n; ++k) {
        const std::uint16_t w = buf.Data[k];
        const int chan = w & 0xF;
        if (chan >= kChannels) continue;
        lastInput_ = chan;
        RecChannel* c = channels_[chan].get();
        if (!c || !c->valid() || !c->captured()) continue;
        c->Add(static_cast<std::int16_t>(w & 0xFFF0));
    }
}

std::size_t TDalmentrix::DrainRing(RecBufSet& ring) {
    std::size_t taken = 0;
    std::uint8_t r = std::atomic_ref<std::uint8_t>(ring.ReadIndex).load(std::memory_order_relaxed);
    while (r != std::atomic_ref<std::uint8_t>(ring.WriteIndex).load(std::memory_order_acquire)) {
        SortBuffer(ring.Bufs[r], TapelinkStamp(&ring, r));
        r = static_cast<std::uint8_t>((r + 1) % ring.Count);
        std::atomic_ref<std::uint8_t>(ring.ReadIndex).store(r, std::memory_order_release);
        ++taken;
        if (!running_.load()) break;
    }
    return taken;
}

void TDalmentrix::PollThread(std::stop_token st) {
    while (running_.load() && !st.stop_requested()) {
        if (DrainRing(ring_) == 0) {
            // The recorder hands over whole buffers: look again a little later, not every
            // millisecond.
            std::unique_lock<std::mutex> lk(restMutex_);
            qel::clock().waitUntil(lk, restCv_, qel::clock().monotonicNs() + restNs_,
                                   [&] { return !running_.load() || st.stop_requested(); });
        }
    }
    threadAlive_.store(false);
}

RecChannel* TDalmentrix::Channel(int chan) {
    if (chan < 0 || chan >= kChannels) return nullptr;
    return channels_[chan].get();
}

}  // namespace qel::sound
