// The mixer of one sound card. Playback side: every source but wave-out muted, the wave-out
// volume set. Capture side: the recording source line (microphone or line input) selected and
// the recording level set.
#pragma once
#include <cstdint>
#include <vector>

#include "win/mixer.h"

namespace qel::sound {

class TMixer {
public:
    TMixer();
    ~TMixer();
    TMixer(const TMixer&) = delete;
    TMixer& operator=(const TMixer&) = delete;

    // Opens the mixer of the wave-out handle, unmutes the speakers and the wave-out source and
    // mutes every other source; keeps the wave-out volume control. 1, or 0 when the mixer, the
    // first destination or its mute control is missing.
    int OpenOutput(HANDLE waveOut);
    // choice bit 1: microphone, bit 2: line input (bit 2 wins). Opens the mixer of the wave-in
    // handle and, on its last destination, unmutes the chosen source and mutes the others.
    // The device id is not used. 1, or 0 when the mixer does not open.
    int OpenInput(HANDLE waveIn, int deviceId, std::uint32_t choice);
    // Switches the wave-in selector to the chosen source. 0 when there is no selector.
    int SelectInputLine();
    // Finds the recording volume control: the chosen source's on the last destination, else
    // the destination's own. Always 1.
    int FindInputVolume();
    // percent × 65536 / 100 − 1 and percent × 65536 / 100, held to the control's range.
    void SetOutputVolume(int percent);
    void SetInputVolume(int percent);
    void Close();

    int Mode() const { return mode_; }
    DWORD SourceType() const { return sourceType_; }
    // Destinations of the mixer that the last OpenInput read (process-wide).
    static DWORD InputDestinations();

private:
    struct Control {
        bool found = false;
        MIXERCONTROL ctl{};
    };

    bool LineInfo(HMIXER h, MIXERLINE& line, DWORD flags);
    bool FindControl(HMIXER h, DWORD lineId, DWORD type, MIXERCONTROL& out);
    bool SetValue(HMIXER h, const MIXERCONTROL& c, DWORD value);
    bool SetMute(HMIXER h, DWORD lineId, bool mute);
    static DWORD VolumeValue(const MIXERCONTROL& c, std::int64_t wanted);

    int mode_ = 0;  // 0 none, 1 playback side, 2 capture side
    MMRESULT lastResult_ = MMSYSERR_NOERROR;
    HMIXER inHandle_ = nullptr;
    HMIXER outHandle_ = nullptr;
    Control outVolume_;
    DWORD outVolumeValue_ = 0;
    Control inVolume_;
    std::vector<MIXERCONTROLDETAILS_LISTTEXT> items_;
    int chosenItem_ = -1;
    DWORD sourceType_ = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
};

}  // namespace qel::sound
