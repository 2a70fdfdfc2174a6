// The machine's ALSA cards ("plughw:N", found with snd_card_next) and the ALSA devices that the
// hardware description names in [alsa] sections:
//
//   [alsa]
//   pcm      = capfile          ALSA device name
//   config   = alsa.conf        optional: an ALSA configuration file (relative to the machine
//                               root) in which the name is looked up instead of the system's
//   name     = File card        product name (default: the pcm name)
//   channels = 1                channel count reported (default 2)
//   input    = yes              has a capture side
//   output   = yes              has a playback side
//   mixer    = hw:0             optional: control device of its simple mixer
//
// A [machine] section with "real-cards = no" hides the machine's own cards.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "sim/hardware.h"
#include "wave_backend.h"
#include "win/machine_root.h"
#include "win/wave.h"

namespace qel::wave {

namespace {

using ConfigPtr = std::shared_ptr<snd_config_t>;

ConfigPtr loadConfig(const std::filesystem::path& file) {
    snd_config_t* top = nullptr;
    if (snd_config_top(&top) < 0) return nullptr;
    snd_input_t* in = nullptr;
    if (snd_input_stdio_open(&in, file.c_str(), "r") < 0) {
        snd_config_delete(top);
        return nullptr;
    }
    int err = snd_config_load(top, in);
    snd_input_close(in);
    if (err < 0) {
        snd_config_delete(top);
        return nullptr;
    }
    return ConfigPtr(top, [](snd_config_t* c) { snd_config_delete(c); });
}

struct AlsaDesc {
    std::string pcm;
    std::string name;
    std::string mixer;
    ConfigPtr config;
    WORD channels = 2;
    bool input = true;
    bool output = true;
};

int openPcm(const AlsaDesc& d, snd_pcm_t** pcm, bool input, int mode = 0) {
    auto stream = input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    if (d.config) return snd_pcm_open_lconf(pcm, d.pcm.c_str(), stream, mode, d.config.get());
    return snd_pcm_open(pcm, d.pcm.c_str(), stream, mode);
}

snd_pcm_format_t alsaFormat(WORD bits) {
    return bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
}

MMRESULT fromAlsa(int err) {
    if (err == -EBUSY) return MMSYSERR_ALLOCATED;
    if (err == -EINVAL) return WAVERR_BADFORMAT;
    return MMSYSERR_ERROR;
}

// Opens and configures a pcm for f; gives an MMRESULT.
MMRESULT openConfigured(const AlsaDesc& d, const WAVEFORMATEX& f, bool input, snd_pcm_t** out,
                        snd_pcm_uframes_t* period) {
    snd_pcm_t* pcm = nullptr;
    int err = openPcm(d, &pcm, input);
    if (err < 0) return fromAlsa(err);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = f.nSamplesPerSec;
    snd_pcm_uframes_t per = std::max<unsigned>(rate / 50, 32);  // 20 ms
    snd_pcm_uframes_t buf = per * 8;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, alsaFormat(f.wBitsPerSample))) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, f.nChannels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0) {
        snd_pcm_close(pcm);
        return WAVERR_BADFORMAT;
    }
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &per, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buf);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) {
        snd_pcm_close(pcm);
        return fromAlsa(err);
    }
    snd_pcm_hw_params_get_period_size(hw, &per, nullptr);
    if (period) *period = per ? per : 256;
    if (input) {
        // Status stamped on the monotonic clock (a card that cannot is stamped when asked), and
        // reads that never wait: the capture waits for the card itself (AlsaCapture::read).
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        if (snd_pcm_sw_params_current(pcm, sw) == 0 &&
            snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE) == 0 &&
            snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC) == 0)
            snd_pcm_sw_params(pcm, sw);
        snd_pcm_nonblock(pcm, 1);
    }
    *out = pcm;
    return MMSYSERR_NOERROR;
}

// Waits at most this long in one go, so that a stop or reset is seen quickly.
constexpr int kWaitSliceMs = 20;
// A card's status read within this long states its count (see AlsaCapture::StateCount).
constexpr std::int64_t kStatusReadNs = 1'000'000;

// ALSA stamps a capture card's status on the monotonic clock (asked for at configuration).
std::int64_t monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A stamp the card gave, or now when it gave none on that clock (or one older than a second).
std::int64_t stampOrNow(const snd_htimestamp_t& t) {
    const std::int64_t now = monotonicNow();
    const std::int64_t at = static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    return at > 0 && at <= now && now - at <= 1'000'000'000 ? at : now;
}

