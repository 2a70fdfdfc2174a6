#include "demo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "avi_export.h"
#include "centre_run.h"
#include "config/defaults.h"
#include "config/sound_lists.h"
#include "config/wave_formats.h"
#include "sim/hardware.h"
#include "sim/wav_file.h"
#include "win/codepage.h"
#include "win/machine_root.h"
#include "win/registry.h"
#include "win/sync.h"

namespace qelcentre {

namespace {

// How long the demo's write of its configuration waits for another program's lock.
constexpr int kDemoStoreWaitMs = 3000;

// What the simulated machine's devices hear: card 0 a quiet tone on each channel, card 1 silence
// broken every 2.5 s by a loud burst that raises the alarm of its channel, the voice recorder a
// tone on its first two inputs and short bursts on its third; the TW6816 card's inputs hear their
// keyed noise streams; the phone lines, the Bt878 board and the IP camera's two channels a tone
// each.
constexpr const char* kHardware =
    "# Simulated machine of the qelcentre demonstration.\n"
    "[machine]\n"
    "real-cards = no\n"
    "\n"
    "[soundcard]\n"
    "name = Simulated Sound Card 0\n"
    "channels = 2\n"
    "duplex = full\n"
    "mixer.capture = microphone, line\n"
    "source0 = tone 440 30\n"
    "source1 = tone 1000 12\n"
    "%RECORD%"
    "\n"
    "[soundcard]\n"
    "name = Simulated Sound Card 1\n"
    "channels = 1\n"
    "source0 = script 700 tone 800 90; 1800 silence\n"
    "\n"
    "[voicerecorder]\n"
    "device = 0\n"
    "id = DR-0001\n"
    "source0 = tone 600 35\n"
    "source1 = tone 900 30\n"
    "source2 = script 300 tone 2000 60; 700 silence\n"
    "\n"
    "# A TW6816 capture card: four audio inputs, each hearing its keyed noise stream.\n"
    "[tw6816]\n"
    "key = 1\n"
    "level = 25\n"
    "\n"
    "# A USB analog phone-line adapter with two lines: a quiet 600 Hz tone and a loud 1200 Hz one,\n"
    "# each reporting its voice activity four times a second.\n"
    "[lineadapter]\n"
    "hwid = 5&d3m0&0&1\n"
    "lines = 2\n"
    "vox = 250\n"
    "source0 = tone 600 30\n"
    "source1 = tone 1200 70\n"
    "\n"
    "[bt878]\n"
    "index = 0\n"
    "source = tone 600 40\n"
    "\n"
    "[ipcamera]\n"
    "name = Parking camera\n"
    "channels = 2\n"
    "codec = 21\n"
    "source0 = tone 700 35\n"
    "source1 = tone 1200 25\n";

// What the settings program's discovery finds on a simulated card: both rates, a microphone and
// a line input, the microphone chosen.
void describeCardAsFound(SoundDevPar* rec) {
    const DWORD rates[] = {8000, 16000};
    SoundDevPar::SetRates(rec, rates, 2);
    SoundDevPar::ChangeCapFlags(rec, 32 | 64, 1);
    SoundDevPar::ChangeUseFlags(rec, 1, 1);
    SoundDevPar::ChangeUseFlags(rec, 2, 0);
}

// A format chosen on a device page: the source and target formats and the block length follow
// from it as the page derives them.
void chooseFormat(SoundDevPar* rec, int bits, DWORD rate, int tag) {
    SoundDevPar::SetBits(rec, bits);
    SoundDevPar::SetRate(rec, rate);
    SoundDevPar::SetFormatTag(rec, tag);
    StoreRecordFormats(rec, bits, rate, tag);
}

// The sound parameters the simulated camera library reports for the demo's camera: two
// channels, no adjustable gain, one format (G.711 u-law, 8000 Hz, 16 bits, 64 kbit/s).
void describeCameraAsFound(SoundDevPar* rec) {
    CamSoundPar par;
    std::memset(&par, 0, sizeof par);
    std::strncpy(par.Text, "Parking camera", sizeof par.Text - 1);
    par.ChannelCount = 2;
    par.GainMin = 0.0f;
    par.GainMax = 10.0f;
    par.GainStep = 0.5f;
    par.FormatCount = 1;
    CamFormatEntry& f = par.Formats[0];
    f.Codec = 21;
    f.RateCount = 1;
    f.Rates[0] = 8000;
    f.BitsCount = 1;
    f.Bits[0] = 16;
    f.BitRateCount = 1;
    f.BitRates[0] = 64000;
    std::memcpy(SoundDevPar::GetCamSoundPar(rec), &par, sizeof par);
    SoundDevPar::SetCamCodec(rec, f.Codec);
    SoundDevPar::SetCamRate(rec, f.Rates[0]);
    SoundDevPar::SetCamBits(rec, f.Bits[0]);
    SoundDevPar::SetCamExtra(rec, f.BitRates[0]);
    SoundDevPar::SetRate(rec, 8000);
    SoundDevPar::SetBits(rec, 16);
}

// The simulated machine, in the order the settings program's discovery lists it: two sound cards
// (two and one channels enabled; IMA ADPCM at 16000 Hz and GSM 6.10 at 8000 Hz, the second with
// alarm detection), a phone-line adapter with four lines (as discovery finds it) of which the first
// two are enabled, a USB voice recorder with three of its twelve inputs enabled (IMA ADPCM at
// 8000 Hz), a Bt878 board (8 bits, IMA ADPCM at 8000 Hz), a TW6816 board capturing its four inputs
// (16-bit PCM at 16000 Hz, one-second blocks), an IP camera with two channels (G.711 u-law decoded to 16 bits, IMA ADPCM at 8000 Hz) and
// both cards as playback cards, the first selected. Each record is the one the settings program's
// discovery makes for its device (names, captions, rates, inputs), in discovery's order, so
// Audiobench finds the demo's configuration unchanged and keeps every setting of it.
void describeMachine(SoundDevList& devs, SoundDevOutList& outs) {
    SoundDevDefaults card;
    card.hwIndex = 0;
    card.devNumber = 1;
    card.channels = 2;
    card.caption = "Simulated Sound Card 0";
    SoundDevPar* a = MakeDefaultSoundDevPar(card);
    describeCardAsFound(a);
    SoundDevPar::SetChanEnabled(a, 0, 1);
    SoundDevPar::SetChanEnabled(a, 1, 1);
    SoundDevPar::SetChanName(a, 0, "Gate");
    SoundDevPar::SetChanName(a, 1, "Hall");
    SoundDevPar::SetFullDuplex(a, 1);  // it is also the playback card
    devs.push_back(a);

    card.hwIndex = 1;
    card.devNumber = 2;
    card.channels = 1;
    card.caption = "Simulated Sound Card 1";
    SoundDevPar* b = MakeDefaultSoundDevPar(card);
    describeCardAsFound(b);
    SoundDevPar::SetChanEnabled(b, 0, 1);
    SoundDevPar::SetChanName(b, 0, "Yard");
    SoundDevPar::SetRate(b, 8000);
    SoundDevPar::SetFormatTag(b, WAVE_FORMAT_GSM610);
    SoundDevPar::SetBlockMs(b, 1000);
    SoundDevPar::SetChanAlarmOn(b, 0, 1);
    SoundDevPar::SetChanThreshold(b, 0, 60);
    devs.push_back(b);

    // The phone-line adapter: G.726 at 32 kbit/s on line 1, A-law with alarm detection on line 2.
    SoundDevDefaults phone;
    phone.kind = kKindPhoneLine;
    phone.devNumber = 3;
    phone.channels = 4;
    phone.caption = "VostrelLine-5&d3m0&0&1";
    SoundDevPar* p = MakeDefaultSoundDevPar(phone);
    SoundDevPar::SetChanEnabled(p, 0, 1);
    SoundDevPar::SetChanEnabled(p, 1, 1);
    SoundDevPar::SetChanName(p, 0, "Office");
    SoundDevPar::SetChanName(p, 1, "Gatehouse");
    SoundDevPar::SetChanFormat(p, 0, 4);
    SoundDevPar::SetChanFormat(p, 1, 8);
    SoundDevPar::SetChanAlarmOn(p, 1, 1);
    SoundDevPar::SetChanThreshold(p, 1, 60);
    devs.push_back(p);

    SoundDevDefaults recorder;
    recorder.kind = kKindVoiceRecorder;
    recorder.devNumber = 4;
    recorder.caption = "Dalmentrix-DR-0001";
    SoundDevPar* r = MakeDefaultSoundDevPar(recorder);
    const char* inputs[] = {"Door", "Desk", "Lift"};
    for (int i = 0; i < 3; ++i) {
        SoundDevPar::SetChanEnabled(r, i, 1);
        SoundDevPar::SetChanLive(r, i, 1);
        SoundDevPar::SetChanName(r, i, inputs[i]);
    }
    devs.push_back(r);

    SoundDevDefaults bt;
    bt.kind = kKindBt878;
    bt.devNumber = 5;
    bt.caption = "Bt878 - Device0";
    SoundDevPar* d = MakeDefaultSoundDevPar(bt);
    SoundDevPar::SetChanEnabled(d, 0, 1);
    SoundDevPar::SetChanName(d, 0, "Dock");
    devs.push_back(d);

    SoundDevDefaults tw;
    tw.kind = kKindTw6816;
    tw.devNumber = 6;
    tw.channels = 4;
    tw.caption = "TW6816";
    SoundDevPar* c = MakeDefaultSoundDevPar(tw);
    chooseFormat(c, 16, 16000, WAVE_FORMAT_PCM);
    const char* twInputs[] = {"Lobby", "Stairs", "Garage", "Porch"};
    for (int i = 0; i < 4; ++i) {
        SoundDevPar::SetChanEnabled(c, i, 1);
        SoundDevPar::SetChanName(c, i, twInputs[i]);
        SoundDevPar::SetChanKaudcapNumber(c, i, i);  // the driver's devices 4 × card + input
    }
    SoundDevPar::SetEnabled(c, 1);
    devs.push_back(c);

    SoundDevDefaults cam;
    cam.kind = kKindIpCamera;
    cam.devNumber = 7;
    cam.channels = 2;
    cam.caption = "IP 1 - Parking camera";
    SoundDevPar* e = MakeDefaultSoundDevPar(cam);
    describeCameraAsFound(e);
    SoundDevPar::SetChanEnabled(e, 0, 1);
    SoundDevPar::SetChanEnabled(e, 1, 1);
    SoundDevPar::SetChanName(e, 0, "Parking");
    SoundDevPar::SetChanName(e, 1, "Roof");
    devs.push_back(e);

    outs.push_back(MakeDefaultSoundDevOutPar(0, "Simulated Sound Card 0", 2, true, true));
    outs.push_back(MakeDefaultSoundDevOutPar(1, "Simulated Sound Card 1", 1, true, false));
}

// The demo's alarm sound: 1.5 s of a 880 Hz tone at 8000 Hz, faded in and out. Gives the system's
// error number when it could not be written whole, 0 when it was.
int writeDemoAlarm(const std::filesystem::path& file) {
    constexpr std::uint32_t kRate = 8000;
    constexpr int kSamples = 12000, kFade = 400;
    std::vector<std::int16_t> s(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        const double fade = std::min({1.0, double(i) / kFade, double(kSamples - 1 - i) / kFade});
        s[std::size_t(i)] = static_cast<std::int16_t>(12000 * fade * std::sin(2 * M_PI * 880 * i / kRate));
    }
    qel::sim::WavWriter w;
    if (w.open(file, 1, kRate, 16) && w.write(s.data(), s.size() * 2) && w.close()) return 0;
    w.close();
    return w.error();
}

int digits(int n) {
    int d = 1;
    while (n >= 10) n /= 10, ++d;
    return d;
}

// "1 block", "3 blocks".
std::string counted(unsigned n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Removes the WAV files of earlier runs, so the folder holds only what this run receives.
void clearOldWavFiles(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("channel-", 0) == 0 && e.path().extension() == ".wav") std::filesystem::remove(e.path(), ec);
    }
}

void printLegend(std::FILE* out, double seconds) {
    std::fprintf(out,
                 "\nHow to read the table:\n"
                 "  on      whether the centre has the channel switched on; it switches channel 2 off\n"
                 "          from %.1f s to %.1f s of the run and on again, as an operator would\n"
                 "  level   loudness of the channel's latest block, 0 (silence) to 255 (full scale);\n"
                 "          phone lines: the adapter's voice activity, 0 to 100 %%\n"
                 "  alarm   ALARM for 2 s after the library reported an alarm: the channel's level\n"
                 "          passed its alarm threshold (only channels with alarm detection on)\n"
                 "  blocks  sound blocks the centre has taken from the channel so far\n"
                 "  format  how the block's sound is coded, and its sample rate; phone lines: the\n"
                 "          voice records of the block, coded as the adapter delivered them\n",
                 seconds * 0.4, seconds * 0.7);
}

std::string libraryBesideProgram(const char* name = "libQelSound.so") {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto lib = exe.parent_path().parent_path() / "lib" / name;
        if (std::filesystem::exists(lib, ec)) return lib.string();
    }
    return name;  // wherever the dynamic loader finds it
}

