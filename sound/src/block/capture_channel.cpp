#include "block/capture_channel.h"

#include <algorithm>
#include <cstring>

#include "convert/sound_blaster_compress.h"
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

void CaptureChannel::Setup(const ChannelSetup& s) {
    setup_ = s;
    queue_.SetBound(s.queueBound);
    const std::uint32_t rate = s.header.Pcm.SampleRate;
    sampleBytes_ = s.bits == 8 ? 1 : 2;
    codecBlock_ = SoundBlasterCompress::CodecBlockSamples(s.bits, rate, s.header.Pcm.FormatTag);
    if (rate == 0) codecBlock_ = 1;
    clock_.Start(rate);
    Restart();
}

void CaptureChannel::Restart() {
    clock_.Restart();
    completed_ = 0;
    held_.clear();
}

std::uint64_t CaptureChannel::Whole(std::uint64_t samples) const {
    if (codecBlock_ == 1) return samples;
    if (codecBlock_ > 1) return samples / codecBlock_ * codecBlock_;
    // Whole milliseconds: a reader that plays DurationMs of the block plays each of them.
    const std::uint64_t rate = clock_.rate();
    return samples * 1000 / rate * rate / 1000;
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

std::uint8_t CaptureChannel::Complete(const std::uint8_t* pcm, std::uint32_t bytes, const BlockConverter& convert) {
    const std::uint8_t level = BufferLevel(pcm, bytes, setup_.bits, setup_.windows);
    CompleteWithLevel(pcm, bytes, level, convert);
    return level;
}

void CaptureChannel::CompleteWithLevel(const std::uint8_t* pcm, std::uint32_t bytes, std::uint8_t level,
                                       const BlockConverter& convert) {
    const std::uint64_t samples = pcm ? bytes / sampleBytes_ : 0;
    bytes = static_cast<std::uint32_t>(samples * sampleBytes_);
    // Samples the device did not announce arrive now, heard by now.
    const std::uint64_t first = completed_;
    completed_ += samples;
    if (clock_.arrived() < completed_)
        clock_.Arrive(completed_ - clock_.arrived(), qel::clock().localDateTime(), false);

    bool reached = false;
    const std::uint16_t marks = MarksFor(level, reached);
    if (!Recording()) {
        held_.clear();  // the next block starts with the next buffer
        clock_.ForgetBefore(completed_);
        if (reached) alarm_.Set();
        return;
    }
    // What waited goes in front of the buffer; the block takes whole codec blocks of both, and
    // what is left over waits for the next buffer.
    const std::uint64_t heldSamples = held_.size() / sampleBytes_;
    const std::uint64_t start = first - heldSamples;
    const std::uint64_t take = Whole(heldSamples + samples);
    const std::uint8_t* from = pcm;
    if (heldSamples != 0) {
        joined_.assign(held_.begin(), held_.end());
        joined_.insert(joined_.end(), pcm, pcm + bytes);
        from = joined_.data();
    }
    held_.assign(from + take * sampleBytes_, from + (heldSamples + samples) * sampleBytes_);
    const double startTime = clock_.TimeOf(start);
    clock_.ForgetBefore(start + take);  // the next block's start on

    if (take == 0) {  // nothing whole yet: the samples wait, the level counts
        if (reached) alarm_.Set();
        return;
    }
    std::uint32_t dataSize = 0;
    AudioBlockPtr block =
        convert ? convert(from, static_cast<std::uint32_t>(take * sampleBytes_), kAudioHeaderSize, dataSize) : nullptr;
    if (!block) return;
    const std::uint32_t rate = std::max<std::uint32_t>(clock_.rate(), 1);
    AudioBlockHeader h = setup_.header;
    h.HeaderSize = kAudioHeaderSize;
    h.StartTime = startTime;
    h.DurationMs = static_cast<std::uint32_t>((take * 1000 + rate / 2) / rate);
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
