// A Bt878 board whose driver answers anything: any configuration answer (its read size), then
// any series of read answers (byte count, not-read word, raw samples, cut at any length), taken
// by the board's read step into blocks. Never a crash, a read past an answer or a block larger
// than its header says.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "devices/bt878.h"
#include "engine/process_state.h"
#include "sim/bt878.h"
#include "win/clock.h"

namespace {

using namespace qel::sound;
using qel::AudioBlockHeader;

qel::ManualClock& Clock() {
    static qel::ManualClock* clock = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "qelbtfuzz-XXXXXX").string();
        if (!mkdtemp(dir.data())) std::abort();
        std::ofstream(std::filesystem::path(dir) / "hardware.ini") << "# boards are made by the fuzzer\n";
        setenv("QEL_MACHINE_ROOT", dir.c_str(), 1);
        static std::string root = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        // The read thread waits for this clock, which only the open moves: the fuzzer makes
        // the passes itself.
        auto* c = new qel::ManualClock();
        qel::setClock(c);
        return c;
    }();
    return *clock;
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
    std::vector<std::uint8_t> Bytes(std::size_t k) {
        k = std::min(k, n);
        std::vector<std::uint8_t> b(p, p + k);
        p += k;
        n -= k;
        return b;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qel::ManualClock& clock = Clock();
    Reader in{data, size};
    const auto mode = in.Take<std::uint8_t>();
    const bool express = mode & 1;
    const int bits = express || (mode & 2) ? 16 : 8;
    const DWORD rate = (mode & 4) ? 16000 : 8000;
    // The configuration answer: its length (below 16) and bytes; word 1 is the read size.
    const auto configLength = in.Take<std::uint8_t>() & 15;
    const std::vector<std::uint8_t> config = in.Bytes(configLength);

    qel::sim::Bt878BoardDesc desc;
    desc.express = express;
    qel::sim::SimBt878Board board(desc);
    board.injectAnswer(kBtConfigure, config);

    SoundDevDefaults d;
    d.kind = kKindBt878;
    d.express = express;
    d.caption = "fuzz";
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    if (!rec) return 0;
    SoundDevPar::SetUseFlags(rec, USE_ENABLED | (express ? USE_BT_EXPRESS : 0));
    SoundDevPar::SetBits(rec, bits);
    SoundDevPar::SetRate(rec, rate);
    SoundDevPar::SetFormatTag(rec, 1);
    SoundDevPar::SetBlockMs(rec, 1 + (mode >> 3) * 2);
    SoundDevPar::SetQueueDepth(rec, 2);
    SoundDevPar::ChangeChanFlags(rec, 0, 0xFFFF, 0);
    SoundDevPar::ChangeChanFlags(rec, 0, CHAN_ENABLED | CHAN_LIVE | ((mode & 8) ? CHAN_GAIN : 0), 1);
    SoundDevPar::SetChanGain(rec, 0, 2.5f);
    Bt878RouteDone[1] = 1;  // no routing: the answers of interest are the audio device's
    {
        TBt878 bt(1);
        clock.setAutoAdvance(true);
        const int opened = bt.Open(rec);
        clock.setAutoAdvance(false);
        if (opened) {
            // The read thread's first pass is made at its start; then it waits for the clock.
            while (bt.wakeAtNs() < 0) std::this_thread::yield();
            // Read answers: u16 length, then that many bytes (count word, not-read word, samples).
            while (in.n > 0) {
                const auto length = in.Take<std::uint16_t>();
                board.injectAnswer(kBtRead, in.Bytes(length));
                bt.ReadPass();
                while (AudioBlockPtr b = bt.PopBlock(0)) {
                    AudioBlockHeader h;
                    std::memcpy(&h, b.get(), sizeof h);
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
