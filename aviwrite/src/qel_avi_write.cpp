// The writer: settings, AVI files and their names, segments, the sound side and the picture
// timeline. Frame conversion and encoding live in frames.cpp.
#include "qel_avi_write.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "config/wave_formats.h"
#include "date_time.h"
#include "convert/mp3_block.h"
#include "linehw/vostrelhw.h"
#include "vocodec/vocodec.h"

namespace qel::avi {

namespace {

// Length of "DDMMYYYY_hhmmss__hhmmss_JPEG.avi".
constexpr std::size_t kNameTail = 32;

// Whole milliseconds between two date-time values. The difference is truncated, after a
// hundredth of a millisecond that absorbs the rounding of the date-time values themselves (a
// block stamped 600 ms early must count 600, not 599.9999).
std::int64_t MsBetween(double a, double b) {
    return static_cast<std::int64_t>(std::fabs(a - b) * kMsDay + 0.01);
}

}  // namespace

int AviFiles::Delete(const char* name) { return unlink(name); }
int AviFiles::Move(const char* from, const char* to) { return std::rename(from, to); }

AviFiles& SystemAviFiles() {
    static AviFiles files;
    return files;
}

bool ValidTime(double t) { return std::isfinite(t) && t >= 0.0 && t <= kLastDay; }

void LogLine(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "QelAviWrite: %s\n", text);
}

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

QelAviWrite::~QelAviWrite() {
    Finish();
    DestroyFilter(filter_);
}

void QelAviWrite::ComputeFramePeriod() {
    const double d = scale_ * 1000.0 / rate_ / kMsDay;
    if (d == D_) return;
    D_ = d;
    // A new period lays the slots from the last one on.
    if (pictureStarted_) AnchorSlots(L_);
}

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

void QelAviWrite::OpenAviFile(const char* name, bool reopen, bool video) {
    if (!aviInit_) {
        avi_->FileInit();
        aviInit_ = true;
    }
    if (!reopen) avi_->Delete(name);
    PAVIFILE f = nullptr;
    HRESULT hr = avi_->FileOpen(&f, name, reopen ? OF_READWRITE : (OF_CREATE | OF_SHARE_DENY_NONE | OF_WRITE));
    file_ = hr == AVIERR_OK ? f : nullptr;
    CopyName(fileName_, name);
    video_ = audio_ = nullptr;
    if (!file_) NoteTrouble(video, reopen ? kNotReopened : kNotCreated, hr);
}

int QelAviWrite::FileIndex(bool video) const { return !perSegment_ ? 0 : video ? videoSeg_ : soundSeg_; }

void QelAviWrite::NoteWritten(bool video) {
    const int seg = FileIndex(video);
    if (seg < 0) return;
    if (written_.size() <= static_cast<std::size_t>(seg)) written_.resize(static_cast<std::size_t>(seg) + 1, 0);
    written_[static_cast<std::size_t>(seg)] = 1;
}

void QelAviWrite::NoteTrouble(bool video, std::uint8_t what, HRESULT error) {
    const int seg = FileIndex(video);
    if (seg < 0) {
        // No file record to wait for: told at once.
        LogLine("%s could not be written (is the disk full?)", fileName_);
        return;
    }
    if (trouble_.size() <= static_cast<std::size_t>(seg)) trouble_.resize(static_cast<std::size_t>(seg) + 1);
    Trouble& t = trouble_[static_cast<std::size_t>(seg)];
    t.what |= what;
    if (what == kNotCreated) t.created = error;
    if (what == kNotReopened) t.reopened = error;
}

void QelAviWrite::ReportTrouble(int file) {
    if (file < 0 || static_cast<std::size_t>(file) >= trouble_.size() ||
        static_cast<std::size_t>(file) >= segments_.size())
        return;
    Trouble& t = trouble_[static_cast<std::size_t>(file)];
    const char* name = segments_[static_cast<std::size_t>(file)].fileName;
    if (t.what & kNotCreated) LogLine("%s could not be created (error 0x%08X)", name, t.created);
    if (t.what & kNotReopened) LogLine("%s could not be opened again (error 0x%08X)", name, t.reopened);
    if (t.what & kNoVideoStream)
        LogLine("%s: its video stream could not be made (is the disk full?): its frames are left out", name);
    if (t.what & kNoAudioStream)
        LogLine("%s: its sound stream could not be made (is the disk full?): its sound is left out", name);
    if (t.what & kFramesLost)
        LogLine("%s could not be written (is the disk full?): its later frames are left out", name);
    if (t.what & kSoundLost)
        LogLine("%s could not be written (is the disk full?): its later sound blocks are left out", name);
    t = Trouble{};
}

