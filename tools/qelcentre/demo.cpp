#include "demo.h"

#include <string>

#include "config/defaults.h"
#include "config/sound_lists.h"
#include "win/codepage.h"
#include "win/machine_root.h"

namespace qelcentre {

namespace {

// The simulated machine: two sound cards (two and one channels enabled), a TW6816 board that is
// switched off (its enabled channel gets no number) and one playback card.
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
    devs.push_back(a);

    card.hwIndex = 1;
    card.devNumber = 2;
    card.caption = "Simulated Sound Card 1";
    SoundDevPar* b = MakeDefaultSoundDevPar(card);
    SoundDevPar::SetChanEnabled(b, 0, 1);
    SoundDevPar::SetChanName(b, 0, "Yard");
    devs.push_back(b);

    SoundDevDefaults tw;
    tw.kind = kKindTw6816;
    tw.devNumber = 3;
    tw.caption = "TW6816 board 0";
    SoundDevPar* c = MakeDefaultSoundDevPar(tw);
    SoundDevPar::SetChanEnabled(c, 0, 1);
    SoundDevPar::SetEnabled(c, 0);
    devs.push_back(c);

    outs.push_back(MakeDefaultSoundDevOutPar(0, "Simulated Sound Card 0", 2, true, true));
}

int digits(int n) {
    int d = 1;
    while (n >= 10) n /= 10, ++d;
    return d;
}

}  // namespace

int runDemo(std::FILE* out) {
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
    return 0;
}

}  // namespace qelcentre
