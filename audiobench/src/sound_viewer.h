// The oscilloscope: the monitored channel's sound as it is played, ten seconds across, with the
// block's level, the alarm threshold and a strip that turns red where a block reached it.
#pragma once
#include <cstdint>

#include "libcreatecomp.h"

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

    SoundViewer(TWinControl* parent, int panelWidth, int panelHeight, int imageWidth, int imageHeight);
    ~SoundViewer();
    SoundViewer(const SoundViewer&) = delete;
    SoundViewer& operator=(const SoundViewer&) = delete;

    // From the playback's play thread: one buffer as it goes to the loudspeaker.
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
};

// The one oscilloscope of the program (null until the main form makes it).
extern SoundViewer* Viewer;
