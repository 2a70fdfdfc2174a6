// The mixer interface over the process-wide list of mixer devices.
#include <algorithm>
#include <cstring>
#include <map>

#include "win/mixer_topology.h"

namespace qel {

// Defined out of line so the base class has a single place for its destructor.
MixerDevice::~MixerDevice() = default;

// ---------------------------------------------------------------------------------------------
// In-memory device

TopologyMixerDevice::TopologyMixerDevice(MixerTopology topology) : topology_(std::move(topology)) {
    // Gives each control a value vector of the right length: one entry per item for lists, with
    // the first item set to 1, and one entry at the minimum for other controls. Controls whose
    // vector already has that length keep their values.
    auto fill = [](MixerLineModel& line) {
        for (auto& c : line.controls) {
            std::size_t n = c.isList() ? c.items.size() : 1;
            if (c.values.size() == n) continue;
            c.values.assign(n, 0);
            if (c.isList() && n) c.values[0] = 1;
            else if (!c.isList()) c.values[0] = c.minimum;
        }
    };
    for (auto& d : topology_.destinations) {
        fill(d);
        for (auto& s : d.sources) fill(s);
    }
}

const MixerControlModel* TopologyMixerDevice::find(const MixerControlRef& ref) const {
    // A failed lookup gives nullptr instead of throwing; every public accessor turns that into
    // false or an empty result.
    if (ref.destination < 0 || ref.destination >= static_cast<int>(topology_.destinations.size())) return nullptr;
    const auto& d = topology_.destinations[ref.destination];
    const MixerLineModel* line = &d;
    // A negative source selects the destination line itself; a non-negative one selects one of its
    // sources.
    if (ref.source >= 0) {
        if (ref.source >= static_cast<int>(d.sources.size())) return nullptr;
        line = &d.sources[ref.source];
    }
    if (ref.control < 0 || ref.control >= static_cast<int>(line->controls.size())) return nullptr;
    return &line->controls[ref.control];
}

bool TopologyMixerDevice::getValues(const MixerControlRef& ref, std::vector<LONG>& values) {
    std::lock_guard lock(mutex_);
    auto* c = find(ref);
    if (!c) return false;
    values = c->values;
    return true;
}

bool TopologyMixerDevice::setValues(const MixerControlRef& ref, const std::vector<LONG>& values) {
    std::lock_guard lock(mutex_);
    // The cast is sound because topology_ is non-const here; find is const only so that the const
    // values() can share it.
    auto* c = const_cast<MixerControlModel*>(find(ref));
    // A write must keep the control's value count, for example one value for a fader and three for
    // a three-item list.
    if (!c || values.size() != c->values.size()) return false;
    c->values = values;
    // Keeps only the last kWriteHistory writes, dropping the oldest first.
    if (writes_.size() >= kWriteHistory) writes_.pop_front();
    writes_.push_back({ref, values});
    return true;
}

std::vector<LONG> TopologyMixerDevice::values(const MixerControlRef& ref) const {
    std::lock_guard lock(mutex_);
    auto* c = find(ref);
    // An unknown control gives an empty vector rather than an error.
    return c ? c->values : std::vector<LONG>{};
}

std::vector<TopologyMixerDevice::Write> TopologyMixerDevice::writes() const {
    std::lock_guard lock(mutex_);
    // Copies the history under the lock, so callers get a snapshot that later writes do not
    // change.
    return {writes_.begin(), writes_.end()};
}

// Builds two destinations, speakers and wave-in. The speakers line has master volume and mute, and
// four sources that each have a volume and a mute. Wave-in has a recording volume and a selector
// of type selectorType, plus three sources with volume only. The selector items point to wave-in
// source indices 0, 1 and 2, in the same order as the sources added below.
MixerTopology standardCardTopology(const std::string& name, DWORD selectorType) {
    auto volume = [](const char* n) { return MixerControlModel{MIXERCONTROL_CONTROLTYPE_VOLUME, n, 0, 65535, 0, {}, {}}; };
    auto mute = [](const char* n) { return MixerControlModel{MIXERCONTROL_CONTROLTYPE_MUTE, n, 0, 1, 0, {}, {}}; };
    auto source = [&](DWORD type, const char* n, bool withMute) {
        MixerLineModel l{type, n, 1, {volume((std::string(n) + " Volume").c_str())}};
        if (withMute) l.controls.push_back(mute((std::string(n) + " Mute").c_str()));
        return l;
    };
    MixerTopology t;
    t.name = name;
    MixerDestinationModel speakers;
    speakers.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    speakers.name = "Master Volume";
    speakers.channels = 2;
    speakers.controls = {volume("Master Volume"), mute("Master Mute")};
    speakers.sources = {source(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, "Wave", true),
                        source(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", true),
                        source(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone", true),
                        source(MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, "CD Audio", true)};
    MixerDestinationModel wavein;
    wavein.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    wavein.name = "Recording Control";
    wavein.controls = {volume("Recording Volume"),
                       MixerControlModel{selectorType, "Recording Source", 0, 1, 0,
                                         {{"Microphone", 0}, {"Line In", 1}, {"CD Audio", 2}}, {}}};
    wavein.sources = {source(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone", false),
                      source(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", false),
                      source(MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, "CD Audio", false)};
    t.destinations = {speakers, wavein};
    return t;
}

// ---------------------------------------------------------------------------------------------
// Device list and handles

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<MixerDevice>> devices;
    // Each open handle keeps its own reference to the device, so replacing or clearing the device
    // list does not end the handles already opened.
    std::map<HMIXER, std::pair<std::shared_ptr<MixerDevice>, UINT>> open;
    WaveHandleResolver resolver;
    // Counts up from here and is never reused, so a closed handle stays invalid.
    std::uintptr_t nextHandle = 0x4D580000;  // handles are tokens, never addresses
};

Registry& reg() {
    // Allocated and never freed, so the registry stays usable while static objects are destroyed
    // at exit.
    static auto* r = new Registry;
    return *r;
}

struct Target {
    std::shared_ptr<MixerDevice> device;
    UINT id = 0;
};

// Finds the device that a mixer object argument names.
MMRESULT resolve(HANDLE obj, DWORD flags, Target& t) {
    auto& r = reg();
    const DWORD kind = flags & MIXER_OBJECTF_TYPEMASK;
    UINT id = 0;
    switch (kind) {
    case MIXER_OBJECTF_HMIXER: {
        std::lock_guard lock(r.mutex);
        auto it = r.open.find(obj);
        if (it == r.open.end()) return MMSYSERR_INVALHANDLE;
        t.device = it->second.first;
        t.id = it->second.second;
        return MMSYSERR_NOERROR;
    }
    case MIXER_OBJECTF_MIXER:
    case MIXER_OBJECTF_WAVEIN:
    case MIXER_OBJECTF_WAVEOUT: {
        // Device-number kinds carry the index in the handle value itself; anything above 32 bits
        // cannot be an index.
        auto raw = reinterpret_cast<std::uintptr_t>(obj);
        if (raw > 0xFFFFFFFFu) return MMSYSERR_BADDEVICEID;
        id = static_cast<UINT>(raw);
        break;
    }
    case MIXER_OBJECTF_HWAVEIN:
    case MIXER_OBJECTF_HWAVEOUT: {
        WaveHandleResolver resolver;
        {
            std::lock_guard lock(r.mutex);
            // A copy is taken so that the resolver runs without the registry lock held.
            resolver = r.resolver;
        }
        if (!resolver || !resolver(obj, kind == MIXER_OBJECTF_HWAVEOUT, id)) return MMSYSERR_INVALHANDLE;
        break;
    }
    default: return MMSYSERR_INVALFLAG;
    }
    std::lock_guard lock(r.mutex);
    // The same bad index is reported as a bad device id for mixer numbers, but as no driver for
    // wave devices.
    if (id >= r.devices.size()) return kind == MIXER_OBJECTF_MIXER ? MMSYSERR_BADDEVICEID : MMSYSERR_NODRIVER;
    if (!r.devices[id]) return MMSYSERR_NODRIVER;
    t.device = r.devices[id];
    t.id = id;
    return MMSYSERR_NOERROR;
}

void copyName(CHAR* dst, std::size_t room, const std::string& s) {
    // Truncates to room - 1 bytes and always writes a terminator, so room must be at least 1.
    std::size_t n = std::min(room - 1, s.size());
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// Puts the destination in the low 16 bits and source + 1 in the high bits, so d = 1, s = 2 gives
// 0x00030001 and a destination alone has a high half of 0.
DWORD lineIdOf(int d, int s) { return s < 0 ? static_cast<DWORD>(d) : (static_cast<DWORD>(s + 1) << 16) | static_cast<DWORD>(d); }

const MixerLineModel* lineAt(const MixerTopology& t, int d, int s) {
    if (d < 0 || d >= static_cast<int>(t.destinations.size())) return nullptr;
    const auto& dest = t.destinations[d];
    if (s < 0) return &dest;
    return s < static_cast<int>(dest.sources.size()) ? &dest.sources[s] : nullptr;
}

bool lineById(const MixerTopology& t, DWORD id, int& d, int& s) {
    d = static_cast<int>(id & 0xFFFF);
    // Reverses lineIdOf: 0x00030001 gives d = 1, s = 2, and a high half of 0 gives s = -1, the
    // destination itself.
    s = static_cast<int>(id >> 16) - 1;
    return lineAt(t, d, s) != nullptr;
}

// Control ids run over the device: each destination's controls, then its sources' controls.
template <class F>
bool forEachControl(const MixerTopology& t, F f) {
    // In the standard topology the speaker controls get ids 0–1, the four speaker sources 2–9, the
    // wave-in volume and selector 10–11, and the wave-in sources 12–14. A callback that returns
    // true stops the walk.
    DWORD id = 0;
    for (int d = 0; d < static_cast<int>(t.destinations.size()); ++d) {
        const auto& dest = t.destinations[d];
        for (int c = 0; c < static_cast<int>(dest.controls.size()); ++c)
            if (f(MixerControlRef{d, -1, c}, id++)) return true;
        for (int s = 0; s < static_cast<int>(dest.sources.size()); ++s)
            for (int c = 0; c < static_cast<int>(dest.sources[s].controls.size()); ++c)
                if (f(MixerControlRef{d, s, c}, id++)) return true;
    }
    return false;
}

bool controlById(const MixerTopology& t, DWORD id, MixerControlRef& ref) {
    return forEachControl(t, [&](const MixerControlRef& r, DWORD i) {
        if (i != id) return false;
        ref = r;
        return true;
    });
}

DWORD controlIdOf(const MixerTopology& t, const MixerControlRef& ref) {
    // Gives 0 for a ref it does not find, which is the same id as the first control.
    DWORD found = 0;
    forEachControl(t, [&](const MixerControlRef& r, DWORD i) {
        if (!(r == ref)) return false;
        found = i;
        return true;
    });
    return found;
}

const MixerControlModel& controlAt(const MixerTopology& t, const MixerControlRef& ref) {
    // Does no bounds checks; the ref must already be valid, as controlById and the
    // lineById-checked loops give.
    return lineAt(t, ref.destination, ref.source)->controls[ref.control];
}

void fillLine(const Target& t, int d, int s, MIXERLINE& l) {
    const MixerTopology& topo = t.device->shape();
    const MixerLineModel& line = *lineAt(topo, d, s);
    // cbStruct and dwUser belong to the caller and are kept across the memset.
    const DWORD cb = l.cbStruct;
    const DWORD_PTR user = l.dwUser;
    std::memset(&l, 0, sizeof l);
    l.cbStruct = cb;
    l.dwUser = user;
    l.dwDestination = static_cast<DWORD>(d);
    l.dwSource = s < 0 ? 0 : static_cast<DWORD>(s);
    l.dwLineID = lineIdOf(d, s);
    l.fdwLine = MIXERLINE_LINEF_ACTIVE | (s < 0 ? 0 : MIXERLINE_LINEF_SOURCE);
    l.dwComponentType = line.componentType;
    l.cChannels = line.channels;
    // Only a destination reports connections: the number of its sources.
    l.cConnections = s < 0 ? static_cast<DWORD>(topo.destinations[d].sources.size()) : 0;
    l.cControls = static_cast<DWORD>(line.controls.size());
    copyName(l.szShortName, sizeof l.szShortName, line.name);
    copyName(l.szName, sizeof l.szName, line.name);
    // Only the wave-in destination and the wave-out source name a target type; other lines keep
    // the zero from the memset.
    if (line.componentType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN) l.Target.dwType = MIXERLINE_TARGETTYPE_WAVEIN;
    if (line.componentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) l.Target.dwType = MIXERLINE_TARGETTYPE_WAVEOUT;
    l.Target.dwDeviceID = t.id;
    copyName(l.Target.szPname, sizeof l.Target.szPname, topo.name);
}

void fillControl(const MixerTopology& topo, const MixerControlRef& ref, MIXERCONTROL& c) {
    const auto& m = controlAt(topo, ref);
    std::memset(&c, 0, sizeof c);
    c.cbStruct = sizeof c;
    c.dwControlID = controlIdOf(topo, ref);
    c.dwControlType = m.type;
    c.fdwControl = MIXERCONTROL_CONTROLF_UNIFORM | (m.isList() ? MIXERCONTROL_CONTROLF_MULTIPLE : 0);
    c.cMultipleItems = m.isList() ? static_cast<DWORD>(m.items.size()) : 0;
    copyName(c.szShortName, sizeof c.szShortName, m.name);
    copyName(c.szName, sizeof c.szName, m.name);
    const bool fader = (m.type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_FADER;
    c.Bounds.lMinimum = fader ? m.minimum : 0;
    c.Bounds.lMaximum = fader ? m.maximum : 1;
    // Non-fader controls report 0..1 and no steps. A fader with no step count uses its range, so a
    // 0..65535 volume reports 65535 steps.
    c.Metrics.cSteps = fader ? (m.steps ? m.steps : static_cast<DWORD>(m.maximum - m.minimum)) : 0;
}

bool isUnsignedFader(const MixerControlModel& m) {
    return (m.type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_FADER &&
           (m.type & MIXERCONTROL_CT_UNITS_MASK) == MIXERCONTROL_CT_UNITS_UNSIGNED;
}

}  // namespace

// Growing happens only for a non-null device. Setting a slot to null past the end does nothing.
void setMixerDevice(UINT index, std::shared_ptr<MixerDevice> device) {
    auto& r = reg();
    std::lock_guard lock(r.mutex);
    if (index >= r.devices.size()) {
        if (!device) return;
        r.devices.resize(index + 1);
    }
    r.devices[index] = std::move(device);
    while (!r.devices.empty() && !r.devices.back()) r.devices.pop_back();
}

UINT addMixerDevice(std::shared_ptr<MixerDevice> device) {
    auto& r = reg();
    std::lock_guard lock(r.mutex);
    r.devices.push_back(std::move(device));
    // The index returned is the mixer number that callers pass as a device id.
    return static_cast<UINT>(r.devices.size() - 1);
}

void clearMixerDevices() {
    auto& r = reg();
    std::lock_guard lock(r.mutex);
    // Open handles still hold their devices and go on working after this.
    r.devices.clear();
}

void setWaveHandleResolver(WaveHandleResolver resolver) {
    auto& r = reg();
    std::lock_guard lock(r.mutex);
    r.resolver = std::move(resolver);
}

}  // namespace qel

using namespace qel;

extern "C" {

UINT mixerGetNumDevs() {
    auto& r = reg();
    std::lock_guard lock(r.mutex);
    // Counts slots, including empty ones in the middle, which then resolve to MMSYSERR_NODRIVER.
    return static_cast<UINT>(r.devices.size());
}

MMRESULT mixerOpen(LPHMIXER phmx, UINT_PTR uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
    (void)dwInstance;
    if (phmx) *phmx = nullptr;
    // Callbacks and any flag outside the object-type mask are refused.
    if (dwCallback || (fdwOpen & ~MIXER_OBJECTF_TYPEMASK)) return MMSYSERR_NOTSUPPORTED;
    Target t;
    MMRESULT res = resolve(reinterpret_cast<HANDLE>(uMxId), fdwOpen, t);
    if (res != MMSYSERR_NOERROR) return res;
    if (!phmx) return MMSYSERR_NOERROR;  // asks only whether the mixer exists
    auto& r = reg();
    std::lock_guard lock(r.mutex);
    // Each open gives a new token, even for the same device.
    HMIXER h = reinterpret_cast<HMIXER>(r.nextHandle++);
    r.open.emplace(h, std::make_pair(t.device, t.id));
    *phmx = h;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER hmx) {
    auto& r = reg();
    // Declared before the lock guard so it is destroyed after the lock is released, and a device's
    // last release runs unlocked.
    std::shared_ptr<MixerDevice> keep;  // released outside the lock
    std::lock_guard lock(r.mutex);
    auto it = r.open.find(hmx);
    if (it == r.open.end()) return MMSYSERR_INVALHANDLE;
    keep = std::move(it->second.first);
    r.open.erase(it);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetID(HMIXEROBJ hmxobj, UINT* puMxId, DWORD fdwId) {
    if (!puMxId) return MMSYSERR_INVALPARAM;
    *puMxId = static_cast<UINT>(-1);
    Target t;
    MMRESULT res = resolve(hmxobj, fdwId, t);
    if (res != MMSYSERR_NOERROR) return res;
    *puMxId = t.id;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetDevCaps(UINT_PTR uMxId, LPMIXERCAPS pmxcaps, UINT cbmxcaps) {
    if (!pmxcaps || cbmxcaps < sizeof(MIXERCAPS)) return MMSYSERR_INVALPARAM;
    Target t;
    // An open handle or a device number.
    MMRESULT res = resolve(reinterpret_cast<HANDLE>(uMxId), MIXER_OBJECTF_HMIXER, t);
    // Handle tokens start at 0x4D580000, so a small device number is not in the open table and
    // falls through to the device-number lookup.
    if (res != MMSYSERR_NOERROR) res = resolve(reinterpret_cast<HANDLE>(uMxId), MIXER_OBJECTF_MIXER, t);
    if (res != MMSYSERR_NOERROR) return res;
    std::memset(pmxcaps, 0, sizeof(MIXERCAPS));
    pmxcaps->vDriverVersion = 0x0100;
    copyName(pmxcaps->szPname, sizeof pmxcaps->szPname, t.device->shape().name);
    pmxcaps->cDestinations = static_cast<DWORD>(t.device->shape().destinations.size());
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfo(HMIXEROBJ hmxobj, LPMIXERLINE pmxl, DWORD fdwInfo) {
    if (!pmxl || pmxl->cbStruct < sizeof(MIXERLINE)) return MMSYSERR_INVALPARAM;
    Target t;
    // Only the object-type bits reach resolve; the query bits are read by the switch below.
    MMRESULT res = resolve(hmxobj, fdwInfo & MIXER_OBJECTF_TYPEMASK, t);
    if (res != MMSYSERR_NOERROR) return res;
    const MixerTopology& topo = t.device->shape();
    const int nd = static_cast<int>(topo.destinations.size());
    int d = -1, s = -1;
    switch (fdwInfo & MIXER_GETLINEINFOF_QUERYMASK) {
    case MIXER_GETLINEINFOF_DESTINATION:
        d = static_cast<int>(pmxl->dwDestination);
        if (pmxl->dwDestination >= static_cast<DWORD>(nd)) return MMSYSERR_INVALPARAM;
        break;
    case MIXER_GETLINEINFOF_SOURCE:
        if (pmxl->dwDestination >= static_cast<DWORD>(nd)) return MMSYSERR_INVALPARAM;
        d = static_cast<int>(pmxl->dwDestination);
        if (pmxl->dwSource >= topo.destinations[d].sources.size()) return MMSYSERR_INVALPARAM;
        s = static_cast<int>(pmxl->dwSource);
        break;
    case MIXER_GETLINEINFOF_LINEID:
        if (!lineById(topo, pmxl->dwLineID, d, s)) return MIXERR_INVALLINE;
        break;
    case MIXER_GETLINEINFOF_COMPONENTTYPE: {
        const DWORD type = pmxl->dwComponentType;
        bool found = false;
        for (int i = 0; i < nd && !found; ++i)
            if (topo.destinations[i].componentType == type) d = i, s = -1, found = true;
        for (int i = 0; i < nd && !found; ++i)
            for (int j = 0; j < static_cast<int>(topo.destinations[i].sources.size()) && !found; ++j)
                if (topo.destinations[i].sources[j].componentType == type) d = i, s = j, found = true;
        if (!found) return MIXERR_INVALLINE;
        break;
    }
    default: return MMSYSERR_INVALFLAG;
    }
    fillLine(t, d, s, *pmxl);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineControls(HMIXEROBJ hmxobj, LPMIXERLINECONTROLS pmxlc, DWORD fdwControls) {
    if (!pmxlc || pmxlc->cbStruct < sizeof(MIXERLINECONTROLS) || !pmxlc->pamxctrl ||
        pmxlc->cbmxctrl < sizeof(MIXERCONTROL))
        return MMSYSERR_INVALPARAM;
    Target t;
    MMRESULT res = resolve(hmxobj, fdwControls & MIXER_OBJECTF_TYPEMASK, t);
    if (res != MMSYSERR_NOERROR) return res;
    const MixerTopology& topo = t.device->shape();
    int d = 0, s = -1;
    switch (fdwControls & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ALL: {
        if (!lineById(topo, pmxlc->dwLineID, d, s)) return MIXERR_INVALLINE;
        const auto& line = *lineAt(topo, d, s);
        // The caller must ask for exactly the line's control count. A line with no controls is
        // refused.
        if (pmxlc->cControls != line.controls.size() || line.controls.empty()) return MMSYSERR_INVALPARAM;
        for (std::size_t c = 0; c < line.controls.size(); ++c) {
            // Entries are cbmxctrl bytes apart, which can be larger than MIXERCONTROL.
            auto* dst = reinterpret_cast<MIXERCONTROL*>(reinterpret_cast<BYTE*>(pmxlc->pamxctrl) + c * pmxlc->cbmxctrl);
            fillControl(topo, MixerControlRef{d, s, static_cast<int>(c)}, *dst);
        }
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID: {
        MixerControlRef ref;
        if (!controlById(topo, pmxlc->dwControlID, ref)) return MIXERR_INVALCONTROL;
        fillControl(topo, ref, *pmxlc->pamxctrl);
        // Also tells the caller which line the control belongs to.
        pmxlc->dwLineID = lineIdOf(ref.destination, ref.source);
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
        if (!lineById(topo, pmxlc->dwLineID, d, s)) return MIXERR_INVALLINE;
        const auto& line = *lineAt(topo, d, s);
        for (std::size_t c = 0; c < line.controls.size(); ++c) {
            // Only the first control of the asked type on the line is returned.
            if (line.controls[c].type != pmxlc->dwControlType) continue;
            fillControl(topo, MixerControlRef{d, s, static_cast<int>(c)}, *pmxlc->pamxctrl);
            return MMSYSERR_NOERROR;
        }
        return MIXERR_INVALCONTROL;
    }
    default: return MMSYSERR_INVALFLAG;
    }
}

namespace {

// Checks a details record against its control; gives the number of items (1 for non-lists).
MMRESULT checkDetails(const Target& t, const MIXERCONTROLDETAILS& cd, DWORD minElement, MixerControlRef& ref,
                      std::size_t& items) {
    // minElement is the smallest element size the operation writes or reads.
    if (cd.cbStruct < sizeof(MIXERCONTROLDETAILS) || !cd.paDetails || cd.cbDetails < minElement)
        return MMSYSERR_INVALPARAM;
    const MixerTopology& topo = t.device->shape();
    if (!controlById(topo, cd.dwControlID, ref)) return MIXERR_INVALCONTROL;
    const auto& m = controlAt(topo, ref);
    const auto& line = *lineAt(topo, ref.destination, ref.source);
    // The caller may ask for one channel or for all of the line's channels; any other count is
    // refused.
    if (cd.cChannels != 1 && cd.cChannels != line.channels) return MMSYSERR_INVALPARAM;
    items = m.isList() ? m.items.size() : 1;
    // A list needs one entry per item, for example 3 for the standard recording selector.
    if (m.isList() && cd.cMultipleItems != items) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT mixerGetControlDetails(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails) {
    if (!pmxcd) return MMSYSERR_INVALPARAM;
    Target t;
    MMRESULT res = resolve(hmxobj, fdwDetails & MIXER_OBJECTF_TYPEMASK, t);
    if (res != MMSYSERR_NOERROR) return res;
    MixerControlRef ref;
    std::size_t items = 0;
    auto* base = static_cast<BYTE*>(pmxcd->paDetails);
    switch (fdwDetails & MIXER_GETCONTROLDETAILSF_QUERYMASK) {
    case MIXER_GETCONTROLDETAILSF_VALUE: {
        if ((res = checkDetails(t, *pmxcd, sizeof(DWORD), ref, items)) != MMSYSERR_NOERROR) return res;
        std::vector<LONG> values;
        // A device whose value count differs from the model's is reported as a general error.
        if (!t.device->getValues(ref, values) || values.size() != items) return MMSYSERR_ERROR;
        for (DWORD ch = 0; ch < pmxcd->cChannels; ++ch)
            for (std::size_t i = 0; i < items; ++i)
                std::memcpy(base + (ch * items + i) * pmxcd->cbDetails, &values[i], sizeof(LONG));
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETCONTROLDETAILSF_LISTTEXT: {
        if ((res = checkDetails(t, *pmxcd, sizeof(MIXERCONTROLDETAILS_LISTTEXT), ref, items)) != MMSYSERR_NOERROR)
            return res;
        const auto& m = controlAt(t.device->shape(), ref);
        if (!m.isList()) return MMSYSERR_INVALPARAM;
        const auto& dest = t.device->shape().destinations[ref.destination];
        // The same item texts are written for every channel the caller asked for.
        for (DWORD ch = 0; ch < pmxcd->cChannels; ++ch)
            for (std::size_t i = 0; i < items; ++i) {
                auto* e = reinterpret_cast<MIXERCONTROLDETAILS_LISTTEXT*>(base + (ch * items + i) * pmxcd->cbDetails);
                std::memset(e, 0, sizeof *e);
                const int src = m.items[i].source;
                // Items whose source index is out of range keep zero params and only get a name.
                if (src >= 0 && src < static_cast<int>(dest.sources.size())) {
                    e->dwParam1 = lineIdOf(ref.destination, src);
                    e->dwParam2 = dest.sources[src].componentType;
                }
                copyName(e->szName, sizeof e->szName, m.items[i].name);
            }
        return MMSYSERR_NOERROR;
    }
    default: return MMSYSERR_INVALFLAG;
    }
}

MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails) {
    if (!pmxcd) return MMSYSERR_INVALPARAM;
    if ((fdwDetails & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE) return MMSYSERR_INVALFLAG;
    Target t;
    MMRESULT res = resolve(hmxobj, fdwDetails & MIXER_OBJECTF_TYPEMASK, t);
    if (res != MMSYSERR_NOERROR) return res;
    MixerControlRef ref;
    std::size_t items = 0;
    if ((res = checkDetails(t, *pmxcd, sizeof(DWORD), ref, items)) != MMSYSERR_NOERROR) return res;
    const auto& m = controlAt(t.device->shape(), ref);
    std::vector<LONG> values(items);
    const auto* base = static_cast<const BYTE*>(pmxcd->paDetails);
    int selected = 0;
    // Entries are read cbDetails bytes apart, starting at the first.
    for (std::size_t i = 0; i < items; ++i) {  // uniform controls: the first channel's values
        DWORD raw = 0;
        std::memcpy(&raw, base + i * pmxcd->cbDetails, sizeof raw);
        if ((m.type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_FADER) {
            // The raw bits are read as unsigned or signed by the control's units. For example,
            // 0xFFFFFFFF is 4294967295 on an unsigned fader, which is above 65535 and refused, but
            // -1 on a signed one.
            const std::int64_t v = isUnsignedFader(m) ? std::int64_t{raw} : std::int64_t{static_cast<LONG>(raw)};
            if (v < m.minimum || v > m.maximum) return MIXERR_INVALVALUE;
            values[i] = static_cast<LONG>(v);
        } else {
            // Any nonzero value counts as on, so 5 is stored as 1.
            values[i] = raw != 0 ? 1 : 0;
            selected += values[i];
        }
    }
    // A MUX must select exactly one item; other list types may select any number.
    if (m.type == MIXERCONTROL_CONTROLTYPE_MUX && selected != 1) return MIXERR_INVALVALUE;
    return t.device->setValues(ref, values) ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

}  // extern "C"