// Mistakes of the hardware description reported while the centre runs.
std::atomic<int> g_hardwareMistakes{0};

void countHardwareMistake(const std::string& message) {
    ++g_hardwareMistakes;
    std::fprintf(stderr, "qel: %s\n", message.c_str());
}

int runCentreOnMachine(std::FILE* out, const DemoOptions& opt, const std::string& alarmFile) {
    qel::centre::SoundHost host;
    std::string error;
    std::string lib = opt.library.empty() ? libraryBesideProgram() : opt.library;
    if (!host.load(lib, error)) {
        std::fprintf(stderr, "qelcentre: %s\n", error.c_str());
        return 1;
    }
    qel::centre::RunOptions run;
    run.seconds = opt.seconds;
    run.wavDir = qel::machineRootPath() / "wav";
    run.live = isatty(fileno(out));
    run.alarmMusic = alarmFile;
    // The centre switches channel 2 off for a while, as an operator would.
    run.onTick = [&](double t, qel::centre::SoundHost& h, std::vector<qel::centre::ChannelReport>& chans) {
        if (chans.size() < 2) return;
        const bool off = t >= opt.seconds * 0.4 && t < opt.seconds * 0.7;
        if (off && chans[1].on) h.ChannelOff(2);
        if (!off && !chans[1].on) h.ChannelOn(2);
        chans[1].on = !off;
    };
    clearOldWavFiles(run.wavDir);
    // What channel 1 captured is exported at the end, as a centre exports a recording.
    qel::centre::AviExport aviExport(1, qel::machineRootPath() / "avi");
    run.onBlock = [&](int idx, const std::uint8_t* block, unsigned size) {
        if (idx == aviExport.channel()) aviExport.addBlock(block, size);
    };
    std::fprintf(out, "\nCentre: %s, %.0f s\n", lib.c_str(), opt.seconds);
    printLegend(out, opt.seconds);
    std::vector<qel::centre::ChannelReport> reports;
    qel::centre::MusicReport music;
    int rc = qel::centre::runCentre(host, run, out, reports, &music);
    if (rc != 0) return rc;
    // Music asked for that the library never played is a failure of the run.
    const bool musicRefused = !alarmFile.empty() && music.started == 0 && music.refused > 0;
    if (!alarmFile.empty()) {
        std::fprintf(out, "\nAlarm music %s: started %d times, %d alarms while it played", alarmFile.c_str(),
                     music.started, music.busy);
        if (music.refused != 0)
            std::fprintf(out, ", not played at %d alarms (the library's line \"qelsound: alarm music ...\" says why)",
                         music.refused);
        if (music.lastError != 0)
            std::fprintf(out, ", refused with %d (%s)", music.lastError,
                         music.lastError == -1 ? "no such file" : "not a .wav or .mp3 name");
        const auto played = qel::machineRootPath() / "played.wav";
        std::error_code ec;
        if (std::filesystem::exists(played, ec))
            std::fprintf(out, "\nThe playback card recorded what it played: %s\n", played.c_str());
        else if (music.started == 0)
            std::fprintf(out, "\nNo music was played.\n");
        else
            std::fprintf(out, "\nNothing recorded what was played (the hardware description names no record file).\n");
        if (musicRefused)
            std::fprintf(stderr, "qelcentre: alarm music %s: the library did not play it (its reason is above)\n",
                         alarmFile.c_str());
    }
    std::fprintf(out, "\nSound received, written as WAV files:\n");
    int failed = 0;
    for (const auto& r : reports) {
        const auto seconds = [&r](std::uint64_t bytes) {
            return r.bits && r.rate ? static_cast<double>(bytes) / (r.bits / 8.0) / r.rate : 0.0;
        };
        const std::string counts = counted(r.blocks, "block", "blocks") + ", " +
                                   counted(static_cast<unsigned>(r.alarms), "alarm", "alarms");
        if (!r.writeError.empty()) {
            // Sound came and not all of it could be written: that is a failure of the run.
            const double received = seconds(r.receivedBytes), written = seconds(r.wavBytes);
            if (r.wavBytes)
                std::fprintf(out, "  channel %d %s: %s holds %.1f s of the %.1f s received (%s)\n", r.idx,
                             r.name.c_str(), r.wav.c_str(), written, received, counts.c_str());
            else
                std::fprintf(out, "  channel %d %s: %.1f s received (%s), none written\n", r.idx, r.name.c_str(),
                             received, counts.c_str());
            std::fprintf(stderr, "qelcentre: channel %d: %s: %s: %.1f s of the %.1f s received not written\n", r.idx,
                         r.wav.c_str(), r.writeError.c_str(), received - written, received);
            failed = 1;
        } else if (!r.wav.empty())
            std::fprintf(out, "  channel %d %s: %s (%.1f s, %s)\n", r.idx, r.name.c_str(), r.wav.c_str(),
                         seconds(r.wavBytes), counts.c_str());
        else {
            // A channel the library listed and never gave sound: the centre would record nothing
            // there. The library names a device it refused or lacks on stderr ("qelsound: ...").
            std::fprintf(out, "  channel %d %s: no sound%s%s\n", r.idx, r.name.c_str(), r.error.empty() ? "" : ": ",
                         r.error.c_str());
            const char* why = " (when the library refused or lacks its device, its line \"qelsound: ...\" above says why)";
            std::fprintf(stderr, "qelcentre: channel %d %s: no sound received in %g s%s%s\n", r.idx, r.name.c_str(),
                         opt.seconds, r.error.empty() ? why : ": ", r.error.c_str());
            failed = 1;
        }
    }
    const int exported = aviExport.write(libraryBesideProgram("libQelAviWriteDll.so"), out);
    return failed || exported || musicRefused ? 1 : 0;
}

