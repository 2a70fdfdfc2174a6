// A simulated USB analog phone-line adapter, seen from the device side of its USB protocol.
//
// While plugged in it is a present device interface of the adapters' class, and its four
// endpoints open as device files: path + "\81" (interrupt in), "\02" (interrupt out), "\83"
// (bulk in), "\04" (bulk out), each exclusively. It parses every packet the host writes and
// answers it as the adapter's firmware does (or as a test tells it to: refuse, report a receive
// error, stay silent, answer late), takes firmware uploads and rebuilds the image, streams
// sequence-numbered 64-byte voice packets for every line whose transmission is on, paced by the
// platform clock. Like the real device it keeps an overlapped interrupt read until it has
// something for the host (packets due, or voice packets gathered for 20 ms) or at most
// detail::kIdleReadHoldNs, on the platform clock; a cancel ends it at once. Tests inject line events and
// faults and read back everything the host sent.
//
// The machine description may list adapters:
//   [lineadapter]
//   hwid = 5&1a2b3c&0&1     the device instance part of its path
//   lines = 4               0..255 (the firmware reports it; the host keeps at most 8)
//   version = 1.2 3/4/2005  firmware version a.b c/d/e
//   plugged = yes
//   source0 = tone 440 50   what line 0 carries (source1 for line 1, ... up to source7), in the
//                           grammar of the sound cards' sources (sim/soundcard.h): silence,
//                           tone FREQ LEVEL, wav FILE [CHANNEL], script MS silence; MS tone ...
//   hook0 = 1000 offhook; 9000 onhook
//                           line status changes at ms after plugging in; a line with a hook
//                           schedule carries its source only while off-hook
//   vox = 500               ms between the voice-activity reports of lines with a source
//                           (0: none); each reports the peak of that stretch in percent
//
// A line with a source streams that sound encoded in the line's device format as the firmware
// does (codes 0, 1, 2: G.726 at 32, 24 and 16 kbit/s, bits packed most significant first;
// 4: A-law; 5: 16-bit linear, all at 8000 samples a second; other codes carry the counting
// pattern below). A line without a source streams the counting pattern: 60 or 62 voice bytes,
// the first two a 16-bit sequence number, then seq + i.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hardware.h"
#include "sim/soundcard.h"
#include "win/setupapi.h"
#include "win/types.h"

namespace qel::sim {

// The adapters' device interface class and the start of their interface paths.
inline constexpr GUID kLineAdapterInterface = {0x0CC25180, 0x67E9, 0x11D5, {0xA3, 0xED, 0x00, 0x60, 0x52, 0x05, 0x9D, 0xE4}};
inline constexpr const char* kLineAdapterPathPrefix = "\\\\?\\usb#vid_0400&pid_5429#";

namespace detail {
struct AdapterCore;
}

// Writes of the host a simulated adapter keeps for tests to read back: the most recent ones, so
// that a long run (16 lines for hours) does not grow them for ever.
inline constexpr std::size_t kSimAdapterSentHistory = 8192;

// What the simulated USB adapters (analog and ISDN) have in common, seen from a test: plugging
// in, the reply rules, pipe faults and the record of what the host wrote.
class QEL_PLATFORM_API SimUsbAdapter {
public:
    enum Pipe : int { IntIn = 0, IntOut = 1, BulkIn = 2, BulkOut = 3 };
    // How the adapter answers a command.
    enum class Reply {
        Normal,   // as the firmware does
        Refuse,   // ACK ERR (0xE8) with the error code
        RxError,  // ERR RxCmd (0xEF)
        Silence,  // nothing at all
        Delay,    // the normal answers, delayMs later
    };
    struct Sent {
        int pipe;
        std::vector<std::uint8_t> bytes;
        std::int64_t atNs;
    };

    SimUsbAdapter(const SimUsbAdapter&) = delete;
    SimUsbAdapter& operator=(const SimUsbAdapter&) = delete;

    std::string hwId() const;
    std::string devicePath() const;  // without the endpoint suffix
    void plug();
    // The interface disappears; open endpoints fail from now on with ERROR_DEVICE_NOT_CONNECTED.
    void unplug();
    bool plugged() const;

    // Answers: for one command (or every command with -1), the next `times` packets (-1: until
    // cleared) are answered this way.
    void setReply(int command, Reply reply, int times = -1, std::uint32_t delayMs = 0, std::uint8_t errorCode = 1);
    void clearReplies();

    // Faults of a pipe: a stalled pipe keeps reads and writes running until the host cancels
    // them (or the stall ends, when they complete empty); failing writes end in an error.
    void stall(Pipe pipe, bool on);
    void failWrites(Pipe pipe, int count);

    // What the host wrote, in order (its acknowledgements included): the most recent
    // kSimAdapterSentHistory writes.
    std::vector<Sent> sent() const;
    // Only the packets of those written on the interrupt-out endpoint.
    std::vector<std::vector<std::uint8_t>> commands() const;
    void clearSent();
    int resets() const;
    // The image rebuilt from the data packets (0xDA) of the last firmware upload (0xD9).
    std::vector<std::uint8_t> firmwareImage() const;

protected:
    explicit SimUsbAdapter(std::shared_ptr<detail::AdapterCore> core);
    ~SimUsbAdapter();

