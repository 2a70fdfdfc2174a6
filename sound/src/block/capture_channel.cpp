#include "block/capture_channel.h"

#include <cstring>

#include "win/clock.h"

namespace qel::sound {

AudioBlockPtr CopyWithHeaderRoom(const std::uint8_t* pcm, std::uint32_t bytes, std::uint16_t headerRoom,
                                 std::uint32_t& dataSize) {
    dataSize = 0;
    if (!pcm && bytes) return nullptr;
    AudioBlockPtr b = AllocAudioBlock(headerRoom, bytes);
    if (!b) return nullptr;
    if (bytes) std::memcpy(b.get() + headerRoom, pcm, bytes);
    dataSize = bytes;
    return b;
}

BlockStamp StampNow(std::uint32_t blockMs) {
    BlockStamp s;
    s.start = qel::clock().localDateTime() - double(blockMs) / kMsPerDay;
    s.durationMs = blockMs;
    return s;
}

void CaptureChannel::Setup(const ChannelSetup& s) {
    setup_ = s;
    queue_.SetBound(s.queueBound);
}

void CaptureChannel::SetIdentity(const char (&name)[32], std::int16_t globalChannel, std::uint16_t tag) {
    static_assert(sizeof name == sizeof setup_.header.ChanName);
    std::memcpy(setup_.header.ChanName, name, sizeof setup_.header.ChanName);
    setup_.header.GlobalChannel = globalChannel;
    setup_.header.ChanTag = tag;
}

std::uint16_t CaptureChannel::MarksFor(std::uint8_t level, bool& reached) const {
    reached = setup_.alarmOn && int(level) >= AlarmLevel();
    std::uint16_t marks = setup_.threshold;
    if (setup_.alarmOn) marks |= kMarkAlarmOn;
    if (reached) marks |= kMarkThresholdReached;
    return marks;
}

std::uint8_t CaptureChannel::Complete(const std::uint8_t* pcm, std::uint32_t bytes, const BlockStamp& stamp,
                                      const BlockConverter& convert) {
    const std::uint8_t level = BufferLevel(pcm, bytes, setup_.bits, setup_.windows);
    CompleteWithLevel(pcm, bytes, level, stamp, convert);
    return level;
}

void CaptureChannel::CompleteWithLevel(const std::uint8_t* pcm, std::uint32_t bytes, std::uint8_t level,
                                       const BlockStamp& stamp, const BlockConverter& convert) {
    bool reached = false;
    const std::uint16_t marks = MarksFor(level, reached);
    if (!Recording()) {
        if (reached) alarm_.Set();
        return;
    }
    std::uint32_t dataSize = 0;
    AudioBlockPtr block = convert ? convert(pcm, bytes, kAudioHeaderSize, dataSize) : nullptr;
    if (!block) return;
    AudioBlockHeader h = setup_.header;
    h.HeaderSize = kAudioHeaderSize;
    h.StartTime = stamp.start;
    h.DurationMs = stamp.durationMs;
    h.Level = level;
    h.DataSize = dataSize;
    WriteAudioHeader(block.get(), h);
    queue_.Push(std::move(block), level, marks);
    if (reached) alarm_.Set();
}

void CaptureChannel::QueueBuilt(AudioBlockPtr block, std::uint8_t level) {
    bool reached = false;
    const std::uint16_t marks = MarksFor(level, reached);
    if (!block || !Recording()) {
        if (!block) return;
        if (reached) alarm_.Set();
        return;
    }
    queue_.Push(std::move(block), level, marks);
    if (reached) alarm_.Set();
}

}  // namespace qel::sound
