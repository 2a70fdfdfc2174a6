/*
 * Drives the Windows mixer of a card through two handles. OpenOutput binds the mixer of a wave-out
 * handle and OpenInput the mixer of a wave-in handle, and each sets the mute state of the lines it
 * walks. SelectInputLine and FindInputVolume follow OpenInput: both use the source type it stored,
 * and FindInputVolume reads the destination count it published process-wide. The volume setters
 * act only on a control found earlier and hold the value to that control's range. Every mixer call
 * leaves its result in lastResult_.
 */
#include "convert/tmixer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "convert/conv_config.h"
#include "convert/texts.h"

namespace qel::sound {

namespace {
// Cards open one after another, so one count serves them all.
std::atomic<DWORD> g_inputDestinations{0};
}  // namespace

DWORD TMixer::InputDestinations() { return g_inputDestinations.load(); }

TMixer::TMixer() = default;

TMixer::~TMixer() { Close(); }

// Only cbStruct is set here; the caller fills the fields the flags look up (destination and
// source, line id, or component type).
bool TMixer::LineInfo(HMIXER h, MIXERLINE& line, DWORD flags) {
    line.cbStruct = sizeof line;
    lastResult_ = mixerGetLineInfo(h, &line, flags | MIXER_OBJECTF_HMIXER);
    return lastResult_ == MMSYSERR_NOERROR;
}

bool TMixer::FindControl(HMIXER h, DWORD lineId, DWORD type, MIXERCONTROL& out) {
    // Zeroed first, so a failed lookup leaves no stale control for callers that store out next to
    // a false found.
    std::memset(&out, 0, sizeof out);
    MIXERLINECONTROLS lc{};
    lc.cbStruct = sizeof lc;
    lc.dwLineID = lineId;
    lc.dwControlType = type;
    // ONEBYTYPE asks for the first control of the given type on the line, so room for one is
    // enough.
    lc.cControls = 1;
    lc.cbmxctrl = sizeof out;
    lc.pamxctrl = &out;
    lastResult_ = mixerGetLineControls(h, &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE | MIXER_OBJECTF_HMIXER);
    return lastResult_ == MMSYSERR_NOERROR;
}

bool TMixer::SetValue(HMIXER h, const MIXERCONTROL& c, DWORD value) {
    MIXERCONTROLDETAILS_UNSIGNED v{value};
    MIXERCONTROLDETAILS cd{};
    cd.cbStruct = sizeof cd;
    cd.dwControlID = c.dwControlID;
    // One channel sets one uniform value for all channels of the control.
    cd.cChannels = 1;
    cd.cbDetails = sizeof v;
    cd.paDetails = &v;
    lastResult_ = mixerSetControlDetails(h, &cd, MIXER_SETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER);
    return lastResult_ == MMSYSERR_NOERROR;
}

bool TMixer::SetMute(HMIXER h, DWORD lineId, bool mute) {
    MIXERCONTROL c;
    if (!FindControl(h, lineId, MIXERCONTROL_CONTROLTYPE_MUTE, c)) return false;  // a line without mute
    return SetValue(h, c, mute ? 1 : 0);
}

DWORD TMixer::VolumeValue(const MIXERCONTROL& c, std::int64_t wanted) {
    // The upper bound is raised to lo when a card reports hi below lo, which keeps clamp's
    // precondition. Output at 50% asks 32767 and input at 50% asks 32768; output at 0% asks -1,
    // which clamps to the minimum.
    const std::int64_t lo = c.Bounds.dwMinimum, hi = c.Bounds.dwMaximum;
    return static_cast<DWORD>(std::clamp(wanted, lo, std::max(lo, hi)));
}

int TMixer::OpenOutput(HANDLE waveOut) {
    // A repeated OpenOutput closes the previous mixer and forgets its volume control before
    // binding the new handle.
    if (outHandle_) {
        mixerClose(outHandle_);
        outHandle_ = nullptr;
    }
    outVolume_ = {};
    lastResult_ = mixerOpen(&outHandle_, reinterpret_cast<UINT_PTR>(waveOut), 0, 0, MIXER_OBJECTF_HWAVEOUT);
    if (lastResult_ != MMSYSERR_NOERROR) {
        outHandle_ = nullptr;
        convcfg::ShowError(convert_texts::kNoOutputMixer);
        return 0;
    }
    // The mode is set once the mixer opens, even if the line setup below returns 0.
    mode_ = 1;
    MIXERLINE dest{};
    dest.dwDestination = 0;
    // Destination 0 is used. Without its info or its mute control 0 is returned, though the handle
    // stays open.
    if (!LineInfo(outHandle_, dest, MIXER_GETLINEINFOF_DESTINATION)) return 0;
    if (!SetMute(outHandle_, dest.dwLineID, false)) return 0;

    DWORD firstWaveLine = 0;
    bool haveWave = false;
    for (DWORD s = 0; s < dest.cConnections; ++s) {
        MIXERLINE src{};
        src.dwDestination = 0;
        src.dwSource = s;
        if (!LineInfo(outHandle_, src, MIXER_GETLINEINFOF_SOURCE)) continue;
        const bool wave = src.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
        // A source without a mute control is passed over silently.
        SetMute(outHandle_, src.dwLineID, !wave);
        // Only the first wave-out line supplies the volume control. After it is found, each
        // further source, wave or not, unmutes that first line again.
        if (wave && !haveWave) {
            haveWave = true;
            firstWaveLine = src.dwLineID;
            outVolume_.found = FindControl(outHandle_, src.dwLineID, MIXERCONTROL_CONTROLTYPE_VOLUME, outVolume_.ctl);
        } else if (haveWave) {
            SetMute(outHandle_, firstWaveLine, false);
        }
    }
    return 1;
}

int TMixer::OpenInput(HANDLE waveIn, int /*deviceId*/, std::uint32_t choice) {
    // Bit 2 is tested last, so with both bits set the line input wins; choice 0 keeps the type
    // from an earlier call.
    if (choice & 1) sourceType_ = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    if (choice & 2) sourceType_ = MIXERLINE_COMPONENTTYPE_SRC_LINE;
    if (inHandle_) {
        mixerClose(inHandle_);
        inHandle_ = nullptr;
    }
    inVolume_ = {};
    lastResult_ = mixerOpen(&inHandle_, reinterpret_cast<UINT_PTR>(waveIn), 0, 0, MIXER_OBJECTF_HWAVEIN);
    if (lastResult_ != MMSYSERR_NOERROR) {
        inHandle_ = nullptr;
        convcfg::ShowError(convert_texts::kNoInputMixer);
        return 0;
    }
    mode_ = 2;
    MIXERCAPS caps{};
    lastResult_ = mixerGetDevCaps(reinterpret_cast<UINT_PTR>(inHandle_), &caps, sizeof caps);
    // Once mixerOpen has succeeded, failures of the caps or line lookups still return 1 and leave
    // the lines as they are.
    if (lastResult_ != MMSYSERR_NOERROR) return 1;
    // Stored before the zero check, so a card without destinations publishes 0 and FindInputVolume
    // then does nothing.
    g_inputDestinations = caps.cDestinations;
    if (caps.cDestinations == 0) return 1;  // nothing to set

    MIXERLINE dest{};
    // The last destination is used; FindInputVolume takes the same index.
    dest.dwDestination = caps.cDestinations - 1;
    if (!LineInfo(inHandle_, dest, MIXER_GETLINEINFOF_DESTINATION)) return 1;
    SetMute(inHandle_, dest.dwLineID, false);
    for (DWORD s = 0; s < dest.cConnections; ++s) {
        MIXERLINE src{};
        src.dwDestination = dest.dwDestination;
        src.dwSource = s;
        if (!LineInfo(inHandle_, src, MIXER_GETLINEINFOF_SOURCE)) continue;
        SetMute(inHandle_, src.dwLineID, src.dwComponentType != sourceType_);
    }
    return 1;
}

int TMixer::SelectInputLine() {
    if (!inHandle_) return 0;
    MIXERLINE dest{};
    // The wave-in destination is looked up by component type, not by index as in OpenInput.
    dest.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    if (!LineInfo(inHandle_, dest, MIXER_GETLINEINFOF_COMPONENTTYPE)) return 0;
    MIXERCONTROL sel;
    // A MIXER control can have several items on, while a MUX has exactly one on; either serves as
    // the selector.
    if (!FindControl(inHandle_, dest.dwLineID, MIXERCONTROL_CONTROLTYPE_MIXER, sel) &&
        !FindControl(inHandle_, dest.dwLineID, MIXERCONTROL_CONTROLTYPE_MUX, sel))
        return 0;

    const DWORD n = sel.cMultipleItems;
    items_.assign(n, MIXERCONTROLDETAILS_LISTTEXT{});
    chosenItem_ = -1;
    if (n == 0) return 1;
    MIXERCONTROLDETAILS cd{};
    cd.cbStruct = sizeof cd;
    cd.dwControlID = sel.dwControlID;
    cd.cChannels = 1;
    cd.cMultipleItems = n;
    cd.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXT);
    cd.paDetails = items_.data();
    lastResult_ = mixerGetControlDetails(inHandle_, &cd, MIXER_GETCONTROLDETAILSF_LISTTEXT | MIXER_OBJECTF_HMIXER);
    if (lastResult_ != MMSYSERR_NOERROR) return 1;

