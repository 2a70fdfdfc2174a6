// Any block a host may hand to the play calls, within the calls' contract (the block holds
// header size + data size bytes), played on a simulated card: refused or converted, never a
// crash or a read past the block.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "play/tplay.h"

namespace {

qel::sound::TPlay& Player() {
    static qel::sound::TPlay* play = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "qelplayfuzz-XXXXXX").string();
        if (!mkdtemp(dir.data())) std::abort();
        std::ofstream(std::filesystem::path(dir) / "hardware.ini")
            << "[machine]\nreal-cards = no\n[soundcard]\nname = Fuzz\n";
        setenv("QEL_MACHINE_ROOT", dir.c_str(), 1);
        static std::string root = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return new qel::sound::TPlay(0, 50);
    }();
    return *play;
}

// The first byte steers the header towards blocks that pass the checks (a known header form,
// kind, rate, bits and format tag, voice records that fit), so most inputs reach the decoders;
// with its top bit set the header is left as it came.
void Steer(std::vector<std::uint8_t>& b) {
    const std::uint8_t sel = b[0];
    if (sel & 0x80) return;
    const bool phone = sel & 1;
    const std::uint16_t headerSize = phone ? 66 : 72;
    std::memcpy(b.data(), &headerSize, 2);
    static const std::uint8_t kinds[] = {1, 3, 4, 5, 6};
    b[3] = phone ? 2 : kinds[(sel >> 1) % 5];
    if (b.size() < headerSize) return;
    if (!phone) {
        static const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 44100};
        static const std::uint8_t tags[] = {1, 17, 49, 85, 34};
        const std::uint32_t rate = rates[b[1] % 5];
        const std::uint16_t bits = (b[2] & 1) ? 16 : 8;
        std::memcpy(b.data() + 64, &rate, 4);
        std::memcpy(b.data() + 68, &bits, 2);
        b[70] = tags[(b[2] >> 1) % 5];
        return;
    }
    // Voice records: each length cut to what is left, the count to the records that fit.
    std::size_t off = 66;
    std::uint16_t count = 0;
    while (b.size() - off >= 17) {
        std::uint16_t len;
        std::memcpy(&len, b.data() + off + 15, 2);
        len = static_cast<std::uint16_t>(std::min<std::size_t>(len, b.size() - off - 17));
        std::memcpy(b.data() + off + 15, &len, 2);
        off += 17 + len;
        ++count;
    }
    std::memcpy(b.data() + 64, &count, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 66) return 0;
    std::vector<std::uint8_t> block(data, data + size);
    Steer(block);
    std::uint16_t headerSize;
    std::memcpy(&headerSize, block.data(), 2);
    if (headerSize > size) return 0;
    const auto dataSize = static_cast<std::uint32_t>(size - headerSize);
    std::memcpy(block.data() + 60, &dataSize, 4);
    std::vector<char> pcmOut;
    qel::sound::TPlay& play = Player();
    if (block[size - 1] & 1) {
        // Room for the largest PCM a block of this size can give: 8 bytes per voice byte at
        // 16 kbit/s, or the coded formats' expansion.
        pcmOut.resize(12 + 16 * size + 1'000'000);
        play.PlayEx(0, block.data(), pcmOut.data());
    } else {
        play.Play(0, block.data());
    }
    play.GetPlayTime();
    play.ClearPlayBlocks();
    return 0;
}
