// Wave-in and wave-out handles over the device backends. Each open handle has one worker thread
// that moves the queued buffers through its backend stream and reports each finished buffer to
// the caller's callback. Buffers are tracked by membership in the handle's queue, never by the
// caller's flag bits alone, so a buffer the device still holds cannot be unprepared or queued
// twice.
#include <algorithm>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "wave_backend.h"
#include "win/clock.h"
#include "win/message.h"
#include "win/wave.h"

namespace qel::wave {

namespace {

constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;

class WaveHandle : public std::enable_shared_from_this<WaveHandle> {
public:
    WaveHandle(bool input, UINT id, DevicePtr dev, const WAVEFORMATEX& f, DWORD cbType,
               DWORD_PTR cbTarget, DWORD_PTR cbInstance)
        : input_(input), id_(id), dev_(std::move(dev)), format_(f), cbType_(cbType),
          cbTarget_(cbTarget), cbInstance_(cbInstance) {}

    ~WaveHandle() { stopWorker(); }

    // Handles are tokens that are never used twice in a process, so that a message still queued
    // for a closed device can never be taken for one of a device opened later.
    void setKey(void* k) { key_ = k; }

    bool input() const { return input_; }
    UINT id() const { return id_; }
    const WAVEFORMATEX& format() const { return format_; }
    void* key() const { return key_; }

    void attach(std::unique_ptr<CaptureStream> c, std::unique_ptr<PlaybackStream> p) {
        capture_ = std::move(c);
        playback_ = std::move(p);
        started_ = !input_;  // wave-out plays as soon as a buffer arrives
        worker_ = std::thread([this] { input_ ? captureLoop() : playbackLoop(); });
    }

    void deliver(UINT msg, WAVEHDR* h) {
        DWORD_PTR p1 = reinterpret_cast<DWORD_PTR>(h);
        switch (cbType_) {
            case CALLBACK_FUNCTION:
                if (input_)
                    reinterpret_cast<WAVEINPROC>(cbTarget_)(reinterpret_cast<HWAVEIN>(key()), msg,
                                                            cbInstance_, p1, 0);
                else
                    reinterpret_cast<WAVEOUTPROC>(cbTarget_)(reinterpret_cast<HWAVEOUT>(key()),
                                                             msg, cbInstance_, p1, 0);
                break;
            case CALLBACK_THREAD:
                PostThreadMessageA(static_cast<DWORD>(cbTarget_), msg,
                                   reinterpret_cast<WPARAM>(key()), reinterpret_cast<LPARAM>(h));
                break;
            default:
                break;
        }
    }

    MMRESULT prepare(WAVEHDR* h) {
        std::lock_guard<std::mutex> lk(m_);
        if (closing_) return MMSYSERR_INVALHANDLE;
        if (queued(h)) return WAVERR_STILLPLAYING;
        h->dwFlags = (h->dwFlags | WHDR_PREPARED) & ~WHDR_INQUEUE;
        return MMSYSERR_NOERROR;
    }

    MMRESULT unprepare(WAVEHDR* h) {
        std::lock_guard<std::mutex> lk(m_);
        if (closing_) return MMSYSERR_INVALHANDLE;
        if (queued(h)) return WAVERR_STILLPLAYING;
        h->dwFlags &= ~(WHDR_PREPARED | WHDR_INQUEUE);
        return MMSYSERR_NOERROR;
    }

    MMRESULT add(WAVEHDR* h) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (closing_) return MMSYSERR_INVALHANDLE;
            if (queued(h)) return WAVERR_STILLPLAYING;
            if (!(h->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
            if (input_) {
                h->dwBytesRecorded = 0;
                // Until the worker starts the buffer: when it was queued.
                h->reserved = static_cast<DWORD_PTR>(qel::clock().monotonicNs());
            }
            h->dwFlags = (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
            if (playback_) playback_->enqueue(h->lpData ? h->dwBufferLength : 0);
            queue_.push_back(h);
        }
        cv_.notify_all();
        return MMSYSERR_NOERROR;
    }

    MMRESULT start() {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (closing_) return MMSYSERR_INVALHANDLE;
            if (started_) return MMSYSERR_NOERROR;
            started_ = true;
            if (capture_) capture_->start();
            if (playback_) playback_->resume();
        }
        cv_.notify_all();
        return MMSYSERR_NOERROR;
    }

