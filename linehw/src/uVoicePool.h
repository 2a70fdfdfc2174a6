// The voice blocks of the USB adapters: a pool of VoiceBlocks allocated once, and the assembly
// of each line's voice bytes into blocks of about 100 ms that are handed to the line's channel.
// The analog and the ISDN adapter share it; it keeps one current block per line.
// A block is free again once it was handed over, and the lowest free block is taken: the lines
// keep reusing a few blocks, and the rest of the pool is never touched (nor made resident).
//
// A block's StartTime is the time its first byte was heard. A line's bytes form a stream that
// is counted from an anchor: a block that continues the stream starts exactly where the one
// before it ended (StartTime + Duration). The stream starts anew, anchored at the time the
// arriving bytes were heard by (TVoiceArrival), at the line's first bytes, at a change of
// format, after bytes were dropped (no free block, an adapter's overflow, a reset), and where
// the count and the arrivals part by more than kJoinGap:
//   - bytes heard earlier than the count places them show a clock that drifted (or an anchor
//     taken late); they are anchored anew at once.
//   - bytes that an exact arrival shows heard later than the count places them came after a
//     silence or a loss; the gap shows before them. Bytes of an arrival that is not exact may
//     only have waited: only when every arrival for a while (kSettle, kSettleArrivals) is that
//     late does the stream move on by the least lateness seen.
// A host that was late to read does not move a stamp: the bytes that waited arrive together,
// and together they were heard by the time they arrived.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "linehw/vostrelhw.h"

namespace qel::linehw {

// How far the count of a line's bytes and the times its bytes were heard by may part before
// the line's stream starts anew (50 ms).
constexpr std::int64_t kJoinGap = 500'000;

// How long, and over how many arrivals, bytes of a line must come later than the count places
// them before arrivals that are not exact count as lost sound (2 s).
constexpr std::uint64_t kSettle = 20'000'000;
constexpr int kSettleArrivals = 3;
// A read that came back this promptly (10 ms) tells when its bytes were heard by: with the
// longest packet of any format (31 ms) that keeps the lateness of bytes that were all sent
// inside kJoinGap. A read the worker came back from later may have waited for the worker.
constexpr std::uint64_t kPromptRead = 100'000;

// When the first of some voice bytes of a line was heard, at the latest (FILETIME). exact: the
// read that brought them took everything the adapter held and its time is known closely, so
// a later time than the count means sound was not sent (or was lost) rather than that it
// waited.
struct TVoiceArrival {
    std::uint64_t heardBy = 0;
    bool exact = true;
};

// The 100-ns units of sound that count bytes of a DataFormat last; 0 for a format without a
// rate (counted as one byte a second), whose bytes tell no time.
std::uint64_t VoiceSound(std::uint16_t dataFormat, std::uint64_t count);

// One read of an adapter's bulk pipe. Its bytes of a line were heard one after the other, the
// last of them by the time the read completed; so the first byte of each piece of a line was
// heard by that time less the sound of the line's bytes from that piece to the read's end.
// The adapter adds every piece's sound before it hands the pieces over, in order.
class TVoiceDelivery {
public:
    explicit TVoiceDelivery(std::int32_t lines) : left_(static_cast<std::size_t>(lines > 0 ? lines : 0)) {}
    void Begin(std::uint64_t readTime, bool exact);
    void Add(std::int32_t line, std::uint64_t sound);
    // The next piece of a line, of sound 100-ns units (outside a read: heard by now).
    TVoiceArrival Take(std::int32_t line, std::uint64_t sound);
    void End() { open_ = false; }
    // When the read completed (outside a read: now).
    std::uint64_t Time() const;

private:
    bool open_ = false;
    bool exact_ = true;
    std::uint64_t readTime_ = 0;
    std::vector<std::uint64_t> left_;  // per line: sound of the pieces not yet taken
};

class TVoicePool {
public:
    // Hands a full block over (the adapter raises evVoiceBlock to the line's channel).
    using HandOver = void (*)(void* context, std::int32_t line, std::uint8_t* block);
    enum class Result { Ok, NoFirstBlock, NoNextBlock };

    TVoicePool(std::int32_t blocks, std::int32_t lines);
    std::int32_t Size() const { return blocks_; }
    std::uint8_t* Block(std::int32_t index) {
        return pool_.get() + static_cast<std::size_t>(index) * kVoiceBlockSize;
    }

    // Appends count voice bytes of a line in a DataFormat, heard as the arrival says, to the
    // line's current block, handing blocks over as they reach 100 ms. The bytes that find no
    // free block are dropped: the result says where that happened.
    Result Append(std::int32_t line, std::uint16_t dataFormat, std::int32_t count, const std::uint8_t* bytes,
                  const TVoiceArrival& arrival, HandOver handOver, void* context);
    // Sound of a line (every line: -1) was lost before its next bytes: they start a new stream.
    void Break(std::int32_t line);
    // The pool index of the line's block being filled, -1 for none.
    std::int32_t Current(std::int32_t line) const;

private:
    struct Stream {
        std::int32_t current = -1;  // the block being filled
        bool broken = false;        // sound was lost since its last bytes
        // Arrivals, not exact, that came later than the count since lateSince (heard-by time),
        // the least of their lateness.
        int lateArrivals = 0;
        std::uint64_t lateSince = 0;
        std::int64_t leastLate = 0;
    };
    // Whether bytes continue the line's block; if not, where the new block starts.
    bool Continues(Stream& s, std::uint16_t dataFormat, const TVoiceArrival& arrival, std::uint64_t& start);
    bool Next(std::int32_t line, std::int32_t& current, std::uint16_t dataFormat, std::uint64_t start,
              HandOver handOver, void* context);
    bool Alloc(std::int32_t& index);

    struct FreeMemory {
        std::size_t bytes = 0;
        void operator()(std::uint8_t* p) const;
    };

    std::int32_t blocks_;
    // Mapped from the system on its own, never from malloc: its pages are zeroed by the system
    // as they are first touched, so blocks never used cost no memory, and it goes back to the
    // system whole when the adapter ends (malloc would serve a later pool from a thread's arena,
    // clear all of it, and keep it when it is freed).
    std::unique_ptr<std::uint8_t[], FreeMemory> pool_;
    std::vector<Stream> streams_;  // per line
};

}  // namespace qel::linehw
