// A camera as the camera library may describe it and answer for it: any sound parameter block
// (what discovery writes into the camera's record from it), then any series of data answers
// (result, reported length, bytes) decoded and cut into blocks. The camera is refused or captures;
// never a crash, a read past the data buffer or a block larger than its header says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/defaults.h"
#include "devices/ipcamera.h"
#include "win/module.h"

namespace {

using namespace qel::sound;
using qel::AudioBlockHeader;

void Setup() {
    static const bool once = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "qelcamfuzz-XXXXXX").string();
        if (!mkdtemp(dir.data())) std::abort();
        std::ofstream(std::filesystem::path(dir) / "hardware.ini") << "# no cameras\n";
        setenv("QEL_MACHINE_ROOT", dir.c_str(), 1);
        static std::string root = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        // A library without the data call: only the answers below reach the cameras.
        TIPCamera::UseLibrary(LoadLibraryA("Camvoice"));
        return true;
    }();
    (void)once;
}

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    template <class T>
    T Take() {
        T v{};
        const std::size_t k = std::min(sizeof v, n);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

// The camera fields of the record as discovery writes them from the parameter block.
void AsDiscovered(SoundDevPar* rec, CamSoundPar par) {
    par.ChannelCount = std::clamp<LONG>(par.ChannelCount, 1, 4);
    par.FormatCount = std::clamp<LONG>(par.FormatCount, 0, kCamFormatEntries);
    std::memcpy(SoundDevPar::GetCamSoundPar(rec), &par, sizeof par);
    if (par.FormatCount <= 0) return;
    const CamFormatEntry& f = par.Formats[0];
    const DWORD rate = f.RateCount > 0 ? f.Rates[0] : 8000;
    const int bits = f.BitsCount > 0 ? f.Bits[0] : 8;
    SoundDevPar::SetCamCodec(rec, f.Codec);
    if (f.Codec == 1) {
        SoundDevPar::SetRate(rec, rate);
        SoundDevPar::SetBits(rec, bits);
    } else {
        SoundDevPar::SetRate(rec, 8000);
        SoundDevPar::SetBits(rec, f.Codec == 5 || f.Codec == 10 || f.Codec == 20 || f.Codec == 21 ? 16 : 8);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Setup();
    Reader in{data, size};
    const CamSoundPar par = in.Take<CamSoundPar>();
    const std::uint8_t shape = in.Take<std::uint8_t>();
    const int channels = std::clamp<LONG>(par.ChannelCount, 1, 4);

    SoundDevDefaults d;
    d.kind = kKindIpCamera;
    d.channels = channels;
    d.caption = "fuzz";
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    if (!rec) return 0;
    AsDiscovered(rec, par);
    SoundDevPar::SetUseFlags(rec, USE_ENABLED);
    SoundDevPar::SetFormatTag(rec, 1);
    SoundDevPar::SetBlockMs(rec, 1 + (shape & 0x3F) * 4);  // short blocks: many complete
    SoundDevPar::SetQueueDepth(rec, 2);
    for (int i = 0; i < channels; ++i) {
        SoundDevPar::SetChanEnabled(rec, i, (shape >> 6) == 3 ? i == 0 : 1);
        SoundDevPar::SetChanNumber(rec, i, 1 + i);
        SoundDevPar::ChangeChanFlags(rec, i, CHAN_GAIN, (shape >> 6) & 1);
        SoundDevPar::SetChanGain(rec, i, 3.5f);
    }
    {
        TIPCamera cam;
        if (cam.Open(rec)) {
            // Answers: u8 how (bit 0 the result, bit 1 length as given, bits 2-3 the channel),
            // i32 reported length, u16 bytes written, the bytes.
            while (in.n > 0) {
                const auto how = in.Take<std::uint8_t>();
                const auto reported = in.Take<std::int32_t>();
                const std::size_t wrote = std::min<std::size_t>(in.Take<std::uint16_t>(), in.n);
                const int length = (how & 2) ? reported : static_cast<int>(wrote);
                cam.Answer(1 + ((how >> 2) & 3), how & 1, length, in.p, wrote);
                in.p += wrote;
                in.n -= wrote;
                for (int g = 1; g <= channels; ++g)
                    while (AudioBlockPtr b = cam.PopBlock(g)) {
                        AudioBlockHeader h;
                        std::memcpy(&h, b.get(), sizeof h);
                        // Every byte the header claims is there to read.
                        unsigned sum = 0;
                        for (std::uint32_t k = 0; k < h.DataSize; ++k) sum += b[h.HeaderSize + k];
                        if (sum == 0xFFFFFFFFu) std::abort();
                    }
            }
        }
    }
    SoundDevPar::Free(rec);
    return 0;
}
