// What the conversion and mixer code takes from the channel configuration: the format fields of
// a device record, the wave-format builders and the error sink.
#pragma once
#include <cstdint>
#include <functional>

#include "win/mmreg.h"

class SoundDevPar;

namespace qel::sound::convcfg {

struct DeviceFormat {
    int kind = 0;
    std::uint32_t rate = 0;
    int bits = 0;
    int formatTag = 0;
};

// The kind, rate, bits and format tag of a device record; false for a null record.
bool ReadDeviceFormat(const SoundDevPar* rec, DeviceFormat& out);

// Mono PCM of the given bits and rate into pcm (20 bytes), the coded format into target (84).
void MakeConvFormats(int bits, std::uint32_t rate, int formatTag, WAVEFORMATEX* pcm, WAVEFORMATEX* target);

// The error sink.
void ShowError(const char* text);

// For tests: also hands every text given to the sink to an observer (null to stop).
void SetErrorObserver(std::function<void(const char*)> observer);

}  // namespace qel::sound::convcfg
