// What the capture library costs its host: a simulated machine of every device kind (sound
// cards, phone-line adapters, voice recorders, Bt878 boards, TW6816 cards and IP cameras) is
// written into a fresh machine root, the library is opened through its exports and polled as a
// centre polls it (every channel every 100 ms), and the program prints
//   - how long _QelSound_Open took and what the process holds afterwards (RSS),
//   - the CPU the whole process spent per channel-second of sound delivered (getrusage: the
//     library's threads and the simulated devices, which stand for hardware that costs nothing),
//   - the sound lost: gaps between a block's end and the next block's start that no overlap
//     pays back, per channel (kinds that stamp a block when it is read show jitter: both).
//
//   capture_cost_bench [--channels 16|150 | --demo] [--seconds S] [--warmup S] [--kinds K,K,...]
//                      [--rss-every S] [--cycles N]
//
// --kinds keeps only the devices of the kinds listed (1 sound card, 2 phone line, 3 voice
// recorder, 4 Bt878, 5 TW6816, 6 IP camera), to see what each kind costs. --rss-every prints the
// RSS every S seconds of the run, to see whether memory stays flat over a long one.
//
// --demo runs the demonstration machine instead (15 channels, written by the qelcentre built
// beside this program, as scripts/demo.sh writes it).
//
// --cycles N stands for a centre that reopens the library after every settings change: N times
// open, poll for S seconds (--seconds; no warm-up), close; after each close it prints the RSS, the
// heap in use and the free memory malloc keeps (all arenas, and their number), then how RSS and
// heap moved over the cycles.
//
// The figures come from real time on the real clock, so run it on an otherwise idle machine.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/defaults.h"
#include "config/sound_lists.h"
#include "qelsound/qelsound.h"

