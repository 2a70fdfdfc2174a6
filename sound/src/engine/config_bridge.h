// What the engine reads of the channel configuration, in one place: the record lists loaded
// from the registry and the fields of the records that the engine decides on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/sound_dev_par.h"

namespace qel::sound {

using ::SoundDevOutPar;
using ::SoundDevPar;

namespace cfg {

// The input records (device list) in list order; the list owns them.
class InputList {
public:
    InputList();
    ~InputList();
    InputList(const InputList&) = delete;
    InputList& operator=(const InputList&) = delete;
    // Loads the stored list (a missing key or value leaves it shorter). False, with the list
    // empty, when the list could not be made or the registry could not be read.
    bool Load();
    std::size_t size() const;
    SoundDevPar* at(std::size_t i) const;
    // The records themselves, for a host that edits them in place (the settings program).
    ::SoundDevList& list();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The output records (playback cards).
class OutputList {
public:
    OutputList();
    ~OutputList();
    OutputList(const OutputList&) = delete;
    OutputList& operator=(const OutputList&) = delete;
    bool Load();
    bool Save() const;  // false when nothing was stored
    std::size_t size() const;
    SoundDevOutPar* at(std::size_t i) const;
    ::SoundDevOutList& list();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

int Kind(const SoundDevPar* r);
bool SwitchedOn(const SoundDevPar* r);       // UseFlags bit 8
bool FullDuplex(const SoundDevPar* r);       // CapFlags bit 1
int HwIndex(const SoundDevPar* r);
int DevNumber(const SoundDevPar* r);
int ChannelCount(const SoundDevPar* r);      // blocks in use
int EnabledChannels(const SoundDevPar* r);   // of the blocks in use, those with ChanFlags bit 1
bool ChanEnabled(const SoundDevPar* r, int i);
int ChanNumber(const SoundDevPar* r, int i);
int ChanIndex(const SoundDevPar* r, int i);
const char* ChanName(const SoundDevPar* r, int i);  // null outside the blocks in use

bool OutSelected(const SoundDevOutPar* o);   // UseFlags bit 1
int OutDeviceId(const SoundDevOutPar* o);
int OutVolume(const SoundDevOutPar* o);
void SetOutVolume(SoundDevOutPar* o, int percent);

// What the library writes back of the configuration it read: only what it changed itself, each
// alone, so that changes made by the settings program meanwhile stay. Neither holds up its caller
// while another process writes the registry (they are stored as soon as it is free).
// "totalnumber" made to count the stored device list, in one transaction with that list.
void SaveChannelTotal();
void SaveOutputVolume(const SoundDevOutPar* o);  // the stored record's Volume, by the record's Name

// Number of wave-out devices of the machine (waveOutGetNumDevs).
unsigned WaveOutDeviceCount();
// Tests replace the count with their own function; null restores the machine's.
void SetWaveOutCountForTest(unsigned (*fn)());

}  // namespace cfg
}  // namespace qel::sound
