// What a device says when it refuses to capture: a host only sees channels that never deliver,
// so every refusal is a line on the library's log ("qelsound: <device>: <reason>"), once per
// device and reason, in every host. A kind that has an error-sink text for the refusal hands it
// on as well, to the handler a host set (the settings program shows it in a message box).
#pragma once
#include <string>

class SoundDevPar;

namespace qel::sound {

// The device of a record as the log names it: its kind, caption, device number and the global
// numbers of its enabled channels, e.g. `sound card "Simulated Sound Card 0" (device 1,
// channels 1, 2)`.
std::string DeviceNamed(const SoundDevPar* rec);
// One channel of it (block index): `TW6816 card "TW6816" (device 6), channel 10 "Lobby"`.
std::string ChannelNamed(const SoundDevPar* rec, int block);

// "<who>: <reason>" on the log once; sinkText (Windows-1251), when given, to the error sink.
void SayRefused(const std::string& who, const std::string& reason, const char* sinkText = nullptr);

// A device the library looks for and lacks (unplugged, not connected, offline, not there): its
// channels stay listed and silent. "<who>: <what>" on the log once while it is missing, however
// often it is opened or polled; sinkText (Windows-1251), when given, to the error sink every
// time. Every kind says so here, so each says it alike.
void SayMissing(const std::string& who, const std::string& what, const char* sinkText = nullptr);
// The device named who is there: when it was said missing, "<who>: back: <how>" once (and a
// later loss is said again). Nothing for a device never said missing.
void SayFound(const std::string& who, const std::string& how = "it is there again and captures");
// Forgets which devices were said missing (each test case starts with none).
void ForgetMissingForTest();

// After OpenDeviceStream (rec) gave 0: no codec converts the record's PCM into its format, so
// what who captures is metered but never delivered. (The stream handed its own text to the error
// sink.)
void SayNoStream(const std::string& who, const SoundDevPar* rec);

}  // namespace qel::sound
