// Capture from phone lines end to end: the stored configuration, the capture library's exports,
// the adapter library and the simulated analog adapter of the machine description, each line
// carrying a tone; what the host receives is checked block by block and decoded back.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../engine/stored_config.h"
#include "config/sound_lists.h"
#include "engine/config_bridge.h"
#include "line_host.h"
#include "sim/lineadapter.h"
#include "sim/soundcard.h"
#include "vostrelline_fixture.h"
#include "win/test_root.h"

namespace qel::sound::test {
namespace {

struct Tone {
    std::uint16_t format;
    double freq;
    double minPurity;  // of the decoded tone
};
// The formats the settings pages offer, one line each.
const std::vector<Tone> kTones = {{2, 500, 0.80}, {3, 700, 0.90}, {4, 1100, 0.95}, {8, 1300, 0.99}, {9, 1700, 0.999}};

TEST_F(LineCapture, EveryOfferedFormatArrivesAsTheAdapterDeliveredItAndDecodesToTheLinesTone) {
    {
        std::ofstream ini(root_.path() / "hardware.ini");
        ini << "[lineadapter]\nhwid = 5&e2e&0&1\nlines = 8\nvox = 250\n";
        for (std::size_t k = 0; k < kTones.size(); ++k)
            ini << "source" << k << " = tone " << kTones[k].freq << " 50\n";
    }
    std::vector<LineChan> chans;
    for (std::size_t k = 0; k < kTones.size(); ++k)
        chans.push_back({int(k), true, int(k) + 1, "", kTones[k].format, k == 0, k == 0 ? 40 : 0});
    chans[1].alarm = true;
    chans[1].threshold = 60;  // above the tone's 50 %
    LineRecord rec(0, "5&e2e&0&1", chans);
    StoreLineConfig(rec);

    RunningClock& running = Run();
    int* count = _QelSound_Open();
    ASSERT_NE(count, nullptr);
    ASSERT_EQ(*count, int(kTones.size()));
    std::map<int, LineTake> takes;
    PollLines(running, *count, 4000, takes);

    for (std::size_t k = 0; k < kTones.size(); ++k) {
        SCOPED_TRACE("format " + std::to_string(kTones[k].format));
        const LineTake& t = takes[int(k) + 1];
        ASSERT_GE(t.blocks, 2);
        // A line that sends without a break gives blocks that touch: each starts where the one
        // before it ended (its duration is in whole milliseconds), however the threads ran.
        for (std::size_t b = 1; b < t.starts.size(); ++b)
            EXPECT_NEAR((t.starts[b] - t.starts[b - 1]) * kMsPerDay, t.durations[b - 1], 1.0) << b;
        const auto pcm = DecodeRecords(t.records, kTones[k].format);
        ASSERT_GE(pcm.size(), 8000u);
        const std::size_t from = 400, n = pcm.size() - from;
        EXPECT_NEAR(qel::test::componentAmplitude(pcm.data() + from, n, kTones[k].freq, 8000), 16383, 16383 * 0.15);
        EXPECT_GT(TonePurity(pcm.data() + from, n, kTones[k].freq), kTones[k].minPurity);
        // The level is the adapter's voice activity: the tone's 50 %.
        EXPECT_EQ(t.levels.back(), 50);
    }
    // Alarms: line 1 (threshold 40) latched, line 2 (threshold 60) and the rest never.
    EXPECT_GE(takes[1].alarms, 1);
    for (int idx = 2; idx <= int(kTones.size()); ++idx) EXPECT_EQ(takes[idx].alarms, 0) << idx;
}

TEST_F(LineCaptureOwned, ChannelOffStopsItsBlocksAndOnBringsThemBack) {
    auto adapter = PlugAdapter("5&onoff&0&1", 2, 800);
    LineRecord rec(0, "5&onoff&0&1", {{0, true, 1, "", 4}, {1, true, 2, "", 4}});
    StoreLineConfig(rec);
    RunningClock& running = Run();
    int* count = _QelSound_Open();
    ASSERT_EQ(*count, 2);
    std::map<int, LineTake> on1, off, on2;
    PollLines(running, 2, 2500, on1);
    ASSERT_GE(on1[1].blocks, 1);
    _QelSound_ChannelOff(1);
    PollLines(running, 2, 300, off);  // a block closed before the switch may still come
    off.clear();
    PollLines(running, 2, 2500, off);
    EXPECT_EQ(off[1].blocks, 0);
    EXPECT_GE(off[2].blocks, 2);
    _QelSound_ChannelOn(1);
    PollLines(running, 2, 2500, on2);
    EXPECT_GE(on2[1].blocks, 2);
}

TEST_F(LineCaptureOwned, OverflowsAndCutPacketsOfTheAdapterNeverReachTheHost) {
    auto adapter = PlugAdapter("5&fault&0&1", 1, 900);
    LineRecord rec(0, "5&fault&0&1", {{0, true, 1, "", 9}});
    StoreLineConfig(rec);
    RunningClock& running = Run();
    int* count = _QelSound_Open();
    ASSERT_EQ(*count, 1);
    std::map<int, LineTake> takes;
    PollLines(running, 1, 2000, takes);
    // Overflow-flagged packets make records of format 0 and empty ones; a cut packet is lost.
    for (int k = 0; k < 5; ++k) {
        adapter->flagOverflow(0);
        PollLines(running, 1, 150, takes);
        adapter->truncateNextBulkPacket(20);
        PollLines(running, 1, 150, takes);
    }
    PollLines(running, 1, 2000, takes);
    // Every block passed the checks (formats, lengths, counts); the sound is still the tone.
    EXPECT_GE(takes[1].blocks, 4);
    const auto pcm = DecodeRecords(takes[1].records, 9);
    ASSERT_GE(pcm.size(), 16000u);
    EXPECT_GT(TonePurity(pcm.data() + pcm.size() - 8000, 8000, 900), 0.999);
}

TEST_F(LineCaptureOwned, AnAdapterUnpluggedAndPluggedAgainGoesOnDeliveringItsTone) {
    // 975 Hz: neither a 100 ms record nor a packet holds whole cycles of it, so a record or a
    // packet lost anywhere breaks the sine's phase.
    auto adapter = PlugAdapter("5&replug&0&1", 1, 975);
    LineRecord rec(0, "5&replug&0&1", {{0, true, 1, "", 8, false, 0, false, true}});
    StoreLineConfig(rec);
    RunningClock& running = Run();
    int* count = _QelSound_Open();
    ASSERT_EQ(*count, 1);
    std::map<int, LineTake> before, gone, after;
    PollLines(running, 1, 2500, before);
    ASSERT_GE(before[1].blocks, 1);
    EXPECT_EQ(adapter->power(0), 1);
    adapter->unplug();
    PollLines(running, 1, 3000, gone);
    adapter->plug();
    // The library finds it again, starts it afresh and the line gets all its settings back.
    PollLines(running, 1, 12000, after);
    EXPECT_EQ(adapter->power(0), 1);
    EXPECT_EQ(adapter->transmit(0), 1);
    EXPECT_EQ(adapter->mainChannels(0)[2], 4);  // A-law
    ASSERT_GE(after[1].blocks, 3);
    // Once back, the blocks follow each other: each starts where the one before it ended (its
    // duration is in whole milliseconds); a lost record (100 ms) or a block sent twice would
    // move a start.
    const auto& s = after[1].starts;
    for (std::size_t b = s.size() - 3; b + 1 < s.size(); ++b)
        EXPECT_NEAR((s[b + 1] - s[b]) * kMsPerDay, after[1].durations[b], 1.0) << b;
    // And nothing is lost: from its first second on, the sound is one unbroken sine.
    const auto pcm = DecodeRecords(after[1].records, 8);
    ASSERT_GE(pcm.size(), 24000u);
    EXPECT_GT(TonePurity(pcm.data() + 8000, pcm.size() - 8000, 975), 0.99);
}

}  // namespace
}  // namespace qel::sound::test
