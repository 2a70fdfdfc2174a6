// Simulated sound cards, described in the machine's hardware description (sim/hardware.h), one
// [soundcard] section per card, in device order:
//
//   [soundcard]
//   name     = Sim Card A            product name (at most 31 characters)
//   channels = 2                     channel count the card reports (0..65535; 0 and 65535
//                                    are reported as they are, and capture then takes 1 or 2)
//   rates    = 8000, 16000           sample rates the card accepts (default 8000, 11025, 16000,
//                                    22050, 44100)
//   bits     = 8, 16                 sample sizes the card accepts (default 8, 16)
//   duplex   = full                  full: capture and playback open together; half: one at a time
//   input    = yes                   the card has a wave-in side
//   output   = yes                   the card has a wave-out side
//   volume   = yes                   the wave-out side has a volume control
//   mixer    = yes                   the card has a mixer
//   mixer.selector = mux             recording selector: mux (one source), mixer (several) or
//                                    none
//   mixer.capture  = microphone, line    source lines of the recording mixer
//                                        (microphone, line, cd, aux, analog, synth)
//   mixer.playback = wave, cd            source lines of the playback mixer (wave, cd, line, ...)
//   source0  = tone 440 50           what channel 0 hears (source1 for channel 1, ...):
//                silence
//                tone FREQ LEVEL     a sine of FREQ Hz, peak LEVEL percent of full scale
//                wav FILE [CHANNEL]  a PCM WAV file (relative to the machine root), looped
//                script STEP; STEP;  looped steps "MS silence" or "MS tone FREQ LEVEL"
//   record   = played.wav            the wave-out side also writes what it played to this file
//
// Every value is checked; a bad value is reported and the default used instead.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hardware.h"
#include "sim/wav_file.h"
#include "win/types.h"

namespace qel::sim {

// A card's capture side writes what it hears into the queued wave-in buffers as it hears it. While
// none is queued it keeps only the last kCaptureHoldMs it heard: what came before is lost, and the
// device's sample count (waveInGetPosition) goes on over it.
inline constexpr std::uint32_t kCaptureHoldMs = 20;

// What one channel of a simulated card hears.
class QEL_PLATFORM_API SignalSource {
public:
    enum class Kind { Silence, Tone, Wav, Script };
    struct Step {
        std::uint32_t ms = 0;
        bool tone = false;
        double freq = 0;
        double level = 0;  // percent of full scale
    };

    SignalSource() = default;
    SignalSource(const SignalSource& o) { *this = o; }
    SignalSource& operator=(const SignalSource& o);
    static SignalSource silence() { return {}; }
    static SignalSource tone(double freq, double levelPercent);
    // Parses the text of a sourceN key; base is the folder relative file names start from.
    static SignalSource parse(std::string_view text, const std::filesystem::path& base,
                              std::string& error);

    Kind kind() const { return kind_; }
    // The signed 16-bit sample at frame f (counted from the device's opening) at the given rate.
    std::int16_t sample(std::uint64_t frame, std::uint32_t rate) const;
    // The samples of frames frame .. frame + n - 1, written one every stride places of out (one
    // channel of interleaved frames); the same values as sample() gives one by one.
    void fill(std::uint64_t frame, std::uint32_t rate, std::int16_t* out, std::size_t n,
              std::size_t stride = 1) const;

private:
    static std::int16_t toneSample(double freq, double level, std::uint64_t frame,
                                   std::uint32_t rate);
    // The tone's cycle at rate (a ToneCycle), kept for the next call; null when it has none.
    const void* toneCycle(std::uint32_t rate) const;
    Kind kind_ = Kind::Silence;
    double freq_ = 0;
    double level_ = 0;
    std::shared_ptr<const WavData> wav_;
    unsigned wavChannel_ = 0;
    std::vector<Step> steps_;
    std::uint64_t scriptMs_ = 0;
    // The tone's samples over one repeating cycle at the rate last asked for (owned by a table
    // that lives as long as the process); found once, then read without a lock.
    mutable std::atomic<const void*> cycle_{nullptr};
};

// The mixer source lines a card's description may name (`mixer.capture`, `mixer.playback`), in
// the order the mixer lists them; "wave" is a playback line only.
inline constexpr std::string_view kMixerLineKeys[] = {"microphone", "line", "cd",  "aux",
                                                      "analog",     "synth", "wave"};

struct QEL_PLATFORM_API SoundCardDesc {
    std::string name;
    std::uint16_t reportedChannels = 2;
    std::vector<std::uint32_t> rates;
    std::vector<std::uint16_t> bits;
    bool fullDuplex = true;
    bool hasInput = true;
    bool hasOutput = true;
    bool hasVolume = true;
    bool hasMixer = true;
    std::string selector = "mux";            // mux, mixer or none
    std::vector<std::string> captureLines;   // mixer source lines of the recording side
    std::vector<std::string> playbackLines;  // mixer source lines of the playback side
    std::vector<SignalSource> sources;       // per channel; missing channels hear silence
    std::filesystem::path recordFile;        // empty: playback is kept in memory only

    // Channels a capture may open with (1 .. this).
    std::uint16_t maxCaptureChannels() const;
    bool acceptsRate(std::uint32_t r) const;
    bool acceptsBits(std::uint16_t b) const;
    const SignalSource& source(unsigned channel) const;
};

// The cards of a description. File names are taken relative to base (the machine root);
// problems are added to errors.
QEL_PLATFORM_API std::vector<SoundCardDesc> readSoundCards(const HardwareDescription& hw,
                                                           const std::filesystem::path& base,
                                                           std::vector<std::string>& errors);

}  // namespace qel::sim

namespace qel::sim {

// What the wave-out side of simulated card deviceId has played since its format last changed
// (after the volume). False when the device is not a simulated card or never played.
QEL_PLATFORM_API bool playedSound(UINT deviceId, WavData& out);
QEL_PLATFORM_API void clearPlayedSound(UINT deviceId);

}  // namespace qel::sim
