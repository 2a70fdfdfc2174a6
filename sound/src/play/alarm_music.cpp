#include "play/alarm_music.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "engine/library_log.h"
#include "outside/mp3pack.h"
#include "win/clock.h"
#include "win/thread.h"

namespace qel::sound {

namespace {

constexpr std::size_t kFramesRead = 65536;  // bytes of whole frames read at a time
constexpr int kEndPollMs = 50;      // the end waits for the output in these steps
constexpr int kOutputBuffers = 3;   // the output's buffers (FreeBuffers gives 0 to 3)
constexpr std::int64_t kEndLateMs = 1000;  // how late the output may free a buffer at the end

// Format tags of a WAV file's format chunk.
constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
// The extensible format chunk: the plain 16 bytes, cbSize, valid bits, the channel mask and the
// sub-format's GUID, whose bytes after the sample kind are those of every such GUID.
constexpr std::size_t kExtensibleFormatBytes = 40;
constexpr std::uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// What a WAV file of this format tag holds, for the reason it is not played.
std::string KindOfTag(std::uint16_t tag) {
    switch (tag) {
    case 2: return "Microsoft ADPCM sound (format tag 2)";
    case 6: return "A-law sound (format tag 6)";
    case 7: return "u-law sound (format tag 7)";
    case 0x11: return "IMA ADPCM sound (format tag 17)";
    case 0x31: return "GSM 6.10 sound (format tag 49)";
    case 0x55: return "MP3 sound (format tag 85)";
    default: return "sound of format tag " + std::to_string(tag);
    }
}

std::uint32_t U32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// A music file on disk.
class StdioMusicFile final : public MusicFile {
public:
    explicit StdioMusicFile(std::FILE* f) : f_(f) {}
    ~StdioMusicFile() override { std::fclose(f_); }
    StdioMusicFile(const StdioMusicFile&) = delete;
    StdioMusicFile& operator=(const StdioMusicFile&) = delete;

