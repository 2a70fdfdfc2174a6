// Frames from outside: any bytes, in any input format and declared size, must never crash the
// writer. Byte 0 picks the input format and orientation, bytes 1..4 the declared size.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "qel_avi_write.h"

namespace {
std::filesystem::path Dir() {
    static std::filesystem::path d = [] {
        std::string t = (std::filesystem::temp_directory_path() / "qelavifuzz-XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        return std::filesystem::path(t);
    }();
    return d;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const int format = 1 + data[0] % 5, orientation = (data[0] / 5) % 4;
    const int w = 2 + (data[1] | (data[2] & 1) << 8), h = 2 + (data[3] | (data[4] & 1) << 8);
    qel::avi::SetFormatDialogAnswer([&](qel::avi::FormatDialogResult& r) {
        r.orientation = orientation;
        r.codecChoice = 1 + (data[0] / 20) % 2;
    });
    {
        qel::avi::QelAviWrite writer((Dir() / "f_").c_str(), format);
        writer.SetVideoQuality(0x100 + 50);
        const int len = static_cast<int>(size - 5);
        writer.AddFrame(data + 5, len, w, h, 45000.5, nullptr);
        writer.AddFrame(data + 5, len, w, h, 45000.5 + 40 / 86400000.0, "x");
    }
    for (auto& e : std::filesystem::directory_iterator(Dir())) std::filesystem::remove(e.path());
    return 0;
}
