// Test helper: device and output records built by their stored layout, and storing them as the
// configuration the library reads.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/config_bridge.h"

namespace qel::sound::test {

using Record = std::vector<std::uint8_t>;

struct Chan {
    bool enabled;
    int number;
    const char* name = "";
};

struct KindLayout {
    std::size_t size, first, block;
};
inline KindLayout LayoutOf(int kind) {
    switch (kind) {
    case 1: return {900, 172, 52};
    case 2: return {672, 128, 68};
    case 3: return {848, 168, 48};
    case 4: return {328, 172, 52};
    case 5: return {512, 168, 60};
    default: return {948, 636, 52};
    }
}

template <class T>
void Put(Record& r, std::size_t off, T v) {
    std::memcpy(r.data() + off, &v, sizeof v);
}

inline const char* KindWord(int kind) {
    static const char* words[] = {"", "SoundBlaster", "VostrelLine", "Dalmentrix", "Bt878", "TW6816", "IPCamera"};
    return words[kind];
}

// A device record of the kind: switched on or off, full duplex or not, with its channels.
inline Record Device(int kind, int hwIndex, int devNumber, bool on, std::vector<Chan> chans, bool fullDuplex = true) {
    KindLayout k = LayoutOf(kind);
    Record r(k.size, 0);
    Put<std::uint16_t>(r, 0, std::uint16_t(kind));
    std::string name = std::string(KindWord(kind)) + std::to_string(hwIndex);
    std::memcpy(r.data() + 2, name.data(), name.size());
    Put<std::uint32_t>(r, 100, fullDuplex ? 1u : 0u);
    Put<std::uint32_t>(r, 104, on ? 8u : 0u);
    Put<std::uint16_t>(r, 108, std::uint16_t(hwIndex));
    Put<std::uint16_t>(r, 110, std::uint16_t(devNumber));
    Put<std::uint32_t>(r, 116, 16000);
    r[120] = 16;
    Put<std::uint16_t>(r, 122, 1);
    r[124] = std::uint8_t(chans.size());
    for (std::size_t i = 0; i < chans.size(); ++i) {
        const std::size_t b = k.first + i * k.block;
        std::memcpy(r.data() + b, chans[i].name, strnlen(chans[i].name, 31));
        Put<std::uint16_t>(r, b + 32, std::uint16_t(i));
        Put<std::uint16_t>(r, b + 34, std::uint16_t(chans[i].number));
        Put<std::uint16_t>(r, b + 38, chans[i].enabled ? 1 : 0);
    }
    return r;
}

inline Record Output(int deviceId, bool selected, int volume) {
    Record r(116, 0);
    Put<std::uint16_t>(r, 0, 1);
    std::string name = "OutputDevice" + std::to_string(deviceId);
    std::memcpy(r.data() + 2, name.data(), name.size());
    Put<std::uint32_t>(r, 100, 0x82);
    Put<std::uint32_t>(r, 104, selected ? 1u : 0u);
    Put<std::uint16_t>(r, 108, std::uint16_t(deviceId));
    Put<std::uint16_t>(r, 110, std::uint16_t(volume));
    return r;
}

inline int OutputVolume(const Record& r) {
    std::uint16_t v;
    std::memcpy(&v, r.data() + 110, 2);
    return v;
}

inline void StoreConfig(const std::vector<Record>& ins, const std::vector<Record>& outs) {
    cfg::ProvisionalStore(ins, outs);
}

inline std::vector<Record> StoredOutputs() { return cfg::ProvisionalOutputs(); }

}  // namespace qel::sound::test
