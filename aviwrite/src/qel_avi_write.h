// The writer behind the AVI export functions: one object per export.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <x264.h>

#include "convert/sound_blaster_compress.h"
#include "outside/ijl.h"
#include "qelsound/audio_block.h"
#include "video_text.h"
#include "win/mmreg.h"
#include "win/vfw.h"

namespace qel::avi {

constexpr int kNameMax = 260;
constexpr double kMsDay = 86'400'000.0;
constexpr double kLastDay = 2958465.99999;  // 9999-12-31

// A date-time value the writer can place on its time axis (finite, years 1899 to 9999).
bool ValidTime(double t);

// The library's log: one line on stderr, "QelAviWrite: " and the text (printf format). No error
// leaves the library through its exports; what the host should know is said here.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A growable buffer that never shrinks, so a steady stream of frames allocates nothing.
class Buffer {
public:
    std::uint8_t* get(std::size_t n) {
        if (n > cap_) {
            data_.reset(new std::uint8_t[n]);
            cap_ = n;
        }
        return data_.get();
    }
    std::uint8_t* data() const { return data_.get(); }
    std::size_t capacity() const { return cap_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t cap_ = 0;
};

struct AviSegment {
    std::uint8_t openedBySound = 0;
    std::uint8_t openedByVideo = 0;
    double start = 0;
    double end = 0;
    char fileName[kNameMax] = {};
};

// The AVI file functions and the two file operations the writer calls, as one seam: the writer
// goes through SystemAviFiles() unless a test hands it a stand-in that records every call.
class AviFiles {
public:
    virtual ~AviFiles() = default;
    virtual void FileInit() { AVIFileInit(); }
    virtual void FileExit() { AVIFileExit(); }
    virtual HRESULT FileOpen(PAVIFILE* f, const char* name, UINT mode) { return AVIFileOpen(f, name, mode, nullptr); }
    virtual ULONG FileRelease(PAVIFILE f) { return AVIFileRelease(f); }
    virtual HRESULT CreateStream(PAVIFILE f, PAVISTREAM* s, AVISTREAMINFOA* si) { return AVIFileCreateStream(f, s, si); }
    virtual HRESULT SetFormat(PAVISTREAM s, LONG pos, void* format, LONG size) {
        return AVIStreamSetFormat(s, pos, format, size);
    }
    virtual HRESULT ReadFormat(PAVISTREAM s, LONG pos, void* format, LONG* size) {
        return AVIStreamReadFormat(s, pos, format, size);
    }
    virtual HRESULT StreamInfo(PAVISTREAM s, AVISTREAMINFOA* si, LONG size) { return AVIStreamInfo(s, si, size); }
    virtual HRESULT Write(PAVISTREAM s, LONG start, LONG samples, const void* data, LONG bytes, DWORD flags) {
        return AVIStreamWrite(s, start, samples, const_cast<void*>(data), bytes, flags, nullptr, nullptr);
    }
    virtual ULONG StreamRelease(PAVISTREAM s) { return AVIStreamRelease(s); }
    // Deletes a file; moves a file to a new name (0 on success, as the C library answers).
    virtual int Delete(const char* name);
    virtual int Move(const char* from, const char* to);
};
AviFiles& SystemAviFiles();

// What the codec and orientation dialog answers.
struct FormatDialogResult {
    bool continued = true;  // left through the continue button
    int codecChoice = 1;    // 1 MJPEG, 2 H.264
    int orientation = 0;    // 0 none, 1 180°, 2 90°, 3 270°
};

// Tests that do not drive the dialog answer in the operator's place (null: the dialog asks).
using FormatDialogAnswer = std::function<void(FormatDialogResult&)>;
void SetFormatDialogAnswer(FormatDialogAnswer answer);

// The answers the operator gave last (HKEY_LOCAL_MACHINE "\Software\zq\qel\QelAviWrite",
// "VideoCodec" 1 or 2 and "Orientation" 0 to 3), or the defaults (MJPEG, no rotation): what a
// writer takes when no dialog can be shown (no display, or a thread without the GUI).
FormatDialogResult StoredFormatAnswers();
void StoreFormatAnswers(const FormatDialogResult& r);

// The form of the dialog with its controls and the data module of its pictures.
struct FormatDialogForm;
struct FormatDialogFormDeleter {
    void operator()(FormatDialogForm* f) const;
};

// Input formats (see the public header).
enum : int { kInJpeg = 1, kInRgb = 2, kInYCbCr = 3, kInGrey = 4, kInInternal = 5 };

// Coded sound blocks are decoded with the writer's own conversion stream (its base).
class QelAviWrite : private qel::sound::SoundBlasterCompress {
public:
    QelAviWrite(const char* pathPrefix, int inputFormat);
    ~QelAviWrite();
    QelAviWrite(const QelAviWrite&) = delete;
    QelAviWrite& operator=(const QelAviWrite&) = delete;