void QelAviWrite::RemoveEmptyFiles() {
    written_.resize(segments_.size(), 0);
    const std::size_t files = perSegment_ ? segments_.size() : std::min<std::size_t>(segments_.size(), 1);
    for (std::size_t i = 0; i < files; ++i) {
        if (written_[i]) continue;
        const char* name = segments_[i].fileName;
        if (access(name, F_OK) != 0) continue;
        if (avi_->Delete(name) == 0)
            LogLine("%s holds no frame and no sound: removed", name);
        else
            LogLine("%s holds no frame and no sound and could not be removed", name);
    }
}

void QelAviWrite::ReleaseVideoStream() {
    if (video_) avi_->StreamRelease(video_);
    video_ = nullptr;
}

void QelAviWrite::ReleaseAudioStream() {
    if (audio_) avi_->StreamRelease(audio_);
    audio_ = nullptr;
}

void QelAviWrite::CloseAviFile() {
    ReleaseVideoStream();
    ReleaseAudioStream();
    if (file_) avi_->FileRelease(file_);
    file_ = nullptr;
    if (aviInit_) avi_->FileExit();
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
    if (avi_->CreateStream(file_, &s, &si) == AVIERR_OK) {
        videoBytes_ = 0;
        BITMAPINFOHEADER bi{};
        bi.biSize = 40;
        bi.biWidth = w;
        bi.biHeight = h;
        bi.biPlanes = 1;
        bi.biBitCount = 24;
        bi.biCompression = codec_;
        bi.biSizeImage = static_cast<DWORD>(w) * h * 3;
        if (avi_->SetFormat(s, 0, &bi, sizeof bi) != AVIERR_OK) {
            avi_->StreamRelease(s);
            s = nullptr;
        }
    }
    if (!s) NoteTrouble(true, kNoVideoStream);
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
    if (avi_->CreateStream(file_, &s, &si) == AVIERR_OK) {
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
        if (avi_->SetFormat(s, 0, wf, sizeof wf) != AVIERR_OK) {
            avi_->StreamRelease(s);
            s = nullptr;
        }
    }
    if (!s) NoteTrouble(false, kNoAudioStream);
    audio_ = s;
    samplesWritten_ = 0;
}

void QelAviWrite::MakeFileName(double start, const double* end, char* out) const {
    Civil s = DecodeDateTime(start);
    // A name never ends before it starts (a segment shorter than the second taken off its end).
    Civil e = end ? DecodeDateTime(std::max(*end, start)) : Civil{0, 0, 0, 0, 0, 0};
    char name[kNameMax + 64];
    std::snprintf(name, sizeof name, "%s%.2d%.2d%.4d_%.2d%.2d%.2d__%.2d%.2d%.2d_%s.avi", prefix_, s.day, s.month,
                  s.year, s.hour, s.minute, s.second, e.hour, e.minute, e.second, codecChoice_ == 2 ? "H264" : "JPEG");
    CopyName(out, name);
}

void QelAviWrite::RenameFile(char* current, const char* newName) {
    // The same name needs no move (and must not lose the file); a failed move keeps the old name.
    if (std::strcmp(current, newName) == 0) return;
    if (avi_->Move(current, newName) == 0) CopyName(current, newName);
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
            ReportTrouble(soundSeg_);  // a segment before the last keeps this name
        }
    }
    const bool first = segments_.empty();
    AviSegment seg;
    seg.openedBySound = 1;
    seg.start = seg.end = start;
    segments_.push_back(seg);
    soundSeg_ = static_cast<int>(segments_.size()) - 1;
    // Each segment lays its sound from its own start; with one file it runs on in the same stream.
    segStart_ = start;
    placed_ = 0;
    expected_ = start;
    if (perSegment_ || first) {
        AviSegment& s = segments_.back();
        MakeFileName(start, nullptr, s.fileName);
        OpenAviFile(s.fileName, false, false);
        CreateAudioStream();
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
        // The file left keeps its name: only the last one is named again at the close.
        if (perSegment_) ReportTrouble(videoSeg_);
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
            OpenAviFile(s.fileName, false, true);
        }
    } else if (perSegment_ && static_cast<std::size_t>(videoSeg_) < segments_.size()) {
        OpenAviFile(segments_[static_cast<std::size_t>(videoSeg_)].fileName, true, true);
    }
    if (!video_) CreateVideoStream();
}