    // Each item's dwParam1 is a line id; the first item whose line has the chosen component type
    // is taken.
    for (DWORD i = 0; i < n && chosenItem_ < 0; ++i) {
        MIXERLINE line{};
        line.dwLineID = items_[i].dwParam1;
        if (LineInfo(inHandle_, line, MIXER_GETLINEINFOF_LINEID) && line.dwComponentType == sourceType_)
            chosenItem_ = static_cast<int>(i);
    }
    // Fallback when no line type matched: the first item named exactly "Microphone", compared
    // within the name array.
    for (DWORD i = 0; i < n && chosenItem_ < 0; ++i)
        if (std::strncmp(items_[i].szName, "Microphone", sizeof items_[i].szName) == 0) chosenItem_ = static_cast<int>(i);
    // Nothing to choose, or a single item, which is selected already: leave the selector.
    if (chosenItem_ < 0 || n < 2) return 1;

    // The current states are read first, so a MIXER selector keeps its other items as they are.
    std::vector<MIXERCONTROLDETAILS_BOOLEAN> values(n);
    cd.cbDetails = sizeof(MIXERCONTROLDETAILS_BOOLEAN);
    cd.paDetails = values.data();
    lastResult_ = mixerGetControlDetails(inHandle_, &cd, MIXER_GETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER);
    if (lastResult_ != MMSYSERR_NOERROR) return 1;
    if (sel.dwControlType == MIXERCONTROL_CONTROLTYPE_MUX)
        for (auto& v : values) v.fValue = 0;
    // n is at least 2 here, so other is a valid index distinct from the chosen one. The selector
    // is written twice: first with that other item on, then with it off and the chosen item on.
    // For a MIXER selector the other item ends off even if it was on before.
    const int other = chosenItem_ == 0 ? 1 : 0;
    values[other].fValue = 1;
    lastResult_ = mixerSetControlDetails(inHandle_, &cd, MIXER_SETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER);
    values[other].fValue = 0;
    values[chosenItem_].fValue = 1;
    lastResult_ = mixerSetControlDetails(inHandle_, &cd, MIXER_SETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER);
    return 1;
}

