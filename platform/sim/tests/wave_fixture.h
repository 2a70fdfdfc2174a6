// Shared helpers of the wave-device tests: a fresh machine root with a hardware description, a
// hand-driven clock, and a callback that collects what the devices report.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "win/clock.h"
#include "win/test_root.h"
#include "win/wave.h"

namespace qel::test {

struct Event {
    UINT msg;
    WAVEHDR* hdr;
    DWORD bytes;  // bytes recorded when the message came
};

class Collector {
public:
    static void CALLBACK_inProc(HWAVEIN, UINT msg, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
        reinterpret_cast<Collector*>(inst)->add(msg, reinterpret_cast<WAVEHDR*>(p1));
    }
    static void CALLBACK_outProc(HWAVEOUT, UINT msg, DWORD_PTR inst, DWORD_PTR p1, DWORD_PTR) {
        reinterpret_cast<Collector*>(inst)->add(msg, reinterpret_cast<WAVEHDR*>(p1));
    }
    void add(UINT msg, WAVEHDR* h) {
        std::lock_guard<std::mutex> lk(m_);
        events_.push_back({msg, h, h ? h->dwBytesRecorded : 0});
        cv_.notify_all();
    }
    // Waits (real time, bounded) until n messages of kind msg have come.
    bool waitFor(UINT msg, std::size_t n, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                            [&] { return countLocked(msg) >= n; });
    }
    std::size_t count(UINT msg) {
        std::lock_guard<std::mutex> lk(m_);
        return countLocked(msg);
    }
    std::vector<Event> events(UINT msg) {
        std::lock_guard<std::mutex> lk(m_);
        std::vector<Event> out;
        for (auto& e : events_)
            if (e.msg == msg) out.push_back(e);
        return out;
    }
    DWORD_PTR inst() { return reinterpret_cast<DWORD_PTR>(this); }

private:
    std::size_t countLocked(UINT msg) const {
        std::size_t n = 0;
        for (auto& e : events_) n += e.msg == msg;
        return n;
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

inline WAVEFORMATEX pcm(DWORD rate, WORD channels, WORD bits) {
    WORD align = static_cast<WORD>(channels * (bits / 8));
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

// A machine root holding the given hardware description, with a manual clock.
class WaveFixture : public ::testing::Test {
protected:
    void writeHardware(const std::string& text) {
        std::ofstream(root.path() / "hardware.ini") << "[machine]\nreal-cards = no\n" << text;
    }
    TempMachineRoot root;
    ManualClock clock{46000.5};
    ScopedClock scoped{clock};
};

// A buffer with its header, prepared and queued by the test.
struct Buffer {
    explicit Buffer(std::size_t bytes) : data(bytes, 0) {
        hdr = WAVEHDR{};
        hdr.lpData = reinterpret_cast<LPSTR>(data.data());
        hdr.dwBufferLength = static_cast<DWORD>(bytes);
    }
    std::int16_t s16(std::size_t i) const {
        return static_cast<std::int16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    std::vector<std::uint8_t> data;
    WAVEHDR hdr;
};

}  // namespace qel::test