void QelAviWrite::SplitVideoFile() {
    if (!videoLed_ || !video_ || segments_.empty()) return;
    AVISTREAMINFOA si{};
    BITMAPINFOHEADER bi{};
    LONG cb = sizeof bi;
    if (avi_->StreamInfo(video_, &si, sizeof si) != AVIERR_OK || avi_->ReadFormat(video_, 0, &bi, &cb) != AVIERR_OK)
        return;
    CloseAviFile();
    AviSegment& seg = segments_.back();
    char name[kNameMax];
    MakeFileName(seg.start, &seg.end, name);
    RenameFile(seg.fileName, name);
    ReportTrouble(static_cast<int>(segments_.size()) - 1);
    seg.start = seg.end;
    frameIndex_ = 0;
    videoBytes_ = 0;
    if (written_.size() >= segments_.size()) written_[segments_.size() - 1] = 0;  // a new file
    MakeFileName(seg.start, nullptr, seg.fileName);
    OpenAviFile(seg.fileName, false, true);
    if (!file_) return;
    si.dwLength = 0;
    PAVISTREAM s = nullptr;
    if (avi_->CreateStream(file_, &s, &si) == AVIERR_OK && avi_->SetFormat(s, 0, &bi, sizeof bi) != AVIERR_OK) {
        avi_->StreamRelease(s);
        s = nullptr;
    }
    video_ = s;
    // The new file starts with a picture that decodes by itself.
    CloseH264Encoder();
}

double QelAviWrite::OneFileEnd() const {
    const AviSegment& first = segments_.front();
    const double last = segments_.back().end;
    if (last >= first.start) return last;
    // The clock was put back past the file's start (daylight saving ended): the file is named by
    // its start and the time it plays, the segments' sound or, led by pictures, its frames.
    double plays = 0;
    if (videoLed_) {
        plays = frameIndex_ > 0 ? static_cast<double>(frameIndex_ - 1) * D_ : 0;
    } else {
        for (const AviSegment& s : segments_) plays += std::max(0.0, s.end - s.start);
    }
    return first.start + plays;
}

namespace {
// Runs one step of the writer's end. The end runs from the destructor, which the host reaches
// through its close call: a step that fails is dropped so that the later ones still close and
// name the files, and nothing is thrown at the host.
template <class Step>
void EndStep(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}
}  // namespace

void QelAviWrite::Finish() noexcept {
    EndStep([&] {
        if (!video_ || finished_) return;
        const bool soundSegment =
            SoundLed() && videoSeg_ >= 0 && static_cast<std::size_t>(videoSeg_) < segments_.size();
        const double end = soundSegment ? segments_[static_cast<std::size_t>(videoSeg_)].end : 0;
        // The last frame came before its slot and waited for a later one to place it: it goes
        // into that slot now (within the sound of a sound-led recording).
        if (keptPending_ && (videoLed_ || (soundSegment && N_ <= end))) {
            WriteKeptFrame(N_);
            NextSlot();
        }
        if (soundSegment && L_ + D_ < end && (activeBlocks_ & 1)) {
            // A shown date or time keeps running to the end of the sound.
            while (N_ <= end) {
                WriteKeptFrame(N_);
                NextSlot();
            }
        }
    });
    // The file is closed as CloseAviFile does, each step on its own.
    EndStep([&] { ReleaseVideoStream(); });
    video_ = nullptr;
    EndStep([&] { ReleaseAudioStream(); });
    audio_ = nullptr;
    EndStep([&] {
        if (file_) avi_->FileRelease(file_);
    });
    file_ = nullptr;
    EndStep([&] {
        if (aviInit_) avi_->FileExit();
    });
    aviInit_ = false;
    EndStep([&] {
        if (segments_.empty()) return;
        char name[kNameMax];
        if (perSegment_) {
            AviSegment& last = segments_.back();
            MakeFileName(last.start, &last.end, name);
            RenameFile(last.fileName, name);
        } else {
            const double end = OneFileEnd();
            MakeFileName(segments_.front().start, &end, name);
            RenameFile(segments_.front().fileName, name);
        }
    });
    EndStep([&] {
        for (std::size_t i = 0; i < segments_.size(); ++i) ReportTrouble(static_cast<int>(i));
    });
    EndStep([&] { RemoveEmptyFiles(); });
    segments_.clear();
    CloseH264Encoder();
    overlay_.reset();
}

