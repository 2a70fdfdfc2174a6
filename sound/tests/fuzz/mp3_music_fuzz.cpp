// Any bytes as an MP3 music file, decoded as the alarm music does: one second (rounded up to
// whole frames) at a time until the end, each block converted to 44100 Hz when it has another
// rate. No read or write leaves the buffers, no block is longer than asked, and the decoding
// ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "outside/mp3pack.h"
#include "play/alarm_music.h"

namespace {

const std::string& FilePath() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("qel-mp3-fuzz-" + std::to_string(getpid()) + ".mp3")).string();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(FilePath().c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    int rate = 0, unused1 = 0, unused2 = 0;
    if (_Mp3Init(FilePath().c_str(), &rate, &unused1, &unused2) == -1) {
        _Mp3Close();
        return 0;
    }
    if (rate <= 0 || rate > 192000) std::abort();
    const int count = (rate + 1151) / 1152 * 1152;
    std::vector<std::int16_t> block(static_cast<std::size_t>(count) + 16, 0x5A5A);
    std::vector<std::uint8_t> converted;
    qel::sound::RateConverter convert(static_cast<std::uint32_t>(rate), 44100, 16);
    // A frame takes at least a few bytes of the file: far fewer blocks than bytes.
    for (std::size_t blocks = 0;; ++blocks) {
        const int n = _GetM3Mono(block.data(), count);
        if (n < 1) break;
        if (n > count || block[static_cast<std::size_t>(count)] != 0x5A5A) std::abort();
        if (blocks > size + 8) std::abort();
        if (rate != 44100) {
            convert.Convert(reinterpret_cast<const std::uint8_t*>(block.data()), std::size_t(n) * 2, converted);
            if (converted.size() % 2 || converted.size() / 2 > std::size_t(n) * 44100 / std::size_t(rate) + 2)
                std::abort();
        }
    }
    _Mp3Close();
    return 0;
}
