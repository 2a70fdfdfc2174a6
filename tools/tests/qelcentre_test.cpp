#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/sound_lists.h"
#include "win/registry.h"
#include "win/test_registry_lock.h"
#include "win/test_root.h"
#include "win/test_store_file.h"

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

// The demo's write of its configuration while another program holds the store's write lock: it
// waits a few seconds at most, then says that the configuration was not written, naming the store
// and the process that holds it, and exits 1.
TEST(QelCentre, DemoWriteUnderAnotherProgramsLockSaysWhoHoldsTheStoreWithinSeconds) {
    qel::test::TempMachineRoot root;
    qel::test::RegistryWriteLock holder;
    ASSERT_TRUE(holder.held());
    int status = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = run("--demo --seconds 0 --root '" + root.path().string() + "'", &status);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("seconds_demo_write_under_lock", std::to_string(took));
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("the configuration could not be written"), std::string::npos) << out;
    // The store's file (or its WAL index, where a WAL store's writer holds its lock) and the holder.
    EXPECT_NE(out.find((root.path() / "registry.db").string()), std::string::npos) << out;
    EXPECT_NE(out.find(" is locked by process " + std::to_string(holder.pid())), std::string::npos) << out;
    // The fault was a wait of 30 s and more; the bound only shows that it is gone.
    EXPECT_LT(took, 15.0) << out;
}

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

// What a person typing the command gets back: the exit code and the first line (what was wrong,
// under the name of the command typed); a mistake is one line and a hint where the usage is,
// --help the usage, which for the script lists only what the script takes.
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
        {"--demo --get 'HKLM\\Software\\zq\\qel\\KeyDebugg'", 2,
         "scripts/demo.sh: --get and --set are not the demo's: registry values are read and set with qelcentre "
         "--root DIR --get PATH (or --set PATH VALUE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        const std::string out = run(std::string("--root /nonexistent/qel ") + c.args, &status,
                                    "QELCENTRE_COMMAND=scripts/demo.sh");
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << out;
        EXPECT_EQ(out.rfind(c.firstLine, 0), 0u) << out;
        if (c.exitCode == 0) {
            EXPECT_NE(out.find("  --seconds S "), std::string::npos) << out;
            EXPECT_EQ(out.find("--get"), std::string::npos) << "the script does not take it:\n" << out;
        } else {
            EXPECT_EQ(out, std::string(c.firstLine) + "\nTry 'scripts/demo.sh --help'.\n");
        }
    }
    // Run by hand, the program names itself, and its usage has the registry commands too.
    int status = -1;
    EXPECT_EQ(run("--bogus", &status), "qelcentre: unknown argument '--bogus'\nTry 'qelcentre --help'.\n");
    const std::string usage = run("--help", &status);
    EXPECT_EQ(usage.rfind("usage: qelcentre --demo [--seconds S]", 0), 0u) << usage;
    EXPECT_NE(usage.find("qelcentre [--root DIR] --get "), std::string::npos) << usage;
}