    // The exports' bodies.
    int WriteAudio(const AudioBlockHeader* block);
    int AddFrame(const std::uint8_t* frame, int length, int width, int height, double time, const char* text);
    void DefVideoPar(int width, int height);
    void SetVideoQuality(int quality);
    void SetVideoRate(int scale, int rate);
    void SetFileMode(int mode);
    bool Cancelled() const { return cancelled_; }

    // For tests: the video bytes per file past which a video-led recording starts a new file.
    void SetFileSizeLimit(std::uint64_t bytes) { fileLimit_ = bytes; }
    int OutputWidth() const { return outW_; }
    int OutputHeight() const { return outH_; }
    std::uint32_t Codec() const { return codec_; }
    int Orientation() const { return orientation_; }
    // For tests: every AVI file call and file operation goes through `files` (never null).
    void SetAviFiles(AviFiles* files) { avi_ = files; }

    // For tests: the dialog's form while the writer lives (null when none was built).
    FormatDialogForm* DialogForm() const { return form_.get(); }

private:
    // --- dialog (codec and orientation) ---
    // Builds the form when a dialog can be shown on this thread; ShowFormatDialog then shows it
    // modally, or takes the stored answers when there is no form.
    void BuildFormatDialog();
    void ShowFormatDialog();
    void OnOrientButtonClick(int button);
    void OnContinueClick();
    void OnFormatDialogClose();
    friend struct FormatDialogForm;

    // --- files and segments ---
    // Opens the file of the picture (video) or the sound side.
    void OpenAviFile(const char* name, bool reopen, bool video);
    void CloseAviFile();
    void ReleaseVideoStream();
    void ReleaseAudioStream();
    void CreateVideoStream();
    void CreateAudioStream();
    void MakeFileName(double start, const double* end, char* out) const;
    void RenameFile(char* current, const char* newName);
    void StartSegment(double start);
    void StartVideoSegment(double start);
    void SplitVideoFile();
    void SoundLedFirstFrame();
    void Finish() noexcept;  // the end of the writer; runs from the destructor
    // The end that names the file of a recording kept in one file.
    double OneFileEnd() const;
    // The file (index as in segments_) that the picture (video) or the sound side writes; -1
    // when it has none.
    int FileIndex(bool video) const;
    // Notes that a frame (video) or sound went into the current file.
    void NoteWritten(bool video);
    // Notes what went wrong with the current file of the picture (video) or the sound side. The
    // log tells it once the file has the name it keeps (ReportTrouble), so that it names a file
    // that is there.
    void NoteTrouble(bool video, std::uint8_t what, HRESULT error = 0);
    void ReportTrouble(int file);
    // Removes the files that hold neither a frame nor sound (a full disk, a file that could not
    // be created), saying so in the log.
    void RemoveEmptyFiles();
    void ComputeFramePeriod();

