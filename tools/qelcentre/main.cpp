// qelcentre: stands in for the centre application.
//   qelcentre --demo [--root DIR] [--seconds S] [--library PATH] [--alarm | --alarm-music FILE]
// writes the configuration and the hardware description of a simulated machine into the machine
// root (DIR, or the default root), prints the configuration, then drives libQelSound.so as the
// centre application would for S seconds (6 by default): opens it, polls every channel for
// blocks and alarms, switches a channel off and on, shows a live table, and writes each
// channel's sound to a WAV file under DIR/wav. Like the centre application it holds the named
// mutex "QEL_CENTER" while it runs. With --alarm-music it plays the WAV or MP3 file as alarm
// music whenever a channel raises an alarm (--alarm: the demo's own alarm sound), and the
// playback card records what it played into DIR/played.wav.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "demo.h"
#include "win/machine_root.h"
#include "win/sync.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qelcentre --demo [--root DIR] [--seconds S] [--library PATH] [--alarm | --alarm-music FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool demo = false;
    qelcentre::DemoOptions opt;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--demo") {
            demo = true;
        } else if (a == "--root" && i + 1 < argc) {
            setenv(qel::kMachineRootEnv, argv[++i], 1);
        } else if (a == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            opt.seconds = std::strtod(argv[++i], &end);
            if (!end || *end || !(opt.seconds >= 0 && opt.seconds <= 3600)) return usage();
        } else if (a == "--library" && i + 1 < argc) {
            opt.library = argv[++i];
        } else if (a == "--alarm-music" && i + 1 < argc) {
            opt.alarmMusic = argv[++i];
        } else if (a == "--alarm") {
            opt.demoAlarm = true;
        } else {
            return usage();
        }
    }
    if (!demo || (opt.demoAlarm && !opt.alarmMusic.empty())) return usage();
    // The centre application holds this mutex while it runs; the settings program refuses to
    // start beside it.
    HANDLE centre = CreateMutexA(nullptr, TRUE, "QEL_CENTER");
    int rc = qelcentre::runDemo(stdout, opt);
    if (centre) {
        ReleaseMutex(centre);
        CloseHandle(centre);
    }
    return rc;
}
