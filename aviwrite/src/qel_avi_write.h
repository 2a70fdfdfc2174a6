// The writer behind the AVI export functions: one object per export.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <x264.h>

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

// What the codec and orientation dialog answers.
struct FormatDialogResult {
    bool continued = true;  // left through the continue button
    int codecChoice = 1;    // 1 MJPEG, 2 H.264
    int orientation = 0;    // 0 none, 1 180°, 2 90°, 3 270°
};

// Until the dialog exists, its default answers are taken; tests answer in the operator's place.
using FormatDialogAnswer = std::function<void(FormatDialogResult&)>;
void SetFormatDialogAnswer(FormatDialogAnswer answer);

// Input formats (see the public header).
enum : int { kInJpeg = 1, kInRgb = 2, kInYCbCr = 3, kInGrey = 4, kInInternal = 5 };

class QelAviWrite {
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

private:
    // --- dialog (codec and orientation) ---
    void BuildFormatDialog();
    void ShowFormatDialog();

    // --- files and segments ---
    void OpenAviFile(const char* name, bool reopen);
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
    void Finish();
    void ComputeFramePeriod();

    // --- sound side ---
    int PrepareAudioBlock(const AudioBlockHeader* block, const std::uint8_t*& pcm, std::uint32_t& length);
    void WriteAudioSamples(const std::uint8_t* samples, std::uint32_t length);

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
    int WriteVideoFrame(const std::uint8_t* data, int length, double slot);
    int WriteBlackFrame();
    int WriteCurrentFrame(double slot);
    int WriteKeptFrame(double slot);
    void KeepLastFrame();

    // --- picture timeline ---
    void FillVideoToTime();
    void CatchUpSegments();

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
    int soundSeg_ = -1;
    int videoSeg_ = -1;
    bool finished_ = false;

    // Sound side
    bool soundStarted_ = false;
    bool frameArrived_ = false;
    bool videoLed_ = false;
    bool pictureStarted_ = false;
    int trackBits_ = 0, trackRate_ = 0;
    double expected_ = 0;
    std::int64_t drift_ = 0;
    LONG samplesWritten_ = 0;
    int bytesPerSample_ = 0;
    int lastSample_ = 0;

    // Picture timeline
    double T_ = 0, L_ = 0, P_ = 0, N_ = 0;
    Buffer kept_;
    int keptLen_ = 0;

    // Pictures
    int rawW_ = 0;              // the frame's own width
    int srcW_ = 0, srcH_ = 0;   // converted source size (width even)
    int outW_ = 0, outH_ = 0;   // output size (even)
    bool resize_ = false;
    bool greyJpeg_ = false;
    int finW_ = 0, finH_ = 0;   // final picture's own size
    Buffer conv_, rgb_, rot_, res_, final_, enc_, work_, jpegIn_, black_, stamp_;
    int encLen_ = 0;
    JPEG_CORE_PROPERTIES jpeg_{};

    // H.264
    x264_t* x264_ = nullptr;
    x264_param_t param_{};
    x264_picture_t pic_{};
    bool encOpen_ = false;
    int encW_ = 0, encH_ = 0;

    // Overlay
    std::unique_ptr<ClassVideoText> overlay_;
    int activeBlocks_ = 0;
    char overlayText_[128] = {};
};

}  // namespace qel::avi
