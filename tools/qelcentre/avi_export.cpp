#include "avi_export.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "qelavi/qelaviwrite.h"
#include "qelsound/qelsound.h"
#include "win/codepage.h"
#include "win/registry.h"

namespace qel::centre {

namespace {

constexpr double kMsDay = 86'400'000.0;
constexpr int kW = 320, kH = 240;

// The exports, looked up by name as the centre application does.
struct AviLibrary {
    void* handle = nullptr;
    decltype(&_QelAviWriteOpen) open = nullptr;
    decltype(&_QelAviWriteAudio) audio = nullptr;
    decltype(&_QelAviWriteVideo) video = nullptr;
    decltype(&_QelAviWriteSetVideoQuality) quality = nullptr;
    decltype(&_QelAviWriteSetVideoRate) rate = nullptr;
    decltype(&_QelAviWriteSetFileMode) fileMode = nullptr;
    decltype(&_QelAviWriteClose) close = nullptr;

    bool load(const std::string& path, std::string& error) {
        // Loaded once for the rest of the run, as a centre keeps it: the GUI it may start and
        // the libraries below it stay as they are.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) {
            error = dlerror();
            return false;
        }
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            if (!fn) error = std::string("missing export ") + name;
            return fn != nullptr;
        };
        return get(open, "_QelAviWriteOpen") && get(audio, "_QelAviWriteAudio") && get(video, "_QelAviWriteVideo") &&
               get(quality, "_QelAviWriteSetVideoQuality") && get(rate, "_QelAviWriteSetVideoRate") &&
               get(fileMode, "_QelAviWriteSetFileMode") && get(close, "_QelAviWriteClose");
    }
    ~AviLibrary() {
        if (handle) dlclose(handle);
    }
};

// A generated picture (24-bit, DIB order, bottom row first): a slow colour ramp with a bright bar
// that crosses the picture once a second, so every frame differs from the last.
void Picture(std::vector<std::uint8_t>& f, int frame, int fps) {
    const int step = (kW * 3 + 3) & ~3;
    f.assign(static_cast<std::size_t>(step) * kH, 0);
    const int bar = (frame % fps) * kW / fps;
    for (int m = 0; m < kH; ++m) {
        const int y = kH - 1 - m;  // row from the top
        for (int x = 0; x < kW; ++x) {
            std::uint8_t* p = &f[static_cast<std::size_t>(m) * step + 3 * x];
            const bool lit = x >= bar && x < bar + kW / 10;
            p[0] = static_cast<std::uint8_t>(lit ? 240 : 60 + y * 120 / kH);       // blue
            p[1] = static_cast<std::uint8_t>(lit ? 240 : 40 + (frame * 3) % 80);    // green
            p[2] = static_cast<std::uint8_t>(lit ? 240 : 30 + x * 100 / kW);        // red
        }
    }
}

// What an AVI file holds: the length of its video stream (frames) and of its sound stream
// (samples), as its stream headers say (the writer sets them to what reached the disk), or -1
// when the file has no such stream. False when the file cannot be read as an AVI file.
struct AviContents {
    long frames = -1, samples = -1;
};
bool ReadAviContents(const std::filesystem::path& file, AviContents& c) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    std::vector<std::uint8_t> head(64 * 1024);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(head[at] | head[at + 1] << 8 | head[at + 2] << 16 |
                                          static_cast<std::uint32_t>(head[at + 3]) << 24);
    };
    auto is = [&](std::size_t at, const char* id) { return std::memcmp(&head[at], id, 4) == 0; };
    if (head.size() < 12 || !is(0, "RIFF") || !is(8, "AVI ")) return false;
    // The chunks in order: into the header list and each stream's list, to the stream headers.
    bool sawHeader = false;
    auto walk = [&](auto&& self, std::size_t at, std::size_t end) -> void {
        while (at + 8 <= end) {
            const std::size_t size = u32(at + 4), data = at + 8;
            if (size > end - data) return;
            if (is(at, "LIST") && size >= 4 && (is(data, "hdrl") || is(data, "strl"))) {
                self(self, data + 4, data + size);
            } else if (is(at, "strh") && size >= 36) {
                sawHeader = true;
                if (is(data, "vids")) c.frames = u32(data + 32);
                if (is(data, "auds")) c.samples = u32(data + 32);
            }
            at = data + size + (size & 1);
        }
    };
    walk(walk, 12, head.size());
    return sawHeader;
}

void SetDword(HKEY k, const char* name, DWORD v) {
    RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

}  // namespace

void AviExport::describeOverlay() {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "\\Software\\zq\\Ovlabel\\User\\Current", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &k, nullptr) == ERROR_SUCCESS) {
        SetDword(k, "KeyDate", 1);
        SetDword(k, "KeyTime", 1);
        SetDword(k, "KeyText", 1);
        SetDword(k, "PlaceDate", 6);
        SetDword(k, "PlaceText", 1);
        SetDword(k, "FontSize", 12);
        SetDword(k, "FontColor", 0xFFFFFF);
        SetDword(k, "BorderColor", 0);
        SetDword(k, "DrawBorder", 1);
        RegCloseKey(k);
    }
    // The operator's last answers to the codec dialog: MJPEG, no rotation.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "\\Software\\zq\\qel\\QelAviWrite", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &k, nullptr) == ERROR_SUCCESS) {
        SetDword(k, "VideoCodec", 1);
        SetDword(k, "Orientation", 0);
        RegCloseKey(k);
    }
}

