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
// scripts/demo.sh runs it with --demo and names itself in QELCENTRE_COMMAND, so messages name the
// command the person typed; the demo's usage text (demo_usage.txt) is the script's too.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "demo.h"
#include "demo_usage.h"
#include "registry_tool.h"
#include "win/machine_root.h"

namespace {

// The name of the command the person typed: scripts/demo.sh names itself; by hand, qelcentre.
std::string commandName() {
    const char* c = std::getenv("QELCENTRE_COMMAND");
    return c && *c ? c : "qelcentre";
}

void printUsage(std::FILE* to) {
    const bool byHand = commandName() == "qelcentre";
    std::string usage = kDemoUsage;
    usage.replace(usage.find("%COMMAND%"), 9, byHand ? "qelcentre --demo" : commandName());
    std::fputs(usage.c_str(), to);
    if (!byHand) return;  // the script runs only the demo
    std::fputs("Registry values of the machine root (the demo is not run; nothing is made where no\n"
               "machine root is):\n"
               "  qelcentre [--root DIR] --get 'HKLM\\Software\\zq\\qel\\KeyDebugg'\n"
               "  qelcentre [--root DIR] --set 'HKLM\\Software\\zq\\qel\\KeyDebugg' dword:1\n"
               "                  a path is HKLM\\ or HKCU\\, the key and the value's name; a value\n"
               "                  is dword:NUMBER (decimal or 0x hexadecimal) or sz:TEXT\n",
               to);
}

// A mistake on the command line: what is wrong and where the usage is, in two lines.
int usageError(const std::string& what) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", commandName().c_str(), what.c_str(), commandName().c_str());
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
        if (demo)
            return usageError("--get and --set are not the demo's: registry values are read and set with "
                              "qelcentre --root DIR --get PATH (or --set PATH VALUE)");
        qelcentre::RegistryPath path;
        if (!qelcentre::parseRegistryPath(regPathText, path))
            return usageError("a registry path starts with HKLM\\ or HKCU\\, not '" + regPathText + "'");
        if (registry == Registry::Get) return qelcentre::getRegistryValue(stdout, regPathText, path);
        qelcentre::RegistryValue value;
        if (!qelcentre::parseRegistryValue(regValueText, value))
            return usageError("a value is dword:NUMBER or sz:TEXT, not '" + regValueText + "'");
        if (const std::string why = value.dword ? std::string() : qelcentre::unstorableText(value.text); !why.empty())
            return usageError("'" + value.text + "' cannot be stored as it is: " + why);
        return qelcentre::setRegistryValue(regPathText, path, value);
    }
    if (!demo) return usageError("only the demonstration is built in: give --demo");
    if (opt.demoAlarm && !opt.alarmMusic.empty()) return usageError("give --alarm or --alarm-music, not both");
    // It holds the centre application's mutex while it runs (from after its inputs were checked,
    // so a mistyped root is not made for its lock file).
    return qelcentre::runDemo(stdout, opt);
}
