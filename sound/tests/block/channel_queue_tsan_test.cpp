// A channel queue shared by a capture thread and a host thread (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "block/capture_channel.h"
#include "win/clock.h"

namespace qel::sound {
namespace {

TEST(ChannelQueueThreads, ProducerAndHostPoppingAndReadingAlarms) {
    constexpr int kBlocks = 4000;
    constexpr int kAlarms = 300;
    ChannelSetup s;
    s.header = MakeAudioHeader(kKindBt878, "bt", 3, 0, 8000, 16, 1);
    s.queueBound = 5;
    s.alarmOn = true;
    s.threshold = 50;
    CaptureChannel ch(s);

    std::atomic<bool> producerDone{false};
    std::atomic<int> alarmsSet{0}, alarmsTaken{0};
    std::thread producer([&] {
        std::vector<std::int16_t> samples(64, 0);
        for (int i = 0; i < kBlocks; ++i) {
            samples[0] = std::int16_t(i);  // sequence number of the block
            // Raise one alarm at a time, only after the host has taken the previous one, so that
            // every alarm set must be seen exactly once.
            std::uint8_t level = 0;
            if (alarmsSet.load() < kAlarms && alarmsTaken.load() == alarmsSet.load()) {
                level = 200;
                alarmsSet.fetch_add(1);
            }
            // Each block's 64 samples heard exactly 8 ms after the last block's.
            ch.Arrive(64, 46000.0 + (i + 1) * 8 / kMsPerDay, true);
            ch.CompleteWithLevel(reinterpret_cast<const std::uint8_t*>(samples.data()), 128, level,
                                 CopyWithHeaderRoom);
            if (i % 64 == 0) std::this_thread::yield();
        }
        producerDone.store(true);
    });

    int last = -1;
    int popped = 0;
    auto drain = [&] {
        while (AudioBlockPtr b = ch.Pop()) {
            std::int16_t seq;
            std::memcpy(&seq, b.get() + kAudioHeaderSize, sizeof seq);
            EXPECT_GT(seq, last) << "blocks come out oldest first, none twice";
            EXPECT_NEAR(HeaderOf(b.get())->StartTime, 46000.0 + seq * 8 / kMsPerDay, 1e-6 / kMsPerDay);
            last = seq;
            ++popped;
        }
        if (ch.alarm().Take()) alarmsTaken.fetch_add(1);
    };
    while (!producerDone.load()) drain();
    producer.join();
    drain();
    EXPECT_EQ(last, kBlocks - 1) << "the newest block is always kept";
    EXPECT_GE(popped, 5);
    EXPECT_LE(ch.queue().Size(), 0u);
    EXPECT_EQ(alarmsTaken.load(), alarmsSet.load()) << "no alarm lost between read and clear";
    EXPECT_GT(alarmsSet.load(), 0);
}

}  // namespace
}  // namespace qel::sound