void AviExport::addBlock(const std::uint8_t* block, std::size_t size) {
    if (size < 66) return;
    if (blocks_.empty()) {
        QelSoundBlockHeader h;
        std::memcpy(&h, block, 36);
        name_.assign(h.channel_name, strnlen(h.channel_name, sizeof h.channel_name));
    }
    blocks_.emplace_back(block, block + size);
}

int AviExport::write(const std::string& library, std::FILE* out, int fps) {
    if (blocks_.empty()) {
        std::fprintf(out, "  channel %d: no sound to export\n", idx_);
        std::fprintf(stderr, "qelcentre: the AVI export of channel %d lacks its sound: no block came\n", idx_);
        return 1;
    }
    AviLibrary avi;
    std::string error;
    if (!avi.load(library, error)) {
        std::fprintf(stderr, "qelcentre: %s\n", error.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) {
        std::fprintf(stderr, "qelcentre: the AVI folder %s: %s\n", dir_.c_str(), ec.message().c_str());
        return 1;
    }
    // The folder holds only this run's export.
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec))
        if (e.path().extension() == ".avi") std::filesystem::remove(e.path(), ec);
    // Sound first, then the pictures, each in the order heard, as a centre hands over a recording.
    const std::string prefix = (dir_ / (std::to_string(idx_) + "_")).string();
    void* h = avi.open(prefix.c_str(), AviInputRgb24);
    if (!h) {
        std::fprintf(stderr, "qelcentre: the AVI writer did not open\n");
        return 1;
    }
    avi.quality(h, 0x100 + 85);  // keep the pictures' size
    avi.rate(h, 1, fps);
    avi.fileMode(h, 1);          // one file for the whole recording
    int refused = 0;
    for (const auto& b : blocks_)
        if (avi.audio(h, reinterpret_cast<const AudioBlock*>(b.data())) < 0) ++refused;
    // The pictures a camera on the same clock took while the sound was heard: one every 1/fps
    // through each stretch of blocks that run on. A block more than a second away from where the
    // pictures had got to (the clock put back or forward, a long loss) starts a new stretch at
    // its own start, so every block has its pictures whatever the clock did between them.
    std::vector<std::uint8_t> picture;
    int frames = 0;
    double stretch = 0, next = 0;  // the stretch's first picture, the next picture's time
    int inStretch = 0;
    for (const auto& b : blocks_) {
        QelSoundBlockHeader bh;
        std::memcpy(&bh, b.data(), sizeof bh);
        const double blockEnd = bh.start_time + bh.duration_ms / kMsDay;
        if (frames == 0 || std::fabs(bh.start_time - next) * kMsDay > 1000.0) {
            stretch = next = bh.start_time;
            inStretch = 0;
        }
        for (; next < blockEnd; next = stretch + (inStretch * 1000.0 / fps) / kMsDay) {
            Picture(picture, frames, fps);
            if (avi.video(h, picture.data(), static_cast<int>(picture.size()), kW, kH, next, name_.c_str()) < 0)
                ++refused;
            ++frames;
            ++inStretch;
        }
    }
    avi.close(h);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec))
        if (e.path().extension() == ".avi") files.push_back(e.path());
    std::fprintf(out, "\nAVI export of channel %d %s (%zu blocks, %d pictures at %d per second):\n", idx_,
                 qel::cp1251ToUtf8(name_).c_str(), blocks_.size(), frames, fps);
    // What each file holds: the library reports nothing through its exports (its log says what
    // could not be written), so the centre reads the files and tells what one lacks.
    bool lacking = false;
    for (const auto& f : files) {
        std::fprintf(out, "  %s\n", f.c_str());
        AviContents c;
        if (!ReadAviContents(f, c)) {
            std::fprintf(out, "    not readable as an AVI file\n");
            lacking = true;
            continue;
        }
        if (c.frames <= 0) std::fprintf(out, "    lacks the pictures: no frame reached the file\n");
        if (c.samples <= 0) std::fprintf(out, "    lacks the sound: no sample reached the file\n");
        lacking = lacking || c.frames <= 0 || c.samples <= 0;
    }
    if (refused) {
        std::fprintf(stderr, "qelcentre: the AVI writer refused %d of the sound blocks and pictures\n", refused);
        return 1;
    }
    if (files.empty()) {
        std::fprintf(out, "  no AVI file was written (the library's log says why)\n");
        std::fprintf(stderr, "qelcentre: the AVI export wrote no file into %s\n", dir_.c_str());
        return 1;
    }
    if (lacking) {
        std::fprintf(out, "  the export is incomplete (the library's log says why; is the disk full?)\n");
        std::fprintf(stderr, "qelcentre: the AVI export into %s is incomplete\n", dir_.c_str());
        return 1;
    }
    return 0;
}

}  // namespace qel::centre