    std::size_t Read(void* dst, std::size_t n) override { return failed_ ? 0 : std::fread(dst, 1, n, f_); }
    void Skip(std::uint64_t n) override {
        while (n > 0 && !failed_) {
            const long step = static_cast<long>(std::min<std::uint64_t>(n, LONG_MAX));
            failed_ = std::fseek(f_, step, SEEK_CUR) != 0;
            n -= static_cast<std::uint64_t>(step);
        }
    }

private:
    std::FILE* f_;
    bool failed_ = false;
};

// Closes the MP3 decoding when a pass ends, however it ends.
struct Mp3Closer {
    ~Mp3Closer() { _Mp3Close(); }
};

}  // namespace

// ---- WAV reader ----

bool WavMusicReader::ReadCounted(void* dst, std::size_t n) {
    if (n > remainder_) return false;  // past the RIFF size
    if (file_.Read(dst, n) != n) return false;
    remainder_ -= n;
    return true;
}

void WavMusicReader::SkipCounted(std::uint64_t n) {
    n = std::min(n, remainder_);
    file_.Skip(n);
    remainder_ -= n;
}

bool WavMusicReader::Refuse(std::string why) {
    problem_ = std::move(why);
    return false;
}

bool WavMusicReader::Open() {
    std::uint8_t head[8];
    const std::size_t got = file_.Read(head, 8);
    if (got == 0) return Refuse("it is empty");
    if (got != 8 || std::memcmp(head, "RIFF", 4) != 0) return Refuse("it is not a WAV file (no RIFF header)");
    remainder_ = U32(head + 4);
    if (remainder_ == 0) return Refuse("its RIFF size is 0");
    std::uint8_t id[8];
    if (!ReadCounted(id, 4) || std::memcmp(id, "WAVE", 4) != 0) return Refuse("it is a RIFF file of another kind");
    if (!ReadCounted(id, 8) || std::memcmp(id, "fmt ", 4) != 0) return Refuse("its format chunk is missing");
    const std::uint32_t fmtSize = U32(id + 4);
    if (fmtSize < 16) return Refuse("its format chunk is too short");
    std::uint8_t fmt[kExtensibleFormatBytes] = {};
    const std::size_t fmtRead = std::min<std::size_t>(fmtSize, sizeof fmt);
    if (!ReadCounted(fmt, fmtRead)) return Refuse("its format chunk is cut short");
    SkipCounted(std::uint64_t(fmtSize) - fmtRead + (fmtSize & 1));
    std::uint16_t tag = U16(fmt);
    channels_ = U16(fmt + 2);
    rate_ = U32(fmt + 4);
    blockAlign_ = U16(fmt + 12);
    if (tag == kWaveFormatExtensible) {
        if (fmtRead < kExtensibleFormatBytes || U16(fmt + 16) < 22) return Refuse("its extensible format chunk is too short");
        // The sub-format's GUID: the sample kind in its first two bytes, the rest fixed.
        if (std::memcmp(fmt + 26, kSubFormatTail, sizeof kSubFormatTail) != 0)
            return Refuse("its extensible format names a sample kind of its own, not PCM");
        tag = U16(fmt + 24);
    }
    if (tag != kTagPcm && tag != kTagFloat) return Refuse("it holds " + KindOfTag(tag) + ", not PCM");
    if (channels_ == 0) return Refuse("its format names no channels");
    if (rate_ == 0) return Refuse("its sample rate is 0");
    if (blockAlign_ == 0 || blockAlign_ % channels_ != 0)
        return Refuse("its block align is not a whole number of samples of its channels");
    sampleBytes_ = static_cast<std::uint16_t>(blockAlign_ / channels_);
    float_ = tag == kTagFloat;
    const bool taken = float_ ? sampleBytes_ == 4 || sampleBytes_ == 8 : sampleBytes_ <= 4;
    if (!taken)
        return Refuse("its samples are " + std::to_string(8 * sampleBytes_) + "-bit " +
                      (float_ ? "floating-point numbers" : "integers"));
    bits_ = !float_ && sampleBytes_ == 1 ? 8 : 16;
    return true;
}

void WavMusicReader::MixFrame(const std::uint8_t* frame, std::vector<std::uint8_t>& out) const {
    if (channels_ == 1 && !float_ && sampleBytes_ <= 2) {  // the file's own samples
        out.insert(out.end(), frame, frame + sampleBytes_);
        return;
    }
    // Each sample as a fraction of full scale; the channels' mean.
    double sum = 0;
    for (std::uint16_t c = 0; c < channels_; ++c) {
        const std::uint8_t* p = frame + std::size_t(c) * sampleBytes_;
        double v = 0;
        if (float_ && sampleBytes_ == 4) {
            float f;
            std::memcpy(&f, p, 4);
            v = f;
        } else if (float_) {
            std::memcpy(&v, p, 8);
        } else if (sampleBytes_ == 1) {
            v = (p[0] - 128) / 128.0;
        } else {
            // Little-endian, the most significant byte last: shifted to the top of 32 bits.
            std::uint32_t u = 0;
            for (std::uint16_t b = 0; b < sampleBytes_; ++b) u |= std::uint32_t(p[b]) << (8 * (4 - sampleBytes_ + b));
            v = static_cast<std::int32_t>(u) / 2147483648.0;
        }
        if (std::isfinite(v)) sum += std::clamp(v, -1.0, 1.0);
    }
    const double mean = sum / channels_;
    if (bits_ == 8) {
        out.push_back(static_cast<std::uint8_t>(std::clamp<long>(std::lround(mean * 128), -128, 127) + 128));
        return;
    }
    const long v = std::clamp<long>(std::lround(mean * 32768), -32768, 32767);
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

WavMusicReader::Piece WavMusicReader::Next(std::vector<std::uint8_t>& out) {
    out.clear();
    for (;;) {
        if (broken_) return Piece::Broken;
        if (dataLeft_ > 0) {
            // One second of all channels, read a bounded run of whole frames at a time.
            std::uint64_t piece = std::min<std::uint64_t>(dataLeft_, std::uint64_t(rate_) * blockAlign_);
            const std::size_t run = std::max<std::size_t>(kFramesRead / blockAlign_, 1) * blockAlign_;
            frames_.resize(run);
            while (piece > 0) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, run));
                const std::size_t got = file_.Read(frames_.data(), want);
                remainder_ -= std::min<std::uint64_t>(got, remainder_);
                dataLeft_ -= got;
                piece -= got;
                for (std::size_t f = 0; f + blockAlign_ <= got; f += blockAlign_) MixFrame(frames_.data() + f, out);
                if (got < want) {  // the file ends inside its data chunk
                    broken_ = true;
                    break;
                }
            }
            if (dataLeft_ == 0 && dataPad_ && !broken_) {
                std::uint8_t pad;
                if (remainder_ > 0 && !ReadCounted(&pad, 1)) broken_ = true;
                dataPad_ = false;
            }
            if (!out.empty()) return Piece::Block;
            continue;
        }
        if (remainder_ == 0) return Piece::EndOfFile;
        std::uint8_t chunk[8];
        if (!ReadCounted(chunk, 8)) return Piece::Broken;
        const std::uint32_t size = U32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            dataLeft_ = std::min<std::uint64_t>(size, remainder_);
            dataPad_ = (size & 1) != 0;
        } else {
            SkipCounted(std::uint64_t(size) + (size & 1));  // chunks are padded to even sizes
        }
    }
}

