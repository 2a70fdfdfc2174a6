// A recorder that answers anything: its device descriptor, its vendor-request replies (0xC0,
// 0xC1, 0xC3) and its bulk reads are the fuzzer's bytes. The library lists, sets, lights and
// records it without reading or writing outside its buffers; every identifier it lists ends
// within its 21 bytes, and every ring buffer holds the whole words its read delivered.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/voicerecorder.h"
#include "tapelink/tapelink.h"

namespace {

using qel::sim::SimVoiceRecorder;

// Takes the fuzzer's bytes in order.
struct Input {
    const std::uint8_t* p;
    std::size_t left;
    std::uint8_t Byte() { return left ? (--left, *p++) : 0; }
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        n = std::min(n, left);
        std::vector<std::uint8_t> b(p, p + n);
        p += n;
        left -= n;
        return b;
    }
};

SimVoiceRecorder& Recorder() {
    static SimVoiceRecorder* rec = [] {
        static std::string root = (std::filesystem::temp_directory_path() / "qel-tapelink-fuzz").string();
        std::filesystem::create_directories(root);
        setenv("QEL_MACHINE_ROOT", root.c_str(), 1);
        SimVoiceRecorder::Config c;
        c.device = 3;
        c.id = "DR-FUZZ";
        auto* r = new SimVoiceRecorder(c);
        r->plug();
        return r;
    }();
    return *rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SimVoiceRecorder& rec = Recorder();
    Input in{data, size};
    rec.clearReplies();
    const std::uint8_t which = in.Byte();
    // Scripted replies: descriptor, identifier, parameters, LED, each only when its bit is set.
    const int requests[] = {SimVoiceRecorder::kDescriptorReply, 0xC1, 0xC0, 0xC3};
    for (int k = 0; k < 4; ++k)
        if (which & (1 << k)) rec.setReply(requests[k], in.Bytes(in.Byte()));

    char ids[TAPELINK_MAX_RECORDERS][TAPELINK_ID_ROOM];
    std::memset(ids, 'x', sizeof ids);
    const int listed = _GetRecordersCount(ids);
    if (listed > 1) std::abort();
    std::string id = "DR-FUZZ";
    if (listed == 1) {
        if (!std::memchr(ids[0], 0, TAPELINK_ID_ROOM)) std::abort();
        id = ids[0];
    }
    (void)_SetRecordParams(id.c_str(), static_cast<std::uint8_t>(1 + in.Byte() % 12), 8000);
    (void)_LedLight(id.c_str(), in.Byte() & 1);
    (void)_GetRecordStatus(id.c_str());

    // Bulk reads: the rest, in pieces of any length, into a ring of small buffers.
    if (!(which & 0x80) || listed != 1 || id.empty()) return 0;
    const std::uint32_t words = 1 + in.Byte() % 64;
    std::vector<std::vector<std::uint8_t>> pieces;
    while (in.left && pieces.size() < 16) pieces.push_back(in.Bytes(in.Byte()));
    for (const auto& piece : pieces) rec.queueBulkBytes(piece);
    RecBufSet ring{};
    if (!_PrepareRecBufs(&ring, words, 32)) return 0;
    if (_StartRecording(id.c_str(), &ring) == 1) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (rec.bulkBytesQueued() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        _StopRecording(id.c_str());
        // Each buffer the thread filled holds its read's whole words, never more than it has room for.
        const std::uint8_t w = std::atomic_ref<std::uint8_t>(ring.WriteIndex).load();
        for (std::uint8_t i = 0; i < w && i < pieces.size(); ++i) {
            const RecBuf& b = ring.Bufs[i];
            if (b.Filled > b.Capacity) std::abort();
            const std::size_t n = std::min<std::size_t>(pieces[i].size() / 2, b.Capacity);
            // An empty piece has no data to compare (its data() may be null, which memcmp must not get).
            if (b.Filled != n || (n != 0 && std::memcmp(b.Data, pieces[i].data(), n * 2) != 0)) std::abort();
        }
    }
    _FreeRecBufs(&ring);
    return 0;
}
