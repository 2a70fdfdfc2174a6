#include "config/sound_lists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win/registry.h"

namespace {

std::vector<std::string> splitNames(const std::string& text) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos) j = text.size();
        if (j > i) names.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return names;
}

// Reads one binary value whole; false when it is missing, empty, of another type or changed
// size meanwhile.
bool readValue(TRegistry& reg, const std::string& name, std::vector<BYTE>& out) {
    try {
        int size = reg.GetDataSize(name);
        if (size <= 0) return false;
        out.assign(static_cast<size_t>(size), 0);
        return reg.ReadBinaryData(name, out.data(), size) == size;
    } catch (const ERegistryException&) {
        return false;
    }
}

// Runs body on reg when given, else on a registry of its own with the key opened read-only.
// False when the key exists but could not be opened (the registry could not be read); a missing
// key runs nothing and is no failure.
template <class Body>
bool withReadKey(TRegistry* reg, Body body) {
    if (reg) {
        body(*reg);
        return true;
    }
    TRegistry own(KEY_READ);
    own.RootKey = HKEY_LOCAL_MACHINE;
    if (own.OpenKeyReadOnly(kSoundKey)) {
        body(own);
        return true;
    }
    // Asked again for the reason: only an absent key (or an absent key above it) is an empty list.
    HKEY h = nullptr;
    const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSoundKey, 0, KEY_READ, &h);
    if (rc == ERROR_SUCCESS) {
        RegCloseKey(h);
        return false;  // it could not be opened a moment ago: the read is not to be trusted
    }
    return rc == ERROR_FILE_NOT_FOUND;
}

std::string listText(TRegistry& reg, const char* name) {
    try {
        return reg.ReadString(name);
    } catch (const ERegistryException&) {
        return std::string();
    }
}

std::string boundedName(const char* field) { return std::string(field, strnlen(field, 31)); }

bool writeTotal(int total) {
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKey(kSoundChannelsKey, true)) return false;
    try {
        auto v = static_cast<DWORD>(total);
        BYTE le[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                      static_cast<BYTE>(v >> 24)};
        reg.WriteBinaryData(kTotalNumber, le, 4);
        return true;
    } catch (const ERegistryException&) {
        return false;
    }
}

}  // namespace

bool ReadSoundDevList(TRegistry* reg, SoundDevList* list) {
    if (!list) return false;
    list->clear();
    return withReadKey(reg, [&](TRegistry& r) {
        for (const auto& name : splitNames(listText(r, kListSoundDev))) {
            std::vector<BYTE> bytes;
            if (!readValue(r, name, bytes)) continue;
            SoundDevPar* rec = SoundDevPar::Allocate(bytes.size());
            if (!rec) return;
            std::memcpy(SoundDevPar::Bytes(rec), bytes.data(), bytes.size());
            rec = SoundDevPar::Normalize(rec, bytes.size());
            if (!rec) return;
            list->push_back(rec);
        }
    });
}

bool ReadSoundDevOutList(TRegistry* reg, SoundDevOutList* list) {
    if (!list) return false;
    list->clear();
    return withReadKey(reg, [&](TRegistry& r) {
        for (const auto& name : splitNames(listText(r, kListSoundDevOut))) {
            std::vector<BYTE> bytes;
            if (!readValue(r, name, bytes)) continue;
            SoundDevOutPar* rec = NewSoundDevOutPar();
            if (!rec) return;
            std::memcpy(rec, bytes.data(), std::min(bytes.size(), sizeof(SoundDevOutPar)));
            rec->Name[31] = 0;
            rec->Product[63] = 0;
            list->push_back(rec);
        }
    });
}

bool LoadSoundDevList(SoundDevList* list) { return ReadSoundDevList(nullptr, list); }
bool LoadSoundDevOutList(SoundDevOutList* list) { return ReadSoundDevOutList(nullptr, list); }

