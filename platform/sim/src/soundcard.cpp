/*
 * Produces the 16-bit sound of simulated devices and reads sound-card descriptions. A SignalSource
 * is silence, a tone, one looped WAV channel, or a looping script of timed tone and silence steps.
 * parse builds one from text, and sample and fill give its value at any frame and rate. A tone of
 * integral frequency is computed once as one repeating cycle, shared process-wide in a capped
 * table and looked up through a per-thread cache and a per-source pointer. readSoundCards turns
 * each soundcard section into a SoundCardDesc, reporting bad values through the section reader.
 */
#include "sim/soundcard.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>
#include <tuple>
#include <vector>

namespace qel::sim {

namespace {

// Each card gets exactly this many source slots, which also caps the channel count a driver may
// report.
constexpr unsigned kMaxSourceChannels = 8;
constexpr std::uint64_t kMaxScriptSteps = 256;

// Levels are percent of full scale, 32767.
bool levelOk(double v) { return v >= 0 && v <= 100; }
bool freqOk(double f) { return f > 0 && f <= 100000; }

// For example, at rate 8000 and 1000 Hz the period is 8 frames; frame 10 gives pos 2, a quarter
// period, so the value is the full level.
double toneValue(double freq, double level, std::uint64_t frame, std::uint32_t rate) {
    // Phase from the frame count modulo the period keeps long runs exact.
    double period = static_cast<double>(rate) / freq;
    double pos = std::fmod(static_cast<double>(frame), period);
    return level / 100.0 * 32767.0 * std::sin(2.0 * std::numbers::pi * pos / period);
}

// One whole number of a tone's periods that is also a whole number of frames: a tone of an
// integral frequency repeats every rate / gcd(rate, freq) frames. The simulated devices make
// millions of samples a second, so each tone they play is computed once and then looked up.
struct ToneCycle {
    double freq = 0, level = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;
};

// For example, 8000 Hz with a 1000 Hz tone needs 8 frames, and 44100 Hz with 1001 Hz needs 44100 /
// 7 = 6300 frames. A 1 Hz tone at 192000 Hz needs 192000 frames, which is too many, so it is
// computed sample by sample.
constexpr std::uint32_t kMaxCycleFrames = 1u << 16;
constexpr std::size_t kMaxCycles = 512;

// The cycle of a tone, or null when it has none short enough to keep. Cycles live as long as
// the process, so a pointer handed out stays valid.
const ToneCycle* findCycle(double freq, double level, std::uint32_t rate) {
    // Non-integral frequencies, frequencies below 1 and frequencies beyond 32 bits get no cycle.
    if (rate == 0 || freq < 1 || freq != std::floor(freq) || freq > 4294967295.0) return nullptr;
    const auto f = static_cast<std::uint64_t>(freq);
    const std::uint64_t frames = rate / std::gcd<std::uint64_t, std::uint64_t>(rate, f);
    if (frames > kMaxCycleFrames) return nullptr;
    // The last few cycles this thread used, then the shared table.
    thread_local std::array<const ToneCycle*, 4> recent{};
    for (const ToneCycle* c : recent)
        if (c && c->freq == freq && c->level == level && c->rate == rate) return c;
    // Never destroyed: simulator threads may still read a cycle while the process exits.
    static std::mutex& lock = *new std::mutex;
    static auto& cycles = *new std::map<std::tuple<double, double, std::uint32_t>, std::unique_ptr<ToneCycle>>;
    const ToneCycle* found = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto& slot = cycles[{freq, level, rate}];
        if (!slot) {
            // operator[] has just inserted an empty slot, so a table already at kMaxCycles removes
            // it again and returns null, and the caller computes values directly.
            if (cycles.size() > kMaxCycles) {
                cycles.erase({freq, level, rate});
                return nullptr;
            }
            auto c = std::make_unique<ToneCycle>();
            c->freq = freq;
            c->level = level;
            c->rate = rate;
            c->samples.resize(frames);
            for (std::uint64_t k = 0; k < frames; ++k)
                c->samples[k] = static_cast<std::int16_t>(toneValue(freq, level, k, rate));
            slot = std::move(c);
        }
        found = slot.get();
    }
    // The entries shift down one and the oldest drops out, so the newest sits first.
    std::rotate(recent.rbegin(), recent.rbegin() + 1, recent.rend());
    recent[0] = found;
    return found;
}

}  // namespace