// Reads a capture card. The reading thread waits for the card without any lock of ours, and
// after each wait or read states the card's count (frames read, lost and waiting in the card) at
// the time the card's status gives for it; the position carries that count on to the moment it
// is asked for, so a position call never waits for the reader or for the card.
class AlsaCapture final : public CaptureStream {
public:
    AlsaCapture(snd_pcm_t* pcm, const WAVEFORMATEX& f, snd_pcm_uframes_t period)
        : pcm_(pcm), format_(f), period_(period) {}
    ~AlsaCapture() override { snd_pcm_close(pcm_); }

    void start() override {
        std::lock_guard<std::mutex> lk(m_);
        if (running_) return;
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
        snd_pcm_start(pcm_);
        running_ = true;
        State({read_ + lost_, monotonicNow(), true});  // the card starts hearing now
        StateCount();
    }
    void stop() override {
        std::lock_guard<std::mutex> lk(m_);
        if (!running_) return;
        snd_pcm_drop(pcm_);
        running_ = false;
        State({read_ + lost_, monotonicNow(), false});
    }
    // The count the card last stated, carried on at the card's rate while it runs.
    std::uint64_t position() override {
        Stated s;
        {
            std::lock_guard<std::mutex> lk(stateMutex_);
            s = stated_;
        }
        return CountAt(s, monotonicNow());
    }
    std::uint64_t readPosition() override {
        std::lock_guard<std::mutex> lk(m_);
        return read_ + lost_;
    }
    void resetPosition() override {
        std::lock_guard<std::mutex> lk(m_);
        read_ = lost_ = 0;
        if (running_) StateCount();
        else State({0, monotonicNow(), false});
    }
    // Ends early after an overrun, so that the frames read before it and those after it never
    // share a buffer (nothing read yet: the caller takes the count after the loss for the buffer's
    // first frame).
    std::size_t read(std::uint8_t* dst, std::size_t len, Wake& wake) override {
        const std::size_t align = format_.nBlockAlign;
        snd_pcm_uframes_t want = len / align, got = 0;
        bool overran = false;
        while (got < want && !wake.raised && running_) {
            // The card is read without waiting (non-blocking): the wait for it is here, outside
            // every lock, so that a position call never waits behind it.
            const int w = snd_pcm_wait(pcm_, kWaitSliceMs);
            std::lock_guard<std::mutex> lk(m_);
            if (!running_) break;
            if (w == 0) {  // nothing yet: the card's count, fresh
                StateCount();
                continue;
            }
            const snd_pcm_sframes_t n =
                snd_pcm_readi(pcm_, dst + got * align, std::min<snd_pcm_uframes_t>(want - got, period_));
            if (n == -EAGAIN) continue;
            if (n < 0) {
                const bool overrun = n == -EPIPE;
                if (!Recover(static_cast<int>(n))) break;
                if (overrun) {
                    overran = true;
                    break;
                }
                continue;
            }
            read_ += static_cast<std::uint64_t>(n);
            got += static_cast<snd_pcm_uframes_t>(n);
            StateCount();
        }
        if (got < want && wake.raised) {
            // A stop or reset: what the card already holds comes in, without waiting, before
            // the card's buffer is dropped.
            std::lock_guard<std::mutex> lk(m_);
            const snd_pcm_sframes_t avail = running_ ? snd_pcm_avail(pcm_) : 0;
            if (avail > 0) {
                const snd_pcm_sframes_t n = snd_pcm_readi(
                    pcm_, dst + got * align,
                    std::min<snd_pcm_uframes_t>(want - got, static_cast<snd_pcm_uframes_t>(avail)));
                if (n > 0) {
                    read_ += static_cast<std::uint64_t>(n);
                    got += static_cast<snd_pcm_uframes_t>(n);
                    StateCount();
                }
            }
        }
        if (got < want && !wake.raised && !overran) {
            // The device failed or was stopped: wait for the stop or reset that follows.
            std::unique_lock<std::mutex> wl(wake.mutex);
            wake.cv.wait_for(wl, std::chrono::milliseconds(kWaitSliceMs),
                             [&] { return wake.raised.load(); });
        }
        return got * align;
    }

private:
    // The card's count as last stated: `count` frames heard by monotonic time `at`; a card that
    // does not run hears nothing more.
    struct Stated {
        std::uint64_t count = 0;
        std::int64_t at = 0;
        bool running = false;
    };
    std::uint64_t CountAt(const Stated& s, std::int64_t t) const {
        if (!s.running || t <= s.at) return s.count;
        return s.count + static_cast<std::uint64_t>(static_cast<__int128>(t - s.at) * format_.nSamplesPerSec /
                                                    1'000'000'000);
    }
    void State(const Stated& s) {
        std::lock_guard<std::mutex> lk(stateMutex_);
        stated_ = s;
    }
    // With m_ held: states the count from the card's status (what waits in the card, at the time
    // the card gives for it). A card that overran keeps the count carried on from before (it
    // hears on; the overrun's recovery counts what it lost); one that did not start hears nothing.
    // A status that took long to read (this thread was held up inside it: a plugin device reads
    // its time and its count one after the other) states nothing; the count stated before holds.
    void StateCount() {
        snd_pcm_status_t* st;
        snd_pcm_status_alloca(&st);
        const std::int64_t asked = monotonicNow();
        if (snd_pcm_status(pcm_, st) < 0) return;
        if (monotonicNow() - asked > kStatusReadNs) return;
        const snd_pcm_state_t state = snd_pcm_status_get_state(st);
        if (state == SND_PCM_STATE_PREPARED) State({read_ + lost_, monotonicNow(), false});
        if (state != SND_PCM_STATE_RUNNING) return;
        snd_htimestamp_t at{};
        snd_pcm_status_get_htstamp(st, &at);
        const snd_pcm_sframes_t delay = snd_pcm_status_get_delay(st);
        State({read_ + lost_ + static_cast<std::uint64_t>(std::max<snd_pcm_sframes_t>(delay, 0)), stampOrNow(at),
               true});
    }

    snd_pcm_t* pcm_;
    WAVEFORMATEX format_;
    snd_pcm_uframes_t period_;
    std::mutex m_;  // the card's stream and the counts below; never held across a wait
    std::atomic<bool> running_{false};
    std::uint64_t read_ = 0;  // frames read since opening or the last reset
    std::uint64_t lost_ = 0;  // frames the card lost in overruns meanwhile
    std::mutex stateMutex_;   // only around stated_
    Stated stated_;

    // With m_ held: brings the card back after error err and starts it again. An overrun loses
    // every frame the card heard up to its new start that was not read: the count stated before
    // the overrun, carried on to the new start (ALSA's trigger time), less the frames read.
    bool Recover(int err) {
        if (snd_pcm_recover(pcm_, err, 1) < 0) {
            running_ = false;
            State({read_ + lost_, monotonicNow(), false});
            return false;
        }
        snd_pcm_start(pcm_);
        if (err == -EPIPE) {
            snd_pcm_status_t* st;
            snd_pcm_status_alloca(&st);
            snd_htimestamp_t started{};
            if (snd_pcm_status(pcm_, st) == 0) snd_pcm_status_get_trigger_htstamp(st, &started);
            Stated before;
            {
                std::lock_guard<std::mutex> lk(stateMutex_);
                before = stated_;
            }
            const std::uint64_t heard = CountAt(before, stampOrNow(started));
            if (heard > read_ + lost_) lost_ = heard - read_;
        }
        StateCount();
        return true;
    }
};

class AlsaPlayback final : public PlaybackStream {
public:
    AlsaPlayback(snd_pcm_t* pcm, const WAVEFORMATEX& f, snd_pcm_uframes_t period)
        : pcm_(pcm), format_(f), period_(period) {}
    ~AlsaPlayback() override {
        snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
    }
    std::size_t write(const std::uint8_t* src, std::size_t len, Wake& wake) override {
        const std::size_t align = format_.nBlockAlign;
        snd_pcm_uframes_t want = len / align, done = 0;
        std::vector<std::uint8_t> scaled;
        while (done < want && !wake.raised) {
            std::unique_lock<std::mutex> lk(m_);
            if (paused_) {
                lk.unlock();
                std::unique_lock<std::mutex> wl(wake.mutex);
                wake.cv.wait_for(wl, std::chrono::milliseconds(kWaitSliceMs),
                                 [&] { return wake.raised.load(); });
                continue;
            }
            if (snd_pcm_wait(pcm_, kWaitSliceMs) == 0) continue;
            snd_pcm_uframes_t chunk = std::min<snd_pcm_uframes_t>(want - done, period_);
            const std::uint8_t* p = src + done * align;
            if (volume_ != 0xFFFFFFFFu) {
                scaled.assign(p, p + chunk * align);
                applyVolume(scaled);
                p = scaled.data();
            }
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, chunk);
            if (n == -EAGAIN) continue;
            if (n < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) break;
                continue;
            }
            written_ += static_cast<std::uint64_t>(n);
            done += static_cast<snd_pcm_uframes_t>(n);
        }
        return done * align;
    }
    void pause() override {
        std::lock_guard<std::mutex> lk(m_);
        paused_ = true;
        snd_pcm_pause(pcm_, 1);
    }
    void resume() override {
        std::lock_guard<std::mutex> lk(m_);
        if (!paused_) return;
        paused_ = false;
        if (snd_pcm_pause(pcm_, 0) < 0) snd_pcm_prepare(pcm_);
    }
    void reset() override {
        std::lock_guard<std::mutex> lk(m_);
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
        written_ = 0;
    }
    std::uint64_t playedBytes() override {
        std::lock_guard<std::mutex> lk(m_);
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
        std::uint64_t d = static_cast<std::uint64_t>(delay);
        return (written_ > d ? written_ - d : 0) * format_.nBlockAlign;
    }
    void setVolume(DWORD v) override {
        std::lock_guard<std::mutex> lk(m_);
        volume_ = v;
    }