bool WriteSoundDevList(const SoundDevList* list) {
    if (!list) return false;
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKey(kSoundKey, true)) return false;
    std::string names;
    try {
        for (const SoundDevPar* rec : *list) {
            if (!rec) continue;
            std::string name = boundedName(SoundDevPar::GetName(rec));
            // A record of an unknown kind has no size to write: its stored value is kept as it is.
            if (DWORD size = SoundDevPar::GetRecordSize(rec))
                reg.WriteBinaryData(name, rec, static_cast<int>(size));
            if (!names.empty()) names += ',';
            names += name;
        }
        reg.WriteString(kListSoundDev, names);
    } catch (const ERegistryException&) {
        return false;
    }
    reg.CloseKey();
    return writeTotal(CountNumberedChannels(list));
}

bool WriteSoundDevOutList(const SoundDevOutList* list) {
    if (!list) return false;
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKey(kSoundKey, true)) return false;
    std::string names;
    try {
        for (const SoundDevOutPar* rec : *list) {
            if (!rec) continue;
            std::string name = boundedName(rec->Name);
            reg.WriteBinaryData(name, rec, static_cast<int>(sizeof(SoundDevOutPar)));
            if (!names.empty()) names += ',';
            names += name;
        }
        reg.WriteString(kListSoundDevOut, names);
    } catch (const ERegistryException&) {
        return false;
    }
    return true;
}

bool SaveSoundDevList(const SoundDevList* list) { return WriteSoundDevList(list); }
bool SaveSoundDevOutList(const SoundDevOutList* list) { return WriteSoundDevOutList(list); }

int ReadBaseNumber() {
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKeyReadOnly(kSoundChannelsKey)) return 0;
    DWORD type = reg.GetDataType(kBaseNumber);
    if (reg.GetDataSize(kBaseNumber) != 4 || (type != REG_BINARY && type != REG_DWORD)) return 0;
    DWORD size = 4;
    BYTE le[4] = {};
    if (RegQueryValueExA(reg.CurrentKey(), kBaseNumber, nullptr, nullptr, le, &size) != ERROR_SUCCESS ||
        size != 4)
        return 0;
    return static_cast<int>(static_cast<DWORD>(le[0]) | static_cast<DWORD>(le[1]) << 8 |
                            static_cast<DWORD>(le[2]) << 16 | static_cast<DWORD>(le[3]) << 24);
}

bool WriteBaseNumber(int n) {
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKey(kSoundChannelsKey, true)) return false;
    auto v = static_cast<DWORD>(n);
    BYTE le[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                  static_cast<BYTE>(v >> 24)};
    try {
        reg.WriteBinaryData(kBaseNumber, le, 4);
        return true;
    } catch (const ERegistryException&) {
        return false;
    }
}

SoundDevList* NumberGlobalChannelsFrom(SoundDevList* list, int base) {
    if (!list) return list;
    long n = std::clamp(base, 1, 65535);
    for (SoundDevPar* rec : *list) {
        if (!rec) continue;
        if (!SoundDevPar::IsEnabled(rec)) {
            for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i) SoundDevPar::SetChanNumber(rec, i, 0);
            continue;
        }
        int first = 0;
        for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i) {
            if (SoundDevPar::IsChanEnabled(rec, i) && n <= 65535) {
                SoundDevPar::SetChanNumber(rec, i, static_cast<int>(n));
                if (first == 0) first = static_cast<int>(n);
                ++n;
            } else {
                SoundDevPar::SetChanNumber(rec, i, 0);
            }
        }
        SoundDevPar::SetFirstChannel(rec, first);
    }
    return list;
}

SoundDevList* NumberGlobalChannels(SoundDevList* list) {
    return NumberGlobalChannelsFrom(list, ReadBaseNumber());
}

int CountNumberedChannels(const SoundDevList* list) {
    int total = 0;
    if (!list) return 0;
    for (const SoundDevPar* rec : *list)
        if (rec && SoundDevPar::IsEnabled(rec)) total += SoundDevPar::CountEnabledChannels(rec);
    return total;
}
