#include "engine/library_log.h"

#include <cstdio>
#include <mutex>

namespace qel::sound {

namespace {

// Static storage needing no destruction (a constant-initialised mutex, a pointer), so objects that
// are destroyed when the library is let go may still write a line.
constinit std::mutex g_mutex;
std::function<void(const std::string&)>* g_sink = nullptr;  // a test's

}  // namespace

void LogLine(const std::string& text) {
    std::lock_guard lk(g_mutex);
    if (g_sink) {
        (*g_sink)(text);
        return;
    }
    std::fprintf(stderr, "qelsound: %s\n", text.c_str());
    std::fflush(stderr);
}

void SetLogSinkForTest(std::function<void(const std::string&)> sink) {
    std::lock_guard lk(g_mutex);
    delete g_sink;
    g_sink = sink ? new std::function<void(const std::string&)>(std::move(sink)) : nullptr;
}

}  // namespace qel::sound
