#include "devices/refusal.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "config/error_sink.h"
#include "config/sound_dev_par.h"
#include "engine/library_log.h"
#include "win/codepage.h"
#include "win/mmreg.h"

namespace qel::sound {

namespace {

const char* KindWord(int kind) {
    switch (kind) {
    case kKindSoundCard: return "sound card";
    case kKindPhoneLine: return "phone-line adapter";
    case kKindVoiceRecorder: return "voice recorder";
    case kKindBt878: return "Bt878 board";
    case kKindTw6816: return "TW6816 card";
    case kKindIpCamera: return "IP camera";
    default: return "device";
    }
}

// A stored text (Windows-1251, at most room bytes, not always terminated) for the log.
std::string Stored(const char* text, std::size_t room) {
    return text ? qel::cp1251ToUtf8(std::string_view(text, strnlen(text, room))) : std::string();
}

std::string FormatNamed(int formatTag) {
    switch (formatTag) {
    case WAVE_FORMAT_IMA_ADPCM: return "IMA ADPCM (format tag 17)";
    case WAVE_FORMAT_DSPGROUP_TRUESPEECH: return "TrueSpeech (format tag 34)";
    case WAVE_FORMAT_GSM610: return "GSM 6.10 (format tag 49)";
    case WAVE_FORMAT_MPEGLAYER3: return "MPEG Layer-3 (format tag 85)";
    case 6: return "A-law (format tag 6)";
    case 7: return "u-law (format tag 7)";
    default: return "format tag " + std::to_string(formatTag);
    }
}

// The devices said missing and not found since, as 64-bit hashes of their names in fixed storage:
// kept for the process's life (a host that closes and opens the library again still lacks them)
// with nothing to free when a host lets the library go. Beyond kMissingRoom devices missing at
// once, further ones are said at every look.
constexpr std::size_t kMissingRoom = 256;
constinit std::mutex g_missingMutex;
constinit std::array<std::uint64_t, kMissingRoom> g_missing{};
constinit std::size_t g_missingCount = 0;

// Where the device's hash is among the missing ones; g_missingCount when it is not.
std::size_t MissingAt(std::uint64_t h) {
    std::size_t i = 0;
    while (i < g_missingCount && g_missing[i] != h) ++i;
    return i;
}

}  // namespace

std::string DeviceNamed(const SoundDevPar* rec) {
    if (!rec) return "a device without a record";
    std::string s = std::string(KindWord(SoundDevPar::GetKind(rec))) + " \"" +
                    Stored(SoundDevPar::GetCaption(rec), 64) + "\" (device " +
                    std::to_string(SoundDevPar::GetDevNumber(rec));
    std::string numbers;
    int count = 0;
    for (int i = 0; i < SoundDevPar::GetChannelCount(rec) && SoundDevPar::IsChanIndexValid(rec, i); ++i) {
        const int global = SoundDevPar::GetChanNumber(rec, i);
        if (!(SoundDevPar::GetChanFlags(rec, i) & CHAN_ENABLED) || global == 0) continue;
        numbers += (count++ ? ", " : "") + std::to_string(global);
    }
    if (count) s += (count == 1 ? ", channel " : ", channels ") + numbers;
    return s + ")";
}

std::string ChannelNamed(const SoundDevPar* rec, int block) {
    if (!rec || !SoundDevPar::IsChanIndexValid(rec, block)) return DeviceNamed(rec);
    return std::string(KindWord(SoundDevPar::GetKind(rec))) + " \"" + Stored(SoundDevPar::GetCaption(rec), 64) +
           "\" (device " + std::to_string(SoundDevPar::GetDevNumber(rec)) + "), channel " +
           std::to_string(SoundDevPar::GetChanNumber(rec, block)) + " \"" +
           Stored(SoundDevPar::GetChanName(rec, block), 32) + "\"";
}

void SayRefused(const std::string& who, const std::string& reason, const char* sinkText) {
    if (sinkText) ShowErrorText(sinkText);
    LogOnce(who + ": " + reason);
}

void SayMissing(const std::string& who, const std::string& what, const char* sinkText) {
    if (sinkText) ShowErrorText(sinkText);
    // Said under the lock, so a loss and its return are said in the order they happened.
    std::lock_guard lk(g_missingMutex);
    const std::uint64_t h = TextHash(who);
    if (MissingAt(h) < g_missingCount) return;
    if (g_missingCount < kMissingRoom) g_missing[g_missingCount++] = h;
    LogLine(who + ": " + what);
}

void SayFound(const std::string& who, const std::string& how) {
    std::lock_guard lk(g_missingMutex);
    const std::size_t at = MissingAt(TextHash(who));
    if (at >= g_missingCount) return;
    g_missing[at] = g_missing[--g_missingCount];
    LogLine(who + ": back: " + how);
}

void ForgetMissingForTest() {
    std::lock_guard lk(g_missingMutex);
    g_missingCount = 0;
}

void SayNoStream(const std::string& who, const SoundDevPar* rec) {
    if (!rec) return;
    SayRefused(who, "its sound is not delivered: no codec converts " + std::to_string(SoundDevPar::GetBits(rec)) +
                        "-bit PCM at " + std::to_string(SoundDevPar::GetRate(rec)) + " Hz into " +
                        FormatNamed(SoundDevPar::GetFormatTag(rec)));
}

}  // namespace qel::sound
