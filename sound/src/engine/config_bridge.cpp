/*
 * Wraps the registry-loaded input and output record lists in owning classes and passes the
 * engine's field reads through to SoundDevPar; the output-record reads accept null. Each list's
 * Impl frees its records when destroyed, and a failed Load frees whatever was partly read, which
 * leaves the list empty. Write-backs are handed to StoreSoon as a label and a function that runs
 * later. A test can redirect the wave-out count.
 */
#include "engine/config_bridge.h"

#include <cstring>
#include <string>

#include "config/sound_lists.h"
#include "engine/store_writer.h"
#include "win/wave.h"

namespace qel::sound::cfg {

// Destroying the Impl frees every record in the list through FreeParList.
struct InputList::Impl {
    SoundDevList list;
    ~Impl() { FreeParList(&list); }
};
InputList::InputList() : impl_(new Impl) {}
InputList::~InputList() = default;
bool InputList::Load() {
    // An exception thrown while loading counts as a failure, the same as a false return.
    try {
        if (LoadSoundDevList(&impl_->list)) return true;
    } catch (...) {
    }
    FreeParList(&impl_->list);
    return false;
}
std::size_t InputList::size() const { return impl_->list.size(); }
// An index past the end gives null instead of reading outside the list.
SoundDevPar* InputList::at(std::size_t i) const { return i < impl_->list.size() ? impl_->list[i] : nullptr; }
SoundDevList& InputList::list() { return impl_->list; }

struct OutputList::Impl {
    SoundDevOutList list;
    ~Impl() { FreeParList(&list); }
};
OutputList::OutputList() : impl_(new Impl) {}
OutputList::~OutputList() = default;
bool OutputList::Load() {
    try {
        if (LoadSoundDevOutList(&impl_->list)) return true;
    } catch (...) {
    }
    FreeParList(&impl_->list);
    return false;
}
bool OutputList::Save() const { return SaveSoundDevOutList(&impl_->list); }
std::size_t OutputList::size() const { return impl_->list.size(); }
SoundDevOutPar* OutputList::at(std::size_t i) const { return i < impl_->list.size() ? impl_->list[i] : nullptr; }
SoundDevOutList& OutputList::list() { return impl_->list; }

int Kind(const SoundDevPar* r) { return SoundDevPar::GetKind(r); }
bool SwitchedOn(const SoundDevPar* r) { return SoundDevPar::IsEnabled(r); }
bool FullDuplex(const SoundDevPar* r) { return SoundDevPar::IsFullDuplex(r); }
int HwIndex(const SoundDevPar* r) { return SoundDevPar::GetHwIndex(r); }
int DevNumber(const SoundDevPar* r) { return SoundDevPar::GetDevNumber(r); }
int ChannelCount(const SoundDevPar* r) { return SoundDevPar::GetChannelCount(r); }
int EnabledChannels(const SoundDevPar* r) { return SoundDevPar::CountEnabledChannels(r); }
bool ChanEnabled(const SoundDevPar* r, int i) { return SoundDevPar::IsChanEnabled(r, i); }
int ChanNumber(const SoundDevPar* r, int i) { return SoundDevPar::GetChanNumber(r, i); }
int ChanIndex(const SoundDevPar* r, int i) { return SoundDevPar::GetChanIndex(r, i); }
const char* ChanName(const SoundDevPar* r, int i) { return SoundDevPar::GetChanName(r, i); }

// A null record counts as not selected, and the reads below give 0 for it.
bool OutSelected(const SoundDevOutPar* o) { return o && (o->UseFlags & USE_SELECTED_OUTPUT); }
int OutDeviceId(const SoundDevOutPar* o) { return o ? o->DeviceId : 0; }
int OutVolume(const SoundDevOutPar* o) { return o ? o->Volume : 0; }
void SetOutVolume(SoundDevOutPar* o, int percent) {
    // The value is narrowed to WORD as given and only changes the record in memory;
    // SaveOutputVolume is what stores it.
    if (o) o->Volume = static_cast<WORD>(percent);
}

void SaveChannelTotal() { StoreSoon("the channel total", [] { return SyncChannelTotal(); }); }
void SaveOutputVolume(const SoundDevOutPar* o) {
    if (!o) return;
    // Name is a fixed-size field that may lack a terminator, so its length is bounded by the
    // field's size.
    const std::string name(o->Name, strnlen(o->Name, sizeof o->Name));
    const int volume = o->Volume;
    // The closure captures name and volume by value, so the later store writes them as they were
    // at this call, whatever happens to the record afterwards.
    StoreSoon("the volume of " + name, [name, volume] { return WriteOutputVolume(name.c_str(), volume); });
}

namespace {
// Null means the machine's waveOutGetNumDevs is used.
unsigned (*g_waveOutCount)() = nullptr;
}
void SetWaveOutCountForTest(unsigned (*fn)()) { g_waveOutCount = fn; }
unsigned WaveOutDeviceCount() { return g_waveOutCount ? g_waveOutCount() : waveOutGetNumDevs(); }

}  // namespace qel::sound::cfg
