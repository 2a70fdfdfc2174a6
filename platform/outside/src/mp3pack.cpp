#include "outside/mp3pack.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "win/mp3_decoder.h"

namespace {

constexpr std::size_t kFeedBytes = 16384;  // read from the file whenever the decoder runs dry

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The one decoding of the process.
struct Decoding {
    std::unique_ptr<std::FILE, FileCloser> file;
    qel::Mp3Decoder decoder;
    std::vector<std::int16_t> pending;  // decoded while looking for the first frame
    std::size_t pendingAt = 0;
    bool ended = false;                 // the file is used up or did not decode further

    void Close() {
        decoder.close();
        file.reset();
        pending.clear();
        pendingAt = 0;
        ended = true;
    }

    // Gives the decoder the next part of the file; false at its end.
    bool Feed() {
        std::vector<unsigned char> buf(kFeedBytes);
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
        return n != 0 && decoder.feed(buf.data(), n);
    }

    // Decodes up to room samples into out, reading the file as needed.
    std::size_t Decode(std::int16_t* out, std::size_t room) {
        std::size_t total = 0;
        while (total < room && !ended) {
            std::size_t got = 0;
            const auto st = decoder.read(out + total, room - total, got);
            total += got;
            if (st == qel::Mp3Decoder::Status::Samples) continue;
            if (st != qel::Mp3Decoder::Status::NeedMore || !Feed()) ended = true;
        }
        return total;
    }
};

std::mutex g_mutex;
Decoding g_dec;

}  // namespace

extern "C" {

int _Mp3Init(const char* file, int* rate, int* unused1, int* unused2) {
    std::lock_guard lock(g_mutex);
    g_dec.Close();
    if (unused1) *unused1 = 0;
    if (unused2) *unused2 = 0;
    if (!file) return -1;
    g_dec.file.reset(std::fopen(file, "rb"));
    if (!g_dec.file || !g_dec.decoder.open(0)) {
        g_dec.Close();
        return -1;
    }
    g_dec.ended = false;
    // The rate is known once the first frame decodes: what it gives is kept for the first reads.
    std::vector<std::int16_t> first(4608);
    first.resize(g_dec.Decode(first.data(), first.size()));
    if (g_dec.decoder.rate() <= 0 || first.empty()) {
        g_dec.Close();
        return -1;
    }
    g_dec.pending = std::move(first);
    if (rate) *rate = static_cast<int>(g_dec.decoder.rate());
    return 0;
}

int _GetM3Mono(std::int16_t* buffer, int count) {
    std::lock_guard lock(g_mutex);
    if (!buffer || count < 1 || !g_dec.file) return 0;
    std::size_t n = 0;
    const auto want = static_cast<std::size_t>(count);
    while (n < want && g_dec.pendingAt < g_dec.pending.size()) buffer[n++] = g_dec.pending[g_dec.pendingAt++];
    n += g_dec.Decode(buffer + n, want - n);
    return static_cast<int>(n);
}

void _Mp3Close(void) {
    std::lock_guard lock(g_mutex);
    g_dec.Close();
}

}
