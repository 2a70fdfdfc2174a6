// A stored record of any size and content is judged (damaged or not) from its stored bytes,
// brought to its kind's size and then survives every accessor, caption and the numbering without
// reading or writing outside its block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/sound_dev_par.h"
#include "config/sound_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SoundDevPar* rec = SoundDevPar::Allocate(size);
    if (!rec) return 0;
    if (size) std::memcpy(SoundDevPar::Bytes(rec), data, size);
    const std::string damage = SoundDevPar::StoredDamage(data, size);
    rec = SoundDevPar::Normalize(rec, size);
    if (!rec) return 0;
    if (!damage.empty()) NoteStoredDamage(rec, damage, "stored");
    volatile std::size_t sink = 0;
    sink = sink + SoundDevPar::MakeDevCaption(rec, size ? data[0] : 0).size();
    for (int i = -1; i < 14; ++i) {
        sink = sink + SoundDevPar::MakeChanCaption(rec, i).size();
        sink = sink + SoundDevPar::GetCamCodecName(rec, i).size();
        SoundDevPar::SetChanThreshold(rec, i, i);
        SoundDevPar::SetChanGain(rec, i, 1.0f);
        SoundDevPar::SetChanLong(rec, i, i);
        SoundDevPar::SetChanWord(rec, i, i);
    }
    SoundDevList list{rec};
    NumberGlobalChannelsFrom(&list, size ? data[size - 1] : 1);
    sink = sink + static_cast<std::size_t>(SoundDevPar::CountEnabledChannels(rec));
    FreeParList(&list);
    return 0;
}