TEST(QelCentre, ZeroSecondsSaysNothingIsCaptured) {
    qel::test::TempMachineRoot root;
    int status = -1;
    const std::string out = run("--demo --seconds 0 --root '" + root.path().string() + "'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Nothing is captured: the run was asked for 0 seconds"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sound received"), std::string::npos) << out;
}

// --keep runs on what is stored (as the settings program left it) and writes nothing there.
TEST(QelCentre, KeepRunsOnTheStoredConfiguration) {
    qel::test::TempMachineRoot root;
    int status = -1;
    std::string out = run("--demo --seconds 0 --root '" + root.path().string() + "'", &status);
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
    {
        // Another program writing the store (its write lock held): what is kept is only read, so
        // the run neither waits for the lock nor writes.
        qel::test::RegistryWriteLock holder;
        ASSERT_TRUE(holder.held());
        const auto t0 = std::chrono::steady_clock::now();
        out = run("--demo --keep --seconds 0 --root '" + root.path().string() + "'", &status);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        RecordProperty("seconds_kept_beside_a_writer", std::to_string(took));
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Configuration: kept as stored"), std::string::npos) << out;
        EXPECT_LT(took, 10.0) << "it waited for the writer (30 s):\n" << out;
    }
    out = run("--demo --seconds 0 --root '" + root.path().string() + "'", &status);
    EXPECT_NE(out.find("  Gate\n"), std::string::npos) << "without --keep the demo writes its own again:\n" << out;
}

// The demo reads the machine root before it writes there: where nothing can be read (a mistyped
// root, a root holding only the user's hardware.ini, a store without a device list, as a copy of
// registry.db taken without its -wal file is, a store another process holds, a damaged store),
// --keep writes nothing, says why and exits 1; a store that cannot be read is not written over
// without --keep either. Whatever the user had there stays byte for byte.
TEST(QelCentre, KeepWritesNothingAndAFailedReadStopsTheDemo) {
    qel::test::TempMachineRoot base;
    const std::string mine = "# my own machine\n[soundcard]\nname = My card\nchannels = 1\n";
    enum class Store { None, NoDeviceList, Configured, Damaged };
    struct Case {
        const char* what;
        bool made;     // the folder is there
        Store store;
        bool locked;   // another process holds the store (rollback journal, BEGIN EXCLUSIVE)
        const char* args;
        std::string says;  // in the line on stderr, after the root
    } cases[] = {
        {"mistyped root", false, Store::None, false, "--keep", ": no such folder, so no configuration to keep"},
        {"only the user's hardware.ini", true, Store::None, false, "--keep",
         " holds no configuration to keep (no registry.db in it); nothing was written"},
        {"a store without a device list", true, Store::NoDeviceList, false, "--keep",
         " holds no configuration to keep (its registry holds no device list); nothing was written"},
        {"a store another process holds, kept", true, Store::Configured, true, "--keep", " could not be read: "},
        {"a store another process holds", true, Store::Configured, true, "", " could not be read: "},
        {"a damaged store, kept", true, Store::Damaged, false, "--keep", " is not a registry database"},
        {"a damaged store", true, Store::Damaged, false, "", " is not a registry database"},
    };
    auto bytesOf = [](const std::filesystem::path& f) {
        std::ifstream in(f, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = base.path() / ("root" + std::to_string(n++));
        const auto db = root / "registry.db";
        const std::string r = " --root '" + root.string() + "'";
        int status = -1;
        std::string out;
        if (c.store == Store::Configured) {
            out = run("--demo --seconds 0" + r, &status);
            ASSERT_EQ(status, 0) << out;
            ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
        } else if (c.store == Store::NoDeviceList) {
            std::filesystem::create_directories(root);
            out = run("--set 'HKLM\\Software\\zq\\qel\\KeyDebugg' dword:1" + r, &status);
            ASSERT_EQ(status, 0) << out;
            ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
        } else if (c.store == Store::Damaged) {
            std::filesystem::create_directories(root);
            std::ofstream(db, std::ios::binary) << std::string(5000, 'x');
        }
        if (c.made) {
            std::filesystem::create_directories(root);
            std::ofstream(root / "hardware.ini") << mine;
        }
        const std::string storeBefore = bytesOf(db);
        std::unique_ptr<qel::test::ForeignStoreLock> holder;
        if (c.locked) {
            holder = std::make_unique<qel::test::ForeignStoreLock>(db, qel::test::StoreLock::Exclusive);
            ASSERT_TRUE(holder->held());
        }
        const auto t0 = std::chrono::steady_clock::now();
        out = run(std::string("--demo --seconds 1 ") + c.args + r, &status);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        RecordProperty(std::string("seconds_") + std::to_string(n), std::to_string(took));
        const pid_t holderPid = holder ? holder->pid() : 0;
        holder.reset();
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        const auto at = out.find("qelcentre: ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(root.string()), std::string::npos) << line;
        EXPECT_NE(line.find(c.says), std::string::npos) << c.says << "\n" << out;
        if (c.locked) {
            EXPECT_NE(line.find(" is locked by process " + std::to_string(holderPid)), std::string::npos) << line;
            EXPECT_NE(line.find("nothing was written"), std::string::npos) << line;
        }
        EXPECT_EQ(out.find("Centre: "), std::string::npos) << "nothing ran:\n" << out;
        // Nothing was made or written.
        EXPECT_EQ(std::filesystem::exists(root), c.made);
        if (c.made) {
            EXPECT_EQ(bytesOf(root / "hardware.ini"), mine) << "the user's hardware description is kept";
        }
        EXPECT_EQ(std::filesystem::exists(db), c.store != Store::None);
        EXPECT_EQ(bytesOf(db), storeBefore) << "the store was written";
        EXPECT_FALSE(std::filesystem::exists(root / "registry.db-wal")) << "the store was written";
        EXPECT_FALSE(std::filesystem::exists(root / "wav")) << "the run went on";
    }
}

// A machine root on a read-only file system (a bind mount made read-only in a mount namespace of
// the run alone): what is kept is only read, and the run fails only where it has to write, saying
// what could not be written.
TEST(QelCentre, AReadOnlyMachineRootIsReadWhereNothingMustBeWritten) {
    qel::test::TempMachineRoot base;
    const auto stored = base.path() / "stored";
    const auto bare = base.path() / "bare";
    std::filesystem::create_directories(bare);
    int status = -1;
    std::string out = run("--demo --seconds 0 --root '" + stored.string() + "'", &status);
    ASSERT_EQ(status, 0) << out;
    struct Case {
        std::filesystem::path root;
        const char* args;
        int exitCode;
        std::string says;  // a line of the output
    } cases[] = {
        {stored, "--keep --seconds 0", 0, "Configuration: kept as stored"},
        {stored, "--keep --seconds 1", 1, "qelcentre: WAV folder " + (stored / "wav").string() + ": Read-only file system"},
        {stored, "--seconds 0", 1, "qelcentre: machine root " + stored.string() + ": Read-only file system"},
        {bare, "--keep --seconds 0", 1,
         "qelcentre: --keep: the machine root " + bare.string() + " holds no configuration to keep (no registry.db in it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.string() + " " + c.args);
        const std::string readOnly =
            "unshare -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" 2>/dev/null || exit 97; "
            "exec \"$@\"' '" + c.root.string() + "'";
        out = run(std::string("--demo ") + c.args + " --root '" + c.root.string() + "'", &status, readOnly);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        if (WEXITSTATUS(status) == 97) GTEST_SKIP() << "no file system can be mounted here";
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.says << "\n" << out;
        if (c.exitCode == 0) {
            EXPECT_EQ(out.find("could not be written"), std::string::npos) << out;
        }
    }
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
    EXPECT_EQ(out.find("qel: "), std::string::npos) << "the demo's own hardware description has no mistakes:\n" << out;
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

// A device the library refuses on the user's machine (here its hardware description, kept with
// --keep) leaves channels the library lists without sound: the library names the device and the
// reason on stderr, and the run fails naming each channel that received nothing; when that is
// channel 1, the export lacks its sound and says so.
TEST(QelCentre, DemoFailsWhenASwitchedOnChannelReceivesNoSound) {
    struct Case {
        const char* what;
        const char* find;  // in the demo's hardware description
        const char* put;   // in its place
        std::string refusal;
        std::vector<int> silent;  // channels that receive nothing
        bool exportLacksSound;
    } cases[] = {
        {"the first sound card records only at 8000 Hz", "channels = 2\n", "channels = 2\nrates = 8000\n",
         "qelsound: sound card \"Simulated Sound Card 0\" (device 1, channels 1, 2): not opened: wave-in device 0 "
         "does not record 2 channels of 16 bits at 16000 Hz\n",
         {1, 2}, true},
        {"the Bt878 driver reads less than a sample step", "[bt878]\nindex = 0\n", "[bt878]\nindex = 0\nreadsize = 8\n",
         "qelsound: Bt878 board \"Bt878 - Device0\" (device 5, channel 9): not opened: \\\\.\\Bt878AudioDevice0 reads 8 "
         "bytes at a time, less than one sample step of 16 bytes\n",
         {9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel::test::TempMachineRoot root;
        const std::string r = " --root '" + root.path().string() + "'";
        int status = -1;
        std::string out = run("--demo --seconds 0" + r, &status);
        ASSERT_EQ(status, 0) << out;
        const auto ini = root.path() / "hardware.ini";
        std::string text;
        {
            std::ifstream in(ini);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        const auto at = text.find(c.find);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, std::strlen(c.find), c.put);
        std::ofstream(ini) << text;
        out = run("--demo --keep --seconds 3" + r, &status);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        const auto refused = out.find(c.refusal);
        EXPECT_NE(refused, std::string::npos) << c.refusal << out;
        if (refused != std::string::npos) {
            EXPECT_EQ(out.find(c.refusal, refused + 1), std::string::npos) << "said once:\n" << out;
        }
        for (int idx = 1; idx <= 15; ++idx) {
            const std::string silent = "qelcentre: channel " + std::to_string(idx) + " ";
            const auto named = out.find(silent);
            if (std::find(c.silent.begin(), c.silent.end(), idx) == c.silent.end()) {
                EXPECT_EQ(named, std::string::npos) << "channel " << idx << " received sound:\n" << out;
                continue;
            }
            EXPECT_NE(named, std::string::npos) << silent << out;
            if (named == std::string::npos) continue;
            const std::string line = out.substr(named, out.find('\n', named) - named);
            EXPECT_NE(line.find(": no sound received in 3 s"), std::string::npos) << line;
        }
        EXPECT_EQ(out.find("qelcentre: the AVI export of channel 1 lacks its sound") != std::string::npos,
                  c.exportLacksSound)
            << out;
        EXPECT_EQ(out.find("  channel 1: no sound to export\n") != std::string::npos, c.exportLacksSound) << out;
        EXPECT_EQ(out.find("has mistakes"), std::string::npos) << "the description has none:\n" << out;
    }
}

// The WAV folder on a disk that fills up during the run (a 64 KiB file system of its own, mounted
// in a mount namespace of the run alone; what it holds at the end is copied out): the run fails,
// and for every channel whose sound is not all in its file stderr names the file, the system's
// reason and the seconds left out; what is in a file is a whole WAV file (its header counts
// exactly the sound it holds).
TEST(QelCentre, DemoSaysWhatItCouldNotWriteWhenTheDiskFillsUp) {
    qel::test::TempMachineRoot root;
    const auto wav = root.path() / "wav";
    const auto kept = root.path() / "kept";
    std::filesystem::create_directories(wav);
    std::filesystem::create_directories(kept);
    const std::string smallDisk =
        "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\" 2>/dev/null || exit 97; "
        "\"$@\"; rc=$?; cp -a \"$0\"/. \"$0/../kept\"; exit $rc' '" + wav.string() + "'";
    int status = -1;
    const std::string out = run("--demo --seconds 3 --root '" + root.path().string() + "'", &status, smallDisk);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    if (WEXITSTATUS(status) == 97) GTEST_SKIP() << "no file system can be mounted here";
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    int cut = 0;
    for (int idx = 1; idx <= 15; ++idx) {
        SCOPED_TRACE("channel " + std::to_string(idx));
        const auto file = wav / ("channel-" + std::to_string(idx) + ".wav");
        const std::string failure = "qelcentre: channel " + std::to_string(idx) + ": " + file.string() +
                                    ": No space left on device: ";
        const auto at = out.find(failure);
        if (at != std::string::npos) {
            ++cut;
            const std::string rest = out.substr(at + failure.size(), out.find('\n', at) - at - failure.size());
            EXPECT_NE(rest.find(" s of the "), std::string::npos) << rest;
            EXPECT_NE(rest.find(" s received not written"), std::string::npos) << rest;
        } else {
            EXPECT_NE(out.find(" " + file.string() + " ("), std::string::npos) << "written whole:\n" << out;
        }
        std::error_code ec;
        if (!std::filesystem::exists(kept / file.filename(), ec)) continue;
        std::ifstream in(kept / file.filename(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        ASSERT_GE(bytes.size(), 44u) << "a file is a whole WAV file or none";
        const auto le32 = [&](std::size_t at) {
            return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
                   std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
        };
        EXPECT_EQ(le32(40), bytes.size() - 44) << "the header counts the sound the file holds";
        EXPECT_EQ(le32(4), bytes.size() - 8);
    }
    EXPECT_GT(cut, 0) << "64 KiB cannot hold 3 s of 15 channels:\n" << out;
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
         "qelcentre: a value is dword:NUMBER or sz:TEXT, not 'dword:abc'"},
        {"--set 'HKLM\\Software\\zq\\qel\\KeyDebugg' dword:4294967296", 2,
         "qelcentre: a value is dword:NUMBER or sz:TEXT, not 'dword:4294967296'"},
        {"--get 'HKXX\\Software\\zq'", 2,
         "qelcentre: a registry path starts with HKLM\\ or HKCU\\, not 'HKXX\\Software\\zq'"},
        {"--get HKLM", 2, "qelcentre: a registry path starts with HKLM\\ or HKCU\\, not 'HKLM'"},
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

// The registry command reads a machine root that is there and makes none: a mistyped --root (no
// such folder, or a folder without a store) is said to be one, and nothing is created there; a
// value may be set in an existing folder (its store is then made).
TEST(QelCentre, TheRegistryCommandMakesNoMachineRootWhereNoneIs) {
    qel::test::TempMachineRoot base;
    const std::string value = " 'HKLM\\Software\\zq\\qel\\KeyDebugg'";
    const auto typo = base.path() / "mahcine";
    const auto empty = base.path() / "empty";
    std::filesystem::create_directories(empty);
    struct Case {
        std::filesystem::path root;
        std::string args;
        int exitCode;
        std::string output;  // first line
        bool storeAfter;     // the root holds a store afterwards
    } cases[] = {
        {typo, "--get" + value, 1, "qelcentre: " + typo.string() + ": no such folder, so no machine root", false},
        {typo, "--set" + value + " dword:1", 1, "qelcentre: " + typo.string() + ": no such folder, so no machine root",
         false},
        {empty, "--get" + value, 1,
         "qelcentre: " + empty.string() + ": no registry.db: nothing is stored in this machine root", false},
        {empty, "--set" + value + " dword:1", 0, "", true},
        {empty, "--get" + value, 0, "dword:1", true},
        {empty, "--get 'HKLM\\Software\\zq\\other\\Missing'", 1,
         "qelcentre: HKLM\\Software\\zq\\other\\Missing: no such key", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.string() + " " + c.args);
        int status = -1;
        const std::string out = run("--root '" + c.root.string() + "' " + c.args, &status, "env -u QEL_MACHINE_ROOT");
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << out;
        EXPECT_EQ(out.substr(0, out.find('\n')), c.output) << out;
        EXPECT_EQ(std::filesystem::exists(c.root / "registry.db"), c.storeAfter);
    }
    EXPECT_FALSE(std::filesystem::exists(typo)) << "a mistyped root is not made";
    // Without --root the default machine root is read, and it is not made either.
    int status = -1;
    const auto home = base.path() / "home";
    const std::string out = run("--get" + value, &status, "env -u QEL_MACHINE_ROOT -u XDG_DATA_HOME HOME='" + home.string() + "'");
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "qelcentre: " + (home / ".local/share/qel-machine").string() + ": no such folder, so no machine root");
    EXPECT_FALSE(std::filesystem::exists(home));
}

// Why the registry command could not read or set a value, in words on its own line: the store
// and what kept the command from it (the process that holds it, the system's reason), never a
// bare error number; a text the store's code page cannot hold is refused before anything is
// written; and another process's lock is waited for no longer than the library waits.
TEST(QelCentre, TheRegistryCommandSaysWhyAValueCouldNotBeReadOrSet) {
    qel::test::TempMachineRoot root;
    const auto db = root.path() / "registry.db";
    const std::string label = "'HKLM\\Software\\zq\\Ovlabel\\User\\Current\\Label'";
    const std::string shownLabel = "HKLM\\Software\\zq\\Ovlabel\\User\\Current\\Label";
    const std::string r = " --root '" + root.path().string() + "'";
    int status = -1;
    std::string out = run("--set " + label + " 'sz:Ворота'" + r, &status);
    ASSERT_EQ(status, 0) << out;
    // The line the command itself prints about the value (the library may have written its own).
    const auto commandLine = [](const std::string& text, const std::string& shown) {
        const std::string start = "qelcentre: " + shown + ": ";
        const auto at = text.find(start);
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    const auto seconds = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };

    // A text with characters Windows-1251 lacks would be stored with question marks.
    for (const char* text : {"sz:Камера 日本", "sz:Камера \xF0\x9F\x93\xB7", "sz:Gate \xFF"}) {
        SCOPED_TRACE(text);
        out = run("--set " + label + " '" + text + "'" + r, &status);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 2) << out;
        EXPECT_NE(out.find("cannot be stored as it is: "), std::string::npos) << out;
        EXPECT_NE(out.find(text[8] == '\xFF' ? "byte 0xFF is not UTF-8" : "is not in Windows-1251"), std::string::npos)
            << out;
        out = run("--get " + label + r, &status);
        EXPECT_EQ(out, "sz:Ворота\n") << "nothing was written";
    }
    out = run("--set " + label + " 'sz:Ворота «№1» — ёж?'" + r, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(run("--get " + label + r, &status), "sz:Ворота «№1» — ёж?\n");

    {
        // Another process holds the store's write lock (a long save of another program).
        qel::test::RegistryWriteLock holder;
        ASSERT_TRUE(holder.held());
        const std::string holderText = " is locked by process " + std::to_string(holder.pid());
        const auto t0 = std::chrono::steady_clock::now();
        out = run("--set " + label + " 'sz:Калитка'" + r, &status);
        const double took = seconds(t0);
        RecordProperty("seconds_set_under_lock", std::to_string(took));
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        const std::string line = commandLine(out, shownLabel);
        EXPECT_NE(line.find(": not set: " + db.string()), std::string::npos) << out;
        EXPECT_NE(line.find(holderText), std::string::npos) << out;
        EXPECT_EQ(line.find("registry error"), std::string::npos) << out;
        // The fault was the writers' wait of 30 s; the bound only shows that it is gone.
        EXPECT_LT(took, 10.0) << out;
        // A store in WAL mode is read while another process writes.
        EXPECT_EQ(run("--get " + label + r, &status), "sz:Ворота «№1» — ёж?\n");
    }
    {
        // A store restored from a copy (rollback journal) that another process holds exclusively.
        ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
        qel::test::ForeignStoreLock holder(db, qel::test::StoreLock::Exclusive);
        ASSERT_TRUE(holder.held());
        for (const std::string& args : {"--get " + label, "--set " + label + " 'sz:Калитка'"}) {
            SCOPED_TRACE(args);
            const auto t0 = std::chrono::steady_clock::now();
            out = run(args + r, &status);
            const double took = seconds(t0);
            ASSERT_TRUE(WIFEXITED(status)) << out;
            EXPECT_EQ(WEXITSTATUS(status), 1) << out;
            const std::string line = commandLine(out, shownLabel);
            EXPECT_NE(line.find(db.string() + " is locked by process " + std::to_string(holder.pid())),
                      std::string::npos)
                << out;
            EXPECT_LT(took, 10.0) << out;
        }
    }
    // A store this process may only read, and a file that is not a registry.
    out = run("--set " + label + " 'sz:Калитка'" + r, &status, "QEL_MACHINE_ROOT_READONLY=1");
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(commandLine(out, shownLabel).find(db.string() + " cannot be written (read-only file system)"),
              std::string::npos)
        << out;
    std::filesystem::remove(db);
    std::ofstream(db, std::ios::binary) << std::string(5000, 'x');
    for (const std::string& args : {"--get " + label, "--set " + label + " 'sz:Калитка'"}) {
        SCOPED_TRACE(args);
        out = run(args + r, &status);
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        const std::string line = commandLine(out, shownLabel);
        EXPECT_NE(line.find(db.string() + " is not a registry database"), std::string::npos) << out;
        EXPECT_EQ(line.find("registry error"), std::string::npos) << out;
    }
}

// The mistakes of a hardware description the user keeps (--keep): each is reported once on
// stderr, however many device kinds read the file, as "qel: FILE:LINE: what", LINE being the line
// of the key concerned (or of the line itself); the centre still runs on what can be used, and
// the run exits 1, as the machine did not have the devices the file describes.
TEST(QelCentre, MistakesInTheHardwareDescriptionAreReportedAtTheirLines) {
    qel::test::TempMachineRoot root;
    const std::string r = " --root '" + root.path().string() + "'";
    int status = -1;
    std::string out = run("--demo --seconds 0" + r, &status);
    ASSERT_EQ(status, 0) << out;
    struct Line {
        const char* text;
        const char* report;  // what is wrong with it; empty: nothing
    } lines[] = {
        {"# The demo machine, mistyped", ""},
        {"[machine]", ""},
        {"real-cards = no", ""},
        {"[soundcard]", ""},
        {"name = Simulated Sound Card 0", ""},
        {"channels = 2", ""},
        {"sorce0 = tone 440 30", "[soundcard] unknown key sorce0"},
        {"source1 = tone abc", "[soundcard] source1: tone needs a frequency (Hz) and a level (0..100 %)"},
        {"tone abc", "expected key = value"},
        {"foo = bar", "[soundcard] unknown key foo"},
        {"input = perhaps", "[soundcard] input = perhaps: takes yes or no; yes is used"},
        {"rates = 8000, 16000, abc", "[soundcard] bad rate abc"},
        {"[bt-878]",
         "unknown section [bt-878] (sections: machine, alsa, soundcard, lineadapter, voicerecorder, tw6816, bt878, ipcamera)"},
        {"index = 0", ""},
        {"[lineadapter]", ""},
        {"hwid = 5&d3m0&0&1", ""},
        {"lines = many", "[lineadapter] lines = many: takes a whole number from 0 to 255; 4 is used"},
        {"vox = -5", "[lineadapter] vox = -5: takes a whole number from 0 to 60000; 500 is used"},
        {"source0 = tone 600 30", ""},
        {"[voicerecorder]", ""},
        {"device = 0", ""},
        {"id = DR-0001", ""},
        {"source12 = tone 600 35", "[voicerecorder] unknown key source12"},
        {"[tw6816]", ""},
        {"key = 1", ""},
        {"level = 0", "[tw6816] level = 0: takes a whole number from 1 to 100; 25 is used"},
        {"key = 1", "[tw6816] key given again (also at line 25); this one is used"},
        {"[bt878]", ""},
        {"express = sometimes", "[bt878] express = sometimes: takes yes or no; no is used"},
        {"source = tone 600", "[bt878] source: tone needs a frequency (Hz) and a level (0..100 %)"},
        {"[ipcamera]", ""},
        {"name = Parking camera", ""},
        {"channels = 0", "[ipcamera] channels = 0: takes a whole number from 1 to 16; 1 is used"},
        {"codec = 999", "[ipcamera] codec = 999: the simulated camera codes 1 (PCM), 10 or 20 (A-law), 11 or 21 (u-law) or 50 to 54 (G.726); it reports 999 and sends PCM samples"},
        {"source0 = tone 700 35", ""},
        {"source1 = tone 900 35", "[ipcamera] source1: the camera has 1 channel; this source is not heard"},
    };
    const auto ini = root.path() / "hardware.ini";
    {
        std::ofstream f(ini);
        for (const auto& l : lines) f << l.text << "\n";
    }
    out = run("--demo --keep --seconds 1" + r, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    int reports = 0;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        if (!*lines[i].report) continue;
        ++reports;
        const std::string report = "qel: " + ini.string() + ":" + std::to_string(i + 1) + ": " + lines[i].report + "\n";
        const auto at = out.find(report);
        EXPECT_NE(at, std::string::npos) << report << out;
        if (at != std::string::npos) {
            EXPECT_EQ(out.find(report, at + 1), std::string::npos) << "reported once:\n" << out;
        }
    }
    std::size_t found = 0;
    for (auto at = out.find("qel: " + ini.string() + ":"); at != std::string::npos; at = out.find("qel: " + ini.string() + ":", at + 1))
        ++found;
    EXPECT_EQ(found, static_cast<std::size_t>(reports)) << "nothing else is reported:\n" << out;
    EXPECT_NE(out.find("qelcentre: " + ini.string() + " has mistakes (above)"), std::string::npos) << out;
    EXPECT_NE(out.find("Sound received, written as WAV files:"), std::string::npos) << "the run goes on:\n" << out;
}

// A hardware description that is no regular file: a FIFO neither holds the demo (nor the library
// that reads it) nor is written into, a directory is no machine; either is said with its path and
// fails the run.
TEST(QelCentre, AHardwareDescriptionThatIsNoRegularFileIsReported) {
    struct Case {
        const char* kind;
        const char* args;
        std::string said;  // with the file's path in front
    } cases[] = {
        {"a FIFO", "--keep --seconds 1", ": not a regular file (a FIFO): no simulated device is described"},
        {"a directory", "--keep --seconds 1", ": not a regular file (a directory): no simulated device is described"},
        {"a FIFO", "--seconds 1", ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.args);
        qel::test::TempMachineRoot root;
        const std::string r = " --root '" + root.path().string() + "'";
        int status = -1;
        std::string out = run("--demo --seconds 0" + r, &status);
        ASSERT_EQ(status, 0) << out;
        const auto ini = root.path() / "hardware.ini";
        std::filesystem::remove(ini);
        if (std::string(c.kind) == "a FIFO") ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
        else std::filesystem::create_directory(ini);
        // A run held by the FIFO ends after a minute (exit status 124) instead of holding the test.
        out = run(std::string("--demo ") + c.args + r, &status, "timeout 60");
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        EXPECT_NE(out.find(ini.string() + c.said), std::string::npos) << out;
    }
}