// ---------------------------------------------------------------- sound side

namespace {

constexpr std::size_t kPhonePcmBytes = 32000;  // one second of 16-bit sound at 16000 Hz
constexpr std::int64_t kSegmentGapMs = 30000;
// A block that starts more than this before the end of the sound placed was stamped by a clock
// put back (daylight saving ending, an operator's correction): a new segment, not an overlap.
constexpr std::int64_t kStepBackMs = 1000;
// A frame within this many milliseconds of a slot or an end counts as on it: the date-time values
// of today carry some tenths of a microsecond of rounding.
constexpr double kSlotSlack = 0.01;
// Block starts nearer than this to the end of the track continue it.
constexpr std::int64_t kTouchMs = 2;

bool KnownCodec(int tag) {
    return tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IMA_ADPCM || tag == WAVE_FORMAT_DSPGROUP_TRUESPEECH ||
           tag == WAVE_FORMAT_GSM610 || tag == WAVE_FORMAT_MPEGLAYER3;
}

// Rate of the PCM that a phone-line decoder yields for a data format.
int PhoneRate(std::uint16_t dataFormat) {
    if (dataFormat >= 18 && dataFormat <= 25) return 16000;
    if (dataFormat >= 26 && dataFormat <= 35) return 11250;
    return 8000;
}

// Formats 0 and 9 are linear 16-bit sound and are copied as they are.
bool CopiedFormat(std::uint16_t dataFormat) { return dataFormat == 0 || dataFormat == 9; }

}  // namespace

void QelAviWrite::SelectDecoder(std::uint16_t dataFormat) {
    if (dataFormat == filterFormat_) return;
    DestroyFilter(filter_);
    filter_ = CreateFilter(dataFormat);
    filterFormat_ = dataFormat;
    phoneRate_ = PhoneRate(dataFormat);
}

const std::uint8_t* QelAviWrite::DecodePhoneBlock(const AudioBlockHeader* block, std::uint32_t& length) {
    length = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(block) + block->HeaderSize;
    const std::size_t size = block->DataSize;
    // The records must lie within the data and fill it exactly; the output room is what they
    // can decode to (the most that the decoder can give for each record's length).
    std::size_t pos = 0, room = 0;
    for (unsigned i = 0; i < block->Phone.RecordCount; ++i) {
        VoiceBlockHeader r;
        if (size - pos < sizeof r) return nullptr;
        std::memcpy(&r, data + pos, sizeof r);
        pos += sizeof r;
        if (size - pos < r.Length) return nullptr;
        pos += r.Length;
        room += CopiedFormat(r.DataFormat) ? r.Length : vocodec::FilterMaxOutput(r.DataFormat, r.Length);
    }
    if (pos != size) return nullptr;
    std::uint8_t* out = phonePcm_.get(std::max(room, kPhonePcmBytes));
    std::size_t used = 0;
    pos = 0;
    for (unsigned i = 0; i < block->Phone.RecordCount; ++i) {
        VoiceBlockHeader r;
        std::memcpy(&r, data + pos, sizeof r);
        const std::uint8_t* src = data + pos + sizeof r;
        pos += sizeof r + r.Length;
        SelectDecoder(r.DataFormat);
        if (CopiedFormat(r.DataFormat)) {
            const std::size_t n = r.Length & ~std::size_t{1};  // whole samples only
            std::memcpy(out + used, src, n);
            used += n;
            continue;
        }
        if (!filter_) continue;  // a format the decoder does not know gives no sound
        // The decoder does not check its output room: each call gets only as much input as
        // decodes into the room left and into its 16-bit count.
        std::size_t left = r.Length;
        while (left > 0) {
            const std::size_t take = std::min(left, vocodec::FilterMaxInput(r.DataFormat, room - used));
            if (take == 0) break;
            std::uint16_t produced = 0;
            Filter(filter_, src, static_cast<std::uint16_t>(take), out + used, &produced);
            used += produced;
            src += take;
            left -= take;
        }
    }
    length = static_cast<std::uint32_t>(used & ~std::size_t{1});
    return out;
}

