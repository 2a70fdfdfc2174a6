// kvidgrab: captures a few frames from a video capture card through the Kvidcap driver, as an
// outside application does (\\.\KvidcapDevice<N>, device-control codes, the buffers mapped into
// this process), and writes them as an AVI file through libQelAviWriteDll.so.
//
//   kvidgrab --out <path prefix> [--device N] [--frames F] [--mode M] [--root <machine root>]
//
// Fields of 640 x 288 lines, in the field mode asked for: 0 odd fields only, 1 (the default)
// both fields of a frame into a pair of buffers, woven into one 640 x 576 picture, 2 odd and
// even fields in turn, 3 even fields only. Outside mode 1 each field is a 640 x 288 picture of
// its own (25 a second, 50 in mode 2). At the end it says how many frames it took, how many
// fields the driver counted lost (missed by a late interrupt, or without a free buffer) and the
// file it wrote. --help prints the usage; a mistake in the arguments is said in one line, with
// exit code 2.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvidcap/kvidcap_ioctl.h"
#include "qelavi/qelaviwrite.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/sync.h"

namespace {

using namespace kvidcap;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kFieldLines = 288;
constexpr int kFrameRate = 25;

struct Options {
    std::string out;
    int device = 0;
    int frames = 10;
    int mode = kModePair;
};

bool Call(HANDLE h, std::uint32_t code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* got = nullptr) {
    DWORD bytes = 0;
    const bool ok = DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &bytes, nullptr) != 0;
    if (got) *got = bytes;
    return ok;
}

std::optional<VidFrameRecord> Fetch(HANDLE h, std::uint8_t unit) {
    std::uint8_t answer[kOutListBytes];
    DWORD got = 0;
    if (!Call(h, KVIDCAP_IOCTL_OUTLIST, &unit, 1, answer, sizeof answer, &got) || got != kOutListBytes)
        return std::nullopt;
    VidFrameRecord rec;
    std::memcpy(&rec, answer + 1, sizeof rec);
    return rec;
}

void Release(HANDLE h, std::uint8_t unit, std::uint32_t buffer) {
    const std::uint8_t in[2] = {unit, static_cast<std::uint8_t>(buffer)};
    std::uint8_t result = 0;
    Call(h, KVIDCAP_IOCTL_RESERVE1, in, sizeof in, &result, 1);
}

// Weaves the two fields into a 24-bit picture, bottom row first, as the writer takes it.
void Weave(const VidFrameRecord& odd, const VidFrameRecord& even, std::vector<std::uint8_t>& frame) {
    const std::uint32_t rowBytes = 3 * kWidth;  // a multiple of 4
    const std::uint32_t rows = 2 * kFieldLines;
    frame.resize(static_cast<std::size_t>(rowBytes) * rows);
    for (std::uint32_t j = 0; j < kFieldLines; ++j)
        for (int f = 0; f < 2; ++f) {
            const VidFrameRecord& rec = f == 0 ? odd : even;
            const auto* line = reinterpret_cast<const std::uint8_t*>(
                static_cast<std::uintptr_t>(rec.chunks[ChunkOfLine(j)]) + OffsetOfLine(j));
            const std::uint32_t row = 2 * j + f;
            std::memcpy(frame.data() + static_cast<std::size_t>(rows - 1 - row) * rowBytes, line, rowBytes);
        }
}

// One field as a 24-bit picture of its own lines, bottom row first.
void Single(const VidFrameRecord& rec, std::vector<std::uint8_t>& frame) {
    const std::uint32_t rowBytes = 3 * kWidth;
    frame.resize(static_cast<std::size_t>(rowBytes) * kFieldLines);
    for (std::uint32_t j = 0; j < kFieldLines; ++j) {
        const auto* line = reinterpret_cast<const std::uint8_t*>(
            static_cast<std::uintptr_t>(rec.chunks[ChunkOfLine(j)]) + OffsetOfLine(j));
        std::memcpy(frame.data() + static_cast<std::size_t>(kFieldLines - 1 - j) * rowBytes, line, rowBytes);
    }
}

