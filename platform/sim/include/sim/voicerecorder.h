// A simulated USB voice recorder behind the general-purpose USB driver (win/ezusb.h), seen from
// the device side.
//
// While plugged in it is the driver device "\\.\ezusb-N" (N its device number, 0..8), opened any
// number of times. It answers the driver's device-control codes as the recorder's firmware does:
// its device descriptor (vendor and product id), the vendor requests 0xC0 (channels and sample
// clock), 0xC1 (its identifier, 21 bytes), 0xC2 (a new identifier, host to device) and 0xC3
// (LED), and bulk reads of pipe 2. A bulk read is filled with 16-bit words of the channels
// interleaved in channel order, each word the channel's sample in bits 4-15 and the channel
// number in bits 0-3, paced by the platform clock: a read completes when its buffer is full (or
// shorter, when a test asks), and a read still waiting ends at once when it is cancelled. What a
// host does not read piles up in the device's buffer of kFifoWords words; older words are lost.
// Each channel hears a signal source as the simulated sound cards do (silence, tone, WAV file,
// bursts). Tests read back the most recent requests and inject faults: failed requests, failed or
// short reads, unplugging.
//
// The machine description may list recorders:
//   [voicerecorder]
//   device  = 0             the driver device number, ezusb-0 .. ezusb-8
//   id      = DR-0001       the recorder's identifier (at most 20 characters)
//   vendor  = 0x10C4        vendor and product id of the descriptor (a recorder has these)
//   product = 0x4500
//   plugged = yes
//   source0 = tone 440 50   what input 0 hears (source1 .. source11 for the others), as for
//                           [soundcard] sections: silence, tone FREQ LEVEL, wav FILE [CHANNEL],
//                           script MS silence; MS tone FREQ LEVEL; ...
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/hardware.h"
#include "sim/soundcard.h"
#include "win/types.h"

namespace qel::sim {

inline constexpr const char* kEzusbPathPrefix = "\\\\.\\ezusb-";

class QEL_PLATFORM_API SimVoiceRecorder {
public:
    static constexpr int kInputs = 12;
    static constexpr int kDevices = 9;
    // The recorder's sample clock: words per second = kSampleClock / divisor.
    static constexpr std::uint32_t kSampleClock = 24'000'000;
    static constexpr std::uint64_t kFifoWords = 1u << 17;
    // Requests a recorder keeps for reading back by default: the most recent ones. A host reads
    // the bulk pipe several times a second, so keeping every request would grow without end.
    static constexpr std::size_t kRequestHistory = 1024;

    struct Config {
        int device = 0;
        std::string id = "DR-0001";  // at most 21 bytes; 21 leaves no terminating zero
        std::uint16_t vendor = 0x10C4;
        std::uint16_t product = 0x4500;
        std::vector<SignalSource> sources;  // per input; missing inputs hear silence
        // Requests kept for requests(), the most recent ones; 0 keeps none. Recorders of the
        // machine description keep none: nothing reads them back there.
        std::size_t requestHistory = kRequestHistory;
    };
    // One device-control request as the host sent it.
    struct Request {
        DWORD code;
        std::vector<std::uint8_t> input;
        std::vector<std::uint8_t> data;  // the data of a host-to-device transfer
        std::int64_t atNs;
    };

    explicit SimVoiceRecorder(Config config);
    ~SimVoiceRecorder();
    SimVoiceRecorder(const SimVoiceRecorder&) = delete;
    SimVoiceRecorder& operator=(const SimVoiceRecorder&) = delete;

    // Recorders of the machine description (plugged in unless the section says otherwise). File
    // names are taken relative to base; problems are added to errors.
    static std::vector<std::unique_ptr<SimVoiceRecorder>> fromDescription(const HardwareDescription& d,
                                                                          const std::filesystem::path& base,
                                                                          std::vector<std::string>& errors);

    int device() const;
    std::string path() const;
    // Plugging in restarts the firmware: 12 channels at divisor 250 (8000 Hz each), LED off.
    void plug();
    // Open handles and waiting requests fail from now on with ERROR_DEVICE_NOT_CONNECTED.
    void unplug();
    bool plugged() const;

    // The firmware's state.
    std::string id() const;
    int channels() const;
    std::uint32_t divisor() const;
    bool led() const;
    // Words the bulk pipe has delivered since the stream (re)started, and reads completed.
    std::uint64_t wordsDelivered() const;
    std::uint64_t readsCompleted() const;
    // Words its own buffer lost (of kFifoWords) because nobody read them in time, since it was made.
    std::uint64_t wordsOverflowed() const;
    // Bulk reads waiting for their words.
    std::size_t readsWaiting() const;

    // Faults. The next `times` vendor requests with this request code (-1: any) fail.
    void failRequest(int request, int times = 1);
    // The next `count` bulk reads fail at once.
    void failReads(int count);
    // The next bulk read completes as soon as `words` words (fewer than it asked) are there.
    void shortRead(std::uint32_t words);

    // Answers given instead of the firmware's own, as a faulty or foreign device might (tests and
    // fuzzing): kDescriptorReply or a vendor request code (0xC0, 0xC1, 0xC3) answers with these
    // bytes, cut to the host's room, and changes no firmware state; clearReplies() restores
    // the firmware's answers.
    static constexpr int kDescriptorReply = -1;
    void setReply(int request, std::vector<std::uint8_t> bytes);
    void clearReplies();
    // The next bulk reads complete at once with these bytes each (any length, odd ones too),
    // before the recorder's own stream.
    void queueBulkBytes(std::vector<std::uint8_t> bytes);
    std::size_t bulkBytesQueued() const;

    // The most recent requests (at most the configured requestHistory), oldest first.
    std::vector<Request> requests() const;
    void clearRequests();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The recorders of the machine description, made when the driver's devices are first opened
// and made again whenever the description changes, so every process of the machine root sees them.
QEL_PLATFORM_API void syncDescribedVoiceRecorders();

}  // namespace qel::sim
