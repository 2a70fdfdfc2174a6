#include "demo.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "centre_run.h"
#include "config/defaults.h"
#include "config/sound_lists.h"
#include "win/codepage.h"
#include "win/machine_root.h"

namespace qelcentre {

namespace {

// What the simulated machine's sources hear: card 0 a quiet tone on each channel, card 1 silence
// broken every 2.5 s by a loud burst that raises the alarm of its channel, the Bt878 board and
// the IP camera's two channels a tone each.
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
    "\n"
    "[soundcard]\n"
    "name = Simulated Sound Card 1\n"
    "channels = 1\n"
    "source0 = script 700 tone 800 90; 1800 silence\n"
    "\n"
    "[bt878]\n"
    "index = 0\n"
    "source = tone 600 40\n"
    "\n"
    "[ipcamera]\n"
    "name = Lobby camera\n"
    "channels = 2\n"
    "codec = 21\n"
    "source0 = tone 700 35\n"
    "source1 = tone 1200 25\n";

// The simulated machine: two sound cards (two and one channels enabled; IMA ADPCM at 16000 Hz and
// GSM 6.10 at 8000 Hz, the second with alarm detection), a TW6816 board that is switched off (its
// enabled channel gets no number), a Bt878 board (8 bits, IMA ADPCM at 8000 Hz), an IP camera
// with two channels (G.711 u-law decoded to 16 bits, IMA ADPCM at 8000 Hz) and one playback card.
void describeMachine(SoundDevList& devs, SoundDevOutList& outs) {
    SoundDevDefaults card;
    card.hwIndex = 0;
    card.devNumber = 1;
    card.channels = 2;
    card.caption = "Simulated Sound Card 0";
    SoundDevPar* a = MakeDefaultSoundDevPar(card);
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
    SoundDevPar::SetChanEnabled(b, 0, 1);
    SoundDevPar::SetChanName(b, 0, "Yard");
    SoundDevPar::SetRate(b, 8000);
    SoundDevPar::SetFormatTag(b, WAVE_FORMAT_GSM610);
    SoundDevPar::SetBlockMs(b, 1000);
    SoundDevPar::SetChanAlarmOn(b, 0, 1);
    SoundDevPar::SetChanThreshold(b, 0, 60);
    devs.push_back(b);

    SoundDevDefaults tw;
    tw.kind = kKindTw6816;
    tw.devNumber = 3;
    tw.caption = "TW6816 board 0";
    SoundDevPar* c = MakeDefaultSoundDevPar(tw);
    SoundDevPar::SetChanEnabled(c, 0, 1);
    SoundDevPar::SetEnabled(c, 0);
    devs.push_back(c);

    SoundDevDefaults bt;
    bt.kind = kKindBt878;
    bt.devNumber = 4;
    bt.caption = "Bt878 board 0";
    SoundDevPar* d = MakeDefaultSoundDevPar(bt);
    SoundDevPar::SetChanEnabled(d, 0, 1);
    SoundDevPar::SetChanName(d, 0, "Dock");
    devs.push_back(d);

    SoundDevDefaults cam;
    cam.kind = kKindIpCamera;
    cam.devNumber = 5;
    cam.channels = 2;
    cam.caption = "Lobby camera";
    SoundDevPar* e = MakeDefaultSoundDevPar(cam);
    SoundDevPar::SetCamCodec(e, 21);
    SoundDevPar::SetCamRate(e, 8000);
    SoundDevPar::SetCamBits(e, 16);
    SoundDevPar::SetBits(e, 16);
    SoundDevPar::SetChanEnabled(e, 0, 1);
    SoundDevPar::SetChanEnabled(e, 1, 1);
    SoundDevPar::SetChanName(e, 0, "Lobby");
    SoundDevPar::SetChanName(e, 1, "Stairs");
    devs.push_back(e);

    outs.push_back(MakeDefaultSoundDevOutPar(0, "Simulated Sound Card 0", 2, true, true));
}

int digits(int n) {
    int d = 1;
    while (n >= 10) n /= 10, ++d;
    return d;
}

std::string libraryBesideProgram() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto lib = exe.parent_path().parent_path() / "lib" / "libQelSound.so";
        if (std::filesystem::exists(lib, ec)) return lib.string();
    }
    return "libQelSound.so";  // wherever the dynamic loader finds it
}

