// A phone line's records are in the line's own format from the first one on: at opening, after
// the adapter was unplugged and plugged in again, and when lines are switched on, off and on
// again or given another format on the running device. Checked on both sides: the simulated
// adapter is never told to transmit a line before it was given the line's format, and every
// record the host receives carries that format and decodes to the line's tone.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/vostrelline.h"
#include "line_host.h"
#include "sim/lineadapter.h"
#include "vostrelline_fixture.h"

namespace qel::sound::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The adapter's device format code for a record format.
int DeviceCode(std::uint16_t format) {
    switch (format) {
    case 2: return 2;
    case 3: return 1;
    case 4: return 0;
    case 8: return 4;
    case 9: return 5;
    default: return -1;
    }
}

// The device format code a line had each time its transmission was switched on, from the
// adapter's record of the host's commands (starting at command `from`). A reset clears the
// line's settings (code 0) and stops it.
std::vector<int> CodesAtTransmitStarts(const std::vector<Bytes>& commands, int line, std::size_t from = 0) {
    std::vector<int> starts;
    int code = 0;
    bool on = false;
    for (std::size_t i = from; i < commands.size(); ++i) {
        const Bytes& c = commands[i];
        if (c.empty()) continue;
        if (c[0] == 0xA5) {
            code = 0;
            on = false;
        } else if (c[0] == 0x10 && c.size() >= 11 && c[2] == line) {
            code = c[5];
        } else if (c[0] == 0x11 && c.size() >= 4 && c[2] == line) {
            if (c[3] == 1 && !on) starts.push_back(code);
            on = c[3] == 1;
        }
    }
    return starts;
}

std::uint16_t FormatOf(const Bytes& record) {
    VoiceBlockHeader h;
    std::memcpy(&h, record.data(), sizeof h);
    return h.DataFormat;
}

std::vector<std::uint16_t> Formats(const LineTake& t) {
    std::vector<std::uint16_t> f;
    for (const auto& r : t.records) f.push_back(FormatOf(r));
    return f;
}

struct FormatLine {
    std::uint16_t format;
    double freq;
    double minPurity;  // of the decoded tone, from the first record on
};
// Every format a line's record can name, one line each.
const std::vector<FormatLine> kLines = {{8, 1300, 0.99}, {2, 500, 0.75}, {3, 700, 0.85}, {9, 1700, 0.999}, {4, 1100, 0.9}};

// The records of a line, checked from the first one: all in the line's format, decoding to its
// tone from their start.
void CheckLineRecords(const LineTake& t, const FormatLine& l) {
    ASSERT_GE(t.blocks, 1);
    const auto formats = Formats(t);
    EXPECT_EQ(formats, std::vector<std::uint16_t>(formats.size(), l.format));
    const auto pcm = DecodeRecords(t.records, l.format);
    ASSERT_GE(pcm.size(), 4000u);
    EXPECT_GT(TonePurity(pcm.data() + 40, 4000, l.freq), l.minPurity);
}

TEST_F(LineCaptureOwned, EveryRecordIsInItsLinesFormatFromTheFirstOnAndAfterAReplug) {
    std::vector<double> freqs;
    std::vector<LineChan> chans;
    for (std::size_t k = 0; k < kLines.size(); ++k) {
        freqs.push_back(kLines[k].freq);
        chans.push_back({int(k), true, int(k) + 1, "", kLines[k].format});
    }
    auto adapter = PlugAdapter("5&format&0&1", freqs);
    LineRecord rec(0, "5&format&0&1", chans);
    StoreLineConfig(rec);
    RunningClock& running = Run();
    int* count = _QelSound_Open();
    ASSERT_EQ(*count, int(kLines.size()));
    std::map<int, LineTake> opened;
    PollLines(running, *count, 2500, opened);
    const auto atOpen = adapter->commands();
    for (std::size_t k = 0; k < kLines.size(); ++k) {
        SCOPED_TRACE("opened, format " + std::to_string(kLines[k].format));
        // The adapter never sent the line in another format: it had the line's format when
        // its transmission began.
        EXPECT_EQ(CodesAtTransmitStarts(atOpen, int(k)), std::vector<int>{DeviceCode(kLines[k].format)});
        CheckLineRecords(opened[int(k) + 1], kLines[k]);
    }

    // Unplugged and plugged in again: the adapter starts afresh and the lines' settings are
    // back before it transmits again.
    std::map<int, LineTake> gone, back;
    adapter->unplug();
    PollLines(running, *count, 3000, gone);
    const std::size_t fromReplug = adapter->commands().size();
    adapter->plug();
    PollLines(running, *count, 14000, back);
    const auto afterReplug = adapter->commands();
    ASSERT_GT(afterReplug.size(), fromReplug);
    for (std::size_t k = 0; k < kLines.size(); ++k) {
        SCOPED_TRACE("plugged in again, format " + std::to_string(kLines[k].format));
        EXPECT_EQ(CodesAtTransmitStarts(afterReplug, int(k), fromReplug),
                  std::vector<int>{DeviceCode(kLines[k].format)});
        CheckLineRecords(back[int(k) + 1], kLines[k]);
    }
}