private:
    void applyVolume(std::vector<std::uint8_t>& b) const {
        const std::size_t bps = format_.wBitsPerSample / 8;
        for (std::size_t i = 0; i + bps <= b.size(); i += bps) {
            std::size_t c = (i / bps) % format_.nChannels;
            std::uint32_t v = c == 1 ? volume_ >> 16 : volume_ & 0xFFFF;
            if (bps == 1) {
                b[i] = static_cast<std::uint8_t>((b[i] - 128) * static_cast<int>(v) / 65535 + 128);
            } else {
                int x = static_cast<std::int16_t>(b[i] | b[i + 1] << 8);
                x = static_cast<int>(static_cast<std::int64_t>(x) * v / 65535);
                b[i] = static_cast<std::uint8_t>(x);
                b[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(x) >> 8);
            }
        }
    }

    snd_pcm_t* pcm_;
    WAVEFORMATEX format_;
    snd_pcm_uframes_t period_;
    std::mutex m_;
    bool paused_ = false;
    std::uint64_t written_ = 0;
    DWORD volume_ = 0xFFFFFFFFu;
};

class AlsaDevice final : public Device {
public:
    explicit AlsaDevice(AlsaDesc d) : d_(std::move(d)) {}
    std::string productName() const override { return d_.name; }
    bool hasInput() const override { return d_.input; }
    bool hasOutput() const override { return d_.output; }
    WORD reportedChannels(bool) const override { return d_.channels; }
    DWORD standardFormats(bool input) const override {
        snd_pcm_t* pcm = nullptr;
        if (openPcm(d_, &pcm, input, SND_PCM_NONBLOCK) < 0) return 0;
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        DWORD bits = 0;
        if (snd_pcm_hw_params_any(pcm, hw) >= 0)
            for (unsigned rate : {11025u, 22050u, 44100u})
                for (WORD ch : {WORD{1}, WORD{2}})
                    for (WORD b : {WORD{8}, WORD{16}})
                        if (snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0 &&
                            snd_pcm_hw_params_test_channels(pcm, hw, ch) == 0 &&
                            snd_pcm_hw_params_test_format(pcm, hw, alsaFormat(b)) == 0)
                            bits |= standardFormatBit(rate, ch, b);
        snd_pcm_close(pcm);
        return bits;
    }
    DWORD outputSupport() const override { return WAVECAPS_VOLUME | WAVECAPS_LRVOLUME; }
    MMRESULT checkFormat(const WAVEFORMATEX& f, bool input) const override {
        snd_pcm_t* pcm = nullptr;
        int err = openPcm(d_, &pcm, input, SND_PCM_NONBLOCK);
        if (err == -EBUSY) return MMSYSERR_NOERROR;  // in use: the open itself will say so
        if (err < 0) return MMSYSERR_NODRIVER;
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
                  snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
                  snd_pcm_hw_params_test_format(pcm, hw, alsaFormat(f.wBitsPerSample)) == 0 &&
                  snd_pcm_hw_params_test_channels(pcm, hw, f.nChannels) == 0 &&
                  snd_pcm_hw_params_test_rate(pcm, hw, f.nSamplesPerSec, 0) == 0;
        snd_pcm_close(pcm);
        return ok ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
    }
    MMRESULT openCapture(const WAVEFORMATEX& f, std::unique_ptr<CaptureStream>& out) override {
        snd_pcm_t* pcm = nullptr;
        snd_pcm_uframes_t period = 0;
        MMRESULT r = openConfigured(d_, f, true, &pcm, &period);
        if (r == MMSYSERR_NOERROR) out = std::make_unique<AlsaCapture>(pcm, f, period);
        return r;
    }
    MMRESULT openPlayback(const WAVEFORMATEX& f, std::unique_ptr<PlaybackStream>& out) override {
        snd_pcm_t* pcm = nullptr;
        snd_pcm_uframes_t period = 0;
        MMRESULT r = openConfigured(d_, f, false, &pcm, &period);
        if (r == MMSYSERR_NOERROR) out = std::make_unique<AlsaPlayback>(pcm, f, period);
        return r;
    }
    const AlsaDesc& desc() const { return d_; }

private:
    AlsaDesc d_;
};