int TMixer::FindInputVolume() {
    inVolume_ = {};
    // The count is the one the latest OpenInput of any TMixer stored, not necessarily this mixer's
    // own.
    const DWORD count = g_inputDestinations.load();
    if (!inHandle_ || count == 0) return 1;
    MIXERLINE dest{};
    dest.dwDestination = count - 1;
    if (!LineInfo(inHandle_, dest, MIXER_GETLINEINFOF_DESTINATION)) return 1;
    // The destination's own volume is the fallback; a matching source that has a volume control
    // replaces it.
    inVolume_.found = FindControl(inHandle_, dest.dwLineID, MIXERCONTROL_CONTROLTYPE_VOLUME, inVolume_.ctl);
    for (DWORD s = 0; s < dest.cConnections; ++s) {
        MIXERLINE src{};
        src.dwDestination = dest.dwDestination;
        src.dwSource = s;
        if (!LineInfo(inHandle_, src, MIXER_GETLINEINFOF_SOURCE) || src.dwComponentType != sourceType_) continue;
        MIXERCONTROL c;
        if (FindControl(inHandle_, src.dwLineID, MIXERCONTROL_CONTROLTYPE_VOLUME, c)) inVolume_ = {true, c};
        // The loop stops at the first source of the chosen type, whether or not that source has a
        // volume control.
        break;
    }
    return 1;
}

void TMixer::SetOutputVolume(int percent) {
    if (!outHandle_ || !outVolume_.found) return;
    // The value is also kept in outVolumeValue_. 100% asks 65535.
    outVolumeValue_ = VolumeValue(outVolume_.ctl, std::int64_t{percent} * 65536 / 100 - 1);
    SetValue(outHandle_, outVolume_.ctl, outVolumeValue_);
}

void TMixer::SetInputVolume(int percent) {
    if (!inHandle_ || !inVolume_.found) return;
    // 100% asks 65536, which the clamp brings down to the control's maximum when that is lower.
    SetValue(inHandle_, inVolume_.ctl, VolumeValue(inVolume_.ctl, std::int64_t{percent} * 65536 / 100));
}

void TMixer::Close() {
    if (inHandle_) mixerClose(inHandle_);
    if (outHandle_) mixerClose(outHandle_);
    // mode_ and sourceType_ keep their values after closing.
    inHandle_ = outHandle_ = nullptr;
    inVolume_ = {};
    outVolume_ = {};
}

}  // namespace qel::sound
