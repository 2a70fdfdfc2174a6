// The centre application's side of a run: open the capture library, poll every channel for
// blocks and alarms, switch channels, show a live table, write each channel's sound to a WAV
// file, close.
#pragma once
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sound_host.h"

namespace qel::centre {

struct ChannelReport {
    int idx = 0;
    std::string name;             // UTF-8
    int lastLevel = 0;
    int maxLevel = 0;
    int alarms = 0;               // latches read
    bool alarmShown = false;      // an alarm was read lately
    unsigned blocks = 0;
    bool on = true;
    int formatTag = 0;
    std::uint32_t rate = 0;
    int voiceRecords = -1;        // phone-line blocks: the voice records of the last block
    int bits = 0;
    double lastStart = 0;
    std::filesystem::path wav;    // the channel's WAV file; empty when no sound came
    std::uint64_t receivedBytes = 0;  // sound received for the file, as PCM
    std::uint32_t wavBytes = 0;       // of it, what the file holds
    std::string error;            // last decoding problem
    // Why the file does not hold all the sound received (the system's reason; empty: it does).
    // Nothing more is written to it after the first failure.
    std::string writeError;
};

struct RunOptions {
    double seconds = 6.0;
    int pollMs = 50;
    std::filesystem::path wavDir;  // empty: no WAV files
    bool live = false;             // redraw the table in place (a terminal)
    // Called once per poll round with the seconds elapsed; may switch channels through the host.
    std::function<void(double elapsed, SoundHost& host, std::vector<ChannelReport>& channels)> onTick;
    // Called with every block a channel gives, as GetData handed it out (the export keeps them).
    std::function<void(int idx, const std::uint8_t* block, unsigned size)> onBlock;
    // Alarm music: when a channel raises an alarm the centre plays this file (empty: none) in
    // the mode and with the value given; music already playing is left to play on.
    std::string alarmMusic;
    int alarmMode = 0;
    int alarmValue = 0;
};

// What the alarm music did during a run.
struct MusicReport {
    int started = 0;     // calls that started the music (result 1 or 2)
    int busy = 0;        // calls answered 0 after the music started: it played already
    int refused = 0;     // calls answered 0 before it ever started: the library could not play it
    int lastError = 0;   // the last failure result (-1 missing file, -3 unknown type), 0 if none
};

// Gives 0 on success; fills reports with each channel's totals.
int runCentre(SoundHost& host, const RunOptions& opt, std::FILE* out, std::vector<ChannelReport>& reports,
              MusicReport* music = nullptr);

}  // namespace qel::centre
