// Inside the wave layer: what a device backend (simulated card or ALSA card) gives the generic
// wave-in and wave-out handles. A handle's worker thread moves the data; the backend only
// fills and drains bytes and keeps time.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/mmsystem.h"

namespace qel::wave {

// Lets a blocked read or write end early (stop, reset, close).
struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> raised{false};
    void raise() {
        {
            std::lock_guard<std::mutex> lk(mutex);
            raised = true;
        }
        cv.notify_all();
    }
    void clear() { raised = false; }
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Fills dst with up to len bytes (whole frames) of sound; blocks until len bytes are there
    // or wake is raised. Gives the bytes filled.
    virtual std::size_t read(std::uint8_t* dst, std::size_t len, Wake& wake) = 0;
    // The device's sample count: the frames it has heard up to the moment of the call since the
    // stream was opened or last reset, those it lost for want of a buffer included.
    virtual std::uint64_t position() = 0;
    // The count (as position() gives it) at the next frame read() hands over: a jump past the
    // frames read before is sound the device lost.
    virtual std::uint64_t readPosition() = 0;
    virtual void resetPosition() = 0;
    // The next frame read is none the device heard before monotonic time queuedNs (when the
    // buffer it goes into was queued): a device that writes straight into the queued buffers
    // keeps nothing it heard while it had none. A device with a ring of its own keeps it until
    // the ring overruns, and ignores this.
    virtual void skipTo(std::int64_t /*queuedNs*/) {}
};

class PlaybackStream {
public:
    virtual ~PlaybackStream() = default;
    // The caller queued a buffer of this many bytes: its playing time is counted from now on
    // when the device is idle, not from when the worker thread reaches it.
    virtual void enqueue(std::size_t) {}
    // Plays len bytes; blocks until they have been played or wake is raised. Gives the bytes
    // played.
    virtual std::size_t write(const std::uint8_t* src, std::size_t len, Wake& wake) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Forgets what is still playing and sets the position to 0.
    virtual void reset() = 0;
    // Bytes played so far (what has left the loudspeaker).
    virtual std::uint64_t playedBytes() = 0;
    virtual void setVolume(DWORD volume) = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual std::string productName() const = 0;
    virtual bool hasInput() const = 0;
    virtual bool hasOutput() const = 0;
    virtual WORD reportedChannels(bool input) const = 0;
    virtual DWORD standardFormats(bool input) const = 0;
    virtual DWORD outputSupport() const = 0;
    // MMSYSERR_NOERROR when the device takes the format on that side (PCM only).
    virtual MMRESULT checkFormat(const WAVEFORMATEX& f, bool input) const = 0;
    virtual MMRESULT openCapture(const WAVEFORMATEX& f, std::unique_ptr<CaptureStream>& out) = 0;
    virtual MMRESULT openPlayback(const WAVEFORMATEX& f, std::unique_ptr<PlaybackStream>& out) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

// The current device list (simulated cards first, then ALSA cards). Read again when the machine
// root or its hardware description changed since the last call.
std::vector<DevicePtr> devices();
DevicePtr device(UINT id);

// Backends.
std::vector<DevicePtr> simulatedDevices(const std::string& rootKey);
std::vector<DevicePtr> alsaDevices();

// Places one mixer device per card at the card's index (win/mixer_topology.h), and empties the
// places of a longer previous list.
void publishMixers(const std::vector<DevicePtr>& list, std::size_t previousSize);

// Standard-format bits of a rate, channel count and sample size, 0 when none.
DWORD standardFormatBit(DWORD rate, WORD channels, WORD bits);

}  // namespace qel::wave
