#include "engine/library_log.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace qel::sound {

namespace {

// Static storage needing no destruction (a constant-initialised mutex, a pointer), so objects that
// are destroyed when the library is let go may still write a line.
constinit std::mutex g_mutex;
std::function<void(const std::string&)>* g_sink = nullptr;  // a test's
// The lines LogOnce said, as 64-bit hashes in fixed storage: nothing to free when a host lets the
// library go. Beyond kSaidRoom distinct lines, further ones are said every time.
constexpr std::size_t kSaidRoom = 1024;
constinit std::array<std::uint64_t, kSaidRoom> g_said{};
constinit std::size_t g_saidCount = 0;

void WriteLine(const std::string& text) {
    if (g_sink) {
        (*g_sink)(text);
        return;
    }
    std::fprintf(stderr, "qelsound: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

std::uint64_t TextHash(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

void LogLine(const std::string& text) {
    std::lock_guard lk(g_mutex);
    WriteLine(text);
}

bool LogOnce(const std::string& text) {
    std::lock_guard lk(g_mutex);
    const std::uint64_t h = TextHash(text);
    for (std::size_t i = 0; i < g_saidCount; ++i)
        if (g_said[i] == h) return false;
    if (g_saidCount < kSaidRoom) g_said[g_saidCount++] = h;
    WriteLine(text);
    return true;
}

void SetLogSinkForTest(std::function<void(const std::string&)> sink) {
    std::lock_guard lk(g_mutex);
    delete g_sink;
    g_sink = sink ? new std::function<void(const std::string&)>(std::move(sink)) : nullptr;
}

}  // namespace qel::sound