// The phone-line device opened directly, as the settings program's test engine opens it, so that
// a changed record can be opened on the running device.
class LineDeviceOwned : public LineCaptureOwned {
protected:
    // Pops every block of the given lines for `ms` of the clock.
    void PollDevice(TVostrelLine& dev, RunningClock& clock, const std::vector<int>& globals, double ms,
                    std::map<int, LineTake>& takes) {
        const double until = clock.ms() + ms;
        while (clock.ms() < until) {
            for (int g : globals)
                while (AudioBlockPtr b = dev.PopBlock(g)) {
                    const AudioBlockHeader* h = HeaderOf(b.get());
                    CheckPhoneBlock(b.get(), kPhoneLineHeaderSize + h->DataSize, h->StartTime,
                                    (h->DurationMs + 500) / 1000, takes[g]);
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

TEST_F(LineDeviceOwned, LinesSwitchedOnLaterOffAndOnAgainOrGivenAnotherFormatKeepToTheirFormat) {
    auto adapter = PlugAdapter("5&switch&0&1", {1300, 500, 700});
    TVostrelLine dev;
    ASSERT_TRUE(dev.initialised());
    RunningClock& running = Run();
    // Line 0 A-law, line 1 off, line 2 G.726 at 24 kbit/s.
    LineRecord rec(0, "5&switch&0&1", {{0, true, 1, "", 8}, {1, false, 2, "", 2}, {2, true, 3, "", 3}});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    std::map<int, LineTake> first;
    PollDevice(dev, running, {1, 2, 3}, 2500, first);
    CheckLineRecords(first[1], kLines[0]);
    CheckLineRecords(first[3], kLines[2]);
    EXPECT_EQ(first[2].blocks, 0);

    // Line 0 off, line 1 switched on for the first time.
    rec.Set(0, {0, false, 1, "", 8});
    rec.Set(1, {1, true, 2, "", 2});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    std::map<int, LineTake> second;
    PollDevice(dev, running, {1, 2, 3}, 3000, second);
    {
        SCOPED_TRACE("switched on for the first time");
        CheckLineRecords(second[2], kLines[1]);
    }

    // Line 0 on again; line 2 in 16-bit linear from now on.
    rec.Set(0, {0, true, 1, "", 8});
    rec.Set(2, {2, true, 3, "", 9});
    ASSERT_EQ(dev.Open(rec.get()), 1);
    std::map<int, LineTake> third;
    PollDevice(dev, running, {1, 2, 3}, 3000, third);
    {
        SCOPED_TRACE("switched on again");
        CheckLineRecords(third[1], kLines[0]);
    }
    {
        SCOPED_TRACE("another format");
        // The records made before the change, then only the new format.
        const auto formats = Formats(third[3]);
        ASSERT_FALSE(formats.empty());
        EXPECT_EQ(formats.back(), 9);
        std::size_t k = 0;
        while (k < formats.size() && formats[k] == 3) ++k;
        EXPECT_EQ(std::vector<std::uint16_t>(formats.begin() + std::ptrdiff_t(k), formats.end()),
                  std::vector<std::uint16_t>(formats.size() - k, 9));
        const auto pcm = DecodeRecords(third[3].records, 9);
        ASSERT_GE(pcm.size(), 8000u);
        EXPECT_GT(TonePurity(pcm.data(), 8000, 700), 0.999);
    }
}

}  // namespace
}  // namespace qel::sound::test