    // --- sound side ---
    // The block's mono PCM in the track format: 0 ready (pcm/length set, possibly empty), 1 ready
    // and the block must open a segment of its own, -1 the block has no PCM (refused).
    int PrepareAudioBlock(const AudioBlockHeader* block, const std::uint8_t*& pcm, std::uint32_t& length);
    const std::uint8_t* DecodePhoneBlock(const AudioBlockHeader* block, std::uint32_t& length);
    void SelectDecoder(std::uint16_t dataFormat);
    // Writes `samples` samples of gap sound and places them on the track.
    void FillAudioGap(std::int64_t samples);
    void WriteAudioSamples(const std::uint8_t* samples, std::uint32_t length);
    // `samples` more samples lie on the current segment's track (written or, without an audio
    // stream, only counted): the expected time and the segment's end move to their end.
    void PlaceSamples(std::int64_t samples);
    int SampleAt(const std::uint8_t* pcm, std::uint32_t offset) const;

    // --- frames ---
    bool AcceptSize(int width, int height);
    int ParseJpegSize(const std::uint8_t* frame, int length, int& width, int& height, int& components) const;
    int ConvertFrame(const std::uint8_t* frame, int length, int quality, int& encodedLength, int inputFormat);
    int DecodeJpeg(const std::uint8_t* jpeg, int length, std::uint8_t* out, int color, int channels);
    // Encodes into the encoded-frame buffer with the writer's codec.
    int EncodeFrame(const std::uint8_t* picture, int width, int height, int quality, int& length);
    int EncodeJpeg(const std::uint8_t* picture, int width, int height, std::uint8_t* out, int capacity,
                   int jpegQuality, int& length);
    bool OpenH264Encoder(int width, int height);
    void CloseH264Encoder();
    int WriteVideoFrame(std::uint8_t* data, int length, double slot);
    int WriteBlackFrame();
    int WriteCurrentFrame(double slot);
    int WriteKeptFrame(double slot);
    // Keeps the frame just converted; `written` when it went into the file as well.
    void KeepLastFrame(bool written);

    // --- picture timeline ---
    void FillVideoToTime();
    // Led by sound: takes the frame into the segment it belongs to (moving on to it, or with T_ set
    // to its time on the current segment's slots); false when the frame has no place.
    bool TakeIntoSegment();
    // The current segment's slots that are left get the kept frame.
    void FillSegmentSlots();
    // The picture side moves on to segment k (in the order the sound was heard).
    void MoveToSegment(std::size_t k);
    // Lays the grid of slots from `at`, which becomes slot 0, and puts L on slot `slot` of it.
    void AnchorSlots(double at, std::int64_t slot = 0);
    // L moves to the next slot.
    void NextSlot();

    bool SoundLed() const { return soundStarted_ && !videoLed_; }
    bool EncodedAtConversion() const { return codecChoice_ == 1 && !activeBlocks_; }

    // Settings
    char prefix_[kNameMax] = {};
    int inputFormat_;
    std::uint32_t codec_;
    int codecChoice_ = 1;
    int orientation_ = 0;
    bool perSegment_ = true;
    int sizeMode_ = -1;
    int quality_ = 100;
    int scale_ = 1, rate_ = 25;
    double D_ = 0, G_ = 0;
    std::uint64_t fileLimit_ = 0x5F400000;
    bool cancelled_ = false;
    FormatDialogResult dialog_;
    bool continueFlag_ = false;  // set by the continue button before the form closes
    std::unique_ptr<FormatDialogForm, FormatDialogFormDeleter> form_;

    // Current file
    char fileName_[kNameMax] = {};
    PAVIFILE file_ = nullptr;
    PAVISTREAM audio_ = nullptr;
    PAVISTREAM video_ = nullptr;
    bool aviInit_ = false;
    LONG frameIndex_ = 0;
    std::uint64_t videoBytes_ = 0;