    // Wave-in stop: the buffer being filled comes back with what it holds; the others stay; a
    // message the worker was delivering has been handled when it returns.
    // Wave-out pause: playback holds where it is.
    MMRESULT stop() {
        if (!input_) {
            std::lock_guard<std::mutex> lk(m_);
            if (closing_) return MMSYSERR_INVALHANDLE;
            if (started_) {
                started_ = false;
                playback_->pause();
            }
            return MMSYSERR_NOERROR;
        }
        WAVEHDR* partial = nullptr;
        {
            std::unique_lock<std::mutex> lk(m_);
            if (closing_) return MMSYSERR_INVALHANDLE;
            if (!started_) return MMSYSERR_NOERROR;
            started_ = false;
            lk.unlock();
            wake_.raise();
            lk.lock();
            cv_.wait(lk, [&] { return idle(); });
            // A close that began meanwhile found no buffer queued; its streams may be gone.
            if (capture_) {
                drainFront();
                capture_->stop();
            }
            if (!queue_.empty() && queue_.front()->dwBytesRecorded > 0) {
                partial = queue_.front();
                queue_.pop_front();
                finish(partial);
            }
        }
        if (partial) deliver(MM_WIM_DATA, partial);
        return MMSYSERR_NOERROR;
    }

    // Every queued buffer comes back done before this returns, and a done message the worker
    // was delivering has been handled; the position goes back to 0.
    MMRESULT reset() {
        std::deque<WAVEHDR*> back;
        {
            std::unique_lock<std::mutex> lk(m_);
            if (closing_) return MMSYSERR_INVALHANDLE;
            ++resetting_;
            if (input_) started_ = false;
            lk.unlock();
            wake_.raise();
            lk.lock();
            cv_.wait(lk, [&] { return idle(); });
            if (capture_) drainFront();
            if (playback_ && !queue_.empty()) {  // what already left the loudspeaker counts
                WAVEHDR* h = queue_.front();
                const std::size_t align = format_.nBlockAlign ? format_.nBlockAlign : 1;
                std::size_t len = h->lpData ? h->dwBufferLength / align * align : 0;
                if (playOffset_ < len)
                    playback_->write(reinterpret_cast<const std::uint8_t*>(h->lpData) + playOffset_,
                                     len - playOffset_, wake_);
            }
            back.swap(queue_);
            playOffset_ = 0;
            loopsPlayed_ = 0;
            for (WAVEHDR* h : back) finish(h);
            if (capture_) {
                capture_->stop();
                capture_->resetPosition();
            }
            if (playback_) {
                playback_->reset();
                if (!started_) playback_->resume();
                started_ = true;
            }
            --resetting_;
        }
        cv_.notify_all();
        for (WAVEHDR* h : back) deliver(input_ ? MM_WIM_DATA : MM_WOM_DONE, h);
        return MMSYSERR_NOERROR;
    }

    // The first half of a close: the handle is marked closing when it holds no buffer, in the
    // same step as the check, so no buffer can be queued after it; every later call on the
    // handle is refused. Only one close gets past here.
    MMRESULT beginClose() {
        std::lock_guard<std::mutex> lk(m_);
        if (closing_) return MMSYSERR_INVALHANDLE;
        if (std::this_thread::get_id() == worker_.get_id()) return MMSYSERR_HANDLEBUSY;
        if (!queue_.empty()) return WAVERR_STILLPLAYING;
        closing_ = true;
        return MMSYSERR_NOERROR;
    }

    // The second half, once the handle can no longer be found: the worker ends, the caller hears
    // of the close and the streams (the device) are let go.
    void finishClose() {
        stopWorker();
        deliver(input_ ? MM_WIM_CLOSE : MM_WOM_CLOSE, nullptr);
        std::unique_ptr<CaptureStream> c;
        std::unique_ptr<PlaybackStream> p;
        {
            std::lock_guard<std::mutex> lk(m_);
            c = std::move(capture_);
            p = std::move(playback_);
        }
    }

