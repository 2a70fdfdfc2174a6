#pragma once
#include <cstdio>
#include <string>

namespace qelcentre {

struct DemoOptions {
    double seconds = 6.0;  // how long the centre runs (0: only the configuration)
    std::string library;   // libQelSound.so to load; empty: the one built beside this program
    // Alarm music played when a channel raises an alarm: a WAV or MP3 file; with demoAlarm the
    // demo's own alarm sound, written into the machine root. The playback card then also
    // records what it played (played.wav in the machine root).
    std::string alarmMusic;
    bool demoAlarm = false;
    // Keep the configuration stored in the machine root (as the settings program left it); the
    // machine's own configuration is written only when none is stored.
    bool keepConfig = false;
};

// Writes, numbers, saves, reloads and prints the demonstration machine's configuration and its
// hardware description in the current machine root, then runs the centre on it. Gives the
// process exit code.
int runDemo(std::FILE* out, const DemoOptions& opt);

}  // namespace qelcentre
