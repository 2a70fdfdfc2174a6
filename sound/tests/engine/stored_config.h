// Test helper: device and output records made with the configuration code, and storing them in
// the registry of the test's machine root as the configuration the library reads.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/defaults.h"
#include "config/sound_lists.h"

namespace qel::sound::test {

struct Chan {
    bool enabled;
    int number;
    const char* name = "";
};

// A record owned by the test (copied into the list when stored).
using Record = std::vector<std::uint8_t>;

// A device record of the kind: switched on or off, full duplex or not, with its channels.
inline Record Device(int kind, int hwIndex, int devNumber, bool on, std::vector<Chan> chans, bool fullDuplex = true) {
    SoundDevDefaults d;
    d.kind = kind;
    d.hwIndex = hwIndex;
    d.devNumber = devNumber;
    d.channels = int(chans.size());
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetChannelCount(rec, int(chans.size()));
    SoundDevPar::SetEnabled(rec, on ? 1 : 0);
    SoundDevPar::SetFullDuplex(rec, fullDuplex ? 1 : 0);
    for (int i = 0; i < int(chans.size()); ++i) {
        SoundDevPar::SetChanIndex(rec, i, i);
        SoundDevPar::SetChanEnabled(rec, i, chans[i].enabled ? 1 : 0);
        SoundDevPar::SetChanNumber(rec, i, chans[i].number);
        SoundDevPar::SetChanName(rec, i, chans[i].name);
    }
    const BYTE* bytes = SoundDevPar::Bytes(rec);
    Record r(bytes, bytes + SoundDevPar::GetRecordSize(rec));
    SoundDevPar::Free(rec);
    return r;
}

inline Record Output(int deviceId, bool selected, int volume) {
    SoundDevOutPar* o = MakeDefaultSoundDevOutPar(deviceId, "card", 2, true, selected);
    o->Volume = static_cast<WORD>(volume);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(o);
    Record r(bytes, bytes + sizeof(SoundDevOutPar));
    SoundDevOutList one{o};
    FreeParList(&one);
    return r;
}

inline int OutputVolume(const Record& r) {
    SoundDevOutPar o;
    std::memcpy(&o, r.data(), sizeof o);
    return o.Volume;
}

inline void StoreConfig(const std::vector<Record>& ins, const std::vector<Record>& outs) {
    SoundDevList devs;
    for (const Record& r : ins) {
        SoundDevPar* rec = SoundDevPar::Allocate(r.size());
        std::memcpy(SoundDevPar::Bytes(rec), r.data(), r.size());
        devs.push_back(rec);
    }
    SoundDevOutList outList;
    for (const Record& r : outs) {
        SoundDevOutPar* o = NewSoundDevOutPar();
        std::memcpy(o, r.data(), sizeof(SoundDevOutPar));
        outList.push_back(o);
    }
    SaveSoundDevList(&devs);
    SaveSoundDevOutList(&outList);
    FreeParList(&devs);
    FreeParList(&outList);
}

inline std::vector<Record> StoredOutputs() {
    SoundDevOutList list;
    LoadSoundDevOutList(&list);
    std::vector<Record> out;
    for (SoundDevOutPar* o : list) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(o);
        out.emplace_back(bytes, bytes + sizeof(SoundDevOutPar));
    }
    FreeParList(&list);
    return out;
}

}  // namespace qel::sound::test
