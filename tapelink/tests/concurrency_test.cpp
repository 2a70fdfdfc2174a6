// Capture threads with host threads beside them, under ThreadSanitizer: the ring drained while
// it is filled, status calls, and stops under load.
#include <chrono>
#include <thread>

#include "test_support.h"

namespace qel::tapelink::test {
namespace {

using Concurrency = TapelinkFixture;

TEST_F(Concurrency, DrainWhileFillingThenStopUnderLoad) {
    Add(0, "DR-A");
    Add(1, "DR-B");
    ASSERT_EQ(List().size(), 2u);
    for (int round = 0; round < 3; ++round) {
        RecBufSet a{}, b{};
        ASSERT_EQ(_PrepareRecBufs(&a, 240, 3), 1);  // 2.5 ms per buffer: the ring is often full
        ASSERT_EQ(_PrepareRecBufs(&b, 240, 8), 1);
        ASSERT_EQ(_StartRecording("DR-A", &a), 1);
        ASSERT_EQ(_StartRecording("DR-B", &b), 1);
        std::atomic<bool> run{true};
        std::vector<std::uint16_t> wa, wb;
        std::atomic<std::size_t> takenA{0}, takenB{0};  // buffers the reader took so far
        std::thread reader([&] {
            while (run.load()) {
                takenA += Drain(a, wa);
                takenB += Drain(b, wb);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        std::thread watcher([&] {
            while (run.load()) {
                EXPECT_NE(_GetRecordStatus("DR-A"), TAPELINK_NOT_LISTED);
                std::this_thread::yield();
            }
        });
        // Both rings run (a busy machine may take long to schedule the threads: what counts is
        // that the reader has taken buffers of each, not how soon).
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((takenA.load() == 0 || takenB.load() == 0) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Stop from two threads at once while the reader still drains.
        std::thread stopA([] { _StopRecording("DR-A"); });
        std::thread stopB([] { _StopRecording("DR-B"); });
        _StopRecording("DR-A");
        stopA.join();
        stopB.join();
        EXPECT_EQ(_GetRecordStatus("DR-A"), TAPELINK_STOPPED);
        EXPECT_EQ(_GetRecordStatus("DR-B"), TAPELINK_STOPPED);
        run = false;
        reader.join();
        watcher.join();
        EXPECT_GT(wa.size(), 0u);
        EXPECT_GT(wb.size(), 0u);
        for (std::size_t i = 0; i < wa.size(); ++i) ASSERT_EQ(wa[i] & 0xF, static_cast<int>(i % 12)) << i;
        // Stopped: the ring is the caller's alone; writing it races with nothing.
        for (int i = 0; i < a.Count; ++i) a.Bufs[i].Filled = 0;
        _FreeRecBufs(&a);
        _FreeRecBufs(&b);
    }
}

TEST_F(Concurrency, ListingAndStartsFromSeveralThreads) {
    Add(0, "DR-A");
    ASSERT_EQ(List().size(), 1u);
    RecBufSet sets[4] = {};
    for (auto& s : sets) ASSERT_EQ(_PrepareRecBufs(&s, 240, 3), 1);
    std::atomic<int> started{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&, i] {
            if (_StartRecording("DR-A", &sets[i])) ++started;
            char ids[TAPELINK_MAX_RECORDERS][TAPELINK_ID_ROOM];
            _GetRecordersCount(ids);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(started.load(), 1);  // one recorder records once
    EXPECT_EQ(_GetRecordStatus("DR-A"), TAPELINK_RECORDING);
    _StopRecording("DR-A");
    for (auto& s : sets) _FreeRecBufs(&s);
}

}  // namespace
}  // namespace qel::tapelink::test
