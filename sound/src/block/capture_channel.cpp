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
    switches_.Reset(Recording());
}

// Switches are kept at their moments on the monotonic clock, so a step of the wall clock between a
// switch and the samples it cuts moves neither.
void CaptureChannel::SetRecording(bool on) { switches_.Set(on, SampleClock::MonotonicDays()); }

double CaptureChannel::HalfSample() const {
    return 0.5 / double(std::max<std::uint32_t>(clock_.rate(), 1)) / 86400.0;
}

std::uint64_t CaptureChannel::FirstHeardFrom(double time, std::uint64_t from, std::uint64_t to) const {
    const double at = time - HalfSample();
    while (from < to) {
        const std::uint64_t mid = from + (to - from) / 2;
        if (clock_.MonotonicOf(mid) >= at) to = mid;
        else from = mid + 1;
    }
    return from;
}

std::uint64_t CaptureChannel::NextAnchor(std::uint64_t from, std::uint64_t to) const {
    if (to - from < 2 || clock_.RunsOn(from, to - 1)) return to;
    // The first sample c with an anchor in (from, c].
    std::uint64_t lo = from + 1, hi = to - 1;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (clock_.RunsOn(from, mid)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

void CaptureChannel::SplitBySwitch(std::uint64_t first, std::uint64_t end) {
    if (end <= first) return;
    // The state of the first sample, then each switch made after it, at the sample heard then.
    // A switch made after the last of these samples was heard waits for the next buffer.
    double time = clock_.MonotonicOf(first) + HalfSample();
    bool on = switches_.At(time);
    std::uint64_t at = first;
    while (const auto s = switches_.After(time)) {
        const std::uint64_t cut = std::max(at, FirstHeardFrom(s->time, at, end));
        if (cut >= end) break;
        if (cut > at) runs_.push_back({at, cut, on});
        on = s->on;
        time = s->time;
        at = cut;
    }
    runs_.push_back({at, end, on});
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
    // Samples the device did not announce arrive now, heard by now.
    const std::uint64_t first = completed_;
    completed_ += samples;
    if (clock_.arrived() < completed_)
        clock_.Arrive(completed_ - clock_.arrived(), qel::clock().localDateTime(), false);

    bool reached = false;
    const std::uint16_t marks = MarksFor(level, reached);
    // One block for each stretch that runs on in time, cut further at the host's switches.
    runs_.clear();
    for (std::uint64_t from = first; from < completed_;) {
        const std::uint64_t to = NextAnchor(from, completed_);
        SplitBySwitch(from, to);
        from = to;
    }
    // The switches these samples have passed are done with.
    if (completed_ > first) switches_.ForgetUpTo(clock_.MonotonicOf(completed_ - 1) + HalfSample());
    for (const Run& r : runs_) {
        if (!r.on) {
            held_.clear();  // the next block starts with the next sample recorded
            continue;
        }
        if (!Deliver(pcm + (r.from - first) * sampleBytes_, r.to - r.from, r.from, level, marks, convert)) {
            clock_.ForgetBefore(completed_ - held_.size() / sampleBytes_);
            return;
        }
    }
    clock_.ForgetBefore(completed_ - held_.size() / sampleBytes_);  // the next block's start on
    if (reached) alarm_.Set();
}

bool CaptureChannel::Deliver(const std::uint8_t* pcm, std::uint64_t n, std::uint64_t index, std::uint8_t level,
                             std::uint16_t marks, const BlockConverter& convert) {
    // What waited goes in front of these samples, unless sound was lost between them (a block
    // is one stretch of sound); the block takes whole codec blocks of both, and what is left
    // over waits for the next buffer.
    std::uint64_t heldSamples = held_.size() / sampleBytes_;
    if (heldSamples != 0 && !clock_.RunsOn(index - heldSamples, index)) {
        held_.clear();
        heldSamples = 0;
    }
    const std::uint64_t start = index - heldSamples;
    const std::uint64_t take = Whole(heldSamples + n);
    const std::uint8_t* from = pcm;
    if (heldSamples != 0) {
        joined_.assign(held_.begin(), held_.end());
        joined_.insert(joined_.end(), pcm, pcm + n * sampleBytes_);
        from = joined_.data();
    }
    held_.assign(from + take * sampleBytes_, from + (heldSamples + n) * sampleBytes_);
    if (take == 0) return true;  // nothing whole yet: the samples wait, the level counts
    const double startTime = clock_.TimeOf(start);
    std::uint32_t dataSize = 0;
    AudioBlockPtr block =
        convert ? convert(from, static_cast<std::uint32_t>(take * sampleBytes_), kAudioHeaderSize, dataSize) : nullptr;
    if (!block) return false;
    const std::uint32_t rate = std::max<std::uint32_t>(clock_.rate(), 1);
    AudioBlockHeader h = setup_.header;
    h.HeaderSize = kAudioHeaderSize;
    h.StartTime = startTime;
    h.DurationMs = static_cast<std::uint32_t>((take * 1000 + rate / 2) / rate);
    h.Level = level;
    h.DataSize = dataSize;
    WriteAudioHeader(block.get(), h);
    queue_.Push(std::move(block), level, marks);
    return true;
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