// Unlike parse, this takes frequency and level without range checks.
SignalSource SignalSource::tone(double freq, double levelPercent) {
    SignalSource s;
    s.kind_ = Kind::Tone;
    s.freq_ = freq;
    s.level_ = levelPercent;
    return s;
}

// On any error, error is set and a default source, which is silence, is returned. Relative WAV
// paths resolve against base. A WAV channel must be 0..7 and is clamped to the file's last
// channel. Script steps last 1..3,600,000 ms, at most 256 are allowed, and scriptMs_ is their sum.
SignalSource SignalSource::parse(std::string_view text, const std::filesystem::path& base,
                                 std::string& error) {
    auto words = splitItems(text, " \t");
    if (words.empty()) {
        error = "empty source";
        return {};
    }
    std::string kind = toLower(words[0]);
    if (kind == "silence" && words.size() == 1) return {};
    if (kind == "tone") {
        auto f = words.size() == 3 ? parseDouble(words[1]) : std::nullopt;
        auto l = words.size() == 3 ? parseDouble(words[2]) : std::nullopt;
        if (f && l && freqOk(*f) && levelOk(*l)) return tone(*f, *l);
        error = "tone needs a frequency (Hz) and a level (0..100 %)";
        return {};
    }
    if (kind == "wav" && (words.size() == 2 || words.size() == 3)) {
        unsigned ch = 0;
        if (words.size() == 3) {
            auto c = parseInt(words[2]);
            if (!c || *c < 0 || *c >= 8) {
                error = "bad WAV channel";
                return {};
            }
            ch = static_cast<unsigned>(*c);
        }
        std::filesystem::path p = words[1];
        if (p.is_relative()) p = base / p;
        auto data = std::make_shared<WavData>();
        if (!readWav(p, *data, error)) return {};
        if (data->frames() == 0) {
            error = "WAV file without sound: " + p.string();
            return {};
        }
        SignalSource s;
        s.kind_ = Kind::Wav;
        s.wav_ = std::move(data);
        s.wavChannel_ = std::min<unsigned>(ch, s.wav_->channels - 1u);
        return s;
    }
    if (kind == "script") {
        // Everything after the first word, so "script 100 tone 440 50; 50 silence" yields the two
        // steps.
        std::string rest(text);
        rest = rest.substr(rest.find_first_of(" \t") == std::string::npos
                               ? rest.size()
                               : rest.find_first_of(" \t"));
        SignalSource s;
        s.kind_ = Kind::Script;
        for (const auto& item : splitItems(rest, ";,")) {
            auto w = splitItems(item, " \t");
            Step st;
            auto ms = w.empty() ? std::nullopt : parseInt(w[0]);
            if (!ms || *ms <= 0 || *ms > 3'600'000) {
                error = "script step needs a length in ms: " + item;
                return {};
            }
            st.ms = static_cast<std::uint32_t>(*ms);
            if (w.size() == 2 && toLower(w[1]) == "silence") {
                st.tone = false;
            } else if (w.size() == 4 && toLower(w[1]) == "tone") {
                auto f = parseDouble(w[2]);
                auto l = parseDouble(w[3]);
                if (!f || !l || !freqOk(*f) || !levelOk(*l)) {
                    error = "bad tone in script step: " + item;
                    return {};
                }
                st.tone = true;
                st.freq = *f;
                st.level = *l;
            } else {
                error = "script step is \"MS silence\" or \"MS tone FREQ LEVEL\": " + item;
                return {};
            }
            if (s.steps_.size() >= kMaxScriptSteps) {
                error = "script longer than 256 steps";
                return {};
            }
            s.scriptMs_ += st.ms;
            s.steps_.push_back(st);
        }
        if (s.steps_.empty()) {
            error = "script without steps";
            return {};
        }
        return s;
    }
    error = "unknown source: " + std::string(text);
    return {};
}