bool WavMusicReader::Playable(MusicFile& file, std::string& why) {
    WavMusicReader reader(file);
    if (!reader.Open()) {
        why = reader.problem();
        return false;
    }
    std::vector<std::uint8_t> piece;
    switch (reader.Next(piece)) {
    case Piece::Block: return true;
    case Piece::EndOfFile: why = "it holds no sound"; return false;
    case Piece::Broken: break;
    }
    why = "it ends before its sound";
    return false;
}

// ---- Rate conversion ----

void RateConverter::Convert(const std::uint8_t* pcm, std::size_t bytes, std::vector<std::uint8_t>& out) {
    out.clear();
    const std::size_t n = bits_ == 16 ? bytes / 2 : bytes;
    if (n == 0 || from_ == 0 || to_ == 0) return;
    in_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        in_[i] = bits_ == 16 ? std::int16_t(U16(pcm + 2 * i)) : std::int32_t(pcm[i]) - 128;
    if (!started_) {
        prev_ = in_[0];
        started_ = true;
    }
    const std::int64_t to = to_;
    const std::int64_t last = static_cast<std::int64_t>(n) - 1;
    out.reserve((n * to_ / from_ + 2) * (bits_ == 16 ? 2 : 1));
    // Output samples lie between input samples i and i + 1, i from -1 (prev_) to n - 2.
    for (;;) {
        const std::int64_t i = pos_ >= 0 ? pos_ / to : -1;
        if (i >= last) break;
        const std::int64_t frac = pos_ - i * to;
        const std::int64_t a = i < 0 ? prev_ : in_[static_cast<std::size_t>(i)];
        const std::int64_t b = in_[static_cast<std::size_t>(i + 1)];
        const auto v = static_cast<std::int32_t>((a * (to - frac) + b * frac) / to);
        if (bits_ == 16) {
            out.push_back(static_cast<std::uint8_t>(v & 0xFF));
            out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        } else {
            out.push_back(static_cast<std::uint8_t>(v + 128));
        }
        pos_ += from_;
    }
    pos_ -= last * to;  // now relative to the last sample, which becomes prev_ (-1)
    pos_ -= to;
    prev_ = in_[static_cast<std::size_t>(last)];
}

std::uint32_t PlayableRate(MusicOutput& out, std::uint32_t rate, int bits) {
    if (out.TakesFormat(rate, bits)) return rate;
    static constexpr std::uint32_t kRates[] = {48000, 44100, 32000, 22050, 16000, 11025, 8000};
    for (std::uint32_t r : kRates)
        if (r < rate && out.TakesFormat(r, bits)) return r;
    for (auto it = std::rbegin(kRates); it != std::rend(kRates); ++it)
        if (*it > rate && out.TakesFormat(*it, bits)) return *it;
    return 0;
}

// ---- Music thread ----

AlarmMusic::~AlarmMusic() {
    Stop();
    Join();
}