    // Segments
    std::vector<AviSegment> segments_;
    // Per segment (index as in segments_): a frame or sound reached its file. With one file for
    // the whole recording the first entry stands for that file.
    std::vector<std::uint8_t> written_;
    // Per file as written_: what went wrong with it, not yet told in the log.
    enum : std::uint8_t {
        kNotCreated = 1,
        kNotReopened = 2,
        kNoVideoStream = 4,
        kNoAudioStream = 8,
        kFramesLost = 16,
        kSoundLost = 32,
    };
    struct Trouble {
        std::uint8_t what = 0;
        HRESULT created = 0, reopened = 0;
    };
    std::vector<Trouble> trouble_;
    int soundSeg_ = -1;
    int videoSeg_ = -1;
    bool finished_ = false;

    // Sound side
    bool soundStarted_ = false;
    bool frameArrived_ = false;
    bool videoLed_ = false;
    bool pictureStarted_ = false;
    int trackBits_ = 0, trackRate_ = 0;
    // The current segment's start and the samples placed on its track since then: sample k of
    // the segment lies at segStart_ + k / trackRate_. The expected time is the end of those.
    double segStart_ = 0;
    std::int64_t placed_ = 0;
    double expected_ = 0;
    LONG samplesWritten_ = 0;
    int bytesPerSample_ = 0;
    int lastSample_ = 0;
    int nextSample_ = 0;  // the first sample following a gap
    // The open decoding stream's block format (bits, rate, codec); tag 0 while none is open.
    int streamBits_ = 0, streamRate_ = 0, streamTag_ = 0;
    SoundBlasterCompress::Buffer decoded_;  // a coded block's PCM, freed after the block
    std::vector<std::uint8_t> mp3Sound_;    // an MP3 block's PCM less the codec's lead-in and padding
    // Blocks whose PCM format differs from the track's are converted to it.
    qel::sound::SoundBlasterCompress resample_;
    int resampleBits_ = 0, resampleRate_ = 0;
    SoundBlasterCompress::Buffer resampled_;
    // Phone-line decoder: the filter, the data format it was made for (1000: none) and its rate.
    void* filter_ = nullptr;
    std::uint16_t filterFormat_ = 1000;
    int phoneRate_ = 8000;
    avi::Buffer phonePcm_, gap_;

    // Picture timeline
    double T_ = 0, L_ = 0, P_ = 0, N_ = 0;
    // Slot k lies at A_ + k × D_; L_ is slot k_ and N_ slot k_ + 1. Slot times are computed from
    // the anchor, never summed: a sum of periods carries the rounding of every addition (a
    // date-time value of today holds some tenths of a microsecond), and after some dozens of
    // slots a frame stamped on its slot would count as coming before it.
    double A_ = 0;
    std::int64_t k_ = 0;
    avi::Buffer kept_;
    int keptLen_ = 0;
    bool keptPending_ = false;  // the kept frame came before its slot and is not written yet
    bool segmentTaken_ = false;  // a frame was taken into the picture side's current segment

    // Pictures
    int rawW_ = 0;              // the frame's own width
    int srcW_ = 0, srcH_ = 0;   // converted source size (width even)
    int outW_ = 0, outH_ = 0;   // output size (even)
    bool resize_ = false;
    bool greyJpeg_ = false;
    int finW_ = 0, finH_ = 0;   // final picture's own size
    avi::Buffer conv_, rgb_, rot_, res_, final_, enc_, work_, jpegIn_, black_;
    int encLen_ = 0;
    JPEG_CORE_PROPERTIES jpeg_{};

    // H.264
    x264_t* x264_ = nullptr;
    x264_param_t param_{};
    x264_picture_t pic_{};
    bool encOpen_ = false;
    bool encKey_ = true;  // the last encoded picture is a key frame
    int encW_ = 0, encH_ = 0;

    AviFiles* avi_ = &SystemAviFiles();

    // Overlay
    std::unique_ptr<ClassVideoText> overlay_;
    int activeBlocks_ = 0;
    char overlayText_[128] = {};
};

}  // namespace qel::avi
