// Sound blocks from outside: any header and data, of any device kind, in any order with frames
// between them, must never crash the writer. The input is a run of chunks, each a length byte
// pair and that many bytes; a chunk becomes one block (header and data), or a frame when its
// first byte is 0xFF. As a host does, the harness hands over a buffer that holds what the
// header's two sizes describe; every other field is the input's. The AVI calls go to a stand-in
// that takes everything, so the fuzzer spends its time in the sound track.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel_avi_write.h"
#include "qelsound/audio_block.h"

namespace {

class NullAviFiles : public qel::avi::AviFiles {
public:
    void FileInit() override {}
    void FileExit() override {}
    HRESULT FileOpen(PAVIFILE* f, const char*, UINT) override {
        *f = reinterpret_cast<PAVIFILE>(std::uintptr_t{1});
        return AVIERR_OK;
    }
    ULONG FileRelease(PAVIFILE) override { return 0; }
    HRESULT CreateStream(PAVIFILE, PAVISTREAM* s, AVISTREAMINFOA*) override {
        *s = reinterpret_cast<PAVISTREAM>(std::uintptr_t{2});
        return AVIERR_OK;
    }
    HRESULT SetFormat(PAVISTREAM, LONG, void*, LONG) override { return AVIERR_OK; }
    HRESULT ReadFormat(PAVISTREAM, LONG, void*, LONG* size) override {
        *size = 0;
        return AVIERR_OK;
    }
    HRESULT StreamInfo(PAVISTREAM, AVISTREAMINFOA* si, LONG) override {
        *si = AVISTREAMINFOA{};
        return AVIERR_OK;
    }
    HRESULT Write(PAVISTREAM, LONG, LONG, const void* data, LONG bytes, DWORD) override {
        // Touch every byte handed over, so a write from outside its buffer shows.
        volatile std::uint8_t sum = 0;
        for (LONG i = 0; i < bytes; ++i) sum = static_cast<std::uint8_t>(sum + static_cast<const std::uint8_t*>(data)[i]);
        return AVIERR_OK;
    }
    ULONG StreamRelease(PAVISTREAM) override { return 0; }
    int Delete(const char*) override { return 0; }
    int Move(const char*, const char*) override { return 0; }
};

constexpr double kBase = 41701.5;  // 3 March 2014, noon

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    NullAviFiles files;
    qel::avi::QelAviWrite writer("fuzz_", 4);
    writer.SetAviFiles(&files);
    writer.SetVideoQuality(0x100 + 50);
    writer.SetFileMode(data[0] & 1 ? 1 : 0);
    std::size_t pos = 1;
    double clockMs = 0;
    while (pos + 2 <= size) {
        const std::size_t len = std::min<std::size_t>(data[pos] | data[pos + 1] << 8, size - pos - 2);
        const std::uint8_t* chunk = data + pos + 2;
        pos += 2 + len;
        if (len >= 1 && chunk[0] == 0xFF) {
            std::vector<std::uint8_t> frame(32 * 24, static_cast<std::uint8_t>(len));
            clockMs += 40;
            writer.AddFrame(frame.data(), static_cast<int>(frame.size()), 32, 24, kBase + clockMs / 86400000.0, nullptr);
            continue;
        }
        std::vector<std::uint8_t> block(chunk, chunk + len);
        if (block.size() < sizeof(qel::AudioBlockHeader)) block.resize(sizeof(qel::AudioBlockHeader));
        qel::AudioBlockHeader h;
        std::memcpy(&h, block.data(), sizeof h);
        // Times near one another, so that blocks meet, overlap and leave gaps, now and then a
        // jump that opens a segment.
        clockMs += 1000 + (block[48] | block[49] << 8) % 4000 - 2000 + (block[50] == 0xEE ? 40000 : 0);
        h.StartTime = kBase + clockMs / 86400000.0;
        h.DurationMs %= 4000;
        if (block.size() < h.HeaderSize) block.resize(h.HeaderSize);
        if (h.DataSize > block.size() - h.HeaderSize) h.DataSize = static_cast<std::uint32_t>(block.size() - h.HeaderSize);
        std::memcpy(block.data(), &h, sizeof h);
        // Exactly the bytes described, so that a read past the block shows.
        block.resize(std::max<std::size_t>(std::size_t{h.HeaderSize} + h.DataSize, sizeof(qel::AudioBlockHeader)));
        writer.WriteAudio(reinterpret_cast<const qel::AudioBlockHeader*>(block.data()));
    }
    return 0;
}