// Checks what the run will need before anything is written: the machine root (and, for a
// capture, its wav and avi folders) can be made, and the alarm music is a readable .wav or .mp3
// file. Says what is wrong on stderr; false then.
bool checkInputs(const DemoOptions& opt) {
    auto bad = [](const std::string& what, const std::string& why) {
        std::fprintf(stderr, "qelcentre: %s: %s\n", what.c_str(), why.c_str());
        return false;
    };
    auto folder = [&](const char* what, const std::filesystem::path& dir, bool write) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return bad(std::string(what) + " " + dir.string(), ec.message());
        if (!std::filesystem::is_directory(dir, ec)) return bad(std::string(what) + " " + dir.string(), "not a folder");
        if (::access(dir.c_str(), (write ? W_OK : R_OK) | X_OK) != 0)
            return bad(std::string(what) + " " + dir.string(), std::strerror(errno));
        return true;
    };
    // A kept configuration is only read (the root may be read-only; a kept root that is not there
    // was refused before); the machine's own configuration, its hardware description and the
    // alarm sound are written there.
    const auto root = qel::machineRootPath();
    if (!folder("machine root", root, !opt.keepConfig || opt.demoAlarm)) return false;
    if (opt.seconds > 0 && !(folder("WAV folder", root / "wav", true) && folder("AVI folder", root / "avi", true)))
        return false;
    if (!opt.alarmMusic.empty()) {
        const std::filesystem::path music(opt.alarmMusic);
        const std::string what = "alarm music " + opt.alarmMusic;
        std::string ext = music.extension().string();
        for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::error_code ec;
        const auto st = std::filesystem::status(music, ec);
        if (ec) return bad(what, ec.message());
        if (!std::filesystem::is_regular_file(st)) return bad(what, "not a file");
        if (ext != ".wav" && ext != ".mp3") return bad(what, "not a .wav or .mp3 file");
        if (::access(music.c_str(), R_OK) != 0) return bad(what, std::strerror(errno));
    }
    return true;
}