    // Where the device's count stood at the first frame of a buffer it gave back.
    MMRESULT firstFrame(const WAVEHDR* h, std::uint64_t& frame) {
        std::lock_guard<std::mutex> lk(m_);
        if (closing_) return MMSYSERR_INVALHANDLE;
        if (std::find(queue_.begin(), queue_.end(), h) != queue_.end()) return MMSYSERR_INVALPARAM;
        frame = h->reserved;
        return MMSYSERR_NOERROR;
    }

    bool positionBytes(std::uint64_t& bytes) {
        std::lock_guard<std::mutex> lk(m_);
        if (closing_) return false;
        bytes = 0;
        if (capture_) bytes = capture_->position() * format_.nBlockAlign;
        else if (playback_) bytes = playback_->playedBytes();
        return true;
    }

    MMRESULT volume(DWORD& v) {
        std::lock_guard<std::mutex> lk(m_);
        if (closing_) return MMSYSERR_INVALHANDLE;
        v = volume_;
        return MMSYSERR_NOERROR;
    }
    MMRESULT setVolume(DWORD v) {
        std::lock_guard<std::mutex> lk(m_);
        if (closing_) return MMSYSERR_INVALHANDLE;
        volume_ = v;
        if (playback_) playback_->setVolume(v);
        return MMSYSERR_NOERROR;
    }

private:
    bool queued(WAVEHDR* h) const {
        return std::find(queue_.begin(), queue_.end(), h) != queue_.end();
    }
    // With the wake raised: moves what the device already holds into the buffer being filled
    // (the worker may not have reached it yet). Called with m_ held, the worker idle.
    void drainFront() {
        if (queue_.empty()) return;
        WAVEHDR* h = queue_.front();
        const std::size_t align = format_.nBlockAlign ? format_.nBlockAlign : 1;
        std::size_t usable = h->lpData ? h->dwBufferLength / align * align : 0;
        if (h->dwBytesRecorded >= usable) return;
        if (h->dwBytesRecorded == 0) h->reserved = firstFrameOf(h);
        std::size_t n = capture_->read(reinterpret_cast<std::uint8_t*>(h->lpData) +
                                           h->dwBytesRecorded,
                                       usable - h->dwBytesRecorded, wake_);
        h->dwBytesRecorded += static_cast<DWORD>(n);
    }
    // A buffer about to get its first frame: no frame heard before it was queued goes into it.
    // Gives that first frame's place in the device's count.
    DWORD_PTR firstFrameOf(WAVEHDR* h) {
        capture_->skipTo(static_cast<std::int64_t>(h->reserved));
        return static_cast<DWORD_PTR>(capture_->readPosition());
    }
    static void finish(WAVEHDR* h) { h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE; }

    // The worker hands a finished buffer to the caller without the lock; stop and reset wait
    // until no such message is on its way (see idle()).
    void deliverFromWorker(std::unique_lock<std::mutex>& lk, UINT msg, WAVEHDR* h) {
        ++delivering_;
        lk.unlock();
        deliver(msg, h);
        lk.lock();
        --delivering_;
        cv_.notify_all();
    }
    // With m_ held: the worker is neither moving data nor delivering a message. A callback on the
    // worker thread (stopping or resetting its own device) waits only for the data.
    bool idle() const {
        if (busy_) return false;
        return delivering_ == 0 || std::this_thread::get_id() == worker_.get_id();
    }

    void stopWorker() {
        {
            std::lock_guard<std::mutex> lk(m_);
            quit_ = true;
        }
        wake_.raise();
        cv_.notify_all();
        if (worker_.joinable() && std::this_thread::get_id() != worker_.get_id()) worker_.join();
    }

