// Takes the lines the library writes for the people running its host while it lives.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "engine/library_log.h"

namespace qel::sound::test {

class LibraryLogCapture {
public:
    LibraryLogCapture() {
        SetLogSinkForTest([this](const std::string& text) {
            std::lock_guard lk(m_);
            lines_.push_back(text);
        });
    }
    ~LibraryLogCapture() { SetLogSinkForTest(nullptr); }
    LibraryLogCapture(const LibraryLogCapture&) = delete;
    LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lk(m_);
        return lines_;
    }
    // The lines that hold text (others, such as the registry writer's, may come at any time).
    std::vector<std::string> with(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace qel::sound::test
