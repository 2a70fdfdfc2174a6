// The oscilloscope: the monitored channel's sound as it is played, ten seconds across, with the
// block's level, the alarm threshold and a strip that turns red where a block reached it.
//
// Threads: Feed runs on the playback's play thread; everything else (the 20 ms timer, Clear,
// Pause, Continue, OnReadingState and all drawing) on the GUI thread. A node belongs to the
// feeder while its busy flag is 0 and to the drawer while it is 1; the flag is handed over with
// release and taken with acquire. The feeder touches no control and no timer: after each buffer
// it hands over it signals the GUI thread (TMainThreadSignal), which takes it up.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "libcreatecomp.h"
#include "vcl/main_signal.h"

// A marked stretch of a playback buffer: the block it came from and its marks.
struct PlayMark {
    std::uint32_t kind = 0;    // device kind
    std::uint32_t offset = 0;  // of the stretch from the buffer's data start
    std::uint32_t length = 0;  // bytes
    std::uint16_t flags = 0;   // the block's flag word
    std::uint16_t level = 0;   // the block's level
};
static_assert(sizeof(PlayMark) == 16);

class SoundViewer {
public:
    static constexpr int kAreaBytes = 96000;
    static constexpr int kNodes = 4;          // buffers handed over and not yet drawn
    static constexpr int kMaxMarks = 10;      // marks copied per buffer
    static constexpr int kMaxPoints = 40000;  // samples drawn in one step at most
    static constexpr unsigned kTimerMs = 20;
    // Flag word bits of a block: alarm detection on, threshold reached; the low byte holds
    // the threshold in percent.
    static constexpr std::uint16_t kAlarmOn = 0x100, kAlarmReached = 0x200;

    SoundViewer(TWinControl* parent, int panelWidth, int panelHeight, int imageWidth, int imageHeight);
    ~SoundViewer();
    SoundViewer(const SoundViewer&) = delete;
    SoundViewer& operator=(const SoundViewer&) = delete;

    // From the playback's play thread: one buffer as it goes to the loudspeaker. The samples
    // (at most kAreaBytes are taken) and the marks are copied; a buffer with a rate below 1,
    // bits other than 8 or 16, or less than one sample is not shown.
    void Feed(int tag, int rate, int bits, const std::uint8_t* samples, std::uint32_t length, int markCount,
              const PlayMark* marks);
    // Drawing enabled; nothing is taken while it is off.
    bool Shown() const;
    void SetShown(bool v);

    void OnTimer();
    void Clear();
    void Pause();
    void Continue();
    void OnReadingState(int reading);

    // The three sample areas the playback copies its buffers into (3 x kAreaBytes).
    std::uint8_t* SampleAreas();

    // Reachable by the settings controller, which moves the panel onto the device tab.
    TPanel* panel = nullptr;
    TImage* image = nullptr;
    TLabel* channelLabel = nullptr;

    // The rest of what the viewer is made of (GUI thread; tests look at them).
    TLabel* fullLabel = nullptr;   // "  100%"
    TLabel* zeroLabel = nullptr;   // "  0"
    TLabel* tickLabels[6] = {};    // "-"
    TLabel* alarmLabel = nullptr;  // "Тревога"
    TImage* strip = nullptr;       // the alarm strip
    TTimer* timer = nullptr;
    TBitmap* offscreen = nullptr;    // the waveform as it is drawn, copied to the image each step
    TBitmap* stripBitmap = nullptr;  // the strip as it is drawn

    // The polyline of the last drawing step (the previous step's last point first, when there
    // is one); GUI thread.
    const TPoint* Points() const { return points_.data(); }
    int PointCount() const { return pointCount_; }
    // Buffers handed over and not yet drawn to their end.
    int PendingNodes() const;

private:
    struct Node {
        std::atomic<int> busy{0};  // 1 from feeding until drawn
        int duration = 0;          // ms of its samples, at least 1
        int count = 0;             // samples
        int left = 0;              // samples left to draw
        int rate = 0;
        int bits = 0;              // 8 or 16
        int read = 0;              // byte offset of the next sample to draw
        int markCount = 0;
        PlayMark marks[kMaxMarks];
        Node* next = nullptr;
        std::uint32_t epoch = 0;  // the clear count when it was fed; older nodes are dropped
        std::uint64_t seq = 0;    // feeding order
        std::unique_ptr<std::uint8_t[]> data;  // kAreaBytes, the copy of the buffer
    };

    void DrawSamples(int n);
    void drawRun(int n);
    void clearPictures();
    void dropNodes(bool all);
    Node* nextBusy();
    void wake();
    void takeFeederClear();
    void shiftLeft(TCanvas* c, int height, int s, int x);
    int penX() const;

    std::unique_ptr<std::uint8_t[]> areas_;
    Node nodes_[kNodes];
    std::atomic<bool> shown_{false};
    std::atomic<int> channel_{-1};
    std::atomic<std::uint32_t> epoch_{0};  // bumped by every clear, the feeder's included
    std::unique_ptr<TMainThreadSignal> wake_;  // the feeder's wake-up, runs wake() on the GUI thread

    // Feeder's own.
    Node* lastFed_ = nullptr;
    std::uint64_t seq_ = 0;

    // GUI thread's own.
    Node* current_ = nullptr;
    std::uint32_t drawnEpoch_ = 0;
    std::int64_t lastNs_ = 0;  // when drawing time was last taken (monotonic clock)
    double scale8_ = 0, scale16_ = 0;
    double seconds_ = 10.0;
    int width_ = 0;
    int half_ = 0;
    int height_ = 0;
    // The pen: x = originX_ + samples_ * width / span_, span_ being the samples across the
    // width at the rate drawn; counting samples keeps the fractions of pixels between steps.
    std::int64_t originX_ = 0;
    std::int64_t samples_ = 0;
    std::int64_t span_ = 0;
    bool joined_ = false;  // lastPoint_ starts the next step's polyline
    TPoint lastPoint_;
    std::vector<TPoint> points_;
    int pointCount_ = 0;
};

// The one oscilloscope of the program (null until the main form makes it).
extern SoundViewer* Viewer;