    void captureLoop() {
        std::unique_lock<std::mutex> lk(m_);
        const std::size_t align = format_.nBlockAlign ? format_.nBlockAlign : 1;
        while (!quit_) {
            if (queue_.empty() || !started_ || resetting_) {
                cv_.wait(lk);
                continue;
            }
            WAVEHDR* h = queue_.front();
            std::size_t usable = h->dwBufferLength / align * align;
            if (usable == 0 || !h->lpData) {  // nothing fits: give it back empty
                queue_.pop_front();
                finish(h);
                deliverFromWorker(lk, MM_WIM_DATA, h);
                continue;
            }
            std::size_t off = h->dwBytesRecorded;
            // The buffer's first frame is where the device's count stood; a buffer whose next
            // frame would not follow the ones it holds (the device lost sound) is given back as
            // it is, and the sound after the loss starts the next buffer.
            if (off == 0) {
                h->reserved = firstFrameOf(h);
            } else if (capture_->readPosition() != h->reserved + off / align) {
                queue_.pop_front();
                finish(h);
                deliverFromWorker(lk, MM_WIM_DATA, h);
                continue;
            }
            busy_ = true;
            wake_.clear();
            lk.unlock();
            std::size_t n = capture_->read(reinterpret_cast<std::uint8_t*>(h->lpData) + off,
                                           usable - off, wake_);
            lk.lock();
            busy_ = false;
            cv_.notify_all();
            if (queue_.empty() || queue_.front() != h) continue;
            h->dwBytesRecorded = static_cast<DWORD>(off + n);
            if (h->dwBytesRecorded >= usable) {
                queue_.pop_front();
                finish(h);
                deliverFromWorker(lk, MM_WIM_DATA, h);
            }
        }
    }

    void playbackLoop() {
        std::unique_lock<std::mutex> lk(m_);
        while (!quit_) {
            if (queue_.empty() || !started_ || resetting_) {
                cv_.wait(lk);
                continue;
            }
            WAVEHDR* h = queue_.front();
            const std::size_t align = format_.nBlockAlign ? format_.nBlockAlign : 1;
            std::size_t len = h->lpData ? h->dwBufferLength / align * align : 0;
            busy_ = true;
            wake_.clear();
            std::size_t off = playOffset_;
            std::size_t n = 0;
            if (off < len) {
                lk.unlock();
                n = playback_->write(reinterpret_cast<const std::uint8_t*>(h->lpData) + off,
                                     len - off, wake_);
                lk.lock();
            }
            busy_ = false;
            cv_.notify_all();
            if (queue_.empty() || queue_.front() != h) continue;
            playOffset_ = off + n;
            if (playOffset_ >= len) {
                playOffset_ = 0;
                // A buffer that both begins and ends a loop plays dwLoops times in all.
                if ((h->dwFlags & WHDR_BEGINLOOP) && (h->dwFlags & WHDR_ENDLOOP) && ++loopsPlayed_ < h->dwLoops)
                    continue;
                loopsPlayed_ = 0;
                queue_.pop_front();
                finish(h);
                deliverFromWorker(lk, MM_WOM_DONE, h);
            }
        }
    }

