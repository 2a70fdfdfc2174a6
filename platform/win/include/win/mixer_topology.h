// The mixer devices behind win/mixer.h: a topology model of one sound card's mixer, the
// interface a mixer device implements, a ready-made device that keeps its values in memory, and
// the process-wide list of devices (index = mixer device id = the card's wave device id).
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/mixer.h"

namespace qel {

// One item of a selector (MIXER or MUX) control: the source line of the same destination it
// switches, or -1 for an item that stands for no source line.
struct MixerItem {
    std::string name;
    int source = -1;
};

struct MixerControlModel {
    DWORD type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    std::string name;
    LONG minimum = 0;
    LONG maximum = 65535;
    DWORD steps = 0;
    std::vector<MixerItem> items;  // selectors only
    // Current values: one for a fader or a switch, one per item for a selector. A device that
    // reads its values elsewhere may leave them empty in the shape it describes.
    std::vector<LONG> values;

    bool isList() const { return (type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_LIST; }
};

struct MixerLineModel {
    DWORD componentType = MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
    std::string name;
    DWORD channels = 1;
    std::vector<MixerControlModel> controls;
};

struct MixerDestinationModel : MixerLineModel {
    std::vector<MixerLineModel> sources;
};

struct MixerTopology {
    std::string name;  // the device's product name (up to 31 bytes are shown)
    std::vector<MixerDestinationModel> destinations;
};

// The mixer of a common sound card: a speakers destination (volume, mute) fed by wave-out,
// line, microphone and CD sources (volume and mute each), and a wave-in destination (volume and
// a selector of the given type, MIXER or MUX) fed by microphone, line and CD (volume each).
QEL_PLATFORM_API MixerTopology standardCardTopology(const std::string& name,
                                                    DWORD selectorType = MIXERCONTROL_CONTROLTYPE_MUX);

// Where a control sits: destination, source (-1: the destination line itself), control index.
struct MixerControlRef {
    int destination = 0;
    int source = -1;
    int control = 0;
    bool operator==(const MixerControlRef&) const = default;
};

// One mixer device. The shape must not change while the device is in the list.
class QEL_PLATFORM_API MixerDevice {
public:
    virtual ~MixerDevice();
    virtual const MixerTopology& shape() const = 0;
    // Reads or writes a control's values (one per item for selectors, else one).
    virtual bool getValues(const MixerControlRef& ref, std::vector<LONG>& values) = 0;
    virtual bool setValues(const MixerControlRef& ref, const std::vector<LONG>& values) = 0;
};

// A mixer device whose values live in memory: simulated cards and tests. Missing values are
// made at construction (faders at their minimum, switches off, selectors on their first item).
class QEL_PLATFORM_API TopologyMixerDevice : public MixerDevice {
public:
    struct Write {
        MixerControlRef ref;
        std::vector<LONG> values;
    };

    // Writes kept by writes(): the most recent, so the record stays bounded in a long run.
    static constexpr std::size_t kWriteHistory = 1024;

    explicit TopologyMixerDevice(MixerTopology topology);
    const MixerTopology& shape() const override { return topology_; }
    bool getValues(const MixerControlRef& ref, std::vector<LONG>& values) override;
    bool setValues(const MixerControlRef& ref, const std::vector<LONG>& values) override;

    // The current values of a control; the most recent writes made through setValues, oldest
    // first.
    std::vector<LONG> values(const MixerControlRef& ref) const;
    std::vector<Write> writes() const;

private:
    const MixerControlModel* find(const MixerControlRef& ref) const;

    MixerTopology topology_;
    mutable std::mutex mutex_;
    std::deque<Write> writes_;
};

// The process-wide list of mixer devices. setMixerDevice places a device at an index (the index
// of its card's wave devices), growing the list with empty places; a null device empties a
// place. Handles already open keep their device alive.
QEL_PLATFORM_API void setMixerDevice(UINT index, std::shared_ptr<MixerDevice> device);
QEL_PLATFORM_API UINT addMixerDevice(std::shared_ptr<MixerDevice> device);
QEL_PLATFORM_API void clearMixerDevices();

// Turns a wave handle into its wave device id (the wave layer installs it); false when the
// handle is unknown. Used by mixerOpen and mixerGetID with MIXER_OBJECTF_HWAVEIN / HWAVEOUT.
using WaveHandleResolver = std::function<bool(HANDLE waveHandle, bool output, UINT& deviceId)>;
QEL_PLATFORM_API void setWaveHandleResolver(WaveHandleResolver resolver);

}  // namespace qel