int QelAviWrite::PrepareAudioBlock(const AudioBlockHeader* block, const std::uint8_t*& pcm, std::uint32_t& length) {
    pcm = nullptr;
    length = 0;
    decoded_.reset();
    int bits = 16, rate = 0;
    if (block->DevKind == kKindPhoneLine) {
        if (block->HeaderSize != kPhoneLineHeaderSize) return -1;
        pcm = DecodePhoneBlock(block, length);
        if (!pcm) return -1;
        rate = phoneRate_;
    } else if (block->DevKind >= kKindSoundCard && block->DevKind <= kKindIpCamera) {
        if (block->HeaderSize != kAudioHeaderSize) return -1;
        bits = block->Pcm.BitsPerSample;
        rate = static_cast<int>(block->Pcm.SampleRate);
        const int tag = block->Pcm.FormatTag;
        if ((bits != 8 && bits != 16) || block->Pcm.SampleRate < 1000 || block->Pcm.SampleRate > 192000 ||
            !KnownCodec(tag))
            return -1;
        if (!IsOpen() || bits != streamBits_ || rate != streamRate_ || tag != streamTag_) {
            CloseStream();
            streamTag_ = 0;
            PcmFormat pcmFormat;
            TargetFormat coded;
            MakeConvFormats(bits, static_cast<DWORD>(rate), tag, &pcmFormat, &coded);
            if (!OpenStream(&coded.wfx, &pcmFormat.wfx)) return -1;
            streamBits_ = bits;
            streamRate_ = rate;
            streamTag_ = tag;
        }
        if (block->DataSize > 0) {
            std::uint32_t out = 0;
            decoded_ = Convert(1, reinterpret_cast<const std::uint8_t*>(block) + block->HeaderSize, block->DataSize, 0,
                               0, &out);
            if (!decoded_) return -1;
            length = out;
        }
        pcm = decoded_ ? decoded_.get() : reinterpret_cast<const std::uint8_t*>(block);
        if (tag == WAVE_FORMAT_MPEGLAYER3) {
            // Each MP3 block is a stream of its own: its sound is the block's duration after the
            // codec's lead-in, without the padding behind it.
            length = static_cast<std::uint32_t>(qel::sound::Mp3BlockSound(*block, decoded_.get(), length, mp3Sound_));
            decoded_.reset();
            if (!mp3Sound_.empty()) pcm = mp3Sound_.data();
        }
    } else {
        return -1;  // no device of that kind
    }
    const std::uint32_t align = static_cast<std::uint32_t>(bits / 8);
    length -= length % align;
    if (!trackBits_) {
        trackBits_ = bits;
        trackRate_ = rate;
        bytesPerSample_ = (bits + 7) / 8;
        // A gap before any sound ramps from and to silence (128 for unsigned 8-bit samples).
        lastSample_ = nextSample_ = bits == 8 ? 128 : 0;
    }
    if (bits == trackBits_ && rate == trackRate_) return 0;
    // Another PCM format goes into the track converted to the track's format, so that the audio
    // stream keeps one format in either file mode.
    if (!resample_.IsOpen() || bits != resampleBits_ || rate != resampleRate_) {
        resample_.CloseStream();
        resampleBits_ = resampleRate_ = 0;
        PcmFormat from, to;
        MakePcmFormat(&from, 1, bits, static_cast<DWORD>(rate));
        MakePcmFormat(&to, 1, trackBits_, static_cast<DWORD>(trackRate_));
        if (!resample_.OpenStream(&from.wfx, &to.wfx)) return -1;
        resampleBits_ = bits;
        resampleRate_ = rate;
    }
    resampled_.reset();
    std::uint32_t out = 0;
    if (length > 0) {
        resampled_ = resample_.Convert(1, pcm, length, 0, 0, &out);
        if (!resampled_) return -1;
    }
    if (resampled_) {
        decoded_.reset();
        pcm = resampled_.get();
    }
    length = out - out % static_cast<std::uint32_t>(bytesPerSample_);
    return 0;
}

