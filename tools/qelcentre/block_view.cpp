#include "block_view.h"

#include <algorithm>

namespace qel::centre {

namespace {

constexpr std::size_t kHeaderRoom = 72;
// 16-bit PCM at 48 kHz for the longest block length (65535 ms), and some spare.
constexpr std::size_t kMinBlockRoom = kHeaderRoom + 65535u * 96u + 4096;
// The library never fills a capture buffer past this size.
constexpr std::uint64_t kMaxBufferBytes = 0xFFFFFFF0u;
// The longest codec block (MP3, 1152 samples): no block is shorter than one of them.
constexpr std::uint64_t kLongestCodecSamples = 1152;

}  // namespace

std::size_t BlockRoom(const SoundDevList& devices) {
    std::uint64_t room = kMinBlockRoom;
    for (const SoundDevPar* rec : devices) {
        const std::uint64_t rate = SoundDevPar::GetRate(rec);
        if (rate == 0) continue;
        const std::uint64_t shortest = (kLongestCodecSamples * 1000 + rate - 1) / rate;
        const std::uint64_t ms = std::max<std::uint64_t>(std::uint64_t(SoundDevPar::GetBlockMs(rec)), shortest);
        const std::uint64_t data = std::min(kMaxBufferBytes, (rate * 2 * ms + 999) / 1000);
        room = std::max(room, kHeaderRoom + data + 4096);
    }
    return static_cast<std::size_t>(room);
}

}  // namespace qel::centre