namespace {

// How many devices of each kind, and channels on each, a machine of the given size has.
struct Layout {
    int cards, cardChannels;        // sound cards
    int adapters, lines;            // phone-line adapters
    int recorders, inputs;          // voice recorders
    int boards;                     // Bt878 boards, one channel each
    int twCards;                    // TW6816 cards, four inputs each
    int cameras, cameraChannels;    // IP cameras
    int lastCameraChannels;         // channels of the last camera
    int cameraTotal() const { return cameras ? (cameras - 1) * cameraChannels + lastCameraChannels : 0; }
    int total() const {
        return cards * cardChannels + adapters * lines + recorders * inputs + boards + twCards * 4 + cameraTotal();
    }
    // Leaves out the devices of every kind not in the list.
    void keepKinds(const std::string& kinds) {
        auto kept = [&](char k) { return kinds.find(k) != std::string::npos; };
        if (!kept('1')) cards = 0;
        if (!kept('2')) adapters = 0;
        if (!kept('3')) recorders = 0;
        if (!kept('4')) boards = 0;
        if (!kept('5')) twCards = 0;
        if (!kept('6')) cameras = 0;
    }
};

Layout layoutFor(int channels) {
    if (channels <= 16) return {1, 2, 1, 2, 1, 4, 1, 1, 1, 3, 3};
    // 8 + 16 + 48 + 8 + 32 + 38 = 150
    return {4, 2, 4, 4, 4, 12, 8, 8, 10, 4, 2};
}

std::string hardwareFor(const Layout& l) {
    std::ostringstream s;
    s << "[machine]\nreal-cards = no\n\n";
    for (int c = 0; c < l.cards; ++c) {
        s << "[soundcard]\nname = Bench Card " << c << "\nchannels = " << l.cardChannels << "\n";
        for (int i = 0; i < l.cardChannels; ++i) s << "source" << i << " = tone " << 400 + 100 * i << " 30\n";
        s << "\n";
    }
    for (int a = 0; a < l.adapters; ++a) {
        s << "[lineadapter]\nhwid = 5&be" << a << "&0&1\nlines = " << l.lines << "\nvox = 250\n";
        for (int i = 0; i < l.lines; ++i) s << "source" << i << " = tone " << 500 + 100 * i << " 30\n";
        s << "\n";
    }
    for (int r = 0; r < l.recorders; ++r) {
        s << "[voicerecorder]\ndevice = " << r << "\nid = BR-" << r << "\n";
        for (int i = 0; i < l.inputs; ++i) s << "source" << i << " = tone " << 300 + 50 * i << " 30\n";
        s << "\n";
    }
    for (int b = 0; b < l.boards; ++b) s << "[bt878]\nindex = " << b << "\nsource = tone 600 40\n\n";
    for (int t = 0; t < l.twCards; ++t) s << "[tw6816]\nkey = " << t + 1 << "\nlevel = 25\n\n";
    for (int c = 0; c < l.cameras; ++c) {
        const int n = c + 1 == l.cameras ? l.lastCameraChannels : l.cameraChannels;
        s << "[ipcamera]\nname = Bench camera " << c << "\nchannels = " << n << "\ncodec = 21\n";
        for (int i = 0; i < n; ++i) s << "source" << i << " = tone " << 700 + 100 * i << " 35\n";
        s << "\n";
    }
    return s.str();
}

// prefix, the number and suffix: numbered("Bt878 - Device", 3) is "Bt878 - Device3".
std::string numbered(const char* prefix, int n, const char* suffix = "") {
    char text[96];
    std::snprintf(text, sizeof text, "%s%d%s", prefix, n, suffix);
    return text;
}

SoundDevPar* device(int kind, int hwIndex, int devNumber, int channels, const std::string& caption) {
    SoundDevDefaults d;
    d.kind = kind;
    d.hwIndex = hwIndex;
    d.devNumber = devNumber;
    d.channels = channels;
    d.caption = caption.c_str();
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    for (int i = 0; SoundDevPar::IsChanIndexValid(rec, i); ++i) {
        SoundDevPar::SetChanEnabled(rec, i, i < channels);
        char name[32];
        std::snprintf(name, sizeof name, "d%dc%d", devNumber, i);
        SoundDevPar::SetChanName(rec, i, name);
    }
    return rec;
}

bool storeConfiguration(const Layout& l) {
    SoundDevList devs;
    int dev = 1;
    for (int c = 0; c < l.cards; ++c) {
        SoundDevPar* r = device(kKindSoundCard, c, dev++, l.cardChannels, numbered("Bench Card ", c));
        SoundDevPar::SetFullDuplex(r, 0);
        devs.push_back(r);
    }
    for (int a = 0; a < l.adapters; ++a)
        devs.push_back(device(kKindPhoneLine, a, dev++, l.lines, numbered("VostrelLine-5&be", a, "&0&1")));
    for (int r = 0; r < l.recorders; ++r) {
        SoundDevPar* rec = device(kKindVoiceRecorder, r, dev++, l.inputs, numbered("Dalmentrix-BR-", r));
        for (int i = 0; i < l.inputs; ++i) SoundDevPar::SetChanLive(rec, i, 1);
        devs.push_back(rec);
    }
    for (int b = 0; b < l.boards; ++b)
        devs.push_back(device(kKindBt878, b, dev++, 1, numbered("Bt878 - Device", b)));
    for (int t = 0; t < l.twCards; ++t) {
        SoundDevPar* rec = device(kKindTw6816, t, dev++, 4, "TW6816");
        for (int i = 0; i < 4; ++i) SoundDevPar::SetChanKaudcapNumber(rec, i, 4 * t + i);
        devs.push_back(rec);
    }
    for (int c = 0; c < l.cameras; ++c) {
        const int n = c + 1 == l.cameras ? l.lastCameraChannels : l.cameraChannels;
        SoundDevPar* rec = device(kKindIpCamera, c, dev++, n,
                                  numbered("IP ", c + 1, numbered(" - Bench camera ", c).c_str()));
        SoundDevPar::SetCamCodec(rec, 21);
        SoundDevPar::SetCamRate(rec, 8000);
        SoundDevPar::SetCamBits(rec, 16);
        SoundDevPar::SetBits(rec, 16);
        devs.push_back(rec);
    }
    const bool ok = WriteBaseNumber(1) && SaveSoundDevList(NumberGlobalChannels(&devs));
    FreeParList(&devs);
    return ok;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Bytes the process holds in malloc's heap (every arena, and the blocks it mapped on its own).
std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Bytes free inside malloc's arenas: kept from the system, not in use.
std::size_t heapFree() { return mallinfo2().fordblks; }

// The number of malloc arenas (the main one and every thread arena).
int mallocArenas() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) return 0;
    malloc_info(0, f);
    std::fclose(f);
    int arenas = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")); ++at) ++arenas;
    std::free(text);
    return arenas;
}

// Writes the demonstration machine into the current machine root with the qelcentre that was
// built beside this program.
bool storeDemoMachine(const std::filesystem::path& root) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path centre = self.parent_path() / "qelcentre";
    std::string command = "'";
    command += centre.string();
    command += "' --demo --seconds 0 --root '";
    command += root.string();
    command += "' >/dev/null";
    return std::system(command.c_str()) == 0;
}

