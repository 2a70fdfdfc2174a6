// The configuration in the registry (HKEY_LOCAL_MACHINE): the device and output lists, the first
// global channel number, and the numbering of the enabled channels.
#pragma once
#include <string>
#include <vector>

#include "config/sound_dev_par.h"

class TRegistry;

inline constexpr const char* kSoundKey = "\\Software\\zq\\qel\\QEL_Sound";
inline constexpr const char* kSoundSaveKey = "\\Software\\zq\\qel\\QEL_Sound_Save";
inline constexpr const char* kSoundChannelsKey = "\\Software\\zq\\qel\\SoundChannels";
inline constexpr const char* kListSoundDev = "ListSoundDev";
inline constexpr const char* kListSoundDevOut = "ListSoundDevOut";
inline constexpr const char* kBaseNumber = "basenumber";
inline constexpr const char* kTotalNumber = "totalnumber";

// Saving and loading: each save is one registry transaction, so the store always holds one whole
// configuration, the old or the new one, whatever happens to the writing process; each load reads
// one snapshot of the store and never waits for a writer.
//
// Empties the list (without freeing what it held) and loads the records named by "ListSoundDev",
// in its order: from the key reg has open, or, with reg null, from the device key read in one
// snapshot (the list stays empty when the key is missing). Missing values and empty names are
// skipped; a record is extended with zeros or cut to its kind's size, and its texts end inside
// their fields. A record whose stored bytes do not fit (StoredDamage) is noted as damaged: saves
// leave its stored value, under its stored name, as it is (NoteStoredDamage). A load whose store could not be read (busy past its time-out) is tried
// again, a damaged store not; false, with the list empty or incomplete, when it still fails. A missing key is no
// failure. A caller that gets false must not write the list back.
bool ReadSoundDevList(TRegistry* reg, SoundDevList* list);
// The same for "ListSoundDevOut" and the 116-byte output records.
bool ReadSoundDevOutList(TRegistry* reg, SoundDevOutList* list);
bool LoadSoundDevList(SoundDevList* list);
bool LoadSoundDevOutList(SoundDevOutList* list);

// A record value as it is stored: the name the list gives it and its bytes.
struct StoredValue {
    std::string name;
    std::string bytes;
};
// The values that the list value listName (kListSoundDev or kListSoundDevOut) of the key reg has
// open names, in its order, with their bytes as stored; the values the loaders skip (missing,
// empty, not binary) are skipped. For a copy that keeps every record as it was stored. False when
// the store could not be read.
bool ReadStoredValues(TRegistry& reg, const char* listName, std::vector<StoredValue>* out);

// Writes every record under its name, "ListSoundDev" and "totalnumber" (the enabled channels of
// switched-on devices) in one transaction. Values of records no longer listed stay, and so do the
// values of damaged records (which keep their stored names in the list). Gives false, with nothing
// written, when something could not be written (nothing is reported).
bool WriteSoundDevList(const SoundDevList* list);
bool WriteSoundDevOutList(const SoundDevOutList* list);
bool SaveSoundDevList(const SoundDevList* list);
bool SaveSoundDevOutList(const SoundDevOutList* list);
// Both lists and "totalnumber" in one transaction.
bool SaveSoundConfig(const SoundDevList* devices, const SoundDevOutList* outputs);

// The stored configuration as one snapshot: both lists with the two numbers beside them. The
// caller frees the lists (FreeParList).
struct StoredSoundConfig {
    SoundDevList devices;
    SoundDevOutList outputs;
    int baseNumber = 0;   // 0 when missing
    int totalNumber = 0;  // 0 when missing
};
// Loads it as LoadSoundDevList does (tried again when the store could not be read); false when it
// still could not be read.
bool LoadStoredSoundConfig(StoredSoundConfig* cfg);

// For a program that uses the stored configuration without owning it (the capture library): each
// writes one thing alone and leaves everything else as it is stored.
// Makes "totalnumber" count the stored device list: read with the list in one transaction and
// written, from that list, only when it differs (so a matching total never waits for a writer).
// A total is never written from a list held elsewhere, which may be older than the stored one.
bool SyncChannelTotal();
// The Volume of the stored output record named name (read and written in one transaction); false
// when no such record is stored or it could not be written.
bool WriteOutputVolume(const char* name, int volume);

// Writes n as the 4 little-endian bytes of "basenumber" and "totalnumber" under the key reg has
// open (in its transaction, when it has one); throws ERegistryException when it cannot.
void WriteNumberValue(TRegistry& reg, const char* name, int n);

// "basenumber": 0 when the key or the value is missing.
int ReadBaseNumber();
bool WriteBaseNumber(int n);

// Numbers the enabled channels of switched-on devices from "basenumber" upward, in list order;
// channels of switched-off devices get 0 and their device keeps its FirstChannel. The base is
// taken into 1..65535, and a channel that would pass 65535 stays unnumbered (0). A record noted as
// damaged (IsStoredDamaged) is left as it is: a save keeps its stored bytes, so its enabled
// channels keep their numbers, and those numbers are skipped for the others.
SoundDevList* NumberGlobalChannels(SoundDevList* list);
// The same from a given base (for callers that already hold it).
SoundDevList* NumberGlobalChannelsFrom(SoundDevList* list, int base);
// Enabled channels of switched-on devices: the "totalnumber" of a save.
int CountNumberedChannels(const SoundDevList* list);
