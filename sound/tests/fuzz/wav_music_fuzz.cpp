// Any bytes read as a WAV music file: the reader stays inside the file, every piece holds whole
// samples of at most one second, and the reading ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "play/alarm_music.h"

namespace {

class MemoryFile final : public qel::sound::MusicFile {
public:
    MemoryFile(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    std::size_t Read(void* dst, std::size_t n) override {
        const std::size_t k = pos_ < n_ ? std::min(n, n_ - pos_) : 0;
        if (k) std::memcpy(dst, d_ + pos_, k);
        pos_ += k;
        return k;
    }
    void Skip(std::uint64_t n) override {
        const std::size_t left = n_ - pos_;
        pos_ = n >= left ? n_ : pos_ + static_cast<std::size_t>(n);
    }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile f(data, size);
    qel::sound::WavMusicReader r(f);
    if (!r.Open()) return 0;
    const std::size_t second = std::size_t(r.rate()) * std::size_t(r.bits() / 8);
    std::vector<std::uint8_t> out;
    std::size_t total = 0;
    for (;;) {
        const auto p = r.Next(out);
        if (p != qel::sound::WavMusicReader::Piece::Block) break;
        if (out.empty() || out.size() % std::size_t(r.bits() / 8) != 0 || out.size() > second) std::abort();
        total += out.size();
        if (total > size) std::abort();  // never more samples than the file holds
    }
    return 0;
}
