#include "config/sound_lists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "win/registry.h"
#include "win/sync.h"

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

// How a read went: a value (or key) that is not there is no failure; a store that could not be
// read is one, and the whole load is then tried again or given up.
enum class Read { Ok, Missing, Failed };

Read queryValue(HKEY key, const char* name, DWORD& type, std::vector<BYTE>& out) {
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return Read::Missing;
    if (rc != ERROR_SUCCESS) return Read::Failed;
    out.assign(size, 0);
    if (size == 0) return Read::Ok;
    rc = RegQueryValueExA(key, name, nullptr, &type, out.data(), &size);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_MORE_DATA) return Read::Missing;  // changed meanwhile
    if (rc != ERROR_SUCCESS) return Read::Failed;
    out.resize(size);
    return Read::Ok;
}

// One stored record whole; Missing also for an empty value or one of another type.
Read readRecord(HKEY key, const std::string& name, std::vector<BYTE>& out) {
    DWORD type = REG_NONE;
    Read r = queryValue(key, name.c_str(), type, out);
    if (r == Read::Ok && (out.empty() || (type != REG_BINARY && type != REG_NONE))) return Read::Missing;
    return r;
}

// The text of a list value up to its first zero; a missing value or one of another type is an
// empty list.
Read readListText(HKEY key, const char* name, std::string& text) {
    text.clear();
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
    Read r = queryValue(key, name, type, bytes);
    if (r != Read::Ok) return r == Read::Missing ? Read::Ok : r;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Read::Ok;
    text.assign(bytes.begin(), bytes.end());
    if (auto z = text.find('\0'); z != std::string::npos) text.resize(z);
    return Read::Ok;
}

Read readFourBytes(HKEY key, const char* name, int& value) {
    value = 0;
    DWORD type = REG_NONE;
    std::vector<BYTE> le;
    Read r = queryValue(key, name, type, le);
    if (r != Read::Ok) return r == Read::Missing ? Read::Ok : r;
    if (le.size() != 4 || (type != REG_BINARY && type != REG_DWORD)) return Read::Ok;
    value = static_cast<int>(static_cast<DWORD>(le[0]) | static_cast<DWORD>(le[1]) << 8 |
                             static_cast<DWORD>(le[2]) << 16 | static_cast<DWORD>(le[3]) << 24);
    return Read::Ok;
}

// Appends the records that the list value names, in its order; false when the store could not be
// read (the list then holds what was read so far).
bool readDevices(HKEY key, SoundDevList* list) {
    std::string text;
    if (readListText(key, kListSoundDev, text) == Read::Failed) return false;
    for (const auto& name : splitNames(text)) {
        std::vector<BYTE> bytes;
        Read r = readRecord(key, name, bytes);
        if (r == Read::Failed) return false;
        if (r == Read::Missing) continue;
        SoundDevPar* rec = SoundDevPar::Allocate(bytes.size());
        if (!rec) return true;  // out of memory: the records read so far
        std::memcpy(SoundDevPar::Bytes(rec), bytes.data(), bytes.size());
        rec = SoundDevPar::Normalize(rec, bytes.size());
        if (!rec) return true;
        // A record that does not fit its kind is shown brought to shape, never saved so.
        if (const std::string why = SoundDevPar::StoredDamage(bytes.data(), bytes.size()); !why.empty())
            NoteStoredDamage(rec, why, name);
        list->push_back(rec);
    }
    return true;
}

bool readOutputs(HKEY key, SoundDevOutList* list) {
    std::string text;
    if (readListText(key, kListSoundDevOut, text) == Read::Failed) return false;
    for (const auto& name : splitNames(text)) {
        std::vector<BYTE> bytes;
        Read r = readRecord(key, name, bytes);
        if (r == Read::Failed) return false;
        if (r == Read::Missing) continue;
        SoundDevOutPar* rec = NewSoundDevOutPar();
        if (!rec) return true;
        std::memcpy(rec, bytes.data(), std::min(bytes.size(), sizeof(SoundDevOutPar)));
        rec->Name[31] = 0;
        rec->Product[63] = 0;
        if (const std::string why = StoredOutputDamage(bytes.size()); !why.empty()) NoteStoredDamage(rec, why, name);
        list->push_back(rec);
    }
    return true;
}

