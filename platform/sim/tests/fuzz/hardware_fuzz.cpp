// Outside input of the simulated hardware: the description text and WAV files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/hardware.h"
#include "sim/soundcard.h"
#include "sim/wav_file.h"

// The same bytes are tried as description text and as a WAV file; results are thrown away, only a
// crash or a sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto hw = qel::sim::HardwareDescription::parse(text);
    std::vector<std::string> errors;
    for (const auto& card : qel::sim::readSoundCards(hw, "/nonexistent-machine-root", errors)) {
        (void)card.maxCaptureChannels();
        // A frame of size * 977 makes the sampled frame vary with the input length, over the first
        // three sources of each card.
        for (unsigned ch = 0; ch < 3; ++ch) (void)card.source(ch).sample(size * 977, 8000);
    }
    qel::sim::WavData wav;
    std::string error;
    if (qel::sim::parseWav(data, size, wav, error))
        for (std::size_t f = 0; f < wav.frames() && f < 64; ++f) (void)wav.sample16(f, 0);
    return 0;
}
