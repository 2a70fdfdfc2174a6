// The phone-line device with the adapter library's workers delivering sound while host threads
// pop, switch and read alarms, its record changed and the device destroyed in the middle of it
// (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "devices/vostrelline.h"
#include "line_host.h"
#include "sim/lineadapter.h"
#include "vostrelline_fixture.h"
#include "win/test_root.h"

namespace qel::sound::test {
namespace {

TEST(VostrelLineThreads, DestroyedWhileEventsArriveAndHostsPop) {
    qel::test::TempMachineRoot root;
    ManualClock clock{46000.5};
    ScopedClock scoped{clock};
    sim::SimLineAdapter::Config c;
    c.hwId = "5&tsan&0&1";
    c.lines = 4;
    c.voxMs = 20;
    c.sound.resize(4);
    for (auto& s : c.sound) {
        s.on = true;
        s.source = sim::SignalSource::tone(600, 70);
    }
    sim::SimLineAdapter adapter(c);
    adapter.plug();
    LineRecord rec(0, "5&tsan&0&1", {{0, true, 1, "", 9, true, 10}, {1, true, 2, "", 9, true, 10},
                                     {2, true, 3, "", 2}, {3, true, 4, "", 8}});
    LineRecord changed(0, "5&tsan&0&1", {{0, true, 1, "", 9, true, 10}, {1, true, 2, "", 9, true, 10},
                                         {2, true, 3, "", 3}, {3, false, 4, "", 8}});
    RunningClock running(clock, 50);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto dev = std::make_unique<TVostrelLine>();
        ASSERT_TRUE(dev->initialised());
        ASSERT_EQ(dev->Open(rec.get()), 1);
        std::atomic<bool> stop{false};
        std::atomic<int> popped{0};
        std::vector<std::thread> hosts;
        for (int h = 0; h < 2; ++h)
            hosts.emplace_back([&, h] {
                while (!stop.load()) {
                    for (int chan = 1; chan <= 4; ++chan) {
                        if (dev->PopBlock(chan)) ++popped;
                        dev->TakeAlarm(chan);
                        if (h == 1) (chan % 2 ? dev->ChannelOff(chan) : dev->ChannelOn(chan));
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
        const double until = running.ms() + 60000;
        while (popped.load() < 2 && running.ms() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(popped.load(), 2);
        // The record changed while records arrive: another format, a line off and on again.
        ASSERT_EQ(dev->Open(changed.get()), 1);
        ASSERT_EQ(dev->Open(rec.get()), 1);
        const int before = popped.load();
        while (popped.load() < before + 2 && running.ms() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.store(true);
        for (auto& t : hosts) t.join();
        dev.reset();  // events are still arriving: the library is ended before the lines go
    }
}

}  // namespace
}  // namespace qel::sound::test