// One registry transaction; closing it without a commit rolls it back.
class StoreTransaction {
public:
    StoreTransaction() : h_(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr)) {}
    ~StoreTransaction() {
        if (ok()) CloseHandle(h_);
    }
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;
    bool ok() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return h_; }
    bool commit() { return CommitTransaction(h_) != 0; }

private:
    HANDLE h_;
};

// A key opened read-only in a transaction; absent when the key is not there.
class SnapshotKey {
public:
    SnapshotKey(HANDLE tx, const char* path)
        : rc_(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &h_, tx, nullptr)) {}
    ~SnapshotKey() {
        if (h_) RegCloseKey(h_);
    }
    SnapshotKey(const SnapshotKey&) = delete;
    SnapshotKey& operator=(const SnapshotKey&) = delete;
    HKEY get() const { return h_; }
    bool absent() const { return rc_ == ERROR_FILE_NOT_FOUND; }
    bool failed() const { return rc_ != ERROR_SUCCESS && !absent(); }
    bool damaged() const { return rc_ == ERROR_BADDB; }

private:
    HKEY h_ = nullptr;
    LONG rc_;
};

// How often a load that found the store unreadable is tried in all. Each try has already waited
// on the store's busy time-out where that helps, so the tries follow one another at once.
constexpr int kLoadAttempts = 3;

// Runs read (which fills what it is given from the keys of one snapshot, and first empties it)
// until a try reads the store; false when none did.
template <class ReadFn>
bool loadSnapshot(ReadFn read) {
    for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
        StoreTransaction tx;
        if (!tx.ok()) continue;
        SnapshotKey sound(tx.handle(), kSoundKey);
        if (sound.damaged()) return false;  // tried again, it would only fail again
        if (sound.failed()) continue;
        SnapshotKey channels(tx.handle(), kSoundChannelsKey);
        if (channels.failed()) continue;
        if (read(sound.get(), channels.get())) return true;
    }
    return false;
}

std::string boundedName(const char* field) { return std::string(field, strnlen(field, 31)); }


// Writes, inside the transaction, every record, the list text and "totalnumber".
bool writeDevices(HANDLE tx, const SoundDevList& list) {
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    reg.Transaction = tx;
    if (!reg.OpenKey(kSoundKey, true)) return false;
    std::string names;
    for (const SoundDevPar* rec : list) {
        if (!rec) continue;
        std::string name = boundedName(SoundDevPar::GetName(rec));
        // A damaged record keeps its stored value and the name it has there; a record of an
        // unknown kind has no size to write either.
        if (IsStoredDamaged(rec)) name = StoredNameOf(rec);
        else if (DWORD size = SoundDevPar::GetRecordSize(rec))
            reg.WriteBinaryData(name, rec, static_cast<int>(size));
        if (!names.empty()) names += ',';
        names += name;
    }
    reg.WriteString(kListSoundDev, names);
    if (!reg.OpenKey(kSoundChannelsKey, true)) return false;
    WriteNumberValue(reg, kTotalNumber, CountNumberedChannels(&list));
    return true;
}

bool writeOutputs(HANDLE tx, const SoundDevOutList& list) {
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    reg.Transaction = tx;
    if (!reg.OpenKey(kSoundKey, true)) return false;
    std::string names;
    for (const SoundDevOutPar* rec : list) {
        if (!rec) continue;
        std::string name = boundedName(rec->Name);
        if (IsStoredDamaged(rec)) name = StoredNameOf(rec);  // kept as it is stored
        else reg.WriteBinaryData(name, rec, static_cast<int>(sizeof(SoundDevOutPar)));
        if (!names.empty()) names += ',';
        names += name;
    }
    reg.WriteString(kListSoundDevOut, names);
    return true;
}

