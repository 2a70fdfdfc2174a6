#include "engine/library_log.h"

#include <cstdio>
#include <mutex>

namespace qel::sound {

namespace {

struct Log {
    std::mutex m;
    std::function<void(const std::string&)> sink;
};

// Never destroyed: objects destroyed when the library is let go may still write a line.
Log& TheLog() {
    static Log* log = new Log;
    return *log;
}

}  // namespace

void LogLine(const std::string& text) {
    Log& log = TheLog();
    std::lock_guard lk(log.m);
    if (log.sink) {
        log.sink(text);
        return;
    }
    std::fprintf(stderr, "qelsound: %s\n", text.c_str());
    std::fflush(stderr);
}

void SetLogSinkForTest(std::function<void(const std::string&)> sink) {
    Log& log = TheLog();
    std::lock_guard lk(log.m);
    log.sink = std::move(sink);
}

}  // namespace qel::sound
