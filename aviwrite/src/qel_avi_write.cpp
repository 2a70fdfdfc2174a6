// The writer: settings, AVI files and their names, segments, the sound side and the picture
// timeline. Frame conversion and encoding live in frames.cpp.
#include "qel_avi_write.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace qel::avi {

namespace {

// Length of "DDMMYYYY_hhmmss__hhmmss_JPEG.avi".
constexpr std::size_t kNameTail = 32;

// Whole milliseconds between two date-time values.
std::int64_t MsBetween(double a, double b) { return static_cast<std::int64_t>(std::fabs(a - b) * kMsDay); }

struct Civil {
    int year, month, day, hour, minute, second;
};

Civil Decode(double dt) {
    dt = std::clamp(dt, 0.0, kLastDay);
    // Nearest millisecond first, so 14:05:09.9999999 reads 14:05:10.
    std::int64_t ms = std::llround(dt * kMsDay);
    std::int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
    std::int64_t rest = ms - days * 86'400'000;
    // Days since 1899-12-30 to a civil date.
    std::int64_t z = days - 25569 + 719468;  // via 1970-01-01
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    Civil c;
    c.year = static_cast<int>(y);
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    c.hour = static_cast<int>(rest / 3'600'000);
    c.minute = static_cast<int>(rest / 60'000 % 60);
    c.second = static_cast<int>(rest / 1000 % 60);
    return c;
}

}  // namespace

bool ValidTime(double t) { return std::isfinite(t) && t >= 0.0 && t <= kLastDay; }

namespace {

void CopyName(char* dst, const char* src) {
    std::size_t n = strnlen(src, kNameMax - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

}  // namespace

QelAviWrite::QelAviWrite(const char* pathPrefix, int inputFormat)
    : inputFormat_(inputFormat), codec_(MakeFourCC('M', 'J', 'P', 'G')) {
    // The prefix is cut so that every name made from it fits the name buffers.
    if (pathPrefix) std::snprintf(prefix_, kNameMax - kNameTail, "%s", pathPrefix);
    ComputeFramePeriod();
    G_ = 30000.0 / kMsDay;
    overlay_ = std::make_unique<ClassVideoText>();
    activeBlocks_ = overlay_->GetActiveBlocks();
    BuildFormatDialog();
    ShowFormatDialog();
    sizeMode_ = -1;
}

QelAviWrite::~QelAviWrite() { Finish(); }

void QelAviWrite::ComputeFramePeriod() { D_ = scale_ * 1000.0 / rate_ / kMsDay; }

// ---------------------------------------------------------------- settings

void QelAviWrite::SetVideoQuality(int quality) {
    sizeMode_ = (quality & 0x100) ? 1 : 0;
    int low = quality & 0xFF;
    if (low >= 1 && low <= 100) quality_ = quality;
}

void QelAviWrite::SetVideoRate(int scale, int rate) {
    // A zero rate would make the frame period infinite; the stream's frame duration in
    // microseconds (1000000 × scale / rate) must be at least 1 and fit its 32-bit field.
    if (rate < 1 || scale < 1) return;
    const long long us = 1000000ll * scale / rate;
    if (us < 1 || us > 0xFFFFFFFFll) return;
    scale_ = scale;
    rate_ = rate;
    ComputeFramePeriod();
}

void QelAviWrite::SetFileMode(int mode) {
    if (soundStarted_ || frameArrived_) return;
    perSegment_ = mode != 1;
}

// ---------------------------------------------------------------- files

void QelAviWrite::OpenAviFile(const char* name, bool reopen) {
    if (!aviInit_) {
        AVIFileInit();
        aviInit_ = true;
    }
    if (!reopen) unlink(name);
    PAVIFILE f = nullptr;
    HRESULT hr = AVIFileOpen(&f, name, reopen ? OF_READWRITE : (OF_CREATE | OF_SHARE_DENY_NONE | OF_WRITE), nullptr);
    file_ = hr == AVIERR_OK ? f : nullptr;
    CopyName(fileName_, name);
    video_ = audio_ = nullptr;
}

void QelAviWrite::ReleaseVideoStream() {
    if (video_) AVIStreamRelease(video_);
    video_ = nullptr;
}

void QelAviWrite::ReleaseAudioStream() {
    if (audio_) AVIStreamRelease(audio_);
    audio_ = nullptr;
}

void QelAviWrite::CloseAviFile() {
    ReleaseVideoStream();
    ReleaseAudioStream();
    if (file_) AVIFileRelease(file_);
    file_ = nullptr;
    if (aviInit_) AVIFileExit();
    aviInit_ = false;
}

void QelAviWrite::CreateVideoStream() {
    if (!outW_ || !file_) return;
    const bool quarter = orientation_ == 2 || orientation_ == 3;
    const int w = quarter ? outH_ : outW_, h = quarter ? outW_ : outH_;
    AVISTREAMINFOA si{};
    si.fccType = streamtypeVIDEO;
    si.fccHandler = codec_;
    // One frame lasts scale / rate seconds, in microseconds.
    si.dwScale = static_cast<DWORD>(1000000ll * scale_ / rate_);
    si.dwRate = 1000000;
    si.dwQuality = 10000;
    si.rcFrame = {0, 0, w, h};
    PAVISTREAM s = nullptr;
    if (AVIFileCreateStream(file_, &s, &si) == AVIERR_OK) {
        videoBytes_ = 0;
        BITMAPINFOHEADER bi{};
        bi.biSize = 40;
        bi.biWidth = w;
        bi.biHeight = h;
        bi.biPlanes = 1;
        bi.biBitCount = 24;
        bi.biCompression = codec_;
        bi.biSizeImage = static_cast<DWORD>(w) * h * 3;
        if (AVIStreamSetFormat(s, 0, &bi, sizeof bi) != AVIERR_OK) {
            AVIStreamRelease(s);
            s = nullptr;
        }
    }
    video_ = s;
    ComputeFramePeriod();
    frameIndex_ = 0;
    CloseH264Encoder();
}

void QelAviWrite::CreateAudioStream() {
    if (!file_ || !trackBits_ || !trackRate_) return;
    bytesPerSample_ = (trackBits_ + 7) / 8;
    AVISTREAMINFOA si{};
    si.fccType = streamtypeAUDIO;
    si.dwScale = static_cast<DWORD>(bytesPerSample_);
    si.dwSampleSize = static_cast<DWORD>(bytesPerSample_);
    si.dwRate = static_cast<DWORD>(trackRate_ * bytesPerSample_);
    si.dwQuality = 10000;
    PAVISTREAM s = nullptr;
    if (AVIFileCreateStream(file_, &s, &si) == AVIERR_OK) {
        BYTE wf[20] = {};
        WAVEFORMATEX f{};
        f.wFormatTag = WAVE_FORMAT_PCM;
        f.nChannels = 1;
        f.nSamplesPerSec = static_cast<DWORD>(trackRate_);
        f.nBlockAlign = static_cast<WORD>(trackBits_ / 8);
        f.nAvgBytesPerSec = static_cast<DWORD>(trackBits_ / 8 * trackRate_);
        f.wBitsPerSample = static_cast<WORD>(trackBits_);
        f.cbSize = 0;
        std::memcpy(wf, &f, sizeof f);
        if (AVIStreamSetFormat(s, 0, wf, sizeof wf) != AVIERR_OK) {
            AVIStreamRelease(s);
            s = nullptr;
        }
    }
    audio_ = s;
    samplesWritten_ = 0;
}

void QelAviWrite::MakeFileName(double start, const double* end, char* out) const {
    Civil s = Decode(start);
    Civil e = end ? Decode(*end) : Civil{0, 0, 0, 0, 0, 0};
    char name[kNameMax + 64];
    std::snprintf(name, sizeof name, "%s%.2d%.2d%.4d_%.2d%.2d%.2d__%.2d%.2d%.2d_%s.avi", prefix_, s.day, s.month,
                  s.year, s.hour, s.minute, s.second, e.hour, e.minute, e.second, codecChoice_ == 2 ? "H264" : "JPEG");
    CopyName(out, name);
}

void QelAviWrite::RenameFile(char* current, const char* newName) {
    // The same name needs no move (and must not lose the file); a failed move keeps the old name.
    if (std::strcmp(current, newName) == 0) return;
    if (std::rename(current, newName) == 0) CopyName(current, newName);
}

// ---------------------------------------------------------------- segments

void QelAviWrite::StartSegment(double start) {
    if (soundSeg_ >= 0) {
        AviSegment& cur = segments_[static_cast<std::size_t>(soundSeg_)];
        cur.end = expected_;
        if (perSegment_) {
            ReleaseAudioStream();
            CloseAviFile();
            char name[kNameMax];
            double end = cur.end - 1000.0 / kMsDay;
            MakeFileName(cur.start, &end, name);
            RenameFile(cur.fileName, name);
        }
    }
    const bool first = segments_.empty();
    AviSegment seg;
    seg.openedBySound = 1;
    seg.start = seg.end = start;
    segments_.push_back(seg);
    soundSeg_ = static_cast<int>(segments_.size()) - 1;
    if (perSegment_ || first) {
        AviSegment& s = segments_.back();
        MakeFileName(start, nullptr, s.fileName);
        OpenAviFile(s.fileName, false);
        CreateAudioStream();
        drift_ = 0;
    }
}

void QelAviWrite::SoundLedFirstFrame() {
    ReleaseAudioStream();
    if (soundSeg_ >= 0) {
        AviSegment& cur = segments_[static_cast<std::size_t>(soundSeg_)];
        cur.end = expected_;
        if (perSegment_) {
            CloseAviFile();
            char name[kNameMax];
            double end = cur.end - 1000.0 / kMsDay;
            MakeFileName(cur.start, &end, name);
            RenameFile(cur.fileName, name);
            soundSeg_ = -1;
        }
    }
    StartVideoSegment(segments_.empty() ? T_ : segments_.front().start);
}

void QelAviWrite::StartVideoSegment(double start) {
    if (videoSeg_ < 0) {
        videoSeg_ = 0;
    } else {
        if (perSegment_) {
            ReleaseVideoStream();
            CloseAviFile();
            if (videoLed_) {
                AviSegment& cur = segments_[static_cast<std::size_t>(videoSeg_)];
                cur.end = L_;
                char name[kNameMax];
                MakeFileName(cur.start, &cur.end, name);
                RenameFile(cur.fileName, name);
            }
        }
        if (!videoLed_ && static_cast<std::size_t>(videoSeg_) + 1 >= segments_.size()) {
            finished_ = true;
            return;
        }
        ++videoSeg_;
    }
    if (videoLed_) {
        const bool first = segments_.empty();
        AviSegment seg;
        seg.openedByVideo = 1;
        seg.start = seg.end = start;
        segments_.push_back(seg);
        if (perSegment_ || first) {
            AviSegment& s = segments_.back();
            MakeFileName(start, nullptr, s.fileName);
            OpenAviFile(s.fileName, false);
        }
    } else if (perSegment_ && static_cast<std::size_t>(videoSeg_) < segments_.size()) {
        OpenAviFile(segments_[static_cast<std::size_t>(videoSeg_)].fileName, true);
    }
    if (!video_) CreateVideoStream();
}

void QelAviWrite::SplitVideoFile() {
    if (!videoLed_ || !video_ || segments_.empty()) return;
    AVISTREAMINFOA si{};
    BITMAPINFOHEADER bi{};
    LONG cb = sizeof bi;
    if (AVIStreamInfo(video_, &si, sizeof si) != AVIERR_OK || AVIStreamReadFormat(video_, 0, &bi, &cb) != AVIERR_OK)
        return;
    CloseAviFile();
    AviSegment& seg = segments_.back();
    char name[kNameMax];
    MakeFileName(seg.start, &seg.end, name);
    RenameFile(seg.fileName, name);
    seg.start = seg.end;
    frameIndex_ = 0;
    videoBytes_ = 0;
    MakeFileName(seg.start, nullptr, seg.fileName);
    OpenAviFile(seg.fileName, false);
    if (!file_) return;
    si.dwLength = 0;
    PAVISTREAM s = nullptr;
    if (AVIFileCreateStream(file_, &s, &si) == AVIERR_OK && AVIStreamSetFormat(s, 0, &bi, sizeof bi) != AVIERR_OK) {
        AVIStreamRelease(s);
        s = nullptr;
    }
    video_ = s;
    // The new file starts with a picture that decodes by itself.
    CloseH264Encoder();
}

void QelAviWrite::Finish() {
    if (SoundLed() && video_ && videoSeg_ >= 0 && static_cast<std::size_t>(videoSeg_) < segments_.size()) {
        const double end = segments_[static_cast<std::size_t>(videoSeg_)].end;
        if (L_ + D_ < end && (activeBlocks_ & 1)) {
            // A shown date or time keeps running to the end of the sound.
            while (N_ <= end) {
                WriteKeptFrame(N_);
                L_ = N_;
                N_ = L_ + D_;
            }
        }
    }
    CloseAviFile();
    if (!segments_.empty()) {
        char name[kNameMax];
        if (perSegment_) {
            AviSegment& last = segments_.back();
            MakeFileName(last.start, &last.end, name);
            RenameFile(last.fileName, name);
        } else {
            MakeFileName(segments_.front().start, &segments_.back().end, name);
            RenameFile(segments_.front().fileName, name);
        }
    }
    segments_.clear();
    CloseH264Encoder();
    overlay_.reset();
}

// ---------------------------------------------------------------- sound side

int QelAviWrite::PrepareAudioBlock(const AudioBlockHeader* block, const std::uint8_t*& pcm, std::uint32_t& length) {
    pcm = nullptr;
    length = 0;
    // Linear PCM of the capture kinds is taken as it is. Phone-line voice records and coded
    // sound are decoded by the sound track, which is not in place yet: such blocks carry no PCM.
    if (block->DevKind == kKindPhoneLine || block->DevKind < kKindSoundCard || block->DevKind > kKindIpCamera)
        return 0;
    if (block->HeaderSize < sizeof(AudioBlockHeader) || block->Pcm.FormatTag != WAVE_FORMAT_PCM) return 0;
    const int bits = block->Pcm.BitsPerSample, rate = static_cast<int>(block->Pcm.SampleRate);
    if ((bits != 8 && bits != 16) || rate < 1000 || rate > 192000) return 0;
    pcm = reinterpret_cast<const std::uint8_t*>(block) + block->HeaderSize;
    length = block->DataSize / static_cast<std::uint32_t>(bits / 8) * static_cast<std::uint32_t>(bits / 8);
    if (!trackBits_) {
        trackBits_ = bits;
        trackRate_ = rate;
        return 0;
    }
    if (bits == trackBits_ && rate == trackRate_) return 0;
    // A new PCM format becomes the track's and starts a segment of its own.
    trackBits_ = bits;
    trackRate_ = rate;
    return 1;
}

int QelAviWrite::WriteAudio(const AudioBlockHeader* block) {
    if (cancelled_) return -1;
    if (!block) return 1;
    // In a recording led by its pictures the segments belong to the picture side.
    if (videoLed_) return 1;
    const std::uint8_t* pcm;
    std::uint32_t length;
    const int newFormat = PrepareAudioBlock(block, pcm, length);
    if (!pcm) return 1;
    const double start = block->StartTime;
    if (!ValidTime(start)) return 1;
    if (!soundStarted_ || newFormat || MsBetween(start, expected_) > 30000) {
        soundStarted_ = true;
        if (pictureStarted_) {
            // The picture side holds the current file: the block that opens a segment after the
            // first frame gets a file of its own, written and closed at once, and the picture
            // side's file stays open and intact.
            PAVIFILE keepFile = file_;
            PAVISTREAM keepVideo = video_, keepAudio = audio_;
            const bool keepInit = aviInit_;
            char keepName[kNameMax];
            CopyName(keepName, fileName_);
            file_ = nullptr;
            video_ = audio_ = nullptr;
            aviInit_ = false;
            StartSegment(start);
            expected_ = start;
            WriteAudioSamples(pcm, length);
            CloseAviFile();
            file_ = keepFile;
            video_ = keepVideo;
            audio_ = keepAudio;
            aviInit_ = keepInit;
            CopyName(fileName_, keepName);
            expected_ = start + block->DurationMs / kMsDay;
            if (soundSeg_ >= 0) segments_[static_cast<std::size_t>(soundSeg_)].end = expected_;
            return 1;
        }
        StartSegment(start);
        expected_ = start;
    }
    WriteAudioSamples(pcm, length);
    expected_ = start + block->DurationMs / kMsDay;
    if (soundSeg_ >= 0) segments_[static_cast<std::size_t>(soundSeg_)].end = expected_;
    return 1;
}

void QelAviWrite::WriteAudioSamples(const std::uint8_t* samples, std::uint32_t length) {
    if (!samples || !length || !audio_ || !bytesPerSample_) return;
    const LONG n = static_cast<LONG>(length / static_cast<std::uint32_t>(bytesPerSample_));
    if (AVIStreamWrite(audio_, samplesWritten_, n, const_cast<std::uint8_t*>(samples), static_cast<LONG>(length), 0,
                       nullptr, nullptr) != AVIERR_OK)
        return;
    samplesWritten_ += n;
    const std::uint8_t* last = samples + length - static_cast<std::uint32_t>(bytesPerSample_);
    lastSample_ = bytesPerSample_ == 1 ? last[0] : static_cast<std::int16_t>(last[0] | (last[1] << 8));
}

// ---------------------------------------------------------------- picture timeline

void QelAviWrite::FillVideoToTime() {
    if (videoLed_ && T_ - L_ > G_) {
        if (perSegment_) StartVideoSegment(T_);
        WriteCurrentFrame(T_);
        KeepLastFrame();
        L_ = P_ = T_;
        N_ = T_ + D_;
        return;
    }
    for (;;) {
        if (T_ <= L_ || T_ <= P_) return;
        if (T_ < N_) {
            KeepLastFrame();
            P_ = T_;
            return;
        }
        if (T_ < N_ + D_) {
            if (T_ < N_ + D_ / 2 && !(std::fabs(N_ - P_) <= std::fabs(T_ - N_)))
                WriteCurrentFrame(N_);
            else
                WriteKeptFrame(N_);
            KeepLastFrame();
            L_ = N_;
            P_ = T_;
            CatchUpSegments();
            return;
        }
        WriteKeptFrame(N_);
        L_ = P_ = N_;
        CatchUpSegments();
        if (finished_) return;
    }
}

void QelAviWrite::CatchUpSegments() {
    if (SoundLed()) {
        while (!finished_ && videoSeg_ >= 0 && static_cast<std::size_t>(videoSeg_) < segments_.size() &&
               L_ + D_ > segments_[static_cast<std::size_t>(videoSeg_)].end) {
            StartVideoSegment(0);
            if (finished_) break;
            L_ = P_ = segments_[static_cast<std::size_t>(videoSeg_)].start;
            WriteCurrentFrame(L_);
        }
    }
    N_ = L_ + D_;
}

}  // namespace qel::avi
