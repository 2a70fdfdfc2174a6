#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/sound_lists.h"
#include "win/registry.h"
#include "win/test_root.h"

namespace {
std::string run(const std::string& args, int* status, const std::string& env = "") {
    std::string out;
    FILE* p = popen((env + (env.empty() ? "" : " ") + QELCENTRE_PATH + " " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// What "sox FILE -n stat" says of a sound file (with its exit status).
std::string soxStat(const std::filesystem::path& file, int* status) {
    std::string info;
    FILE* p = popen(("sox '" + file.string() + "' -n stat 2>&1").c_str(), "r");
    if (!p) return info;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) info.append(buf, n);
    *status = pclose(p);
    return info;
}
}  // namespace

TEST(QelCentre, DemoWritesNumbersAndPrintsTheMachine) {
    qel::test::TempMachineRoot root;
    int status = -1;
    std::string out = run("--demo --seconds 0 --root '" + root.path().string() + "'", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* line : {"First global channel number: 1",
                             "  1 ( 1.. 2) : Simulated Sound Card 0\n",
                             "     Канал 1 [0]  Gate\n", "     Канал 2 [1]  Hall\n",
                             "  2 ( 3) : Simulated Sound Card 1\n",
                             "  3 ( 4.. 5) : VostrelLine-5&d3m0&0&1\n",
                             "     Канал 4 [0]  Office\n", "     Канал 5 [1]  Gatehouse\n",
                             "  4 ( 6.. 8) : Dalmentrix-DR-0001\n",
                             "     Канал 6 [0]  Door\n", "     Канал 8 [2]  Lift\n",
                             "  5 ( 9) : Bt878 - Device0\n", "     Канал 9 [0]  Dock\n",
                             "  6 (10..13) : TW6816\n",
                             "     Канал 10 [0]  Lobby\n", "     Канал 13 [3]  Porch\n",
                             "  7 (14..15) : IP 1 - Parking camera\n", "     Канал 14 [0]  Parking\n",
                             "     Канал 15 [1]  Roof\n",
                             "  OutputDevice0 : Simulated Sound Card 0  (selected)",
                             "Enabled channels: 15"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_TRUE(std::filesystem::exists(root.path() / "registry.db"));
}

// What a person typing the command gets back: the exit code, the first line (what was wrong,
// under the name of the command typed) and the usage text.
TEST(QelCentre, ArgumentsAreCheckedAndExplained) {
    struct Case {
        const char* args;
        int exitCode;
        const char* firstLine;
    } cases[] = {
        {"--help", 0, "usage: scripts/demo.sh [--seconds S]"},
        {"--demo -h", 0, "usage: scripts/demo.sh [--seconds S]"},
        {"--demo --bogus", 2, "scripts/demo.sh: unknown argument '--bogus'"},
        {"--demo --seconds", 2, "scripts/demo.sh: --seconds needs a value"},
        {"--demo --seconds ten", 2, "scripts/demo.sh: --seconds takes a number from 0 to 3600, not 'ten'"},
        {"--demo --seconds 4000", 2, "scripts/demo.sh: --seconds takes a number from 0 to 3600, not '4000'"},
        {"--seconds 1", 2, "scripts/demo.sh: only the demonstration is built in: give --demo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        const std::string out = run(std::string("--root /nonexistent/qel ") + c.args, &status,
                                    "QELCENTRE_COMMAND=scripts/demo.sh");
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << out;
        EXPECT_EQ(out.substr(0, out.find('\n')).rfind(c.firstLine, 0), 0u) << out;
        EXPECT_NE(out.find("  --seconds S "), std::string::npos) << "the usage follows:\n" << out;
    }
    // Run by hand, the program names itself.
    int status = -1;
    EXPECT_EQ(run("--bogus", &status).rfind("qelcentre --demo: unknown argument '--bogus'", 0), 0u);
}

TEST(QelCentre, ZeroSecondsSaysNothingIsCaptured) {
    qel::test::TempMachineRoot root;
    int status = -1;
    const std::string out = run("--demo --seconds 0 --root '" + root.path().string() + "'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Nothing is captured: the run was asked for 0 seconds"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sound received"), std::string::npos) << out;
}

// --keep writes the machine's configuration only into a root that holds none, and otherwise
// runs on what is stored (as the settings program left it).
TEST(QelCentre, KeepRunsOnTheStoredConfiguration) {
    qel::test::TempMachineRoot root;
    int status = -1;
    const std::string args = "--demo --keep --seconds 0 --root '" + root.path().string() + "'";
    std::string out = run(args, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("kept as stored"), std::string::npos) << out;
    EXPECT_NE(out.find("  Gate\n"), std::string::npos) << out;
    {
        SoundDevList devs;
        ASSERT_TRUE(LoadSoundDevList(&devs));
        ASSERT_FALSE(devs.empty());
        SoundDevPar::SetChanName(devs[0], 0, "Renamed");
        ASSERT_TRUE(SaveSoundDevList(&devs));
        FreeParList(&devs);
    }
    // What the user changed besides: a tone of the hardware description, the overlay and the
    // codec answer.
    const auto ini = root.path() / "hardware.ini";
    std::string text;
    {
        std::ifstream in(ini);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto tone = text.find("tone 440 30");
    ASSERT_NE(tone, std::string::npos) << text;
    text.replace(tone, 11, "tone 523 20");
    std::ofstream(ini) << text;
    auto dword = [](const char* key, const char* name, DWORD* v, bool set) {
        HKEY k = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0)
            return false;
        DWORD size = sizeof *v, type = REG_DWORD;
        const LONG r = set ? RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(v), sizeof *v)
                           : RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(v), &size);
        RegCloseKey(k);
        return r == 0;
    };
    DWORD font = 20, orientation = 2;
    ASSERT_TRUE(dword("\\Software\\zq\\Ovlabel\\User\\Current", "FontSize", &font, true));
    ASSERT_TRUE(dword("\\Software\\zq\\qel\\QelAviWrite", "Orientation", &orientation, true));

    out = run("--demo --keep --seconds 2 --root '" + root.path().string() + "'", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Configuration: kept as stored"), std::string::npos) << out;
    EXPECT_NE(out.find("Renamed"), std::string::npos) << out;
    EXPECT_EQ(out.find("  Gate\n"), std::string::npos) << out;
    {
        std::ifstream in(ini);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "the hardware description is kept";
    }
    font = orientation = 0;
    EXPECT_TRUE(dword("\\Software\\zq\\Ovlabel\\User\\Current", "FontSize", &font, false));
    EXPECT_TRUE(dword("\\Software\\zq\\qel\\QelAviWrite", "Orientation", &orientation, false));
    EXPECT_EQ(font, 20u);
    EXPECT_EQ(orientation, 2u);
    // The export's overlay shows the stored name of channel 1.
    EXPECT_NE(out.find("AVI export of channel 1 Renamed"), std::string::npos) << out;
    out = run("--demo --seconds 0 --root '" + root.path().string() + "'", &status);
    EXPECT_NE(out.find("  Gate\n"), std::string::npos) << "without --keep the demo writes its own again";
}

TEST(QelCentre, DemoCapturesShowsTheTableAndWritesWavFiles) {
    qel::test::TempMachineRoot root;
    int status = -1;
    // A file left by an earlier run is gone: the folder holds only this run's sound.
    std::filesystem::create_directories(root.path() / "wav");
    std::ofstream(root.path() / "wav" / "channel-99.wav") << "old";
    std::string out = run("--demo --seconds 3 --root '" + root.path().string() + "'", &status);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "wav" / "channel-99.wav"));
    ASSERT_EQ(status, 0) << out;
    for (const char* text : {"ch  name", " 1  Gate ", " 2  Hall ", " 3  Yard ", "IMA ADPCM 16000 Hz",
                             "GSM 6.10 8000 Hz", "off", "ALARM", "Sound received, written as WAV files:",
                             "How to read the table:", "0 (silence) to 255 (full scale)",
                             "switches channel 2 off\n          from 1.2 s to 2.1 s", " blocks, ",
                             " 4  Office ", " 5  Gatehouse ", "voice records",
                             " 6  Door ", " 8  Lift ", "IMA ADPCM 8000 Hz", " 9  Dock ",
                             "10  Lobby ", "13  Porch ", "PCM 16000 Hz",
                             "14  Parking ", "15  Roof "})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // The TW6816 board's inputs, captured through the audio driver on the simulated kernel.
    for (const char* file : {"channel-10.wav", "channel-11.wav", "channel-12.wav", "channel-13.wav"}) {
        std::error_code ec;
        EXPECT_GT(std::filesystem::file_size(root.path() / "wav" / file, ec), 44u + 16000u) << file;
    }
    // sox reads every file back with the channel's rate and finds the tone the channel heard.
    struct Wav {
        const char* file;
        const char* rate;
        int freq;
    } wavs[] = {{"channel-1.wav", "16000", 440}, {"channel-2.wav", "16000", 1000}, {"channel-3.wav", "8000", 800},
                {"channel-4.wav", "8000", 600},     // phone line 1: G.726 decoded by libVocodec
                {"channel-5.wav", "8000", 1200},    // phone line 2: A-law
                {"channel-6.wav", "8000", 600}, {"channel-7.wav", "8000", 900},
                {"channel-9.wav", "8000", 600},     // Bt878 board
                {"channel-14.wav", "8000", 700},    // IP camera: G.711 u-law
                {"channel-15.wav", "8000", 1200}};
    for (const auto& w : wavs) {
        auto path = root.path() / "wav" / w.file;
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_NE(out.find(path.string()), std::string::npos) << "the path is printed";
        int st = -1;
        std::string info = "";
        FILE* p = popen(("sox '" + path.string() + "' -n stat 2>&1; soxi -r '" + path.string() + "'").c_str(), "r");
        ASSERT_TRUE(p);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) info.append(buf, n);
        st = pclose(p);
        if (st != 0 && info.find("not found") != std::string::npos) GTEST_SKIP() << "sox is not installed";
        EXPECT_NE(info.find(std::string("\n") + w.rate + "\n"), std::string::npos) << info;
        auto at = info.find("Rough   frequency:");
        ASSERT_NE(at, std::string::npos) << info;
        EXPECT_NEAR(std::atoi(info.c_str() + at + 18), w.freq, w.freq / 20) << w.file;
    }
}

TEST(QelCentre, DemoPlaysAlarmMusicWhenAChannelRaisesAnAlarm) {
    qel::test::TempMachineRoot root;
    int status = -1;
    std::string out = run("--demo --seconds 4 --alarm --root '" + root.path().string() + "'", &status);
    ASSERT_EQ(status, 0) << out;
    const auto alarm = root.path() / "alarm.wav";
    const auto played = root.path() / "played.wav";
    EXPECT_NE(out.find("Alarm music: " + alarm.string() + " when a channel raises an alarm"), std::string::npos) << out;
    const auto at = out.find("Alarm music " + alarm.string() + ": started ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(std::atoi(out.c_str() + at + alarm.string().size() + 22), 1) << out;
    ASSERT_TRUE(std::filesystem::exists(played)) << out;
    // The playback card played the alarm sound: sox finds its 880 Hz in what was recorded.
    int soxStatus = -1;
    const std::string info = soxStat(played, &soxStatus);
    if (soxStatus != 0 && info.find("not found") != std::string::npos) GTEST_SKIP() << "sox is not installed";
    auto len = info.find("Length (seconds):");
    ASSERT_NE(len, std::string::npos) << info;
    EXPECT_GE(std::atof(info.c_str() + len + 17), 1.0) << info;
    auto freq = info.find("Rough   frequency:");
    ASSERT_NE(freq, std::string::npos) << info;
    EXPECT_NEAR(std::atoi(info.c_str() + freq + 18), 880, 50) << info;

}

// The alarm music file a user tries first: sox writes 32-bit samples unless told otherwise, and
// that plays; an A-law file does not, and the run says why and fails instead of blaming the
// hardware description.
TEST(QelCentre, DemoPlaysA32BitWavAndNamesWhyAnALawOneIsNotPlayed) {
    qel::test::TempMachineRoot root;
    const auto s32 = root.path() / "tune32.wav", alaw = root.path() / "tune-alaw.wav";
    if (std::system(("sox -n -r 8000 -c 1 '" + s32.string() + "' synth 2 sine 660 vol 0.5 2>/dev/null && sox -n -r 8000 "
                     "-c 1 -e a-law '" + alaw.string() + "' synth 2 sine 660 vol 0.5 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "sox is not installed";
    {
        int status = -1;
        const std::string out = run("--demo --seconds 4 --alarm-music '" + s32.string() + "' --root '" +
                                    (root.path() / "m32").string() + "'", &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(out.find("is not played"), std::string::npos) << out;
        const auto played = root.path() / "m32" / "played.wav";
        ASSERT_TRUE(std::filesystem::exists(played)) << out;
        int soxStatus = -1;
        const std::string info = soxStat(played, &soxStatus);
        const auto freq = info.find("Rough   frequency:");
        ASSERT_NE(freq, std::string::npos) << info;
        EXPECT_NEAR(std::atoi(info.c_str() + freq + 18), 660, 40) << info;
    }
    {
        int status = -1;
        const std::string out = run("--demo --seconds 4 --alarm-music '" + alaw.string() + "' --root '" +
                                    (root.path() / "ma").string() + "'", &status);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        EXPECT_NE(out.find("qelsound: alarm music " + alaw.string() +
                           " is not played: it holds A-law sound (format tag 6), not PCM\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("qelcentre: alarm music " + alaw.string() + ": the library did not play it"), std::string::npos)
            << out;
        EXPECT_NE(out.find("No music was played."), std::string::npos) << out;
        EXPECT_EQ(out.find("hardware description"), std::string::npos) << out;
    }
}

// What the user asked for and did not get fails the run: the reason (path and the system's
// error) on stderr and a non-zero exit code; bad inputs are found before anything is captured.
// The tests run as root, so "unwritable" is a path whose parent is a regular file.
TEST(QelCentre, DemoFailsWithTheReasonWhenWhatWasAskedForCannotBeDone) {
    qel::test::TempMachineRoot root;
    const auto base = root.path();
    std::ofstream(base / "plain") << "a file, not a folder";
    std::ofstream(base / "tune.txt") << "not sound";
    struct Case {
        const char* what;
        std::string args;
        std::string path;    // named in the message
        const char* reason;  // the system's error, or what is wrong
    } cases[] = {
        {"missing alarm music", "--alarm-music /nonexistent.wav", "/nonexistent.wav", "No such file or directory"},
        {"alarm music of another type", "--alarm-music '" + (base / "tune.txt").string() + "'",
         (base / "tune.txt").string(), "not a .wav or .mp3 file"},
        {"unwritable root", "--root '" + (base / "plain" / "root").string() + "'", (base / "plain").string(),
         "Not a directory"},
        {"unwritable wav folder", "", (base / "m1" / "wav").string(), "Not a directory"},
        {"unwritable avi folder", "", (base / "m2" / "avi").string(), "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string args = c.args;
        if (args.empty()) {  // a machine root whose wav or avi folder cannot be made
            const auto machine = std::filesystem::path(c.path).parent_path();
            std::filesystem::create_directories(machine);
            std::ofstream(c.path) << "in the way";
            args = "--root '" + machine.string() + "'";
        } else if (args.rfind("--root", 0) != 0) {
            args += " --root '" + (base / "m0").string() + "'";
        }
        int status = -1;
        const std::string out = run("--demo --seconds 1 " + args, &status);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        const auto at = out.find("qelcentre: ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(c.path), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_EQ(out.find("Centre: "), std::string::npos) << "checked before the run:\n" << out;
    }
}

// Registry values of a machine root, read and set from the command line through the registry
// layer: what is set is what the libraries read, texts are stored as they are given (quotes and
// semicolons included), and mistakes are explained.
TEST(QelCentre, GetAndSetRegistryValuesOfAMachineRoot) {
    qel::test::TempMachineRoot root;
    const std::string r = " --root '" + root.path().string() + "'";
    struct Case {
        std::string args;
        int exitCode;
        std::string output;  // first line
    } cases[] = {
        {"--set 'HKLM\\Software\\zq\\qel\\KeyDebugg' dword:1", 0, ""},
        {"--get 'HKLM\\Software\\zq\\qel\\KeyDebugg'", 0, "dword:1"},
        {"--set 'HKEY_LOCAL_MACHINE\\Software\\zq\\qel\\QelAviWrite\\Orientation' dword:0x3", 0, ""},
        {"--get 'HKLM\\Software\\zq\\qel\\QelAviWrite\\Orientation'", 0, "dword:3"},
        {"--set 'HKLM\\Software\\zq\\Ovlabel\\User\\Current\\Label' \"sz:Gate'; DROP TABLE reg_values; --\"", 0, ""},
        {"--get 'HKLM\\Software\\zq\\Ovlabel\\User\\Current\\Label'", 0, "sz:Gate'; DROP TABLE reg_values; --"},
        {"--set 'HKLM\\Software\\zq\\Ovlabel\\User\\Current\\Label' 'sz:Ворота'", 0, ""},
        {"--get 'HKLM\\Software\\zq\\Ovlabel\\User\\Current\\Label'", 0, "sz:Ворота"},
        {"--get 'HKLM\\Software\\zq\\qel\\Missing'", 1,
         "qelcentre: HKLM\\Software\\zq\\qel\\Missing: no such value"},
        {"--set 'HKLM\\Software\\zq\\qel\\KeyDebugg' dword:abc", 2,
         "qelcentre --demo: a value is dword:NUMBER or sz:TEXT, not 'dword:abc'"},
        {"--set 'HKLM\\Software\\zq\\qel\\KeyDebugg' dword:4294967296", 2,
         "qelcentre --demo: a value is dword:NUMBER or sz:TEXT, not 'dword:4294967296'"},
        {"--get 'HKXX\\Software\\zq'", 2,
         "qelcentre --demo: a registry path starts with HKLM\\ or HKCU\\, not 'HKXX\\Software\\zq'"},
        {"--get HKLM", 2, "qelcentre --demo: a registry path starts with HKLM\\ or HKCU\\, not 'HKLM'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        const std::string out = run(c.args + r, &status);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << out;
        EXPECT_EQ(out.substr(0, out.find('\n')), c.output) << out;
    }
    // What the command set is what the libraries read.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Software\\zq\\qel", 0, KEY_READ, &k), 0);
    DWORD v = 0, size = sizeof v, type = 0;
    EXPECT_EQ(RegQueryValueExA(k, "KeyDebugg", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), 0);
    RegCloseKey(k);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(v, 1u);
}

// A mistake in the machine's hardware description is reported once on stderr, with the file and
// its line, however many device kinds read the file.
TEST(QelCentre, MistakesInTheHardwareDescriptionAreReportedOnce) {
    qel::test::TempMachineRoot root;
    const std::string r = " --root '" + root.path().string() + "'";
    int status = -1;
    std::string out = run("--demo --seconds 0" + r, &status);
    ASSERT_EQ(status, 0) << out;
    const auto ini = root.path() / "hardware.ini";
    std::ifstream in(ini);
    std::string text(std::istreambuf_iterator<char>(in), {});
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    // A line that is no setting, and a setting whose value a device kind cannot take.
    std::ofstream(ini, std::ios::app) << "tone abc\n[soundcard]\nname = Spare\nrates = abc\n";
    out = run("--demo --keep --seconds 1" + r, &status);
    EXPECT_EQ(status, 0) << out;
    for (const std::string& report :
         {ini.string() + ":" + std::to_string(lines + 1) + ": expected key = value",
          ini.string() + ":" + std::to_string(lines + 2) + ": [soundcard] bad rate abc"}) {
        const auto at = out.find(report);
        ASSERT_NE(at, std::string::npos) << report << "\n" << out;
        EXPECT_EQ(out.find(report, at + 1), std::string::npos) << "reported once:\n" << out;
    }
}