// Runs write in one transaction and commits it: the store holds all of it or none.
template <class Write>
bool saveAsOneUnit(Write write) {
    StoreTransaction tx;
    if (!tx.ok()) return false;
    try {
        if (!write(tx.handle())) return false;
    } catch (const ERegistryException&) {
        return false;
    }
    return tx.commit();
}

}  // namespace

bool ReadSoundDevList(TRegistry* reg, SoundDevList* list) {
    if (!list) return false;
    list->clear();
    if (reg) return readDevices(reg->CurrentKey(), list);
    return loadSnapshot([&](HKEY sound, HKEY) {
        FreeParList(list);
        return !sound || readDevices(sound, list);
    });
}

bool ReadSoundDevOutList(TRegistry* reg, SoundDevOutList* list) {
    if (!list) return false;
    list->clear();
    if (reg) return readOutputs(reg->CurrentKey(), list);
    return loadSnapshot([&](HKEY sound, HKEY) {
        FreeParList(list);
        return !sound || readOutputs(sound, list);
    });
}

bool LoadSoundDevList(SoundDevList* list) { return ReadSoundDevList(nullptr, list); }

bool ReadStoredValues(TRegistry& reg, const char* listName, std::vector<StoredValue>* out) {
    if (!out) return false;
    out->clear();
    std::string text;
    if (readListText(reg.CurrentKey(), listName, text) == Read::Failed) return false;
    for (const auto& name : splitNames(text)) {
        std::vector<BYTE> bytes;
        const Read r = readRecord(reg.CurrentKey(), name, bytes);
        if (r == Read::Failed) return false;
        if (r == Read::Ok) out->push_back({name, std::string(bytes.begin(), bytes.end())});
    }
    return true;
}
bool LoadSoundDevOutList(SoundDevOutList* list) { return ReadSoundDevOutList(nullptr, list); }

bool LoadStoredSoundConfig(StoredSoundConfig* cfg) {
    if (!cfg) return false;
    cfg->devices.clear();
    cfg->outputs.clear();
    return loadSnapshot([&](HKEY sound, HKEY channels) {
        FreeParList(&cfg->devices);
        FreeParList(&cfg->outputs);
        cfg->baseNumber = cfg->totalNumber = 0;
        if (sound && (!readDevices(sound, &cfg->devices) || !readOutputs(sound, &cfg->outputs)))
            return false;
        return !channels || (readFourBytes(channels, kBaseNumber, cfg->baseNumber) == Read::Ok &&
                             readFourBytes(channels, kTotalNumber, cfg->totalNumber) == Read::Ok);
    });
}

bool WriteSoundDevList(const SoundDevList* list) {
    if (!list) return false;
    return saveAsOneUnit([&](HANDLE tx) { return writeDevices(tx, *list); });
}

bool WriteSoundDevOutList(const SoundDevOutList* list) {
    if (!list) return false;
    return saveAsOneUnit([&](HANDLE tx) { return writeOutputs(tx, *list); });
}

bool SaveSoundDevList(const SoundDevList* list) { return WriteSoundDevList(list); }
bool SaveSoundDevOutList(const SoundDevOutList* list) { return WriteSoundDevOutList(list); }

bool SaveSoundConfig(const SoundDevList* devices, const SoundDevOutList* outputs) {
    if (!devices || !outputs) return false;
    return saveAsOneUnit([&](HANDLE tx) { return writeDevices(tx, *devices) && writeOutputs(tx, *outputs); });
}