int AlarmMusic::KindOfName(const char* file) {
    if (!file) return -3;
    const std::string_view name(file);
    if (name.find(".wav") != name.npos || name.find(".WAV") != name.npos) return kWav;
    if (name.find(".mp3") != name.npos || name.find(".MP3") != name.npos) return kMp3;
    return -3;
}

int AlarmMusic::Check(const char* file) {
    std::lock_guard lock(startMutex_);
    if (playing_.load()) return 0;
    const int kind = KindOfName(file);
    if (kind < 0) return kind;
    std::string why;
    if (kind == kWav) {
        if (std::FILE* f = std::fopen(file, "rb")) {
            StdioMusicFile music(f);
            WavMusicReader::Playable(music, why);
        } else {
            why = std::string("it cannot be read: ") + std::strerror(errno);
        }
    } else {
        // No music thread decodes now (none plays), so the one decoding may be used here.
        int rate = 0, unused1 = 0, unused2 = 0;
        if (_Mp3Init(file, &rate, &unused1, &unused2) == -1 || rate <= 0) why = "it holds no MPEG audio that decodes";
        _Mp3Close();
    }
    if (why.empty()) return kind;
    const std::string line = std::string("alarm music ") + file + " is not played: " + why;
    if (line != reported_) {
        reported_ = line;
        LogLine(line);
    }
    return 0;
}

int AlarmMusic::Start(const char* file, int mode, int value) {
    std::lock_guard lock(startMutex_);
    if (playing_.load()) return 0;
    const int kind = KindOfName(file);
    if (kind < 0) return kind;
    if (thread_.joinable()) thread_.join();  // it has done its last act already
    mode_ = mode;
    repeat_ = 1;
    limitMs_ = 0;
    switch (mode) {
    case 1: repeat_ = value; break;
    case 2: limitMs_ = value > 0 ? std::uint64_t(value) * 1000 : 0; break;
    default:
        mode_ = 0;
        limitMs_ = kModeZeroLimitMs;
        break;
    }
    file_ = file;
    template_ = MakeAudioHeader(kKindSoundCard, "", -1, 0, 0, 0, 1);
    template_.StartTime = qel::clock().localDateTime();
    template_.DurationMs = kBlockMs;
    elapsedMs_ = 0;
    prioritySet_ = false;
    waitMs_ = kind == kWav ? kWavWaitMs : kMp3WaitMs;
    stop_.store(false);
    playing_.store(true);
    thread_ = std::thread([this, kind] { Run(kind); });
    return kind;
}

void AlarmMusic::Stop() {
    {
        std::lock_guard lock(waitMutex_);
        stop_.store(true);
    }
    waitCv_.notify_all();
}

void AlarmMusic::Join() {
    std::lock_guard lock(startMutex_);
    {
        std::lock_guard wait(waitMutex_);
        joining_ = true;
    }
    waitCv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard wait(waitMutex_);
    joining_ = false;
}

void AlarmMusic::Run(int kind) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    for (;;) {
        bool handed = false;
        const bool played = kind == kWav ? PlayWav(handed) : PlayMp3(handed);
        if (!played || stop_.load()) break;
        --repeat_;
        const bool again = (mode_ == 1 && repeat_ > 0) || (mode_ == 2 && elapsedMs_ < limitMs_);
        // A pass that handed nothing to the output would repeat for ever.
        if (!again || !handed) break;
    }
    End();
}

bool AlarmMusic::PlayWav(bool& handedAny) {
    std::FILE* f = std::fopen(file_.c_str(), "rb");
    if (!f) return false;
    StdioMusicFile file(f);
    WavMusicReader reader(file);
    if (!reader.Open()) return false;  // changed since it was checked: nothing plays
    if (!ChooseRate(reader.rate(), reader.bits())) return false;
    std::vector<std::uint8_t> pcm;
    while (!stop_.load()) {
        switch (reader.Next(pcm)) {
        case WavMusicReader::Piece::EndOfFile: return true;
        case WavMusicReader::Piece::Broken: return false;
        case WavMusicReader::Piece::Block: break;
        }
        bool limit = false;
        if (!Hand(pcm.data(), pcm.size(), limit)) return false;
        handedAny = true;
        if (limit) return false;
    }
    return false;
}