bool hasStream(const AlsaDesc& d, bool input) {
    snd_pcm_t* pcm = nullptr;
    int err = openPcm(d, &pcm, input, SND_PCM_NONBLOCK);
    if (err == -EBUSY) return true;
    if (err < 0) return false;
    snd_pcm_close(pcm);
    return true;
}

}  // namespace

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

std::vector<DevicePtr> alsaDevices() {
    static const bool quiet = [] {
        snd_lib_error_set_handler(quietAlsa);  // failures are reported as results instead
        return true;
    }();
    (void)quiet;
    std::vector<DevicePtr> out;
    auto root = qel::machineRootPath();
    const auto file = root / sim::kHardwareFileName;
    auto hw = sim::HardwareDescription::load(file);
    std::vector<std::string> errors;
    bool realCards = true;
    for (const auto* s : hw.sections("machine")) realCards = sim::SectionReader(*s, &errors).getBool("real-cards", realCards);

    if (realCards) {
        int card = -1;
        while (snd_card_next(&card) >= 0 && card >= 0) {
            AlsaDesc d;
            d.pcm = "plughw:" + std::to_string(card);
            d.mixer = "hw:" + std::to_string(card);
            char* name = nullptr;
            d.name = snd_card_get_name(card, &name) >= 0 && name ? name : d.pcm;
            std::free(name);
            d.input = hasStream(d, true);
            d.output = hasStream(d, false);
            if (d.input || d.output) out.push_back(std::make_shared<AlsaDevice>(std::move(d)));
        }
    }
    for (const auto* section : hw.sections("alsa")) {
        const sim::SectionReader s(*section, &errors);
        AlsaDesc d;
        d.pcm = s.get("pcm", "");
        if (d.pcm.empty()) {
            s.bad("pcm", "pcm names no ALSA device: the section is left out");
            continue;
        }
        d.name = s.get("name", d.pcm);
        if (d.name.size() > 31) d.name.resize(31);
        d.mixer = s.get("mixer", "");
        d.channels = static_cast<WORD>(s.getInt("channels", 2, 0, 0xFFFF));
        d.input = s.getBool("input", true);
        d.output = s.getBool("output", true);
        if (auto cfg = s.get("config"); cfg && !cfg->empty()) {
            std::filesystem::path p = *cfg;
            if (p.is_relative()) p = root / p;
            d.config = loadConfig(p);
            if (!d.config) {  // a configuration ALSA cannot read names no device
                s.bad("config", "config = " + *cfg + ": ALSA cannot read it; the section is left out");
                continue;
            }
        }
        out.push_back(std::make_shared<AlsaDevice>(std::move(d)));
    }
    sim::reportHardwareMistakes(file, errors);
    return out;
}

// The control device of an ALSA card's simple mixer, empty for other devices.
std::string alsaMixerName(const DevicePtr& dev) {
    auto a = std::dynamic_pointer_cast<AlsaDevice>(dev);
    return a ? a->desc().mixer : std::string();
}

}  // namespace qel::wave