int QelAviWrite::SampleAt(const std::uint8_t* pcm, std::uint32_t offset) const {
    if (bytesPerSample_ == 1) return pcm[offset];
    return static_cast<std::int16_t>(pcm[offset] | (pcm[offset + 1] << 8));
}

int QelAviWrite::WriteAudio(const AudioBlockHeader* block) {
    if (cancelled_) return -1;
    if (!block) return 1;
    // In a recording led by its pictures the segments belong to the picture side.
    if (videoLed_) return 1;
    const double start = block->StartTime;
    if (!ValidTime(start) || !ValidTime(start + block->DurationMs / kMsDay)) return 1;
    const std::uint8_t* pcm;
    std::uint32_t length;
    const int prepared = PrepareAudioBlock(block, pcm, length);
    if (prepared < 0) return 1;
    const std::uint32_t bps = static_cast<std::uint32_t>(bytesPerSample_);
    // A new segment where the stamps jump: more than 30 s either way, or back by more than a
    // second. Sound after the clock was put back is sound heard after the sound before it: it
    // goes on the track after that, not over it.
    const bool jump = MsBetween(start, expected_) > (start < expected_ ? kStepBackMs : kSegmentGapMs);
    if (!soundStarted_ || prepared == 1 || jump) {
        soundStarted_ = true;
        if (pictureStarted_) {
            // The picture side holds the current file: the block that opens a segment after the
            // first frame gets a file of its own, written and closed at once, and the picture
            // side's file and streams stay untouched.
            PAVIFILE keepFile = file_;
            PAVISTREAM keepVideo = video_, keepAudio = audio_;
            const bool keepInit = aviInit_;
            const LONG keepSamples = samplesWritten_;
            char keepName[kNameMax];
            CopyName(keepName, fileName_);
            file_ = nullptr;
            video_ = audio_ = nullptr;
            aviInit_ = false;
            StartSegment(start);
            WriteAudioSamples(pcm, length);
            PlaceSamples(length / bps);
            ReleaseAudioStream();
            if (file_) avi_->FileRelease(file_);
            if (aviInit_) avi_->FileExit();
            file_ = keepFile;
            video_ = keepVideo;
            audio_ = keepAudio;
            aviInit_ = keepInit;
            samplesWritten_ = keepSamples;
            CopyName(fileName_, keepName);
            if (length < bps) PlaceSamples(std::llround(block->DurationMs * static_cast<double>(trackRate_) / 1000.0));
            return 1;
        }
        StartSegment(start);
    }
    // Every sample of the block lies at its own time: the block's first sample at its start, in
    // samples from the segment's start. Sound missing before it becomes gap sound of that length;
    // what lies before the end of the sound already placed (an overlap, or a start before the
    // segment's) is dropped, and the sound placed stays. A start within 2 ms of the end of the
    // track continues the track as it is, so that the stamps' rounding neither cuts a
    // continuous capture into tiny gaps and overlaps nor lets it wander.
    const std::int64_t rate = trackRate_;
    const std::int64_t at = std::llround((start - segStart_) * kMsDay * static_cast<double>(rate) / 1000.0);
    std::int64_t shift = at - placed_;
    if (std::llabs(shift) * 1000 < kTouchMs * rate) shift = 0;
    const std::int64_t samples = length / bps;
    if (samples > 0) {
        if (shift > 0) {
            nextSample_ = SampleAt(pcm, 0);
            FillAudioGap(shift);
        }
        const std::int64_t skip = std::min(shift < 0 ? -shift : 0, samples);
        const auto from = static_cast<std::uint32_t>(skip) * bps;
        WriteAudioSamples(pcm + from, length - from);
        PlaceSamples(samples - skip);
    } else {
        // A block that gives no sound (records without a decoder, nothing decoded) still spans
        // its time: it is filled like a gap ramping to silence, so the sound after it stays in
        // step with the pictures.
        nextSample_ = bps == 1 ? 128 : 0;
        const std::int64_t span = std::llround(static_cast<double>(block->DurationMs) * static_cast<double>(rate) / 1000.0);
        FillAudioGap(shift + span);
    }
    decoded_.reset();
    resampled_.reset();
    return 1;
}