bool AlarmMusic::PlayMp3(bool& handedAny) {
    int rate = 0, unused1 = 0, unused2 = 0;
    if (_Mp3Init(file_.c_str(), &rate, &unused1, &unused2) == -1) return false;
    Mp3Closer closer;
    if (rate <= 0) return false;
    // One second rounded up to whole MPEG frames of 1152 samples.
    const int count = (rate + 1151) / 1152 * 1152;
    if (!ChooseRate(static_cast<std::uint32_t>(rate), 16)) return false;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(count));
    while (!stop_.load()) {
        const int n = _GetM3Mono(pcm.data(), count);
        if (n < 1) return true;  // the end of the file
        bool limit = false;
        if (!Hand(reinterpret_cast<const std::uint8_t*>(pcm.data()), std::size_t(std::min(n, count)) * 2, limit))
            return false;
        handedAny = true;
        if (limit) return false;
    }
    return false;
}

bool AlarmMusic::ChooseRate(std::uint32_t rate, int bits) {
    const std::uint32_t playable = PlayableRate(out_, rate, bits);
    if (playable == 0) return false;
    template_.Pcm.SampleRate = playable;
    template_.Pcm.BitsPerSample = static_cast<std::uint16_t>(bits);
    if (playable == rate)
        converter_.reset();
    else
        converter_.emplace(rate, playable, bits);
    return true;
}

const std::uint8_t* AlarmMusic::Converted(const std::uint8_t* pcm, std::size_t& bytes) {
    if (!converter_) return pcm;
    converter_->Convert(pcm, bytes, converted_);
    bytes = converted_.size();
    return converted_.data();
}

bool AlarmMusic::Hand(const std::uint8_t* pcm, std::size_t bytes, bool& limitReached) {
    limitReached = false;
    pcm = Converted(pcm, bytes);
    block_.resize(kAudioHeaderSize + bytes);
    template_.DataSize = static_cast<std::uint32_t>(bytes);
    WriteAudioHeader(block_.data(), template_);
    std::memcpy(block_.data() + kAudioHeaderSize, pcm, bytes);
    if (!prioritySet_) {
        out_.SetPriority();
        prioritySet_ = true;
    }
    for (;;) {
        if (!Wait(waitMs_)) return false;
        const int r = out_.TryPlay(block_.data());
        if (r == 0) break;
        if (r == MusicOutput::kBusy || r == 1) continue;
        return false;  // a block the output cannot play: retrying would never end
    }
    elapsedMs_ += kBlockMs;
    template_.StartTime += kBlockMs / kMsPerDay;
    limitReached = mode_ == 2 && elapsedMs_ >= limitMs_;
    return true;
}

bool AlarmMusic::Wait(int ms, bool untilStop) {
    std::unique_lock lock(waitMutex_);
    qel::clock().waitUntil(lock, waitCv_, qel::clock().monotonicNs() + std::int64_t(ms) * 1'000'000,
                           [&] { return joining_ || (untilStop && stop_.load()); });
    return !stop_.load() && !joining_;
}

void AlarmMusic::End() {
    // Let the queued music play out: until every buffer is free or a stop. A card frees its
    // buffers some time after their sound (its driver, its play thread), so it has what the
    // queued blocks last and a second more to free the next buffer, counted again from each
    // buffer it frees; one that takes longer has stopped playing, and what it holds is dropped.
    auto deadlineFor = [](int free) {
        return qel::clock().monotonicNs() +
               (std::int64_t(kOutputBuffers - free) * kBlockMs + kEndLateMs) * 1'000'000;
    };
    auto joining = [&] {
        std::lock_guard lock(waitMutex_);
        return joining_;
    };
    int free = out_.FreeBuffers();
    std::int64_t deadline = deadlineFor(free);
    while (!stop_.load() && !joining() && free < kOutputBuffers && qel::clock().monotonicNs() < deadline) {
        Wait(kEndPollMs);
        const int now = out_.FreeBuffers();
        if (now > free) deadline = deadlineFor(now);
        free = now;
    }
    Wait(kEndPollMs, false);
    out_.DropQueued();
    out_.ClearPriority();
    stop_.store(false);
    playing_.store(false);  // the last act: a new music may start from here on
}

}  // namespace qel::sound