// Reads what the machine root stores before anything is written there: a store that cannot be
// read now (another process holds it, it is damaged) is never written over, and with --keep a
// root that holds no device list has nothing to keep. Says why on stderr; false then. keep tells
// whether the stored configuration is kept (--keep, and a device list is stored).
bool readStoredConfiguration(const DemoOptions& opt, bool& keep) {
    const auto root = qel::machineRootPath();
    std::error_code ec;
    if (opt.keepConfig && !std::filesystem::is_directory(root, ec)) {
        std::fprintf(stderr,
                     "qelcentre: --keep: machine root %s: no such folder, so no configuration to keep; nothing was "
                     "made or written\n",
                     root.c_str());
        return false;
    }
    SoundDevList devs;
    const bool read = LoadSoundDevList(&devs);
    keep = opt.keepConfig && read && !devs.empty();
    FreeParList(&devs);
    if (!read) {
        const qel::RegistryStatus store = qel::CheckRegistry();
        std::fprintf(stderr, "qelcentre: the configuration stored in %s could not be read%s%s; nothing was written\n",
                     root.c_str(), store.problem.empty() ? "" : ": ", store.problem.c_str());
        return false;
    }
    if (opt.keepConfig && !keep) {
        const bool store = std::filesystem::exists(root / qel::kRegistryFileName, ec);
        std::fprintf(stderr,
                     "qelcentre: --keep: the machine root %s holds no configuration to keep (%s); nothing was "
                     "written; configure it with the settings program, or leave --keep out to write the demo "
                     "machine's configuration there\n",
                     root.c_str(),
                     store ? "its registry holds no device list" : (std::string("no ") + qel::kRegistryFileName + " in it").c_str());
        return false;
    }
    return true;
}

}  // namespace