// Uses the shared cycle table without the per-source cache; scripts call this for tones that
// change from step to step.
std::int16_t SignalSource::toneSample(double freq, double level, std::uint64_t frame,
                                      std::uint32_t rate) {
    if (rate == 0) return 0;
    if (const ToneCycle* c = findCycle(freq, level, rate)) return c->samples[frame % c->samples.size()];
    return static_cast<std::int16_t>(toneValue(freq, level, frame, rate));
}

SignalSource& SignalSource::operator=(const SignalSource& o) {
    if (this == &o) return *this;
    kind_ = o.kind_;
    freq_ = o.freq_;
    level_ = o.level_;
    wav_ = o.wav_;
    wavChannel_ = o.wavChannel_;
    steps_ = o.steps_;
    scriptMs_ = o.scriptMs_;
    // The cached cycle pointer is copied too, so an assigned tone need not look up its cycle
    // again.
    cycle_.store(o.cycle_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
}

// The cached pointer serves only the rate it was made for, and any other rate looks the table up
// again. Cycles are never freed, so a stale pointer read by another thread still points to a valid
// cycle.
const void* SignalSource::toneCycle(std::uint32_t rate) const {
    auto* c = static_cast<const ToneCycle*>(cycle_.load(std::memory_order_acquire));
    if (c && c->rate == rate) return c;
    c = findCycle(freq_, level_, rate);
    if (c) cycle_.store(c, std::memory_order_release);
    return c;
}

std::int16_t SignalSource::sample(std::uint64_t frame, std::uint32_t rate) const {
    switch (kind_) {
        case Kind::Silence:
            return 0;
        case Kind::Tone: {
            if (auto* c = static_cast<const ToneCycle*>(toneCycle(rate))) return c->samples[frame % c->samples.size()];
            return rate == 0 ? 0 : static_cast<std::int16_t>(toneValue(freq_, level_, frame, rate));
        }
        case Kind::Wav: {
            if (!wav_ || rate == 0) return 0;
            // Nearest sample of the file's own rate, looped.
            std::uint64_t f = frame * wav_->rate / rate;
            return wav_->sample16(static_cast<std::size_t>(f % wav_->frames()), wavChannel_);
        }
        case Kind::Script: {
            if (rate == 0 || scriptMs_ == 0) return 0;
            // The position in the script wraps at its total length. For example, with steps of 100
            // ms tone and 50 ms silence, frame 1200 at 8000 Hz is 150 ms, which wraps to 0 and
            // plays the tone. The tone's phase follows the absolute frame, not the start of the
            // step.
            std::uint64_t ms = frame * 1000 / rate % scriptMs_;
            for (const auto& st : steps_) {
                if (ms < st.ms) return st.tone ? toneSample(st.freq, st.level, frame, rate) : 0;
                ms -= st.ms;
            }
            return 0;
        }
    }
    return 0;
}

// stride lets a caller write one channel of interleaved output; out[i × stride] gets frame + i.
void SignalSource::fill(std::uint64_t frame, std::uint32_t rate, std::int16_t* out, std::size_t n,
                        std::size_t stride) const {
    if (kind_ == Kind::Silence) {
        for (std::size_t i = 0; i < n; ++i) out[i * stride] = 0;
        return;
    }
    if (kind_ == Kind::Tone) {
        if (auto* c = static_cast<const ToneCycle*>(toneCycle(rate))) {
            // One division for the whole run instead of one a sample.
            const std::size_t len = c->samples.size();
            std::size_t pos = static_cast<std::size_t>(frame % len);
            for (std::size_t i = 0; i < n; ++i) {
                out[i * stride] = c->samples[pos];
                if (++pos == len) pos = 0;
            }
            return;
        }
    }
    for (std::size_t i = 0; i < n; ++i) out[i * stride] = sample(frame + i, rate);
}

std::uint16_t SoundCardDesc::maxCaptureChannels() const {
    // A driver that reports 0 or 0xFFFF says nothing useful: it captures mono or stereo.
    if (reportedChannels == 0 || reportedChannels > kMaxSourceChannels) return 2;
    return reportedChannels;
}

// Exact match against the listed rates only, with no nearest-rate fallback.
bool SoundCardDesc::acceptsRate(std::uint32_t r) const {
    return std::find(rates.begin(), rates.end(), r) != rates.end();
}

bool SoundCardDesc::acceptsBits(std::uint16_t b) const {
    return std::find(bits.begin(), bits.end(), b) != bits.end();
}

// Channels without a slot get a static silent source.
const SignalSource& SoundCardDesc::source(unsigned channel) const {
    static const SignalSource quiet;
    return channel < sources.size() ? sources[channel] : quiet;
}

namespace {

// The line names of a mixer side; a name the mixer has no line for is noted and left out.
std::vector<std::string> mixerLines(const SectionReader& s, std::string_view key, std::string_view fallback,
                                    bool playback) {
    std::vector<std::string> lines;
    for (auto& item : splitItems(toLower(s.get(key, fallback)), ", ")) {
        const bool known = std::find(std::begin(kMixerLineKeys), std::end(kMixerLineKeys), item) !=
                           std::end(kMixerLineKeys);
        if (known && (playback || item != "wave")) {
            lines.push_back(std::move(item));
            continue;
        }
        std::string names;
        for (std::string_view k : kMixerLineKeys)
            if (playback || k != "wave") names.append(names.empty() ? "" : ", ").append(k);
        s.bad(key, std::string(key) + ": no line " + item + " (lines: " + names + "); left out");
    }
    return lines;
}

}  // namespace

// Each card defaults its name by its index, cuts names to 31 characters, and keeps rates of
// 1000..192000 and bits of 8 or 16. It fills all eight source slots, with silence for missing
// keys, so sources can be indexed by channel. A relative record path resolves against base.
std::vector<SoundCardDesc> readSoundCards(const HardwareDescription& hw,
                                          const std::filesystem::path& base,
                                          std::vector<std::string>& errors) {
    std::vector<SoundCardDesc> cards;
    for (const HardwareSection* section : hw.sections("soundcard")) {
        const SectionReader s(*section, &errors);
        SoundCardDesc c;
        c.name = s.get("name", "Simulated card " + std::to_string(cards.size()));
        if (c.name.size() > 31) {
            s.bad("name", "name cut to 31 characters");
            c.name.resize(31);
        }
        c.reportedChannels = static_cast<std::uint16_t>(s.getInt("channels", 2, 0, 0xFFFF));

        for (const auto& item : splitItems(s.get("rates", "8000,11025,16000,22050,44100"), ", ")) {
            auto r = parseInt(item);
            if (r && *r >= 1000 && *r <= 192000) c.rates.push_back(static_cast<std::uint32_t>(*r));
            else s.bad("rates", "bad rate " + item);
        }
        for (const auto& item : splitItems(s.get("bits", "8,16"), ", ")) {
            auto b = parseInt(item);
            if (b && (*b == 8 || *b == 16)) c.bits.push_back(static_cast<std::uint16_t>(*b));
            else s.bad("bits", "bad bits " + item);
        }
        std::string duplex = toLower(s.get("duplex", "full"));
        if (duplex == "half") c.fullDuplex = false;
        else if (duplex != "full") s.bad("duplex", "duplex is full or half");
        c.hasInput = s.getBool("input", true);
        c.hasOutput = s.getBool("output", true);
        c.hasVolume = s.getBool("volume", true);
        c.hasMixer = s.getBool("mixer", true);
        c.selector = toLower(s.get("mixer.selector", "mux"));
        if (c.selector != "mux" && c.selector != "mixer" && c.selector != "none") {
            s.bad("mixer.selector", "mixer.selector is mux, mixer or none");
            c.selector = "mux";
        }
        c.captureLines = mixerLines(s, "mixer.capture", "microphone,line", false);
        c.playbackLines = mixerLines(s, "mixer.playback", "wave", true);
        for (unsigned ch = 0; ch < kMaxSourceChannels; ++ch) {
            const std::string key = "source" + std::to_string(ch);
            auto text = s.get(key);
            if (!text) {
                c.sources.emplace_back();
                continue;
            }
            std::string err;
            c.sources.push_back(SignalSource::parse(*text, base, err));
            if (!err.empty()) s.bad(key, key + ": " + err);
        }
        if (auto rec = s.get("record"); rec && !rec->empty()) {
            std::filesystem::path p = *rec;
            c.recordFile = p.is_relative() ? base / p : p;
        }
        cards.push_back(std::move(c));
    }
    return cards;
}

}  // namespace qel::sim
