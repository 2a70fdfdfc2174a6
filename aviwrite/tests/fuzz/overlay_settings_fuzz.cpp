// The overlay settings as another program leaves them in the registry: any value of any type and
// length under the overlay key must give an overlay that stamps a frame inside it and restores it
// byte for byte. The input is a list of values: a name (byte mod 16: the 15 settings or an
// unknown one), a type (DWORD, text, binary, or a value left out), a length and the bytes; then
// the frame's size and the caller's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "video_text.h"
#include "win/registry.h"

namespace {

constexpr const char* kKey = "\\Software\\zq\\Ovlabel\\User\\Current";
constexpr const char* kNames[16] = {"KeyDate",   "KeyTime",     "KeyText",    "LinkTextDate", "TextPlace",
                                    "PlaceDate", "PlaceText",   "FontName",   "FontSize",     "FontStyle",
                                    "FontColor", "BorderColor", "BorderWidth", "Text",        "DrawBorder",
                                    "Other"};

void UseOwnMachineRoot() {
    static bool done = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "qeloverlayfuzz-XXXXXX").string();
        if (!mkdtemp(dir.data())) std::abort();
        setenv("QEL_MACHINE_ROOT", dir.c_str(), 1);
        static std::string root = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    UseOwnMachineRoot();
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return 0;
    for (const char* n : kNames) RegDeleteValueA(k, n);
    const int values = next() % 24;
    for (int i = 0; i < values && at < size; ++i) {
        const char* name = kNames[next() % 16];
        const int type = next() % 4;
        const std::size_t len = std::min<std::size_t>(next(), size - at);
        std::vector<std::uint8_t> bytes(data + at, data + at + len);
        at += len;
        if (type == 0) {
            DWORD v = 0;
            if (!bytes.empty()) std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof v));
            RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        } else if (type == 1) {
            bytes.push_back(0);
            RegSetValueExA(k, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
        } else if (type == 2) {
            RegSetValueExA(k, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
        }
    }
    RegCloseKey(k);

    const int w = 2 * (1 + next() % 160), h = 1 + next() % 200;
    std::string text(reinterpret_cast<const char*>(data + at), size - at);
    text.resize(strnlen(text.c_str(), text.size()));
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 2);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(16 + i * 7 % 220);
    const std::vector<std::uint8_t> before = frame;
    qel::avi::ClassVideoText overlay;
    for (double time : {45000.5, 45000.5 + 1.0 / 86400})  // two seconds: the time block changes
    {
        overlay.StampFrame(frame.data(), w, h, time, text.c_str());
        overlay.CopyCachedBlocks(frame.data());
        if (frame != before) std::abort();  // a stamp left something behind
    }
    return 0;
}
