// One mixer device per card of the wave device list, at the card's index: simulated cards get
// the topology their description gives, kept in memory; ALSA cards a device over ALSA's simple
// mixer (capture sources, capture volume, playback volume).
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "sim/soundcard.h"
#include "wave_backend.h"
#include "win/mixer_topology.h"

namespace qel::wave {

namespace {

// One entry per line key a card's description may use: the component type and the display name the
// line is given in a simulated topology.
struct LineType {
    const char* key;
    DWORD type;
    const char* name;
};
constexpr LineType kLineTypes[] = {
    {"microphone", MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone"},
    {"line", MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In"},
    {"cd", MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, "CD Audio"},
    {"aux", MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY, "Aux"},
    {"analog", MIXERLINE_COMPONENTTYPE_SRC_ANALOG, "Analog"},
    {"synth", MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER, "Synthesizer"},
    {"wave", MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, "Wave"},
};

// Every line a card's description may name has its type here, in the same order.
constexpr bool sameLines() {
    // The size check comes first, so the loop below can index sim::kMixerLineKeys with the same
    // bounds as kLineTypes.
    if (std::size(kLineTypes) != std::size(sim::kMixerLineKeys)) return false;
    for (std::size_t i = 0; i < std::size(kLineTypes); ++i)
        if (std::string_view(kLineTypes[i].key) != sim::kMixerLineKeys[i]) return false;
    return true;
}
// Evaluated at compile time: adding, removing or reordering a key on only one side stops the build
// instead of leaving a line without a type.
static_assert(sameLines());

// Linear search by key; returns null for an unknown key, and the callers then skip that line
// silently.
const LineType* lineType(const std::string& key) {
    for (const auto& t : kLineTypes)
        if (key == t.key) return &t;
    return nullptr;
}

// A simulated card starts as a card out of the box: faders full, nothing muted.
MixerControlModel volume(const std::string& n) {
    return MixerControlModel{MIXERCONTROL_CONTROLTYPE_VOLUME, n, 0, 65535, 0, {}, {65535}};
}
MixerControlModel mute(const std::string& n) {
    return MixerControlModel{MIXERCONTROL_CONTROLTYPE_MUTE, n, 0, 1, 0, {}, {0}};
}

// Builds destination 0 as the speakers with master controls and one stereo source per known
// playback line. Destination 1 is the recording side, with one mono source per known capture line.
MixerTopology simTopology(const sim::SoundCardDesc& d) {
    MixerTopology t;
    t.name = d.name;
    MixerDestinationModel speakers;
    speakers.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    speakers.name = "Master Volume";
    speakers.channels = 2;
    speakers.controls = {volume("Master Volume"), mute("Master Mute")};
    for (const auto& key : d.playbackLines)
        if (const LineType* lt = lineType(key))
            speakers.sources.push_back(MixerLineModel{
                lt->type, lt->name, 2,
                {volume(std::string(lt->name) + " Volume"), mute(std::string(lt->name) + " Mute")}});
    MixerDestinationModel wavein;
    wavein.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    wavein.name = "Recording Control";
    wavein.controls = {volume("Recording Volume"), mute("Recording Mute")};
    // Any selector string other than "mixer", including "none", starts out as a MUX; "none" only
    // decides below whether the control is added.
    MixerControlModel selector{d.selector == "mixer" ? MIXERCONTROL_CONTROLTYPE_MIXER
                                                     : MIXERCONTROL_CONTROLTYPE_MUX,
                               "Recording Source", 0, 1, 0, {}, {}};
    for (const auto& key : d.captureLines)
        if (const LineType* lt = lineType(key); lt && lt->type != MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) {
            selector.items.push_back(
                MixerItem{lt->name, static_cast<int>(wavein.sources.size())});
            wavein.sources.push_back(MixerLineModel{
                lt->type, lt->name, 1,
                {volume(std::string(lt->name) + " Volume"), mute(std::string(lt->name) + " Mute")}});
        }
    // A selector with no items is dropped as well, so a card listing only "wave" or unknown
    // capture keys gets no Recording Source control.
    if (d.selector != "none" && !selector.items.empty()) wavein.controls.push_back(selector);
    t.destinations = {speakers, wavein};
    return t;
}

// ALSA simple mixer. Each control of the topology is bound to one simple element and one
// operation on it; the mixer is opened for each access (accesses are rare: a card's opening).
enum class Op { PlaybackVolume, PlaybackMute, CaptureVolume, CaptureMute, CaptureSelect };

// Ties one control position (ref) to the ALSA element and operation that back it;
// AlsaMixerDevice::binding looks bindings up by ref alone.
struct Binding {
    MixerControlRef ref;
    Op op;
    std::string elem;                // element name (Op::CaptureSelect: unused)
    std::vector<std::string> items;  // Op::CaptureSelect: element of each item
};

class AlsaMixer {
public:
    // Any failure while opening, attaching, registering or loading leaves m_ null, with the handle
    // already closed, so callers test get() instead of catching errors.
    explicit AlsaMixer(const std::string& ctl) {
        if (snd_mixer_open(&m_, 0) < 0) {
            m_ = nullptr;
            return;
        }
        if (snd_mixer_attach(m_, ctl.c_str()) < 0 || snd_mixer_selem_register(m_, nullptr, nullptr) < 0 ||
            snd_mixer_load(m_) < 0) {
            snd_mixer_close(m_);
            m_ = nullptr;
        }
    }
    ~AlsaMixer() {
        if (m_) snd_mixer_close(m_);
    }
    AlsaMixer(const AlsaMixer&) = delete;
    AlsaMixer& operator=(const AlsaMixer&) = delete;
    snd_mixer_t* get() const { return m_; }
    // Looks up the simple element with this name at index 0; returns null when the mixer did not
    // open or has no such element.
    snd_mixer_elem_t* find(const std::string& name) const {
        if (!m_) return nullptr;
        snd_mixer_selem_id_t* id;
        snd_mixer_selem_id_alloca(&id);
        snd_mixer_selem_id_set_index(id, 0);
        snd_mixer_selem_id_set_name(id, name.c_str());
        return snd_mixer_find_selem(m_, id);
    }

private:
    snd_mixer_t* m_ = nullptr;
};

// Maps an ALSA value in lo..hi linearly onto 0..65535, e.g. 15 in 0..31 gives 15*65535/31 = 31710.
// An empty or inverted range reads as 0.
LONG toWin(long v, long lo, long hi) {
    if (hi <= lo) return 0;
    return static_cast<LONG>((v - lo) * 65535 / (hi - lo));
}
// The reverse of toWin: clamps to 0..65535, then scales with a 64-bit product. For example, 32768
// into 0..31 gives 1015808/65535 = 15, truncated.
long fromWin(LONG v, long lo, long hi) {
    v = std::clamp<LONG>(v, 0, 65535);
    return lo + static_cast<long>(static_cast<long long>(v) * (hi - lo) / 65535);
}

// Case-insensitive substring test in a fixed order, so "Mic Line" counts as a microphone. Names
// matching none of the tests become analog sources.
DWORD typeOfName(const std::string& n) {
    std::string l = n;
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    if (l.find("mic") != std::string::npos) return MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    if (l.find("line") != std::string::npos) return MIXERLINE_COMPONENTTYPE_SRC_LINE;
    if (l.find("cd") != std::string::npos) return MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC;
    if (l.find("aux") != std::string::npos) return MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY;
    return MIXERLINE_COMPONENTTYPE_SRC_ANALOG;
}

class AlsaMixerDevice final : public MixerDevice {
public:
    AlsaMixerDevice(std::string ctl, MixerTopology t, std::vector<Binding> b)
        : ctl_(std::move(ctl)), topology_(std::move(t)), bindings_(std::move(b)) {}

    // Reads the card's simple mixer once to learn its shape; null when it has none.
    static std::shared_ptr<MixerDevice> make(const std::string& ctl, const std::string& name) {
        AlsaMixer mx(ctl);
        if (!mx.get()) return nullptr;
        MixerTopology t;
        t.name = name;
        std::vector<Binding> binds;
        MixerDestinationModel speakers;
        speakers.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
        speakers.name = "Master Volume";
        speakers.channels = 2;
        MixerDestinationModel wavein;
        wavein.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
        wavein.name = "Recording Control";
        MixerControlModel selector{MIXERCONTROL_CONTROLTYPE_MUX, "Recording Source", 0, 1, 0, {}, {}};
        // Destination 1, no source (-1): a destination-level control whose control index is only
        // known after the loop.
        Binding select{{1, -1, 0}, Op::CaptureSelect, "", {}};
        auto bind = [&](int dst, int src, std::vector<MixerControlModel>& controls, MixerControlModel c, Op op,
                        const std::string& elem) {
            // The ref's control index is the position the control is about to take, so the binding
            // and the topology entry always agree.
            binds.push_back({{dst, src, static_cast<int>(controls.size())}, op, elem, {}});
            controls.push_back(std::move(c));
        };
        for (snd_mixer_elem_t* e = snd_mixer_first_elem(mx.get()); e; e = snd_mixer_elem_next(e)) {
            if (!snd_mixer_selem_is_active(e)) continue;
            std::string n = snd_mixer_selem_get_name(e);
            if (n == "Master" && snd_mixer_selem_has_playback_volume(e)) {
                bind(0, -1, speakers.controls, volume("Master Volume"), Op::PlaybackVolume, n);
                if (snd_mixer_selem_has_playback_switch(e))
                    bind(0, -1, speakers.controls, mute("Master Mute"), Op::PlaybackMute, n);
            } else if (n == "PCM" && snd_mixer_selem_has_playback_volume(e)) {
                MixerLineModel wave{MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, "Wave", 2, {}};
                int src = static_cast<int>(speakers.sources.size());
                bind(0, src, wave.controls, volume("Wave Volume"), Op::PlaybackVolume, n);
                if (snd_mixer_selem_has_playback_switch(e))
                    bind(0, src, wave.controls, mute("Wave Mute"), Op::PlaybackMute, n);
                speakers.sources.push_back(std::move(wave));
            } else if (n == "Capture" && snd_mixer_selem_has_capture_volume(e)) {
                bind(1, -1, wavein.controls, volume("Recording Volume"), Op::CaptureVolume, n);
            } else if (snd_mixer_selem_has_capture_switch(e) || snd_mixer_selem_has_capture_volume(e)) {
                // Display names are cut to 63 characters, while the bindings keep the full element
                // name so find() still matches it later.
                MixerLineModel line{typeOfName(n), n.substr(0, 63), 1, {}};
                int src = static_cast<int>(wavein.sources.size());
                if (snd_mixer_selem_has_capture_volume(e))
                    bind(1, src, line.controls, volume(n + " Volume"), Op::CaptureVolume, n);
                if (snd_mixer_selem_has_capture_switch(e)) {
                    bind(1, src, line.controls, mute(n + " Mute"), Op::CaptureMute, n);
                    // Only sources that can be switched on for capture become selector items, each
                    // pointing at its own source index.
                    selector.items.push_back({n.substr(0, 63), src});
                    select.items.push_back(n);
                }
                wavein.sources.push_back(std::move(line));
            }
        }
        if (!selector.items.empty()) {
            // Set after the loop because "Recording Volume" may be added to wavein.controls at any
            // point while the elements are walked.
            select.ref.control = static_cast<int>(wavein.controls.size());
            wavein.controls.push_back(selector);
            binds.push_back(select);
        }
        t.destinations = {speakers, wavein};
        return std::make_shared<AlsaMixerDevice>(ctl, std::move(t), std::move(binds));
    }

    const MixerTopology& shape() const override { return topology_; }

    // Opens the card's mixer afresh for each call and reads the front-left channel only. Mute
    // values are the inverse of ALSA's switch, where 1 means sound on.
    bool getValues(const MixerControlRef& ref, std::vector<LONG>& values) override {
        const Binding* b = binding(ref);
        AlsaMixer mx(ctl_);
        if (!b || !mx.get()) return false;
        values.clear();
        if (b->op == Op::CaptureSelect) {
            // One 0/1 value per selector item, in item order; an element that can no longer be
            // found reads as 0.
            for (const auto& item : b->items) {
                int on = 0;
                if (auto* e = mx.find(item)) snd_mixer_selem_get_capture_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &on);
                values.push_back(on ? 1 : 0);
            }
            return true;
        }
        auto* e = mx.find(b->elem);
        if (!e) return false;
        long v = 0, lo = 0, hi = 0;
        int sw = 0;
        switch (b->op) {
            case Op::PlaybackVolume:
                snd_mixer_selem_get_playback_volume_range(e, &lo, &hi);
                snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &v);
                values.push_back(toWin(v, lo, hi));
                break;
            case Op::CaptureVolume:
                snd_mixer_selem_get_capture_volume_range(e, &lo, &hi);
                snd_mixer_selem_get_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &v);
                values.push_back(toWin(v, lo, hi));
                break;
            case Op::PlaybackMute:
                snd_mixer_selem_get_playback_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &sw);
                values.push_back(sw ? 0 : 1);
                break;
            case Op::CaptureMute:
                snd_mixer_selem_get_capture_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &sw);
                values.push_back(sw ? 0 : 1);
                break;
            case Op::CaptureSelect:
                break;
        }
        return true;
    }

    // Volumes and switches are written to all channels, using only values[0]; an empty vector is
    // refused before anything is opened.
    bool setValues(const MixerControlRef& ref, const std::vector<LONG>& values) override {
        const Binding* b = binding(ref);
        AlsaMixer mx(ctl_);
        if (!b || !mx.get() || values.empty()) return false;
        if (b->op == Op::CaptureSelect) {
            // Pairs items with values up to the shorter of the two lists, and reports success even
            // when an element is missing.
            for (std::size_t i = 0; i < b->items.size() && i < values.size(); ++i)
                if (auto* e = mx.find(b->items[i])) snd_mixer_selem_set_capture_switch_all(e, values[i] ? 1 : 0);
            return true;
        }
        auto* e = mx.find(b->elem);
        if (!e) return false;
        long lo = 0, hi = 0;
        switch (b->op) {
            case Op::PlaybackVolume:
                snd_mixer_selem_get_playback_volume_range(e, &lo, &hi);
                return snd_mixer_selem_set_playback_volume_all(e, fromWin(values[0], lo, hi)) >= 0;
            case Op::CaptureVolume:
                snd_mixer_selem_get_capture_volume_range(e, &lo, &hi);
                return snd_mixer_selem_set_capture_volume_all(e, fromWin(values[0], lo, hi)) >= 0;
            case Op::PlaybackMute:
                return snd_mixer_selem_set_playback_switch_all(e, values[0] ? 0 : 1) >= 0;
            case Op::CaptureMute:
                return snd_mixer_selem_set_capture_switch_all(e, values[0] ? 0 : 1) >= 0;
            case Op::CaptureSelect:
                break;
        }
        return false;
    }