bool SyncChannelTotal() {
    // Read first from a snapshot, so a total that already matches its list never waits for a writer.
    int stored = -1;
    SoundDevList list;
    const bool known = loadSnapshot([&](HKEY sound, HKEY channels) {
        FreeParList(&list);
        stored = -1;
        if (sound && !readDevices(sound, &list)) return false;
        if (channels && readFourBytes(channels, kTotalNumber, stored) != Read::Ok) return false;
        return true;
    });
    const int counted = CountNumberedChannels(&list);
    FreeParList(&list);
    if (known && stored == counted) return true;
    // Read again and written in one transaction that writes first, so the total counts the list
    // stored beside it even when a save slips in between.
    return saveAsOneUnit([&](HANDLE tx) {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        reg.Transaction = tx;
        if (!reg.OpenKey(kSoundChannelsKey, true)) return false;
        SoundDevList current;
        struct Freer {
            SoundDevList& l;
            ~Freer() { FreeParList(&l); }
        } freer{current};
        {
            SnapshotKey sound(tx, kSoundKey);
            if (sound.failed()) return false;
            if (sound.get() && !readDevices(sound.get(), &current)) return false;
        }
        int now = -1;
        if (readFourBytes(reg.CurrentKey(), kTotalNumber, now) != Read::Ok) return false;
        const int total = CountNumberedChannels(&current);
        if (now == total) return true;
        WriteNumberValue(reg, kTotalNumber, total);
        return true;
    });
}

bool WriteOutputVolume(const char* name, int volume) {
    if (!name || !*name) return false;
    const std::string value = boundedName(name);
    // An unchanged volume is only read, so it never waits for a writer.
    int stored = -1;
    const bool known = loadSnapshot([&](HKEY sound, HKEY) {
        std::vector<BYTE> bytes;
        const Read r = sound ? readRecord(sound, value, bytes) : Read::Missing;
        if (r == Read::Ok) {
            SoundDevOutPar rec{};
            std::memcpy(&rec, bytes.data(), std::min(bytes.size(), sizeof rec));
            stored = rec.Volume;
        }
        return r != Read::Failed;
    });
    if (known && stored == static_cast<WORD>(volume)) return true;
    // Read again and written in one transaction that writes first, so no save slips in between.
    return saveAsOneUnit([&](HANDLE tx) {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        reg.Transaction = tx;
        if (!reg.OpenKey(kSoundKey, true)) return false;
        std::vector<BYTE> bytes;
        if (readRecord(reg.CurrentKey(), value, bytes) != Read::Ok) return false;
        SoundDevOutPar rec{};
        std::memcpy(&rec, bytes.data(), std::min(bytes.size(), sizeof rec));
        if (rec.Volume == static_cast<WORD>(volume)) return true;
        rec.Volume = static_cast<WORD>(volume);
        bytes.resize(std::max(bytes.size(), sizeof rec));
        std::memcpy(bytes.data(), &rec, sizeof rec);
        reg.WriteBinaryData(value, bytes.data(), static_cast<int>(bytes.size()));
        return true;
    });
}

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
    try {
        WriteNumberValue(reg, kBaseNumber, n);
        return true;
    } catch (const ERegistryException&) {
        return false;
    }
}

SoundDevList* NumberGlobalChannelsFrom(SoundDevList* list, int base) {
    if (!list) return list;
    // A damaged record keeps its stored bytes, so its channels keep the numbers the centre reads
    // from them: nobody else gets those numbers.
    std::set<long> held;
    for (const SoundDevPar* rec : *list) {
        if (!rec || !IsStoredDamaged(rec) || !SoundDevPar::IsEnabled(rec)) continue;
        for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i)
            if (SoundDevPar::IsChanEnabled(rec, i) && SoundDevPar::GetChanNumber(rec, i) > 0)
                held.insert(SoundDevPar::GetChanNumber(rec, i));
    }
    long n = std::clamp(base, 1, 65535);
    for (SoundDevPar* rec : *list) {
        if (!rec || IsStoredDamaged(rec)) continue;
        if (!SoundDevPar::IsEnabled(rec)) {
            for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i) SoundDevPar::SetChanNumber(rec, i, 0);
            continue;
        }
        int first = 0;
        for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i) {
            if (SoundDevPar::IsChanEnabled(rec, i)) while (held.count(n)) ++n;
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

void WriteNumberValue(TRegistry& reg, const char* name, int n) {
    const auto v = static_cast<DWORD>(n);
    const BYTE le[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                        static_cast<BYTE>(v >> 24)};
    reg.WriteBinaryData(name, le, 4);
}