    std::shared_ptr<detail::AdapterCore> core_;
};

class QEL_PLATFORM_API SimLineAdapter : public SimUsbAdapter {
public:
    // A line status change at a time after plugging in.
    struct HookStep {
        std::uint32_t atMs = 0;
        bool offHook = false;  // off-hook: status 3 (line taken, signal); on-hook: status 1
    };
    // What a line carries.
    struct LineSound {
        bool on = false;  // false: the counting pattern
        SignalSource source;
        std::vector<HookStep> hook;  // empty: the source is always heard
    };
    struct Config {
        std::string hwId = "5&1a2b3c&0&1";
        int lines = 4;
        std::uint8_t version[7] = {1, 2, 0, 3, 4, 0xD5, 0x07};  // u8 a, u16 b, u8 c, u8 d, u16 e
        std::uint8_t lineMode[16] = {0x10, 0x20, 0x30, 0x40, 0x05, 0x06, 0x07, 0x08,
                                     0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x01};
        std::vector<LineSound> sound;  // per line; lines past its end carry the counting pattern
        std::uint32_t voxMs = 500;     // voice-activity report period of lines with a source
    };

    explicit SimLineAdapter(Config config);
    ~SimLineAdapter();
    SimLineAdapter(const SimLineAdapter&) = delete;
    SimLineAdapter& operator=(const SimLineAdapter&) = delete;

    // Adapters of the machine description (plugged in when the section says so, which is the
    // default). File names of sources are taken relative to base; problems go to errors.
    static std::vector<std::unique_ptr<SimLineAdapter>> fromDescription(const HardwareDescription& d,
                                                                        const std::filesystem::path& base = {},
                                                                        std::vector<std::string>* errors = nullptr);
    // Reads a hook schedule: "MS offhook; MS onhook; ..." in any order (kept sorted by time).
    static bool parseHook(std::string_view text, std::vector<HookStep>& out, std::string& error);

    // The interrupt-in stream.
    void injectPacket(std::uint8_t command, const std::vector<std::uint8_t>& data, bool wantAck = false);
    void injectRaw(const std::vector<std::uint8_t>& bytes);
    void injectVox(int line, std::uint8_t vox, std::optional<std::uint16_t> level = std::nullopt);
    void injectLineStatus(int line, std::uint8_t status);
    void injectDtmf(const std::vector<std::uint8_t>& codes);  // packet 0x7A
    // Interrupt reads give at most n bytes each (0: no limit), so packets arrive split.
    void setInterruptChunk(std::size_t n);
    std::size_t pendingInterruptBytes() const;

    // The bulk stream.
    // The next bulk read that carries packets cuts its last packet to `keep` bytes (a short
    // packet); the rest of that packet is lost.
    void truncateNextBulkPacket(std::size_t keep);
    // The next voice packet of the line carries the overflow flag.
    void flagOverflow(int line);
    // Device format code of a line's packets regardless of what the host set (-1: the host's).
    void overrideFormat(int line, int code);
    // The line falls silent for ms: packets due from now on come ms later. Answers the
    // sequence number of the first packet after the silence.
    std::uint32_t pauseLine(int line, std::uint32_t ms);
    // Packets a line sent so far.
    std::uint32_t packetsSent(int line) const;
    // What a line carries from now on (its sound continues where it was).
    void setLineSound(int line, LineSound sound);

    // The device's view of the host's settings.
    std::vector<std::uint8_t> mainChannels(int line) const;  // the 8 bytes of command 0x10
    std::uint8_t transmit(int line) const;
    std::vector<std::uint8_t> lineHwMode(int line) const;  // the 16 bytes of command 0x13
    std::uint8_t power(int line) const;
    std::vector<std::uint8_t> dialled(int line) const;

    // The last firmware upload: its 9 header bytes; complete when the image (firmwareImage)
    // reached the length of the header.
    std::vector<std::uint8_t> firmwareHeader() const;
    bool firmwareComplete() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The adapters of the machine description, made (and plugged, as each section says) when the
// description is first looked at and made again whenever it changes. Device enumeration and
// the opening of adapter paths call it, so every process sees the machine's adapters.
QEL_PLATFORM_API void syncDescribedLineAdapters();

// Voice bytes per second of a device format code (used to pace each line's packets).
QEL_PLATFORM_API std::uint32_t SimLineFormatRate(int deviceCode);

namespace detail {
// The longest a simulated adapter keeps the host's interrupt read when it has nothing to give;
// then the read completes with 0 bytes (well inside the host's own time-out for a transfer).
inline constexpr std::int64_t kIdleReadHoldNs = 100'000'000;
// Calls fn on the simulated devices' one wake-up thread once the platform clock reaches dueNs.
QEL_PLATFORM_API void WakeAt(const void* key, std::int64_t dueNs, std::function<void()> fn);
// Drops the calls of key still to come and waits for one of them that runs now (unless it is
// the caller itself).
QEL_PLATFORM_API void CancelWakes(const void* key);
}  // namespace detail

}  // namespace qel::sim
