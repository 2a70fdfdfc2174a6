// Provisional backend until the configuration library is in: records are read by their stored
// layout from an in-process store.
#include "engine/config_bridge.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace qel::sound::cfg {

namespace {

struct Store {
    std::mutex m;
    std::vector<std::vector<std::uint8_t>> ins, outs;
};
Store& TheStore() {
    static Store s;
    return s;
}

template <class T>
T Get(const void* r, std::size_t off) {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(r) + off, sizeof v);
    return v;
}
template <class T>
void Put(void* r, std::size_t off, T v) {
    std::memcpy(static_cast<std::uint8_t*>(r) + off, &v, sizeof v);
}

struct KindLayout {
    std::size_t size, first, block;
};
KindLayout LayoutOf(int kind) {
    switch (kind) {
    case 1: return {900, 172, 52};
    case 2: return {672, 128, 68};
    case 3: return {848, 168, 48};
    case 4: return {328, 172, 52};
    case 5: return {512, 168, 60};
    case 6: return {948, 636, 52};
    default: return {0, 0, 0};
    }
}
const std::uint8_t* Block(const SoundDevPar* r, int i) {
    if (!r) return nullptr;
    KindLayout k = LayoutOf(Kind(r));
    if (k.size == 0 || i < 0 || i >= ChannelCount(r)) return nullptr;
    return reinterpret_cast<const std::uint8_t*>(r) + k.first + std::size_t(i) * k.block;
}

}  // namespace

void ProvisionalStore(std::vector<std::vector<std::uint8_t>> ins, std::vector<std::vector<std::uint8_t>> outs) {
    std::lock_guard l(TheStore().m);
    TheStore().ins = std::move(ins);
    TheStore().outs = std::move(outs);
}
std::vector<std::vector<std::uint8_t>> ProvisionalOutputs() {
    std::lock_guard l(TheStore().m);
    return TheStore().outs;
}

struct InputList::Impl {
    std::vector<std::vector<std::uint8_t>> recs;
};
InputList::InputList() : impl_(new Impl) {}
InputList::~InputList() = default;
bool InputList::Load() {
    std::lock_guard l(TheStore().m);
    impl_->recs = TheStore().ins;
    return true;
}
void InputList::Save() const {
    std::lock_guard l(TheStore().m);
    TheStore().ins = impl_->recs;
}
std::size_t InputList::size() const { return impl_->recs.size(); }
SoundDevPar* InputList::at(std::size_t i) const {
    return i < impl_->recs.size() ? reinterpret_cast<SoundDevPar*>(impl_->recs[i].data()) : nullptr;
}

struct OutputList::Impl {
    std::vector<std::vector<std::uint8_t>> recs;
};
OutputList::OutputList() : impl_(new Impl) {}
OutputList::~OutputList() = default;
bool OutputList::Load() {
    std::lock_guard l(TheStore().m);
    impl_->recs = TheStore().outs;
    return true;
}
void OutputList::Save() const {
    std::lock_guard l(TheStore().m);
    TheStore().outs = impl_->recs;
}
std::size_t OutputList::size() const { return impl_->recs.size(); }
SoundDevOutPar* OutputList::at(std::size_t i) const {
    return i < impl_->recs.size() ? reinterpret_cast<SoundDevOutPar*>(impl_->recs[i].data()) : nullptr;
}

int Kind(const SoundDevPar* r) { return r ? Get<std::uint16_t>(r, 0) : -1; }
bool SwitchedOn(const SoundDevPar* r) { return r && (Get<std::uint32_t>(r, 104) & 8); }
bool FullDuplex(const SoundDevPar* r) { return r && (Get<std::uint32_t>(r, 100) & 1); }
int HwIndex(const SoundDevPar* r) { return r ? Get<std::uint16_t>(r, 108) : 0; }
int DevNumber(const SoundDevPar* r) { return r ? Get<std::uint16_t>(r, 110) : 0; }
int ChannelCount(const SoundDevPar* r) { return r ? Get<std::uint8_t>(r, 124) : 0; }
int EnabledChannels(const SoundDevPar* r) {
    int n = 0;
    for (int i = 0; i < ChannelCount(r); ++i) n += ChanEnabled(r, i);
    return n;
}
bool ChanEnabled(const SoundDevPar* r, int i) {
    const std::uint8_t* b = Block(r, i);
    return b && (Get<std::uint16_t>(b, 38) & 1);
}
int ChanNumber(const SoundDevPar* r, int i) {
    const std::uint8_t* b = Block(r, i);
    return b ? Get<std::uint16_t>(b, 34) : 0;
}
int ChanIndex(const SoundDevPar* r, int i) {
    const std::uint8_t* b = Block(r, i);
    return b ? Get<std::uint16_t>(b, 32) : 0;
}
const char* ChanName(const SoundDevPar* r, int i) { return reinterpret_cast<const char*>(Block(r, i)); }

bool OutSelected(const SoundDevOutPar* o) { return o && (Get<std::uint32_t>(o, 104) & 1); }
int OutDeviceId(const SoundDevOutPar* o) { return o ? Get<std::uint16_t>(o, 108) : 0; }
int OutVolume(const SoundDevOutPar* o) { return o ? Get<std::uint16_t>(o, 110) : 0; }
void SetOutVolume(SoundDevOutPar* o, int percent) {
    if (o) Put<std::uint16_t>(o, 110, std::uint16_t(percent));
}

namespace {
unsigned (*g_waveOutCount)() = nullptr;
}
void SetWaveOutCountForTest(unsigned (*fn)()) { g_waveOutCount = fn; }
unsigned WaveOutDeviceCount() { return g_waveOutCount ? g_waveOutCount() : 0; }

}  // namespace qel::sound::cfg