    const bool input_;
    const UINT id_;
    DevicePtr dev_;
    WAVEFORMATEX format_;
    const DWORD cbType_;
    const DWORD_PTR cbTarget_;
    const DWORD_PTR cbInstance_;
    std::unique_ptr<CaptureStream> capture_;
    std::unique_ptr<PlaybackStream> playback_;

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<WAVEHDR*> queue_;
    bool started_ = false;
    bool quit_ = false;
    bool closing_ = false;
    bool busy_ = false;
    int delivering_ = 0;
    int resetting_ = 0;
    std::size_t playOffset_ = 0;
    DWORD loopsPlayed_ = 0;  // passes of the looping buffer at the front
    DWORD volume_ = 0xFFFFFFFFu;
    Wake wake_;
    std::thread worker_;
    void* key_ = nullptr;
};

std::mutex g_handlesMutex;
std::uintptr_t g_nextHandle = 0x57410000;
std::map<void*, std::shared_ptr<WaveHandle>>& handles() {
    static std::map<void*, std::shared_ptr<WaveHandle>> h;
    return h;
}

std::shared_ptr<WaveHandle> find(void* key, bool input) {
    std::lock_guard<std::mutex> lk(g_handlesMutex);
    auto it = handles().find(key);
    if (it == handles().end() || it->second->input() != input) return nullptr;
    return it->second;
}

bool validFormat(const WAVEFORMATEX* f) {
    if (!f || f->wFormatTag != WAVE_FORMAT_PCM) return false;
    if (f->nChannels < 1 || f->nChannels > 8) return false;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return false;
    if (f->nSamplesPerSec < 1000 || f->nSamplesPerSec > 192000) return false;
    return f->nBlockAlign == f->nChannels * (f->wBitsPerSample / 8) &&
           f->nAvgBytesPerSec == f->nBlockAlign * f->nSamplesPerSec;
}

MMRESULT open(bool input, void** out, UINT uDeviceID, const WAVEFORMATEX* pwfx,
              DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
    auto list = devices();
    UINT id = uDeviceID == WAVE_MAPPER ? 0 : uDeviceID;
    if (id >= list.size()) return list.empty() ? MMSYSERR_NODRIVER : MMSYSERR_BADDEVICEID;
    DevicePtr dev = list[id];
    if (!(input ? dev->hasInput() : dev->hasOutput())) return MMSYSERR_BADDEVICEID;
    if (!pwfx) return MMSYSERR_INVALPARAM;
    if (!validFormat(pwfx)) return WAVERR_BADFORMAT;
    if (MMRESULT r = dev->checkFormat(*pwfx, input); r != MMSYSERR_NOERROR) return r;
    if (fdwOpen & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    if (!out) return MMSYSERR_INVALPARAM;
    DWORD type = fdwOpen & CALLBACK_TYPEMASK;
    if (type != CALLBACK_NULL && type != CALLBACK_FUNCTION && type != CALLBACK_THREAD)
        return MMSYSERR_INVALFLAG;
    if (type == CALLBACK_FUNCTION && dwCallback == 0) return MMSYSERR_INVALPARAM;

    std::unique_ptr<CaptureStream> cap;
    std::unique_ptr<PlaybackStream> play;
    MMRESULT r = input ? dev->openCapture(*pwfx, cap) : dev->openPlayback(*pwfx, play);
    if (r != MMSYSERR_NOERROR) return r;
    auto h = std::make_shared<WaveHandle>(input, id, dev, *pwfx, type, dwCallback, dwInstance);
    {
        std::lock_guard<std::mutex> lk(g_handlesMutex);
        g_nextHandle += 0x10;
        h->setKey(reinterpret_cast<void*>(g_nextHandle));
        handles()[h->key()] = h;
    }
    h->attach(std::move(cap), std::move(play));
    *out = h->key();
    h->deliver(input ? MM_WIM_OPEN : MM_WOM_OPEN, nullptr);
    return MMSYSERR_NOERROR;
}

MMRESULT close(void* key, bool input) {
    auto h = find(key, input);
    if (!h) return MMSYSERR_INVALHANDLE;
    MMRESULT r = h->beginClose();
    if (r != MMSYSERR_NOERROR) return r;
    {
        std::lock_guard<std::mutex> lk(g_handlesMutex);
        handles().erase(key);
    }
    h->finishClose();
    return MMSYSERR_NOERROR;
}

template <class F>
MMRESULT withHeader(void* key, bool input, WAVEHDR* h, UINT cb, F f) {
    auto w = find(key, input);
    if (!w) return MMSYSERR_INVALHANDLE;
    if (!h || cb < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    return f(*w, h);
}

template <class F>
MMRESULT withHandle(void* key, bool input, F f) {
    auto w = find(key, input);
    if (!w) return MMSYSERR_INVALHANDLE;
    return f(*w);
}

MMRESULT position(void* key, bool input, LPMMTIME t, UINT cb) {
    auto w = find(key, input);
    if (!w) return MMSYSERR_INVALHANDLE;
    if (!t || cb < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    std::uint64_t bytes = 0;
    if (!w->positionBytes(bytes)) return MMSYSERR_INVALHANDLE;
    const WAVEFORMATEX& f = w->format();
    switch (t->wType) {
        case TIME_SAMPLES:
            t->u.sample = static_cast<DWORD>(bytes / f.nBlockAlign);
            break;
        case TIME_MS:
            t->u.ms = static_cast<DWORD>(bytes / f.nBlockAlign * 1000 / f.nSamplesPerSec);
            break;
        default:  // other formats are given in bytes, as drivers do
            t->wType = TIME_BYTES;
            t->u.cb = static_cast<DWORD>(bytes);
            break;
    }
    return MMSYSERR_NOERROR;
}

template <class Caps>
void fillName(Caps& c, const std::string& name) {
    std::size_t n = std::min<std::size_t>(name.size(), MAXPNAMELEN - 1);
    std::copy_n(name.data(), n, c.szPname);
    c.szPname[n] = 0;
}

}  // namespace

bool waveHandleDevice(HANDLE h, bool output, UINT& id) {
    auto w = find(h, !output);
    if (!w) return false;
    id = w->id();
    return true;
}

DWORD standardFormatBit(DWORD rate, WORD channels, WORD bits) {
    int r = rate == 11025 ? 0 : rate == 22050 ? 1 : rate == 44100 ? 2 : -1;
    if (r < 0 || channels < 1 || channels > 2 || (bits != 8 && bits != 16)) return 0;
    return 1u << (r * 4 + (channels == 2 ? 1 : 0) + (bits == 16 ? 2 : 0));
}

}  // namespace qel::wave

using namespace qel::wave;

extern "C" {

UINT waveInGetNumDevs() {
    UINT n = 0;
    for (const auto& d : devices())
        if (d->hasInput()) ++n;
    // Identifiers are shared with wave-out and the mixer, so the count is the list's length
    // whenever any device captures.
    return n ? static_cast<UINT>(devices().size()) : 0;
}

UINT waveOutGetNumDevs() {
    UINT n = 0;
    for (const auto& d : devices())
        if (d->hasOutput()) ++n;
    return n ? static_cast<UINT>(devices().size()) : 0;
}

MMRESULT waveInGetDevCapsA(UINT_PTR uDeviceID, WAVEINCAPSA* pwic, UINT cbwic) {
    if (!pwic || cbwic < sizeof(WAVEINCAPSA)) return MMSYSERR_INVALPARAM;
    auto d = device(uDeviceID == WAVE_MAPPER ? 0 : static_cast<UINT>(uDeviceID));
    if (!d || !d->hasInput()) return MMSYSERR_BADDEVICEID;
    *pwic = WAVEINCAPSA{};
    pwic->wMid = 1;
    pwic->wPid = 1;
    pwic->vDriverVersion = 0x0100;
    fillName(*pwic, d->productName());
    pwic->dwFormats = d->standardFormats(true);
    pwic->wChannels = d->reportedChannels(true);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetDevCapsA(UINT_PTR uDeviceID, WAVEOUTCAPSA* pwoc, UINT cbwoc) {
    if (!pwoc || cbwoc < sizeof(WAVEOUTCAPSA)) return MMSYSERR_INVALPARAM;
    auto d = device(uDeviceID == WAVE_MAPPER ? 0 : static_cast<UINT>(uDeviceID));
    if (!d || !d->hasOutput()) return MMSYSERR_BADDEVICEID;
    *pwoc = WAVEOUTCAPSA{};
    pwoc->wMid = 1;
    pwoc->wPid = 2;
    pwoc->vDriverVersion = 0x0100;
    fillName(*pwoc, d->productName());
    pwoc->dwFormats = d->standardFormats(false);
    pwoc->wChannels = d->reportedChannels(false);
    pwoc->dwSupport = d->outputSupport();
    return MMSYSERR_NOERROR;
}

MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx,
                    DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
    void* h = nullptr;
    MMRESULT r = open(true, &h, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
    if (r == MMSYSERR_NOERROR && phwi && !(fdwOpen & WAVE_FORMAT_QUERY))
        *phwi = static_cast<HWAVEIN>(h);
    return r;
}

MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx,
                     DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
    void* h = nullptr;
    MMRESULT r = open(false, &h, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
    if (r == MMSYSERR_NOERROR && phwo && !(fdwOpen & WAVE_FORMAT_QUERY))
        *phwo = static_cast<HWAVEOUT>(h);
    return r;
}

MMRESULT waveInClose(HWAVEIN h) { return close(h, true); }
MMRESULT waveOutClose(HWAVEOUT h) { return close(h, false); }

MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    return withHeader(hwi, true, pwh, cbwh, [](WaveHandle& w, WAVEHDR* h) { return w.prepare(h); });
}
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    return withHeader(hwi, true, pwh, cbwh,
                      [](WaveHandle& w, WAVEHDR* h) { return w.unprepare(h); });
}
MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    return withHeader(hwi, true, pwh, cbwh, [](WaveHandle& w, WAVEHDR* h) { return w.add(h); });
}
MMRESULT waveInStart(HWAVEIN hwi) {
    return withHandle(hwi, true, [](WaveHandle& w) { return w.start(); });
}
MMRESULT waveInStop(HWAVEIN hwi) {
    return withHandle(hwi, true, [](WaveHandle& w) { return w.stop(); });
}
MMRESULT waveInReset(HWAVEIN hwi) {
    return withHandle(hwi, true, [](WaveHandle& w) { return w.reset(); });
}
MMRESULT waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt) {
    return position(hwi, true, pmmt, cbmmt);
}
MMRESULT waveInGetID(HWAVEIN hwi, UINT* id) {
    return withHandle(hwi, true, [id](WaveHandle& w) {
        if (!id) return MMSYSERR_INVALPARAM;
        *id = w.id();
        return MMSYSERR_NOERROR;
    });
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return withHeader(hwo, false, pwh, cbwh,
                      [](WaveHandle& w, WAVEHDR* h) { return w.prepare(h); });
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return withHeader(hwo, false, pwh, cbwh,
                      [](WaveHandle& w, WAVEHDR* h) { return w.unprepare(h); });
}
MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return withHeader(hwo, false, pwh, cbwh, [](WaveHandle& w, WAVEHDR* h) { return w.add(h); });
}
MMRESULT waveOutPause(HWAVEOUT hwo) {
    return withHandle(hwo, false, [](WaveHandle& w) { return w.stop(); });
}
MMRESULT waveOutRestart(HWAVEOUT hwo) {
    return withHandle(hwo, false, [](WaveHandle& w) { return w.start(); });
}
MMRESULT waveOutReset(HWAVEOUT hwo) {
    return withHandle(hwo, false, [](WaveHandle& w) { return w.reset(); });
}
MMRESULT waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt) {
    return position(hwo, false, pmmt, cbmmt);
}
MMRESULT waveOutGetVolume(HWAVEOUT hwo, LPDWORD pdwVolume) {
    return withHandle(hwo, false, [pdwVolume](WaveHandle& w) {
        if (!pdwVolume) return MMSYSERR_INVALPARAM;
        return w.volume(*pdwVolume);
    });
}
MMRESULT waveOutSetVolume(HWAVEOUT hwo, DWORD dwVolume) {
    return withHandle(hwo, false, [dwVolume](WaveHandle& w) { return w.setVolume(dwVolume); });
}
MMRESULT waveOutGetID(HWAVEOUT hwo, UINT* id) {
    return withHandle(hwo, false, [id](WaveHandle& w) {
        if (!id) return MMSYSERR_INVALPARAM;
        *id = w.id();
        return MMSYSERR_NOERROR;
    });
}

}  // extern "C"

namespace qel {

MMRESULT waveInBufferPosition(HWAVEIN hwi, const WAVEHDR* pwh, std::uint64_t* frame) {
    auto w = qel::wave::find(hwi, true);
    if (!w) return MMSYSERR_INVALHANDLE;
    if (!pwh || !frame) return MMSYSERR_INVALPARAM;
    return w->firstFrame(pwh, *frame);
}

}  // namespace qel
