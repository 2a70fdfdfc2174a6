// Simulated Bt878 capture boards as their kernel driver presents them: for each board an audio
// device "\\.\Bt878AudioDevice<N>" and, on Express boards, a video device "\\.\Bt878vNmDevice<N>"
// (N the board index in decimal), both answering device-control requests:
//
//   audio 0x222000  configure: u32 route flag (1 Express), u32 bits, u32 rate, u32 input level,
//                   u32 14, u32 extra gain. Answers 8 bytes: u32 0, u32 read size. The raw
//                   stream starts.
//   audio 0x222020  route the input (4 bytes); recorded only.
//   audio 0x222010  read: answers u32 byte count, u32 bytes still waiting, then raw samples,
//                   at most the read size and never more than the answer room.
//   audio 0x22201C  stop: the raw stream stops.
//   video 0x222028  one route word (6 bytes: index, 4, the word high byte first); recorded.
//
// The raw stream is paced by the platform clock. An Express board streams signed 16-bit words
// at 96000 a second holding half the signal (the capture doubles them); a plain board streams
// 128000 samples a second, signed 8-bit when configured for 8 bits and signed 16-bit otherwise.
// Taking every k-th sample of it gives the signal at 8000 or 16000 Hz: the board holds each
// sample of the configured rate over the k raw samples from it to the next. More than a second behind,
// the oldest samples are lost, as the driver's own ring would lose them.
//
// The machine description lists boards:
//   [bt878]
//   index    = 0                board index, the N of its device names (0..99)
//   express  = no               an Express board (it has the video device)
//   source   = tone 1000 50     what its input hears (silence, tone, wav, script: as for a
//                               sound card's channels)
//   readsize = 0                read size the configuration answers (0: 100 ms of raw stream)
//
// Tests make boards directly, make requests fail or answer with given bytes, and read back the
// most recent requests a board was sent (and how many of each code).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/hardware.h"
#include "sim/soundcard.h"
#include "win/types.h"

namespace qel::sim {

inline constexpr const char* kBt878AudioPrefix = "\\\\.\\Bt878AudioDevice";
inline constexpr const char* kBt878VideoPrefix = "\\\\.\\Bt878vNmDevice";

// The driver's device-control codes.
inline constexpr DWORD kBt878Configure = 0x222000;
inline constexpr DWORD kBt878Read = 0x222010;
inline constexpr DWORD kBt878Stop = 0x22201C;
inline constexpr DWORD kBt878RouteInput = 0x222020;
inline constexpr DWORD kBt878RouteWord = 0x222028;

// Requests a board keeps by default for reading back: the most recent ones (the counts cover all).
inline constexpr std::size_t kBt878RequestHistory = 1024;

inline constexpr std::uint32_t kBt878ExpressRawRate = 96000;
inline constexpr std::uint32_t kBt878PlainRawRate = 128000;

struct QEL_PLATFORM_API Bt878BoardDesc {
    int index = 0;
    bool express = false;
    SignalSource source;
    std::uint32_t readSize = 0;  // 0: 100 ms of the raw stream
    // Requests kept for requests(), the most recent ones; 0 keeps none. Boards of the machine
    // description keep none: nothing reads them back there.
    std::size_t requestHistory = kBt878RequestHistory;
};

// The boards of a description; problems are added to errors.
QEL_PLATFORM_API std::vector<Bt878BoardDesc> readBt878Boards(const HardwareDescription& hw,
                                                             const std::filesystem::path& base,
                                                             std::vector<std::string>& errors);

class QEL_PLATFORM_API SimBt878Board {
public:
    struct Request {
        bool video = false;
        DWORD code = 0;
        std::vector<std::uint8_t> input;
        DWORD answerRoom = 0;
        std::int64_t atNs = 0;
    };

    explicit SimBt878Board(Bt878BoardDesc desc);
    ~SimBt878Board();
    SimBt878Board(const SimBt878Board&) = delete;
    SimBt878Board& operator=(const SimBt878Board&) = delete;

    int index() const;
    bool express() const;

    // The next request with this code is answered with exactly these bytes (cut to the answer
    // room), whatever they say; answers queue in order.
    void injectAnswer(DWORD code, std::vector<std::uint8_t> bytes);
    // The next `times` requests with this code fail.
    void failRequests(DWORD code, int times = 1);

    // The most recent requests (at most the description's requestHistory), oldest first.
    std::vector<Request> requests() const;
    // Requests with this code since the board was made or its requests were cleared.
    int requestCount(DWORD code) const;
    void clearRequests();
    // True between a configuration and a stop.
    bool streaming() const;
    // Raw samples taken by reads since the configuration.
    std::uint64_t samplesDelivered() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Makes the boards of the machine description (again when it changed). Opening a board's path
// does this first, so any process of the machine root finds them.
QEL_PLATFORM_API void syncDescribedBt878Boards();

}  // namespace qel::sim
