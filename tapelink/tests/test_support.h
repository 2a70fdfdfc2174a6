// Shared by the recorder library's tests: a fresh machine root, the library's load-time state,
// simulated recorders and a reader of the ring.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/voicerecorder.h"
#include "tapelink/tapelink.h"
#include "tapelink_internal.h"
#include "win/clock.h"
#include "win/test_root.h"

namespace qel::tapelink::test {

using qel::sim::SignalSource;
using qel::sim::SimVoiceRecorder;

// Input i hears a tone of 300 + 100 i Hz.
inline SimVoiceRecorder::Config ToneRecorder(int device, const std::string& id) {
    SimVoiceRecorder::Config c;
    c.device = device;
    c.id = id;
    for (int ch = 0; ch < SimVoiceRecorder::kInputs; ++ch) c.sources.push_back(SignalSource::tone(300.0 + 100 * ch, 50));
    return c;
}

class TapelinkFixture : public ::testing::Test {
protected:
    void SetUp() override { ResetForTests(); }
    void TearDown() override {
        ResetForTests();
        SetAllocatorForTests({});
    }
    SimVoiceRecorder& Add(int device, const std::string& id, bool plug = true) {
        recs_.push_back(std::make_unique<SimVoiceRecorder>(ToneRecorder(device, id)));
        if (plug) recs_.back()->plug();
        return *recs_.back();
    }
    static std::vector<std::string> List() {
        char ids[TAPELINK_MAX_RECORDERS][TAPELINK_ID_ROOM];
        std::memset(ids, 'x', sizeof ids);
        const int n = _GetRecordersCount(ids);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.emplace_back(ids[i]);
        return out;
    }

    qel::test::TempMachineRoot root_;
    std::vector<std::unique_ptr<SimVoiceRecorder>> recs_;
};

inline std::uint8_t LoadWrite(RecBufSet& s) { return std::atomic_ref<std::uint8_t>(s.WriteIndex).load(std::memory_order_acquire); }
inline void StoreRead(RecBufSet& s, std::uint8_t v) { std::atomic_ref<std::uint8_t>(s.ReadIndex).store(v, std::memory_order_release); }

// Takes every buffer the capture thread has filled, in order, and appends its words.
inline std::size_t Drain(RecBufSet& s, std::vector<std::uint16_t>& out) {
    std::size_t buffers = 0;
    std::uint8_t r = s.ReadIndex;
    const std::uint8_t w = LoadWrite(s);
    while (r != w) {
        const RecBuf& b = s.Bufs[r];
        out.insert(out.end(), b.Data, b.Data + b.Filled);
        r = static_cast<std::uint8_t>((r + 1) % s.Count);
        StoreRead(s, r);
        ++buffers;
    }
    return buffers;
}

// One buffer as the caller took it: its stamp and its words.
struct TakenBuffer {
    RecBufStamp stamp;
    std::vector<std::uint16_t> words;
};

// Takes every buffer the capture thread has filled, in order, with its stamp.
inline std::size_t DrainStamped(RecBufSet& s, std::vector<TakenBuffer>& out) {
    std::size_t buffers = 0;
    std::uint8_t r = s.ReadIndex;
    const std::uint8_t w = LoadWrite(s);
    while (r != w) {
        const RecBuf& b = s.Bufs[r];
        out.push_back({*TapelinkStamp(&s, r), {b.Data, b.Data + b.Filled}});
        r = static_cast<std::uint8_t>((r + 1) % s.Count);
        StoreRead(s, r);
        ++buffers;
    }
    return buffers;
}

}  // namespace qel::tapelink::test