struct ChannelTrack {
    int kind = 0;
    unsigned blocks = 0;
    double soundMs = 0;   // duration of the blocks received
    double lostMs = 0;    // gaps between one block's end and the next one's start
    double overlapMs = 0; // blocks that start before the one before them ended
    double nextStart = 0; // expected start of the next block (days), 0 before the first
};

constexpr double kMsPerDay = 86400000.0;

}  // namespace

int main(int argc, char** argv) {
    int channels = 150;
    double seconds = 20, warmup = 3;
    std::string kinds = "123456";
    double rssEvery = 0;
    bool demo = false;
    int cycles = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--channels" && i + 1 < argc) channels = std::atoi(argv[++i]);
        else if (a == "--demo") demo = true;
        else if (a == "--cycles" && i + 1 < argc) cycles = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--warmup" && i + 1 < argc) warmup = std::atof(argv[++i]);
        else if (a == "--kinds" && i + 1 < argc) kinds = argv[++i];
        else if (a == "--rss-every" && i + 1 < argc) rssEvery = std::atof(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: %s [--channels 16|150 | --demo] [--seconds S] [--warmup S] [--kinds K,K,...] "
                         "[--rss-every S] [--cycles N]\n",
                         argv[0]);
            return a == "--help" ? 0 : 2;
        }
    }
    char rootTemplate[] = "/tmp/qel-cost-XXXXXX";
    if (!mkdtemp(rootTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = rootTemplate;
    setenv("QEL_MACHINE_ROOT", root.c_str(), 1);
    Layout layout = layoutFor(channels);
    layout.keepKinds(kinds);
    bool stored = false;
    if (demo) {
        stored = storeDemoMachine(root);
    } else {
        std::ofstream(root / "hardware.ini") << hardwareFor(layout);
        stored = storeConfiguration(layout);
    }
    if (!stored) {
        std::fprintf(stderr, "capture_cost_bench: the configuration could not be stored in %s\n", root.c_str());
        return 1;
    }
    auto describeMachine = [&](int opened) {
        if (demo) {
            std::printf("machine: the demonstration machine, %d channels opened\n", opened);
            return;
        }
        std::printf("machine: %d channels configured (%d sound-card, %d phone-line, %d recorder, %d Bt878, "
                    "%d TW6816, %d camera), %d opened\n",
                    layout.total(), layout.cards * layout.cardChannels, layout.adapters * layout.lines,
                    layout.recorders * layout.inputs, layout.boards, layout.twCards * 4, layout.cameraTotal(),
                    opened);
    };

    std::vector<ChannelTrack> tracks;
    std::vector<std::uint8_t> buf(1 << 20);
    int n = 0;
    auto poll = [&](bool count) {
        for (int idx = 1; idx <= n; ++idx) {
            double start = 0;
            unsigned secs = 0, size = 0;
            while (_QelSound_GetData(idx, &start, &secs, buf.data(), &size)) {
                QelSoundBlockHeader h;
                std::memcpy(&h, buf.data(), sizeof h);
                ChannelTrack& t = tracks[std::size_t(idx)];
                t.kind = h.device_kind;
                if (count) {
                    ++t.blocks;
                    t.soundMs += h.duration_ms;
                    if (t.nextStart != 0) {
                        const double gap = (h.start_time - t.nextStart) * kMsPerDay;
                        if (gap > 2) t.lostMs += gap;
                        if (gap < -2) t.overlapMs -= gap;
                    }
                }
                t.nextStart = h.start_time + h.duration_ms / kMsPerDay;
            }
        }
    };
    const auto period = std::chrono::milliseconds(100);
    // Polls as a centre does until the time given, every period from next on.
    auto pollUntil = [&](std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point& next,
                         bool count) {
        while (std::chrono::steady_clock::now() < until) {
            poll(count);
            next += period;
            std::this_thread::sleep_until(next);
        }
    };

    if (cycles > 0) {
        // After each close: RSS, heap in use and arenas; the first close is the reference.
        long firstRss = 0, lastRss = 0, mostRss = 0;
        std::size_t firstHeap = 0, lastHeap = 0;
        for (int c = 1; c <= cycles; ++c) {
            const auto t0 = std::chrono::steady_clock::now();
            const int* count = _QelSound_Open();
            const double openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            n = count ? *count : 0;
            if (c == 1) describeMachine(n);
            tracks.assign(std::size_t(n) + 1, ChannelTrack{});
            auto next = std::chrono::steady_clock::now();
            pollUntil(next + std::chrono::milliseconds(long(seconds * 1000)), next, false);
            const long rssOpen = rssKiB();
            _QelSound_Close();
            lastRss = rssKiB();
            lastHeap = heapInUse();
            if (c == 1) firstRss = lastRss, firstHeap = lastHeap;
            mostRss = std::max(mostRss, lastRss);
            std::printf("cycle %d: open %.2f s, RSS %.1f MB open, after close RSS %.1f MB, heap in use %zu KiB "
                        "(%.1f MB free in %d arenas)\n",
                        c, openSeconds, rssOpen / 1024.0, lastRss / 1024.0, lastHeap / 1024,
                        heapFree() / 1048576.0, mallocArenas());
            std::fflush(stdout);
        }
        std::printf("after close over %d cycles: RSS %.1f MB first, %.1f MB last, %.1f MB most; heap in use "
                    "%+.1f KiB a cycle after the first\n",
                    cycles, firstRss / 1024.0, lastRss / 1024.0, mostRss / 1024.0,
                    cycles > 1 ? (double(lastHeap) - double(firstHeap)) / 1024.0 / (cycles - 1) : 0.0);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        return 0;
    }

    const long rssBefore = rssKiB();
    auto t0 = std::chrono::steady_clock::now();
    const int* count = _QelSound_Open();
    const double openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    n = count ? *count : 0;
    const long rssOpen = rssKiB();
    describeMachine(n);
    std::printf("open: %.2f s, RSS %.1f MB after open (%.1f MB before)\n", openSeconds, rssOpen / 1024.0,
                rssBefore / 1024.0);
    tracks.assign(std::size_t(n) + 1, ChannelTrack{});

    auto next = std::chrono::steady_clock::now();
    pollUntil(next + std::chrono::milliseconds(long(warmup * 1000)), next, false);
    const double cpu0 = cpuSeconds();
    t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::milliseconds(long(seconds * 1000));
    const auto rssPeriod = std::chrono::milliseconds(long(rssEvery * 1000));
    auto nextRss = t0;
    while (std::chrono::steady_clock::now() < end) {
        if (rssEvery > 0 && std::chrono::steady_clock::now() >= nextRss) {
            const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("rss: %.0f s %ld KiB\n", at, rssKiB());
            std::fflush(stdout);
            nextRss += rssPeriod;
        }
        poll(true);
        next += period;
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const long rssEnd = rssKiB();
    _QelSound_Close();

    std::map<int, ChannelTrack> perKind;
    unsigned silentChannels = 0;
    double lostMs = 0, soundMs = 0;
    for (int idx = 1; idx <= n; ++idx) {
        const ChannelTrack& t = tracks[std::size_t(idx)];
        if (t.blocks == 0) ++silentChannels;
        ChannelTrack& k = perKind[t.kind];
        k.blocks += t.blocks;
        k.soundMs += t.soundMs;
        k.lostMs += t.lostMs;
        k.overlapMs += t.overlapMs;
        lostMs += t.lostMs;
        soundMs += t.soundMs;
    }
    const double channelSeconds = n * wall;
    std::printf("run: %.1f s of %d channels polled every 100 ms\n", wall, n);
    std::printf("CPU: %.3f s in all, %.1f %% of one core, %.3f ms per channel-second\n", cpu, 100 * cpu / wall,
                channelSeconds > 0 ? 1000 * cpu / channelSeconds : 0.0);
    std::printf("RSS: %.1f MB at the end (%+.1f MB over the run)\n", rssEnd / 1024.0, (rssEnd - rssOpen) / 1024.0);
    // Kinds that stamp a block with the time it was read show jitter: a late block's gap is paid
    // back by the next one's overlap. What is lost is the gaps that no overlap pays back.
    double overlapMs = 0;
    for (const auto& [kind, k] : perKind) overlapMs += k.overlapMs;
    std::printf("sound: %.1f s received, %.0f ms lost (gaps %.0f ms, overlaps %.0f ms), %u channels delivered "
                "nothing\n",
                soundMs / 1000, std::max(0.0, lostMs - overlapMs), lostMs, overlapMs, silentChannels);
    for (const auto& [kind, k] : perKind)
        std::printf("  kind %d: %u blocks, %.1f s of sound, %.0f ms lost (gaps %.0f ms, overlaps %.0f ms)\n", kind,
                    k.blocks, k.soundMs / 1000, std::max(0.0, k.lostMs - k.overlapMs), k.lostMs, k.overlapMs);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
