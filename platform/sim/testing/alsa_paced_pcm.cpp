// An ALSA capture device for tests of the ALSA path that runs at the pace of a real card: an
// external ("ioplug") PCM whose hardware pointer moves with the monotonic clock, whose poll
// descriptor wakes once a period (a timer), which overruns like a card when its ring is left full
// and reports status, delay and timestamps as ALSA's plugin layer makes them. It hears a sine of
// the device's own time: device frame k is heard at origin + k / rate (qel_paced_origin_ns), so a
// test can tell from the sound when each sample was heard.
//
//   pcm_type.qelpaced { lib "/path/to/this.so" }
//   pcm.card { type qelpaced  freq 4  amplitude 0.5 }
//
// A test holds every reader inside its wait (qel_paced_hold): the poll wakes, and the reader stays
// in the device's poll handling, inside snd_pcm_wait, until it is let go.
// ALSA's headers give a plugin its versioned entry symbol only in a shared build.
#ifndef PIC
#define PIC
#endif
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <numbers>
#include <string>

namespace {

std::int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Shared by every stream of the process and the test that drives them.
struct Control {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    int parked = 0;  // readers held inside their wait now
    const std::int64_t originNs = nowNs();
};
Control& control() {
    static Control c;
    return c;
}

struct Paced {
    snd_pcm_ioplug_t io{};
    int timer = -1;
    double freq = 4;
    double amplitude = 0.5;
    bool running = false;
    std::int64_t first = 0;      // device frame of the stream's first frame
    std::uint64_t consumed = 0;  // frames handed over since the start

    // Device frames heard by time t.
    std::int64_t heardBy(std::int64_t t) const {
        return static_cast<std::int64_t>(static_cast<__int128>(t - control().originNs) * io.rate / 1'000'000'000);
    }
    std::int64_t heardSinceStart() const { return running ? heardBy(nowNs()) - first : 0; }
    double sample(std::int64_t k) const {
        return amplitude * std::sin(2 * std::numbers::pi * freq * double(k) / double(io.rate));
    }
};

Paced* of(snd_pcm_ioplug_t* io) { return static_cast<Paced*>(io->private_data); }

// The stream's first frame is the one heard as the start returns: ALSA stamps the start (its
// trigger time) right after, with no system call between, as a card's driver stamps it.
int pacedStart(snd_pcm_ioplug_t* io) {
    Paced* p = of(io);
    const std::int64_t periodNs = std::int64_t(io->period_size) * 1'000'000'000 / io->rate;
    itimerspec t{};
    t.it_interval.tv_sec = t.it_value.tv_sec = periodNs / 1'000'000'000;
    t.it_interval.tv_nsec = t.it_value.tv_nsec = periodNs % 1'000'000'000;
    timerfd_settime(p->timer, 0, &t, nullptr);
    p->running = true;
    p->consumed = 0;
    p->first = p->heardBy(nowNs());
    return 0;
}

int pacedStop(snd_pcm_ioplug_t* io) {
    Paced* p = of(io);
    p->running = false;
    itimerspec t{};
    timerfd_settime(p->timer, 0, &t, nullptr);
    return 0;
}

// A card stops when its ring is full and nobody read it.
snd_pcm_sframes_t pacedPointer(snd_pcm_ioplug_t* io) {
    Paced* p = of(io);
    const std::int64_t heard = p->heardSinceStart();
    if (p->running && heard - std::int64_t(p->consumed) >= std::int64_t(io->buffer_size)) return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(heard);
}

snd_pcm_sframes_t pacedTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Paced* p = of(io);
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        const double v = p->sample(p->first + std::int64_t(p->consumed + i));
        for (unsigned c = 0; c < io->channels; ++c) {
            const snd_pcm_channel_area_t& a = areas[c];
            auto* at = static_cast<std::uint8_t*>(a.addr) + (a.first + (offset + i) * a.step) / 8;
            if (io->format == SND_PCM_FORMAT_U8) {
                *at = static_cast<std::uint8_t>(std::lround(128 + v * 127));
            } else {
                const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
                at[0] = static_cast<std::uint8_t>(s & 0xFF);
                at[1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
            }
        }
    }
    p->consumed += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int pacedPrepare(snd_pcm_ioplug_t* io) {
    of(io)->consumed = 0;
    return 0;
}

int pacedRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    Paced* p = of(io);
    std::uint64_t ticks;
    while (read(p->timer, &ticks, sizeof ticks) == sizeof ticks) {
    }
    {
        Control& c = control();
        std::unique_lock<std::mutex> lk(c.m);
        if (c.hold) {
            ++c.parked;
            c.cv.notify_all();
            c.cv.wait(lk, [&] { return !c.hold; });
            --c.parked;
            c.cv.notify_all();
        }
    }
    *revents = 0;
    if (nfds > 0 && (pfd[0].revents & (POLLERR | POLLNVAL))) *revents = POLLERR;
    else if (p->running && p->heardSinceStart() > std::int64_t(p->consumed)) *revents = POLLIN;
    return 0;
}

int pacedClose(snd_pcm_ioplug_t* io) {
    Paced* p = of(io);
    if (p->timer >= 0) ::close(p->timer);
    delete p;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = pacedStart;
    cb.stop = pacedStop;
    cb.pointer = pacedPointer;
    cb.transfer = pacedTransfer;
    cb.close = pacedClose;
    cb.prepare = pacedPrepare;
    cb.poll_revents = pacedRevents;
    return cb;
}();

int setParams(snd_pcm_ioplug_t* io) {
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 4000, 96000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0)
        return err;
    return 0;
}

}  // namespace

extern "C" {

// Holds (on) or lets go (off) every reader of the process's paced devices inside its wait.
__attribute__((visibility("default"))) void qel_paced_hold(int on) {
    Control& c = control();
    {
        std::lock_guard<std::mutex> lk(c.m);
        c.hold = on != 0;
    }
    c.cv.notify_all();
}

// Waits (at most timeoutMs) until at least n readers are held; gives how many are.
__attribute__((visibility("default"))) int qel_paced_wait_parked(int n, int timeoutMs) {
    Control& c = control();
    std::unique_lock<std::mutex> lk(c.m);
    c.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return c.parked >= n; });
    return c.parked;
}

// The monotonic time (CLOCK_MONOTONIC, ns) at which device frame 0 was heard.
__attribute__((visibility("default"))) std::int64_t qel_paced_origin_ns() { return control().originNs; }

__attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(qelpaced) {
    (void)root;
    double freq = 4, amplitude = 0.5;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        double* target = key == "freq" ? &freq : key == "amplitude" ? &amplitude : nullptr;
        if (!target) return -EINVAL;
        long l;
        if (snd_config_get_real(n, target) < 0) {
            if (snd_config_get_integer(n, &l) < 0) return -EINVAL;
            *target = double(l);
        }
    }
    if (stream != SND_PCM_STREAM_CAPTURE) return -ENOENT;
    auto* p = new Paced;
    p->freq = freq;
    p->amplitude = amplitude;
    p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "Paced test card";
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    p->io.poll_fd = p->timer;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    p->io.callback = &kCallbacks;
    p->io.private_data = p;
    int err = p->timer < 0 ? -errno : snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        if (p->timer >= 0) ::close(p->timer);
        delete p;
        return err;
    }
    if ((err = setParams(&p->io)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(qelpaced)

}  // extern "C"
