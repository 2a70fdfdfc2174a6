// Simulated sound cards: capture generates each channel's source, playback consumes buffers in
// real time and keeps what it played (in memory, and in a WAV file when the description asks).
// Both are paced by the platform clock. What the card plays passes its mixer as on a real card:
// the master volume and mute of the speakers and those of the wave-out source line scale it,
// together with the wave-out volume of the device.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim/soundcard.h"
#include "wave_backend.h"
#include "win/clock.h"
#include "win/machine_root.h"
#include "win/mixer_topology.h"
#include "win/wave.h"

namespace qel::wave {

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;
// Longest stretch a blocked write waits before it looks at the pause state again.
constexpr std::int64_t kPlaybackSliceNs = 20'000'000;

std::int64_t nowNs() { return qel::clock().monotonicNs(); }

// Rounds up, so at the returned time nsToFrames already counts all the frames; for example 1 frame
// at 44100 Hz gives 22676 ns, and 22676 ns gives back 1 frame. The 128-bit product keeps frames
// times 10^9 from overflowing.
std::int64_t framesToNs(std::uint64_t frames, std::uint32_t rate) {
    return static_cast<std::int64_t>((static_cast<__int128>(frames) * kNsPerSec + rate - 1) / rate);
}
// Truncates to whole frames. A zero or negative span, such as a clock read before t0_, gives 0
// frames.
std::uint64_t nsToFrames(std::int64_t ns, std::uint32_t rate) {
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(static_cast<__int128>(ns) * rate / kNsPerSec);
}

// 8-bit PCM is unsigned with its zero at 128 and keeps only the high byte; for example -32768
// becomes 0 and 32767 becomes 255. 16-bit samples are stored little-endian.
void putSample(std::uint8_t* p, WORD bits, std::int16_t v) {
    if (bits == 8) {
        *p = static_cast<std::uint8_t>((v >> 8) + 128);
    } else {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
}

// One line's share of the playback gain: its volume (as a part of the control's range) times 0
// when it is muted.
double lineGain(MixerDevice& m, const MixerLineModel& line, int destination, int source) {
    // Controls whose values cannot be read, or that come back empty, are skipped. A volume of
    // 32768 on a 0..65535 control gives about 0.5. A set mute makes the product 0, and later
    // volumes keep it 0.
    double g = 1.0;
    for (std::size_t c = 0; c < line.controls.size(); ++c) {
        const MixerControlModel& ctl = line.controls[c];
        std::vector<LONG> v;
        if (!m.getValues(MixerControlRef{destination, source, static_cast<int>(c)}, v) || v.empty())
            continue;
        if (ctl.type == MIXERCONTROL_CONTROLTYPE_VOLUME && ctl.maximum > ctl.minimum)
            g *= std::clamp(static_cast<double>(v[0] - ctl.minimum) / (ctl.maximum - ctl.minimum), 0.0, 1.0);
        else if (ctl.type == MIXERCONTROL_CONTROLTYPE_MUTE && v[0] != 0)
            g = 0.0;
    }
    return g;
}

// The gain of the playback side of a card's mixer: the speakers destination and its wave-out
// source line. 1 without a mixer or without those lines.
double playbackGain(MixerDevice* m) {
    // Only the first speakers destination counts. Its own controls (source -1) are multiplied by
    // those of its first wave-out source line.
    if (!m) return 1.0;
    const MixerTopology& t = m->shape();
    for (std::size_t d = 0; d < t.destinations.size(); ++d) {
        const MixerDestinationModel& dest = t.destinations[d];
        if (dest.componentType != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS) continue;
        double g = lineGain(*m, dest, static_cast<int>(d), -1);
        for (std::size_t s = 0; s < dest.sources.size(); ++s)
            if (dest.sources[s].componentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) {
                g *= lineGain(*m, dest.sources[s], static_cast<int>(d), static_cast<int>(s));
                break;
            }
        return g;
    }
    return 1.0;
}

class SimDevice;

// The capture clock: t0_ is when the run started, and p0_ is gen_ at that moment. Frames become
// available as time passes from t0_, and read hands them out in order, counting gen_ up.
class SimCapture final : public CaptureStream {
public:
    SimCapture(std::shared_ptr<SimDevice> dev, const WAVEFORMATEX& f);
    ~SimCapture() override;

    void start() override {
        std::lock_guard<std::mutex> lk(m_);
        if (running_) return;
        running_ = true;
        t0_ = nowNs();
        p0_ = gen_;
        base_ = stoppedAt_;
    }
    void stop() override {
        std::lock_guard<std::mutex> lk(m_);
        if (!running_) return;
        // The count heard so far is frozen here, and the next start continues from it through
        // base_.
        stoppedAt_ = heardLocked();
        running_ = false;
    }
    std::uint64_t position() override {
        std::lock_guard<std::mutex> lk(m_);
        return heardLocked();
    }
    // Counts frames actually handed to the caller, while position counts frames the card has
    // heard.
    std::uint64_t readPosition() override {
        std::lock_guard<std::mutex> lk(m_);
        return base_ + (gen_ - p0_);
    }
    void resetPosition() override {
        std::lock_guard<std::mutex> lk(m_);
        // Both counts restart at 0 from the current generated point, so the sources go on without
        // a jump.
        stoppedAt_ = base_ = 0;
        p0_ = gen_;
        if (running_) t0_ = nowNs();
    }
    // The card writes into the queued buffers as it hears: of what it heard while none had room
    // it keeps the last sim::kCaptureHoldMs.
    void skipTo(std::int64_t queuedNs) override {
        std::lock_guard<std::mutex> lk(m_);
        // If no buffer had room from t0_ up to queuedNs, gen_ jumps to the frames due at keptFrom,
        // so only the last sim::kCaptureHoldMs of that gap is still delivered. The std::max keeps
        // gen_ from moving back.
        const std::int64_t keptFrom = queuedNs - std::int64_t(sim::kCaptureHoldMs) * 1'000'000;
        if (running_ && keptFrom > t0_)
            gen_ = std::max(gen_, p0_ + nsToFrames(keptFrom - t0_, format_.nSamplesPerSec));
    }

    // Waits until the last requested frame is due, or until the wake is raised, then returns what
    // is available. A trailing partial block of len is ignored. For example, wanting 4410 frames
    // at 44100 Hz with gen_ equal to p0_ gives a deadline of t0_ + 100 ms. While stopped, only the
    // wake ends the wait.
    std::size_t read(std::uint8_t* dst, std::size_t len, Wake& wake) override {
        const std::size_t align = format_.nBlockAlign;
        const std::uint64_t want = len / align;
        std::uint64_t target;
        std::int64_t deadline;
        {
            std::lock_guard<std::mutex> lk(m_);
            target = gen_ + want;
            deadline = running_ ? t0_ + framesToNs(target - p0_, format_.nSamplesPerSec)
                                : INT64_MAX;
        }
        {
            std::unique_lock<std::mutex> wl(wake.mutex);
            qel::clock().waitUntil(wl, wake.cv, deadline, [&] { return wake.raised.load(); });
        }
        std::uint64_t from, n;
        {
            std::lock_guard<std::mutex> lk(m_);
            from = gen_;
            std::uint64_t avail =
                running_ ? p0_ + nsToFrames(nowNs() - t0_, format_.nSamplesPerSec) : gen_;
            // A woken or early reader gets fewer frames, possibly 0, and never more than the clock
            // has made available.
            n = std::min(want, avail > gen_ ? avail - gen_ : 0);
            gen_ += n;
        }
        // Runs outside m_, because the frames from..from+n are already reserved by advancing gen_.
        generate(dst, from, n);
        return static_cast<std::size_t>(n * align);
    }

private:
    std::uint64_t heardLocked() const {
        return running_ ? base_ + nsToFrames(nowNs() - t0_, format_.nSamplesPerSec) : stoppedAt_;
    }
    void generate(std::uint8_t* dst, std::uint64_t from, std::uint64_t n);

    std::shared_ptr<SimDevice> dev_;
    WAVEFORMATEX format_;
    std::mutex m_;
    bool running_ = false;
    std::int64_t t0_ = 0;
    std::uint64_t p0_ = 0;
    std::uint64_t gen_ = 0;  // frames made since opening (the sources' time)
    // The device's count: frames heard before this run (base_), and when it stopped.
    std::uint64_t base_ = 0;
    std::uint64_t stoppedAt_ = 0;
};

// Playback starts running, with t0_ set in the constructor. Frames count as played as time passes
// from t0_, starting at p0_ and never going past scheduled_.
class SimPlayback final : public PlaybackStream {
public:
    SimPlayback(std::shared_ptr<SimDevice> dev, const WAVEFORMATEX& f);
    ~SimPlayback() override;

    // Frames are scheduled when the caller queues them and consumed when the worker writes
    // them; the loudspeaker plays scheduled frames in real time from the moment the device
    // went from idle to busy.
    void enqueue(std::size_t bytes) override {
        std::lock_guard<std::mutex> lk(m_);
        // When everything scheduled has already played, the device is idle, so the clock restarts
        // now from scheduled_. Otherwise the new frames play after the ones still pending. For
        // example, if 100 frames are scheduled and all played, t0_ becomes now and p0_ becomes
        // 100.
        if (running_ && playedLocked() >= scheduled_) {
            t0_ = nowNs();
            p0_ = scheduled_;
        }
        scheduled_ += bytes / format_.nBlockAlign;
    }

    // Reserves frames [start, start+n) in order and blocks until they have played. It returns only
    // the bytes played so far when the wake ends the wait early.
    std::size_t write(const std::uint8_t* src, std::size_t len, Wake& wake) override {
        const std::size_t align = format_.nBlockAlign;
        const std::uint64_t n = len / align;
        std::uint64_t start;
        {
            std::lock_guard<std::mutex> lk(m_);
            start = consumed_;
            consumed_ += n;
            if (consumed_ > scheduled_) {  // not announced: schedule it now
                if (running_ && playedLocked() >= scheduled_) {
                    t0_ = nowNs();
                    p0_ = scheduled_;
                }
                scheduled_ = consumed_;
            }
        }
        for (;;) {
            std::int64_t deadline;
            {
                std::lock_guard<std::mutex> lk(m_);
                if (playedLocked() >= start + n) break;
                deadline = running_ ? t0_ + framesToNs(start + n - p0_, format_.nSamplesPerSec)
                                    : INT64_MAX;
            }
            // While paused the deadline is INT64_MAX. Waiting in slices of at most 20 ms lets the
            // loop notice a resume and recompute the deadline.
            deadline = std::min(deadline, nowNs() + kPlaybackSliceNs);
            std::unique_lock<std::mutex> wl(wake.mutex);
            // A true result from the wait ends the loop early, so the frames not yet played are
            // left out of done.
            if (qel::clock().waitUntil(wl, wake.cv, deadline, [&] { return wake.raised.load(); }))
                break;
        }
        std::uint64_t done;
        {
            std::lock_guard<std::mutex> lk(m_);
            std::uint64_t played = playedLocked();
            done = played > start ? std::min(n, played - start) : 0;
        }
        // Only the played part is passed on to the tap, and with the same count the caller learns
        // how far it got.
        record(src, static_cast<std::size_t>(done * align));
        return static_cast<std::size_t>(done * align);
    }
    void pause() override {
        std::lock_guard<std::mutex> lk(m_);
        if (!running_) return;
        // p0_ holds the frozen played count while paused. resume then restarts t0_, so time spent
        // paused plays nothing.
        p0_ = playedLocked();
        running_ = false;
    }
    void resume() override {
        std::lock_guard<std::mutex> lk(m_);
        if (running_) return;
        running_ = true;
        t0_ = nowNs();
    }
    void reset() override {
        std::lock_guard<std::mutex> lk(m_);
        // Everything pending is dropped and the count starts again from 0 at the current time.
        scheduled_ = consumed_ = p0_ = 0;
        t0_ = nowNs();
    }
    std::uint64_t playedBytes() override {
        std::lock_guard<std::mutex> lk(m_);
        return playedLocked() * format_.nBlockAlign;
    }
    void setVolume(DWORD v) override {
        std::lock_guard<std::mutex> lk(m_);
        volume_ = v;
    }

private:
    // Capped at scheduled_, so the card never plays frames that were not queued.
    std::uint64_t playedLocked() const {
        if (!running_) return std::min(p0_, scheduled_);
        return std::min(scheduled_, p0_ + nsToFrames(nowNs() - t0_, format_.nSamplesPerSec));
    }
    void record(const std::uint8_t* src, std::size_t bytes);

    std::shared_ptr<SimDevice> dev_;
    WAVEFORMATEX format_;
    std::mutex m_;
    bool running_ = true;
    std::int64_t t0_ = 0;
    std::uint64_t p0_ = 0;
    std::uint64_t scheduled_ = 0;
    std::uint64_t consumed_ = 0;
    // Full volume on both channels, which lets record take its unscaled path.
    DWORD volume_ = 0xFFFFFFFFu;
};

// Counts the open streams per direction, and keeps every byte played in tap_ (and optionally in a
// WAV file) for the sim::playedSound queries.
class SimDevice final : public Device, public std::enable_shared_from_this<SimDevice> {
public:
    explicit SimDevice(sim::SoundCardDesc d) : desc_(std::move(d)) {}

    const sim::SoundCardDesc& desc() const { return desc_; }
    std::string productName() const override { return desc_.name; }
    bool hasInput() const override { return desc_.hasInput; }
    bool hasOutput() const override { return desc_.hasOutput; }
    WORD reportedChannels(bool) const override { return desc_.reportedChannels; }
    // Each of the 12 rate, channel and bit-depth combinations is checked as PCM (tag 1). For
    // example, 44100 Hz stereo 16-bit has 176400 bytes per second and a block of 4.
    DWORD standardFormats(bool input) const override {
        DWORD bits = 0;
        for (DWORD rate : {11025u, 22050u, 44100u})
            for (WORD ch : {WORD{1}, WORD{2}})
                for (WORD b : {WORD{8}, WORD{16}}) {
                    WAVEFORMATEX f{1, ch, rate, rate * ch * (b / 8u), WORD(ch * (b / 8)), b, 0};
                    if (checkFormat(f, input) == MMSYSERR_NOERROR)
                        bits |= standardFormatBit(rate, ch, b);
                }
        return bits;
    }
    DWORD outputSupport() const override {
        return desc_.hasVolume ? (WAVECAPS_VOLUME | WAVECAPS_LRVOLUME) : 0;
    }
    MMRESULT checkFormat(const WAVEFORMATEX& f, bool input) const override {
        if (!desc_.acceptsRate(f.nSamplesPerSec) || !desc_.acceptsBits(f.wBitsPerSample))
            return WAVERR_BADFORMAT;
        // Playback accepts 1 or 2 channels; capture accepts up to the description's capture
        // maximum.
        WORD maxCh = input ? desc_.maxCaptureChannels() : 2;
        if (f.nChannels < 1 || f.nChannels > maxCh) return WAVERR_BADFORMAT;
        return MMSYSERR_NOERROR;
    }
    MMRESULT openCapture(const WAVEFORMATEX& f, std::unique_ptr<CaptureStream>& out) override {
        std::lock_guard<std::mutex> lk(m_);
        // Only one capture stream at a time. Without full duplex, an open playback stream also
        // blocks capture, and openPlayback does the same the other way round.
        if (inputs_ > 0 || (!desc_.fullDuplex && outputs_ > 0)) return MMSYSERR_ALLOCATED;
        ++inputs_;
        out = std::make_unique<SimCapture>(shared_from_this(), f);
        return MMSYSERR_NOERROR;
    }
    MMRESULT openPlayback(const WAVEFORMATEX& f, std::unique_ptr<PlaybackStream>& out) override {
        std::lock_guard<std::mutex> lk(m_);
        if (outputs_ > 0 || (!desc_.fullDuplex && inputs_ > 0)) return MMSYSERR_ALLOCATED;
        ++outputs_;
        // The tap and the recorder restart only on the first open or when the format differs in
        // any byte, cbSize included. Reopening with the same format keeps adding to the same tap.
        if (tapFormat_.nBlockAlign == 0 || std::memcmp(&tapFormat_, &f, sizeof f) != 0) {
            tapFormat_ = f;
            tap_.clear();
            if (!desc_.recordFile.empty())
                recorder_.open(desc_.recordFile, f.nChannels, f.nSamplesPerSec, f.wBitsPerSample);
        }
        out = std::make_unique<SimPlayback>(shared_from_this(), f);
        return MMSYSERR_NOERROR;
    }
    void closed(bool input) {
        std::lock_guard<std::mutex> lk(m_);
        --(input ? inputs_ : outputs_);
        // Flushing on playback close leaves the WAV file complete after each stream.
        if (!input) recorder_.flush();
    }
    void played(const std::uint8_t* data, std::size_t bytes) {
        std::lock_guard<std::mutex> lk(m_);
        // Every played write is appended, so tap_ grows until clearTap or a format change.
        tap_.insert(tap_.end(), data, data + bytes);
        if (recorder_.isOpen()) {
            recorder_.write(data, bytes);
            recorder_.flush();
        }
    }
    void attachMixer(std::shared_ptr<MixerDevice> m) {
        std::lock_guard<std::mutex> lk(m_);
        mixer_ = std::move(m);
    }
    // Copies the mixer pointer under m_ but reads its controls outside the lock. The copy keeps
    // the mixer alive even if attachMixer replaces it meanwhile.
    double mixerGain() {
        std::shared_ptr<MixerDevice> m;
        {
            std::lock_guard<std::mutex> lk(m_);
            m = mixer_;
        }
        return playbackGain(m.get());
    }
    bool tap(sim::WavData& out) {
        std::lock_guard<std::mutex> lk(m_);
        // Returns false until a playback stream has been opened once.
        if (tapFormat_.nBlockAlign == 0) return false;
        out.channels = tapFormat_.nChannels;
        out.rate = tapFormat_.nSamplesPerSec;
        out.bits = tapFormat_.wBitsPerSample;
        out.data = tap_;
        return true;
    }
    void clearTap() {
        std::lock_guard<std::mutex> lk(m_);
        tap_.clear();
    }

private:
    sim::SoundCardDesc desc_;
    std::mutex m_;
    int inputs_ = 0;
    int outputs_ = 0;
    WAVEFORMATEX tapFormat_{};
    std::vector<std::uint8_t> tap_;
    sim::WavWriter recorder_;
    std::shared_ptr<MixerDevice> mixer_;  // the card's mixer, once the device list is published
};

SimCapture::SimCapture(std::shared_ptr<SimDevice> dev, const WAVEFORMATEX& f)
    : dev_(std::move(dev)), format_(f) {}
// Frees the capture slot so openCapture or a half-duplex openPlayback can succeed again.
SimCapture::~SimCapture() { dev_->closed(true); }

void SimCapture::generate(std::uint8_t* dst, std::uint64_t from, std::uint64_t n) {
    const WORD ch = format_.nChannels, bits = format_.wBitsPerSample;
    const std::size_t bps = bits / 8;
    const auto& desc = dev_->desc();
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(n) * ch);
    for (WORD c = 0; c < ch; ++c)
        desc.source(c).fill(from, format_.nSamplesPerSec, pcm.data() + c, static_cast<std::size_t>(n), ch);
    for (std::size_t k = 0; k < pcm.size(); ++k) putSample(dst + k * bps, bits, pcm[k]);
}

SimPlayback::SimPlayback(std::shared_ptr<SimDevice> dev, const WAVEFORMATEX& f)
    : dev_(std::move(dev)), format_(f) {
    t0_ = nowNs();
}
SimPlayback::~SimPlayback() { dev_->closed(false); }

void SimPlayback::record(const std::uint8_t* src, std::size_t bytes) {
    if (bytes == 0) return;
    DWORD vol;
    {
        std::lock_guard<std::mutex> lk(m_);
        vol = volume_;
    }
    const double mixer = dev_->mixerGain();
    // At full device volume and unit mixer gain the bytes are passed on unchanged.
    if (vol == 0xFFFFFFFFu && mixer == 1.0) {
        dev_->played(src, bytes);
        return;
    }
    // The volume reaches the loudspeaker: left in the low word, right in the high word, each
    // times the mixer's gain; the result is truncated toward zero.
    const WORD ch = format_.nChannels;
    const std::size_t bps = format_.wBitsPerSample / 8;
    // For example, vol 0x8000FFFF with mixer gain 1 gives left 1.0 and right about 0.5, so a right
    // 16-bit sample of 1000 becomes 500.
    const double gain[2] = {static_cast<double>(vol & 0xFFFF) / 65535 * mixer,
                            static_cast<double>(vol >> 16) / 65535 * mixer};
    std::vector<std::uint8_t> out(src, src + bytes);
    for (std::size_t i = 0; i + bps <= bytes; i += bps) {
        // In interleaved data the sample at channel index 1 is the right one; mono uses the left
        // gain only.
        const double g = gain[(i / bps) % ch == 1 ? 1 : 0];
        if (bps == 1) {
            // The sample is re-centred to signed before scaling and shifted back to unsigned
            // after.
            out[i] = static_cast<std::uint8_t>(static_cast<int>(std::trunc((out[i] - 128) * g)) + 128);
        } else {
            const int x = static_cast<int>(
                std::trunc(static_cast<std::int16_t>(out[i] | out[i + 1] << 8) * g));
            out[i] = static_cast<std::uint8_t>(x);
            out[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(x) >> 8);
        }
    }
    dev_->played(out.data(), out.size());
}

}  // namespace