void QelAviWrite::FillAudioGap(std::int64_t samples) {
    if (samples <= 0) return;
    const int bps = bytesPerSample_, rate = trackRate_;
    if (audio_ && bps > 0 && rate > 0) {
        // A straight line from the last sample written towards the first sample following, in
        // pieces of at most a second.
        const double step = static_cast<double>(nextSample_ - lastSample_) / static_cast<double>(samples);
        const double from = lastSample_;
        const int lo = bps == 1 ? 0 : -32768, hi = bps == 1 ? 255 : 32767;
        for (std::int64_t k = 0; k < samples;) {
            const std::int64_t piece = std::min<std::int64_t>(rate, samples - k);
            std::uint8_t* buf = gap_.get(static_cast<std::size_t>(piece) * static_cast<std::size_t>(bps));
            for (std::int64_t j = 0; j < piece; ++j, ++k) {
                const int v = std::clamp(static_cast<int>(from + static_cast<double>(k) * step), lo, hi);
                if (bps == 1) {
                    buf[j] = static_cast<std::uint8_t>(v);
                } else {
                    buf[2 * j] = static_cast<std::uint8_t>(v & 0xFF);
                    buf[2 * j + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
                }
            }
            WriteAudioSamples(buf, static_cast<std::uint32_t>(piece * bps));
        }
    }
    PlaceSamples(samples);
}

void QelAviWrite::PlaceSamples(std::int64_t samples) {
    if (samples <= 0 || trackRate_ <= 0) return;
    placed_ += samples;
    expected_ = segStart_ + static_cast<double>(placed_) / trackRate_ * 1000.0 / kMsDay;
    if (soundSeg_ >= 0) segments_[static_cast<std::size_t>(soundSeg_)].end = expected_;
}

void QelAviWrite::WriteAudioSamples(const std::uint8_t* samples, std::uint32_t length) {
    if (!samples || !length || !audio_ || !bytesPerSample_) return;
    const std::uint32_t bps = static_cast<std::uint32_t>(bytesPerSample_);
    const LONG n = static_cast<LONG>(length / bps);
    if (n <= 0) return;
    if (avi_->Write(audio_, samplesWritten_, n, samples, static_cast<LONG>(n * bps), 0) != AVIERR_OK) {
        NoteTrouble(false, kSoundLost);
        return;
    }
    NoteWritten(false);
    samplesWritten_ += n;
    lastSample_ = SampleAt(samples, static_cast<std::uint32_t>(n - 1) * bps);
}

// ---------------------------------------------------------------- picture timeline

void QelAviWrite::AnchorSlots(double at, std::int64_t slot) {
    A_ = at;
    k_ = slot;
    L_ = A_ + static_cast<double>(k_) * D_;
    N_ = A_ + static_cast<double>(k_ + 1) * D_;
}

void QelAviWrite::NextSlot() {
    ++k_;
    L_ = N_;
    N_ = A_ + static_cast<double>(k_ + 1) * D_;
}

void QelAviWrite::FillVideoToTime() {
    // Led by pictures, a new segment where the stamps jump: more than 30 s on, or back by more
    // than a second (the clock put back: the frames after it follow those before it).
    if (videoLed_ && (T_ - L_ > G_ || (L_ - T_) * kMsDay > static_cast<double>(kStepBackMs))) {
        if (perSegment_) StartVideoSegment(T_);
        WriteCurrentFrame(T_);
        KeepLastFrame(true);
        AnchorSlots(T_);
        P_ = T_;
        return;
    }
    if (SoundLed() && !TakeIntoSegment()) return;
    // A frame stamped on its slot (to a hundredth of a millisecond: its own date-time value and
    // the slot's are each rounded) falls into that slot, not before it.
    const double t = T_ + kSlotSlack / kMsDay;
    for (;;) {
        if (T_ <= L_ || T_ <= P_) return;
        if (t < N_) {
            KeepLastFrame(false);
            P_ = T_;
            return;
        }
        if (t < N_ + D_) {
            const bool current = T_ < N_ + D_ / 2 && !(std::fabs(N_ - P_) <= std::fabs(T_ - N_));
            if (current) WriteCurrentFrame(N_);
            else WriteKeptFrame(N_);
            KeepLastFrame(current);
            NextSlot();
            P_ = T_;
            return;
        }
        WriteKeptFrame(N_);
        NextSlot();
        P_ = L_;
    }
}

// The segments of a sound-led recording follow each other in the order their sound was heard,
// and the frames come in that order too, stamped by the same clock: a frame goes to the segment
// it comes to in that order whose time it lies in. Its own segment's slots are those that begin
// before the segment's end.
bool QelAviWrite::TakeIntoSegment() {
    if (finished_ || videoSeg_ < 0 || static_cast<std::size_t>(videoSeg_) >= segments_.size()) return true;
    const std::size_t cur = static_cast<std::size_t>(videoSeg_);
    const double slack = kSlotSlack / kMsDay;
    const double halfStep = static_cast<double>(kStepBackMs) / 2 / kMsDay;
    const double end = segments_[cur].end;
    const bool past = T_ + slack >= end;
    if (T_ > L_ && T_ > P_ && !past) {
        segmentTaken_ = true;
        return true;
    }
    // A frame a little before the last slot (stamps that jitter, a frame given twice) is dropped
    // as it always was; only one well back tells of a clock put back.
    if (L_ - T_ <= halfStep && !past) return false;
    if (cur + 1 < segments_.size()) {
        const double next = segments_[cur + 1].start;
        // The clock stepped between this segment and the next, and the pictures took the step
        // before the sound did (the sound's stamps take it at a block's start): a frame after the
        // step, stamped before the next segment's start, lies that far before this segment's end,
        // where it runs on from the frames before it.
        if (segmentTaken_ && T_ + slack < next) {
            const double at = end - (next - T_);
            if (at + slack < end && at > P_ - halfStep && at <= P_ + 2 * halfStep + D_) {
                if (at <= L_ + slack || at <= P_ + slack) return false;  // one placed so, given again
                T_ = at;
                return true;
            }
        }
        for (std::size_t k = cur + 1; k < segments_.size(); ++k) {
            if (T_ > segments_[k].start - D_ && T_ + slack < segments_[k].end) {
                MoveToSegment(k);
                segmentTaken_ = true;
                return true;
            }
        }
    }
    if (past) {
        // Past the segment's sound, and in no later segment (after the last one, or in sound that
        // was lost): the segment's slots are filled and the frame has no place.
        FillSegmentSlots();
        if (cur + 1 >= segments_.size()) StartVideoSegment(0);  // the last one: finished
    }
    return false;
}

void QelAviWrite::FillSegmentSlots() {
    const double end = segments_[static_cast<std::size_t>(videoSeg_)].end;
    const double slack = kSlotSlack / kMsDay;
    // A frame still waiting for its slot takes it, even where that slot begins at the end.
    if (keptPending_) {
        WriteKeptFrame(N_);
        NextSlot();
    }
    while (N_ + slack < end) {
        WriteKeptFrame(N_);
        NextSlot();
    }
}

void QelAviWrite::MoveToSegment(std::size_t k) {
    FillSegmentSlots();
    while (!finished_ && static_cast<std::size_t>(videoSeg_) < k) {
        StartVideoSegment(0);
        if (finished_) return;
        AnchorSlots(segments_[static_cast<std::size_t>(videoSeg_)].start, -1);
        P_ = L_;
        // A segment no frame came for repeats the last picture, so that with one file the
        // pictures stay in step with the sound.
        if (static_cast<std::size_t>(videoSeg_) < k) FillSegmentSlots();
    }
    // The slots before the segment's first frame show that frame, not one of another segment.
    KeepLastFrame(false);
}

}  // namespace qel::avi