private:
    // Linear search by ref equality; a ref with no binding makes getValues and setValues return
    // false.
    const Binding* binding(const MixerControlRef& ref) const {
        for (const auto& b : bindings_)
            if (b.ref == ref) return &b;
        return nullptr;
    }
    std::string ctl_;
    MixerTopology topology_;
    std::vector<Binding> bindings_;
};

}  // namespace

std::string alsaMixerName(const DevicePtr& dev);
const sim::SoundCardDesc* simCardDesc(const DevicePtr& dev);
void attachSimMixer(const DevicePtr& dev, std::shared_ptr<MixerDevice> mixer);
bool waveHandleDevice(HANDLE h, bool output, UINT& id);

void publishMixers(const std::vector<DevicePtr>& list, std::size_t previousSize) {
    // A function-local static, so the wave-handle resolver is registered exactly once, on the
    // first call, however often the mixers are republished.
    static const bool resolver = [] {
        setWaveHandleResolver([](HANDLE h, bool output, UINT& id) { return waveHandleDevice(h, output, id); });
        return true;
    }();
    (void)resolver;
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::shared_ptr<MixerDevice> m;
        // A simulated card without a mixer still gets attachSimMixer, with a null mixer, and
        // publishes an empty slot.
        if (const sim::SoundCardDesc* d = simCardDesc(list[i])) {
            if (d->hasMixer) m = std::make_shared<TopologyMixerDevice>(simTopology(*d));
            attachSimMixer(list[i], m);  // what the card plays passes its mixer
        } else if (std::string ctl = alsaMixerName(list[i]); !ctl.empty()) {
            m = AlsaMixerDevice::make(ctl, list[i]->productName());
        }
        setMixerDevice(static_cast<UINT>(i), std::move(m));
    }
    // When the list has shrunk, slots from its new end up to the previous size are emptied so that
    // no index keeps a mixer for a vanished card.
    for (std::size_t i = list.size(); i < previousSize; ++i) setMixerDevice(static_cast<UINT>(i), nullptr);
}

}  // namespace qel::wave