// Days since 1899-12-30, local time.
double DateTimeNow() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return (static_cast<double>(t) + static_cast<double>(local.tm_gmtoff)) / 86400.0 + 25569.0;
}

constexpr const char* kUsage =
    "usage: kvidgrab --out <path prefix> [--device N] [--frames F] [--mode M] [--root <machine root>]\n"
    "Captures F frames (1 to 1000, default 10) from video capture card N (default 0) through the\n"
    "Kvidcap driver and writes them to an AVI file whose name begins with the path prefix.\n"
    "  --mode    0 odd fields, 1 both fields woven into frames (default), 2 odd and even fields\n"
    "            in turn, 3 even fields\n"
    "  --root    the machine root, a folder that is there (default: $QEL_MACHINE_ROOT)\n"
    "  --help    this text\n";

// A mistake in the arguments: one line that names it and a hint, exit code 2.
int Mistake(const std::string& what) {
    std::fprintf(stderr, "kvidgrab: %s\nTry 'kvidgrab --help' for more information.\n", what.c_str());
    return 2;
}

// A whole decimal number from low to high.
std::optional<int> Number(const std::string& text, int low, int high) {
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return std::nullopt;
    return v;
}

// The AVI files in the prefix's folder whose names begin with the prefix's own, each with its
// size and the time it was last written.
using FileState = std::pair<std::uintmax_t, std::filesystem::file_time_type>;
std::map<std::filesystem::path, FileState> FilesOf(const std::string& prefix) {
    const std::filesystem::path p(prefix);
    const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    const std::string start = p.filename().string();
    std::map<std::filesystem::path, FileState> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(start, 0) != 0 || e.path().extension() != ".avi") continue;
        std::error_code sizeEc, timeEc;
        files[e.path()] = {e.file_size(sizeEc), e.last_write_time(timeEc)};
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a != "--out" && a != "--device" && a != "--frames" && a != "--mode" && a != "--root")
            return Mistake("unknown option '" + a + "'");
        if (i + 1 >= argc) return Mistake(a + " needs a value");
        const std::string v = argv[++i];
        if (a == "--out") {
            o.out = v;
        } else if (a == "--root") {
            // A mistyped folder is no machine root, and none is made there.
            std::error_code ec;
            if (!std::filesystem::is_directory(v, ec)) return Mistake("--root " + v + ": no such folder, so no machine root");
            setenv("QEL_MACHINE_ROOT", v.c_str(), 1);
        } else {
            struct Range {
                const char* name;
                int low, high;
                int* into;
            };
            for (const Range& r : {Range{"--device", 0, 255, &o.device}, Range{"--frames", 1, 1000, &o.frames},
                                   Range{"--mode", 0, 3, &o.mode}}) {
                if (a != r.name) continue;
                const auto n = Number(v, r.low, r.high);
                if (!n)
                    return Mistake(a + " must be " + std::to_string(r.low) + " to " + std::to_string(r.high) + ", not '" +
                                   v + "'");
                *r.into = *n;
            }
        }
    }
    if (o.out.empty()) return Mistake("--out is missing");

    const std::string name = "\\\\.\\KvidcapDevice" + std::to_string(o.device);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "kvidgrab: cannot open %s (error %u)\n", name.c_str(), static_cast<unsigned>(GetLastError()));
        return 1;
    }
    const auto unit = static_cast<std::uint8_t>(o.device);
    const VidDigInit init{unit, 1, 0, kWatchdogEnableWord, 0};
    std::uint32_t result = 0;
    if (!Call(h, KVIDCAP_IOCTL_DIG_INIT, &init, sizeof init, &result, 4) || result != kResultOk) {
        std::fprintf(stderr, "kvidgrab: initialisation refused (result %u)\n", result);
        CloseHandle(h);
        return 1;
    }
    VidCaptureRequest q{};
    q.width = kWidth;
    q.lines = kFieldLines;
    q.fieldMode = static_cast<std::uint8_t>(o.mode);
    const bool pair = o.mode == kModePair;
    const std::uint32_t height = pair ? 2 * kFieldLines : kFieldLines;
    const int rate = o.mode == kModeAlternate ? 2 * kFrameRate : kFrameRate;
    std::uint8_t req[2 + sizeof q + 4] = {unit, 1};
    std::memcpy(req + 2, &q, sizeof q);
    if (!Call(h, KVIDCAP_IOCTL_DIG_REQ, req, sizeof req, &result, 4) || result != kResultOk) {
        std::fprintf(stderr, "kvidgrab: capture request refused (result %u)\n", result);
        CloseHandle(h);
        return 1;
    }

    // A file of the same name as one there before is this run's too when it changed: the writer
    // names a file by its first and last second, and writes over an earlier run's of those seconds.
    const auto before = FilesOf(o.out);
    void* writer = _QelAviWriteOpen(o.out.c_str(), AviInputRgb24);
    if (!writer) {
        std::fprintf(stderr, "kvidgrab: the AVI writer did not open\n");
        CloseHandle(h);
        return 1;
    }
    _QelAviWriteSetFileMode(writer, 1);
    _QelAviWriteSetVideoQuality(writer, 0x100 | 85);  // the source size; before the size is declared
    _QelAviWriteDefVideoPar(writer, kWidth, static_cast<int>(height));
    _QelAviWriteSetVideoRate(writer, 1, rate);

    const double start = DateTimeNow();
    const std::int64_t giveUp = qel::clock().monotonicNs() + (2000 + 200ll * o.frames) * 1'000'000;
    std::vector<std::uint8_t> frame;
    std::optional<VidFrameRecord> odd;
    int written = 0;
    while (written < o.frames && qel::clock().monotonicNs() < giveUp) {
        auto rec = Fetch(h, unit);
        if (!rec) {
            Sleep(5);
            continue;
        }
        if (!pair) {
            Single(*rec, frame);
            _QelAviWriteVideo(writer, frame.data(), static_cast<int>(frame.size()), kWidth, static_cast<int>(height),
                              start + written / double(rate) / 86400.0, nullptr);
            ++written;
            Release(h, unit, rec->buffer);
            continue;
        }
        if (rec->field == 1) {
            odd = rec;
            continue;
        }
        if (odd && odd->buffer == rec->buffer) {
            Weave(*odd, *rec, frame);
            _QelAviWriteVideo(writer, frame.data(), static_cast<int>(frame.size()), kWidth, 2 * kFieldLines,
                              start + written / double(kFrameRate) / 86400.0, nullptr);
            ++written;
        }
        Release(h, unit, rec->buffer);
        Release(h, unit, rec->buffer + 1);
        odd.reset();
    }
    _QelAviWriteClose(writer);
    // What the driver counted lost since the initialisation.
    std::uint32_t status[kStatusBytes / 4] = {};
    DWORD got = 0;
    const bool counted = Call(h, KVIDCAP_IOCTL_GETSTATUS, nullptr, 0, status, sizeof status, &got) && got == kStatusBytes;
    const std::uint8_t stop[2] = {unit, 0};
    Call(h, KVIDCAP_IOCTL_DIG_REQ, stop, sizeof stop, &result, 4);
    CloseHandle(h);
    const std::uint32_t missed = status[kStatusFieldsMissedWord], dropped = status[kStatusFieldsDroppedWord];
    if (counted)
        std::printf("kvidgrab: %d frames from %s; %u fields lost (%u missed by a late interrupt, %u with no buffer free)\n",
                    written, name.c_str(), missed + dropped, missed, dropped);
    else
        std::printf("kvidgrab: %d frames from %s; the driver's status did not answer\n", written, name.c_str());
    int files = 0;
    for (const auto& [f, state] : FilesOf(o.out))
        if (const auto was = before.find(f); was == before.end() || was->second != state) {
            std::printf("kvidgrab: wrote %s\n", f.string().c_str());
            ++files;
        }
    if (files == 0) std::fprintf(stderr, "kvidgrab: no file was written\n");
    return written == o.frames && files > 0 ? 0 : 1;
}
