// The configuration in the registry (HKEY_LOCAL_MACHINE): the device and output lists, the first
// global channel number, and the numbering of the enabled channels.
#pragma once
#include "config/sound_dev_par.h"

class TRegistry;

inline constexpr const char* kSoundKey = "\\Software\\zq\\qel\\QEL_Sound";
inline constexpr const char* kSoundSaveKey = "\\Software\\zq\\qel\\QEL_Sound_Save";
inline constexpr const char* kSoundChannelsKey = "\\Software\\zq\\qel\\SoundChannels";
inline constexpr const char* kListSoundDev = "ListSoundDev";
inline constexpr const char* kListSoundDevOut = "ListSoundDevOut";
inline constexpr const char* kBaseNumber = "basenumber";
inline constexpr const char* kTotalNumber = "totalnumber";

// Empties the list (without freeing what it held) and loads the records named by "ListSoundDev",
// in its order: from the key reg has open, or, with reg null, from the device key opened
// read-only (the list stays empty when it is missing). Missing values and empty names are
// skipped; a record is extended with zeros or cut to its kind's size, and its texts end inside
// their fields. False (and the list possibly incomplete) when the key exists but could not be
// opened, as when the registry is busy past its time-out or damaged; a missing key is no
// failure. A caller that gets false must not write the list back.
bool ReadSoundDevList(TRegistry* reg, SoundDevList* list);
// The same for "ListSoundDevOut" and the 116-byte output records.
bool ReadSoundDevOutList(TRegistry* reg, SoundDevOutList* list);
bool LoadSoundDevList(SoundDevList* list);
bool LoadSoundDevOutList(SoundDevOutList* list);

// Writes every record under its name, then "ListSoundDev", then "totalnumber" (the enabled
// channels of switched-on devices). Values of records no longer listed stay. Gives false when
// something could not be written (nothing is reported).
bool WriteSoundDevList(const SoundDevList* list);
bool WriteSoundDevOutList(const SoundDevOutList* list);
bool SaveSoundDevList(const SoundDevList* list);
bool SaveSoundDevOutList(const SoundDevOutList* list);

// "basenumber": 0 when the key or the value is missing.
int ReadBaseNumber();
bool WriteBaseNumber(int n);

// Numbers the enabled channels of switched-on devices from "basenumber" upward, in list order;
// channels of switched-off devices get 0 and their device keeps its FirstChannel. The base is
// taken into 1..65535, and a channel that would pass 65535 stays unnumbered (0).
SoundDevList* NumberGlobalChannels(SoundDevList* list);
// The same from a given base (for callers that already hold it).
SoundDevList* NumberGlobalChannelsFrom(SoundDevList* list, int base);
// Enabled channels of switched-on devices: the "totalnumber" of a save.
int CountNumberedChannels(const SoundDevList* list);