int runDemo(std::FILE* out, const DemoOptions& opt) {
    // What is stored is read first: nothing is made or written where that fails.
    bool keep = false;
    if (!readStoredConfiguration(opt, keep) || !checkInputs(opt)) return 1;
    // The centre application holds this mutex while it runs; the settings program refuses to
    // start beside it.
    struct CentreMutex {
        HANDLE h = CreateMutexA(nullptr, TRUE, "QEL_CENTER");
        ~CentreMutex() {
            if (!h) return;
            ReleaseMutex(h);
            CloseHandle(h);
        }
    } centre;
    std::fprintf(out, "Machine root: %s\n", qel::machineRootPath().c_str());
    SoundDevList devs;
    SoundDevOutList outs;
    bool saved = true;
    std::string problem;
    if (keep) {
        std::fprintf(out, "Configuration: kept as stored\n");
    } else {
        describeMachine(devs, outs);
        // Another program's lock is waited for a few seconds at most; the reason of a failed
        // write (the holder, or the disk's) is asked at once, while it is this thread's last call.
        qel::RegistryWaitLimit wait(kDemoStoreWaitMs);
        saved = WriteBaseNumber(1) && SaveSoundDevList(NumberGlobalChannels(&devs)) && SaveSoundDevOutList(&outs);
        if (!saved) problem = qel::DescribeRegistryFailure(ERROR_CANTWRITE);
    }
    FreeParList(&devs);
    FreeParList(&outs);
    if (!saved) {
        std::fprintf(stderr, "qelcentre: the configuration could not be written to the registry in %s%s%s\n",
                     qel::machineRootPath().c_str(), problem.empty() ? "" : ": ", problem.c_str());
        return 1;
    }
    // With alarm music the playback card (card 0) also records what it played.
    std::string alarmFile = opt.alarmMusic;
    if (opt.demoAlarm) {
        alarmFile = (qel::machineRootPath() / "alarm.wav").string();
        if (const int e = writeDemoAlarm(alarmFile)) {
            std::fprintf(stderr, "qelcentre: cannot write %s: %s\n", alarmFile.c_str(), std::strerror(e));
            return 1;
        }
    }
    std::string hardware = kHardware;
    hardware.replace(hardware.find("%RECORD%"), 8, alarmFile.empty() ? "" : "record = played.wav\n");
    const auto hwFile = qel::machineRootPath() / "hardware.ini";
    std::error_code ec;
    std::filesystem::remove(qel::machineRootPath() / "played.wav", ec);
    // Kept configuration: the hardware description stays as the user left it, or absent (the
    // machine's own devices then serve).
    const bool keepHardware = keep;
    const bool hardwareThere = std::filesystem::exists(hwFile, ec);
    // Only a regular file is written (a FIFO would hold the writer until someone reads it) and
    // read (the library reports anything else).
    if (!keepHardware && std::filesystem::exists(hwFile, ec) && !std::filesystem::is_regular_file(hwFile, ec)) {
        std::fprintf(stderr, "qelcentre: cannot write %s: not a regular file\n", hwFile.c_str());
        return 1;
    }
    if (!keepHardware) {
        errno = 0;
        std::ofstream file(hwFile);
        file << hardware;
        file.close();
        if (!file) {
            const int e = errno;
            std::fprintf(stderr, "qelcentre: cannot write %s: %s\n", hwFile.c_str(), e ? std::strerror(e) : "write failed");
            return 1;
        }
    }
    if (keepHardware && !hardwareThere)
        std::fprintf(out, "Hardware description: none in the machine root (the machine's own devices serve)\n");
    else
        std::fprintf(out, "Hardware description: %s%s\n", hwFile.c_str(), keepHardware ? " (kept as it is)" : "");
    // The export's overlay and codec answers are the demo machine's; a kept root keeps its own
    // (the AVI library takes its defaults for what is not stored) and is not written.
    if (!keep) qel::centre::AviExport::describeOverlay();

    SoundDevList loaded;
    SoundDevOutList loadedOuts;
    LoadSoundDevList(&loaded);
    LoadSoundDevOutList(&loadedOuts);
    int highest = 0;
    for (const SoundDevPar* rec : loaded)
        for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i)
            if (SoundDevPar::GetChanNumber(rec, i) > highest) highest = SoundDevPar::GetChanNumber(rec, i);

    std::fprintf(out, "First global channel number: %d\n", ReadBaseNumber());
    std::fprintf(out,
                 "Devices, as the settings program lists them: \"device number (global numbers of its channels)\n"
                 ": caption\", then its channels as \"Канал N [i]\", the system's own Russian caption for\n"
                 "channel N (a global number, which only enabled channels have) with i its index on the device:\n");
    for (const SoundDevPar* rec : loaded) {
        std::fprintf(out, "  %s%s\n", qel::cp1251ToUtf8(SoundDevPar::MakeDevCaption(rec, digits(highest))).c_str(),
                     SoundDevPar::IsEnabled(rec) ? "" : "  (switched off)");
        for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i) {
            std::string line = qel::cp1251ToUtf8(SoundDevPar::MakeChanCaption(rec, i));
            std::string name = qel::cp1251ToUtf8(SoundDevPar::GetChanName(rec, i));
            std::fprintf(out, "    %s%s%s\n", line.c_str(), name.empty() ? "" : "  ", name.c_str());
        }
    }
    std::fprintf(out, "Playback cards:\n");
    for (const SoundDevOutPar* o : loadedOuts)
        std::fprintf(out, "  %s : %s%s\n", o->Name, qel::cp1251ToUtf8(o->Product).c_str(),
                     (o->UseFlags & USE_SELECTED_OUTPUT) ? "  (selected)" : "");
    std::fprintf(out, "Enabled channels: %d\n", CountNumberedChannels(&loaded));
    FreeParList(&loaded);
    FreeParList(&loadedOuts);
    if (!alarmFile.empty()) std::fprintf(out, "Alarm music: %s when a channel raises an alarm\n", alarmFile.c_str());
    std::fflush(out);
    if (opt.seconds <= 0) {
        std::fprintf(out, "\nNothing is captured: the run was asked for 0 seconds (--seconds).\n");
        return 0;
    }
    // The devices read the hardware description as they start; its mistakes are reported as they
    // are found and fail the run: the machine lacked what the file describes.
    qel::sim::setHardwareReportSink(&countHardwareMistake);
    int rc = runCentreOnMachine(out, opt, alarmFile);
    qel::sim::setHardwareReportSink(nullptr);
    if (g_hardwareMistakes.load() > 0) {
        std::fprintf(stderr, "qelcentre: %s has mistakes (above): what they describe was not captured as written\n",
                     hwFile.c_str());
        rc = 1;
    }
    return rc;
}

}  // namespace qelcentre
