// The oscilloscope between two threads: a feeder as the playback's play thread, while the GUI
// thread draws, clears, pauses and changes the reading state (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cstring>
#include <thread>

#include "main_form.h"
#include "sound_viewer.h"
#include "win/clock.h"

namespace {

TEST(SoundViewerThreads, FeederAgainstDrawingClearingAndPausing) {
    EnsureApplication();
    qel::ManualClock clock;  // read by the GUI thread only
    qel::ScopedClock scoped(clock);
    MonitoredChannel = 5;
    auto viewer = std::make_unique<SoundViewer>(nullptr, 752, 240, 680, 176);
    SoundViewer& v = *viewer;

    std::atomic<bool> stop{false};
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        // As the playback does: copy into one of the three areas, then feed that area.
        std::uint8_t* areas = v.SampleAreas();
        for (int i = 0; !stop.load(); ++i) {
            std::uint8_t* area = areas + (i % 3) * SoundViewer::kAreaBytes;
            const std::uint32_t length = 800 + std::uint32_t(i % 5) * 400;  // 16-bit, 50 to 150 ms
            for (std::uint32_t b = 0; b < length; ++b) area[b] = std::uint8_t(i * 7 + b);
            const PlayMark mark{1, 0, length, std::uint16_t(i % 2 ? 0x300 | 40 : 30), std::uint16_t(i & 255)};
            const int tag = i % 97 == 96 ? 1 : 0;  // now and then another feeder
            v.Feed(tag, 8000, 16, area, length, 1, &mark);
            fed.fetch_add(1);
            if (i % 4 == 3) std::this_thread::yield();
        }
    });

    for (int round = 0; round < 300 || fed.load() < 100; ++round) {
        QCoreApplication::processEvents();  // the feeder's wake-ups
        clock.advanceMs(20);
        v.OnTimer();
        if (round % 53 == 10) v.Clear();
        if (round % 71 == 20) {
            v.Pause();
            v.Continue();
        }
        if (round % 89 == 30) v.OnReadingState(round % 2);
        if (round % 37 == 5) v.SetShown(round % 74 != 5);
    }
    stop = true;
    feeder.join();
    v.SetShown(true);

    // Whatever was handed over is drawn or dropped: no node stays waiting.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    clock.advanceMs(3'600'000);
    v.OnTimer();
    EXPECT_EQ(v.PendingNodes(), 0);
    EXPECT_GE(fed.load(), 100);
    viewer.reset();
    MonitoredChannel = 0;
}

}  // namespace