// Gives null for devices that are not simulated, such as ALSA cards.
const sim::SoundCardDesc* simCardDesc(const DevicePtr& dev) {
    auto* d = dynamic_cast<SimDevice*>(dev.get());
    return d ? &d->desc() : nullptr;
}

// Does nothing for devices that are not simulated.
void attachSimMixer(const DevicePtr& dev, std::shared_ptr<MixerDevice> mixer) {
    if (auto* d = dynamic_cast<SimDevice*>(dev.get())) d->attachMixer(std::move(mixer));
}

std::vector<DevicePtr> simulatedDevices(const std::string&) {
    std::vector<std::string> errors;
    auto root = qel::machineRootPath();
    auto hw = sim::HardwareDescription::load(root / sim::kHardwareFileName);
    std::vector<DevicePtr> out;
    // Errors found while reading the cards are collected and reported against the hardware file,
    // while the cards that were read are still listed.
    for (auto& card : sim::readSoundCards(hw, root, errors))
        out.push_back(std::make_shared<SimDevice>(std::move(card)));
    sim::reportHardwareMistakes(root / sim::kHardwareFileName, errors);
    return out;
}

}  // namespace qel::wave

namespace qel::sim {

// The id indexes the device list. The result is false if the id is out of range, if the device is
// not a simulated card, or if it has never had a playback stream.
bool playedSound(UINT deviceId, WavData& out) {
    auto d = std::dynamic_pointer_cast<wave::SimDevice>(wave::device(deviceId));
    return d && d->tap(out);
}

void clearPlayedSound(UINT deviceId) {
    if (auto d = std::dynamic_pointer_cast<wave::SimDevice>(wave::device(deviceId))) d->clearTap();
}

}  // namespace qel::sim