int runCentreOnMachine(std::FILE* out, const DemoOptions& opt) {
    qel::centre::SoundHost host;
    std::string error;
    std::string lib = opt.library.empty() ? libraryBesideProgram() : opt.library;
    if (!host.load(lib, error)) {
        std::fprintf(stderr, "qelcentre: %s\n", error.c_str());
        return 1;
    }
    qel::centre::RunOptions run;
    run.seconds = opt.seconds;
    run.wavDir = qel::machineRoot() / "wav";
    run.live = isatty(fileno(out));
    // The centre switches channel 2 off for a while, as an operator would.
    run.onTick = [&](double t, qel::centre::SoundHost& h, std::vector<qel::centre::ChannelReport>& chans) {
        if (chans.size() < 2) return;
        const bool off = t >= opt.seconds * 0.4 && t < opt.seconds * 0.7;
        if (off && chans[1].on) h.ChannelOff(2);
        if (!off && !chans[1].on) h.ChannelOn(2);
        chans[1].on = !off;
    };
    std::fprintf(out, "\nCentre: %s, %.0f s\n", lib.c_str(), opt.seconds);
    std::vector<qel::centre::ChannelReport> reports;
    int rc = qel::centre::runCentre(host, run, out, reports);
    if (rc != 0) return rc;
    std::fprintf(out, "\nSound received, written as WAV files:\n");
    for (const auto& r : reports) {
        if (!r.wav.empty())
            std::fprintf(out, "  channel %d %s: %s (%.1f s, %u blocks, %d alarms)\n", r.idx, r.name.c_str(),
                         r.wav.c_str(), r.bits && r.rate ? r.wavBytes / (r.bits / 8.0) / r.rate : 0.0, r.blocks,
                         r.alarms);
        else
            std::fprintf(out, "  channel %d %s: no sound%s%s\n", r.idx, r.name.c_str(), r.error.empty() ? "" : ": ",
                         r.error.c_str());
    }
    return 0;
}

}  // namespace

int runDemo(std::FILE* out, const DemoOptions& opt) {
    std::fprintf(out, "Machine root: %s\n", qel::machineRoot().c_str());
    SoundDevList devs;
    SoundDevOutList outs;
    describeMachine(devs, outs);
    bool saved = WriteBaseNumber(1) && SaveSoundDevList(NumberGlobalChannels(&devs)) &&
                 SaveSoundDevOutList(&outs);
    FreeParList(&devs);
    FreeParList(&outs);
    if (!saved) {
        std::fprintf(stderr, "qelcentre: the configuration could not be written to the registry\n");
        return 1;
    }
    const auto hwFile = qel::machineRoot() / "hardware.ini";
    if (!(std::ofstream(hwFile) << kHardware)) {
        std::fprintf(stderr, "qelcentre: cannot write %s\n", hwFile.c_str());
        return 1;
    }
    std::fprintf(out, "Hardware description: %s\n", hwFile.c_str());

    SoundDevList loaded;
    SoundDevOutList loadedOuts;
    LoadSoundDevList(&loaded);
    LoadSoundDevOutList(&loadedOuts);
    int highest = 0;
    for (const SoundDevPar* rec : loaded)
        for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i)
            if (SoundDevPar::GetChanNumber(rec, i) > highest) highest = SoundDevPar::GetChanNumber(rec, i);

    std::fprintf(out, "First global channel number: %d\n", ReadBaseNumber());
    std::fprintf(out, "Devices:\n");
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
    std::fflush(out);
    if (opt.seconds <= 0) return 0;
    return runCentreOnMachine(out, opt);
}

}  // namespace qelcentre
