// qelcentre: stands in for the centre application.
//   qelcentre --demo [--root DIR] [--seconds S] [--library PATH] [--alarm | --alarm-music FILE]
// writes the configuration and the hardware description of a simulated machine into the machine
// root (DIR, or the default root), prints the configuration, then drives libQelSound.so as the
// centre application would for S seconds (6 by default): opens it, polls every channel for
// blocks and alarms, switches a channel off and on, shows a live table, and writes each
// channel's sound to a WAV file under DIR/wav; at the end it exports what channel 1 captured,
// with generated pictures carrying the overlay, as AVI files under DIR/avi through
// libQelAviWriteDll.so. Like the centre application it holds the named mutex "QEL_CENTER" while
// it runs. With --alarm-music it plays the WAV or MP3 file as alarm music whenever a channel
// raises an alarm (--alarm: the demo's own alarm sound), and the playback card records what it
// played into DIR/played.wav.
//
// With --get PATH or --set PATH VALUE it reads or sets one registry value of the machine root
// instead (registry_tool.h).
//
// scripts/demo.sh runs it with --demo and names itself in QELCENTRE_COMMAND, so usage texts name
// the command the person typed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "demo.h"
#include "registry_tool.h"
#include "win/machine_root.h"
#include "win/sync.h"

namespace {

std::string commandName() {
    const char* c = std::getenv("QELCENTRE_COMMAND");
    return c && *c ? c : "qelcentre --demo";
}

void printUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: %s [--seconds S] [--root DIR] [--keep] [--library PATH] [--alarm | --alarm-music FILE]\n"
                 "Runs the centre-application stand-in on the built-in simulated machine.\n"
                 "  --seconds S     how long to capture, 0 to 3600 seconds (default 6); 0 only writes\n"
                 "                  and shows the machine's configuration\n"
                 "  --root DIR      the machine root: registry, hardware.ini and the WAV files\n"
                 "  --keep          keep the configuration stored in the machine root (as Audiobench\n"
                 "                  left it); without one the machine's own is written\n"
                 "  --library PATH  the libQelSound.so to load (default: the one built beside qelcentre)\n"
                 "  --alarm         play the demo's alarm sound as alarm music when a channel raises\n"
                 "                  an alarm\n"
                 "  --alarm-music FILE  play this WAV or MP3 file instead\n"
                 "  --help          this text\n"
                 "Registry values of the machine root (the demo is not run):\n"
                 "  qelcentre [--root DIR] --get 'HKLM\\Software\\zq\\qel\\KeyDebugg'\n"
                 "  qelcentre [--root DIR] --set 'HKLM\\Software\\zq\\qel\\KeyDebugg' dword:1\n"
                 "                  a path is HKLM\\ or HKCU\\, the key and the value's name; a value\n"
                 "                  is dword:NUMBER (decimal or 0x hexadecimal) or sz:TEXT\n",
                 commandName().c_str());
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", commandName().c_str(), what.c_str());
    printUsage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool demo = false;
    qelcentre::DemoOptions opt;
    enum class Registry { None, Get, Set } registry = Registry::None;
    std::string regPathText, regValueText;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            printUsage(stdout);
            return 0;
        } else if (a == "--demo") {
            demo = true;
        } else if (a == "--keep") {
            opt.keepConfig = true;
        } else if (a == "--alarm") {
            opt.demoAlarm = true;
        } else if (a == "--get" || a == "--set") {
            const bool set = a == "--set";
            if (i + (set ? 2 : 1) >= argc) return usageError(std::string(a) + (set ? " needs a path and a value" : " needs a path"));
            if (registry != Registry::None) return usageError("give one --get or --set");
            registry = set ? Registry::Set : Registry::Get;
            regPathText = argv[++i];
            if (set) regValueText = argv[++i];
        } else if (a == "--root" || a == "--seconds" || a == "--library" || a == "--alarm-music") {
            if (!hasValue) return usageError(std::string(a) + " needs a value");
            const char* v = argv[++i];
            if (a == "--root") {
                setenv(qel::kMachineRootEnv, v, 1);
            } else if (a == "--library") {
                opt.library = v;
            } else if (a == "--alarm-music") {
                opt.alarmMusic = v;
            } else {
                char* end = nullptr;
                opt.seconds = std::strtod(v, &end);
                if (end == v || *end || !(opt.seconds >= 0 && opt.seconds <= 3600))
                    return usageError(std::string("--seconds takes a number from 0 to 3600, not '") + v + "'");
            }
        } else {
            return usageError("unknown argument '" + std::string(a) + "'");
        }
    }
    if (registry != Registry::None) {
        if (demo) return usageError("give --demo or a registry value, not both");
        qelcentre::RegistryPath path;
        if (!qelcentre::parseRegistryPath(regPathText, path))
            return usageError("a registry path starts with HKLM\\ or HKCU\\, not '" + regPathText + "'");
        if (registry == Registry::Get) return qelcentre::getRegistryValue(stdout, regPathText, path);
        qelcentre::RegistryValue value;
        if (!qelcentre::parseRegistryValue(regValueText, value))
            return usageError("a value is dword:NUMBER or sz:TEXT, not '" + regValueText + "'");
        return qelcentre::setRegistryValue(regPathText, path, value);
    }
    if (!demo) return usageError("only the demonstration is built in: give --demo");
    if (opt.demoAlarm && !opt.alarmMusic.empty()) return usageError("give --alarm or --alarm-music, not both");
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
