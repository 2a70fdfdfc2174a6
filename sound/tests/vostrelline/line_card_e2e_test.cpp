// Capture from the adapter library's emulated recording card end to end: a stored phone-line
// record whose hardware identifier names the card, the capture library's exports, the adapter
// library with the card's worker, all on one clock that runs by itself. A tap between the capture
// library and the adapter library sees every event the card raises, so what the host receives
// can be held against what the card sent and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../engine/library_log_capture.h"
#include "engine/device_dispatch.h"
#include "engine/service_sound.h"
#include "line_host.h"
#include "vostrelline_fixture.h"

namespace qel::sound::test {
namespace {

// Sits where the capture library calls the adapter library: the library's own functions, but the
// event procedure the library calls is the tap's, which notes each event with the clock at its
// arrival and hands it on.
class EventTap {
public:
    struct Seen {
        std::uint32_t inCat;
        std::int32_t code;
        double ms;                 // clock at arrival
        std::uint64_t start = 0;   // voice block: the record's start (FILETIME)
        std::uint8_t byte = 0;     // hook signal, voice activity: the data byte
        std::string text;          // phone number: the length-prefixed text
    };

    EventTap() {
        Current() = this;
        SetVostrelHwApiForTest(&api_);
    }
    ~EventTap() {
        SetVostrelHwApiForTest(nullptr);
        Current() = nullptr;
    }
    EventTap(const EventTap&) = delete;
    EventTap& operator=(const EventTap&) = delete;

    // The events of one recording channel that arrived up to the clock's `untilMs`.
    std::vector<Seen> Of(std::uint32_t inCat, double untilMs) {
        std::lock_guard lk(m_);
        std::vector<Seen> out;
        for (const auto& s : seen_)
            if (s.inCat == inCat && s.ms <= untilMs) out.push_back(s);
        return out;
    }

private:
    static EventTap*& Current() {
        static EventTap* t = nullptr;
        return t;
    }
    static std::int32_t Init(const THwInitRec* rec) {
        Current()->inner_ = rec->EventProc;
        THwInitRec mine = *rec;
        mine.EventProc = &Proc;
        return InitVostrelHw(&mine);
    }
    static std::int32_t Proc(std::uint32_t cat, std::uint32_t inCat, std::int32_t code, void* data,
                             std::int32_t* size) {
        EventTap* t = Current();
        const std::int32_t n = size ? *size : 0;
        const auto* d = static_cast<const std::uint8_t*>(data);
        Seen s{inCat, code, static_cast<double>(qel::clock().monotonicNs()) / 1e6, 0, 0, {}};
        if (code == evVoiceBlock && d && n >= static_cast<std::int32_t>(sizeof(VoiceBlockHeader))) {
            VoiceBlockHeader h;
            std::memcpy(&h, d, sizeof h);
            s.start = h.StartTime;
        } else if ((code == evHwSignal || code == evVox) && d && n >= 1) {
            s.byte = d[0];
        } else if (code == evPhone && d && n >= 1 && d[0] < n) {
            s.text.assign(reinterpret_cast<const char*>(d + 1), d[0]);
        }
        {
            std::lock_guard lk(t->m_);
            t->seen_.push_back(s);
        }
        return t->inner_(cat, inCat, code, data, size);
    }

    const VostrelHwApi api_{&Init, &CommandToHw, &DoneVostrelHw};
    THwEventProc inner_ = nullptr;
    std::mutex m_;
    std::vector<Seen> seen_;
};

// The clock's milliseconds of a record's start: the manual clock's date-time is its start plus
// the time it moved.
double StartMs(std::uint64_t fileTime, double clockStart) {
    return (line::FileTimeToDateTime(fileTime) - clockStart) * kMsPerDay;
}

std::uint64_t StartOf(const std::vector<std::uint8_t>& record) {
    VoiceBlockHeader h;
    std::memcpy(&h, record.data(), sizeof h);
    return h.StartTime;
}

// The card's voice activity is a saw-tooth of the step clock (it wraps every 16.384 s); the
// clock starts so that it wraps about 8 s in, while the lines capture.
constexpr double kCardClockStart = 46000.5 - 6464.0 / kMsPerDay;

class CardCapture : public LineCapture {
protected:
    CardCapture() : LineCapture(kCardClockStart) {}
    EventTap tap_;  // outlives the library, which the base closes first
};

// One line of the card record and what the card makes of its format.
struct CardLine {
    int local;              // ChanIndex: the card's channel, the byte every data byte holds
    int number;             // global channel number
    int format;             // ChanFormat of the record
    std::uint16_t gets;     // DataFormat of the card's records
    std::uint16_t bytes;    // data bytes of 100 ms
    bool alarm;
    int threshold;
};
// The card makes G.726 at 16, 24, 32 kbit/s and A-law.
const std::vector<CardLine> kCardLines = {
    {0, 1, 2, 2, 200, true, 1},
    {3, 3, 8, 8, 800, false, 0},
    {5, 4, 3, 3, 300, false, 0},
    {6, 5, 4, 4, 400, false, 0},
};
// It ignores 16-bit linear and stays at G.726 16 kbit/s on such a line, which a host decoding the
// line's own format could not use: the line delivers nothing, and the library says why once.
constexpr LineChan kLinearCardLine{7, true, 6, "", 9};

TEST_F(CardCapture, EveryLineDeliversItsChannelOfTheCardEvery100MsThroughItsCallsAndHangUps) {
    // Adapter 1 with a switched-off line between the captured ones.
    std::vector<LineChan> chans;
    for (const auto& c : kCardLines) chans.push_back({c.local, true, c.number, "", c.format, c.alarm, c.threshold});
    chans.insert(chans.begin() + 1, LineChan{1, false, 2});
    chans.push_back(kLinearCardLine);
    LineRecord rec(1, std::string(line::kEmulatedCardId), chans);
    StoreLineConfig(rec);
    LibraryLogCapture log;

    RunningClock& running = Run();
    int* count = _QelSound_Open();
    ASSERT_NE(count, nullptr);
    ASSERT_EQ(*count, int(kCardLines.size()) + 1);
    const double openedMs = running.ms();
    // Line 0 rings at the card's first step, goes off-hook 3 s later and hangs up 10 s after that.
    std::map<int, LineTake> takes;
    PollLines(running, *count, 14500, takes);
    const double endMs = running.ms();

    for (std::size_t k = 0; k < kCardLines.size(); ++k) {
        const CardLine& c = kCardLines[k];
        SCOPED_TRACE("line " + std::to_string(c.local));
        const LineTake& t = takes[int(k) + 1];
        ASSERT_GE(t.blocks, 10);
        // The records as the card filled them: its channel's byte, the format it makes, 100 ms
        // each, one after the other with nothing lost through the calls of the line.
        for (std::size_t r = 0; r < t.records.size(); ++r) {
            const auto& rr = t.records[r];
            VoiceBlockHeader h;
            std::memcpy(&h, rr.data(), sizeof h);
            const std::uint16_t format = h.DataFormat, length = h.Length;  // packed fields, read once
            const std::uint32_t duration = h.Duration;
            ASSERT_EQ(format, c.gets) << r;
            ASSERT_EQ(length, c.bytes) << r;
            ASSERT_EQ(duration, 1'000'000u) << r;
            ASSERT_TRUE(std::all_of(rr.begin() + sizeof h, rr.end(), [&](std::uint8_t b) { return b == c.local; })) << r;
            if (r > 0) {
                ASSERT_EQ(StartOf(rr), StartOf(t.records[r - 1]) + 1'000'000u) << r;
            }
        }
        // Blocks of ten records, one second each, starting one second apart.
        for (int b = 1; b < t.blocks; ++b) {
            EXPECT_EQ(t.counts[b], 10) << b;
            EXPECT_EQ(t.durations[b], 1000u) << b;
            EXPECT_NEAR((t.starts[b] - t.starts[b - 1]) * kMsPerDay, 1000.0, 0.01) << b;
        }

        // What the card raised on this line, in order.
        const auto seen = tap_.Of(line::LineObjectIndex(1, c.local), endMs);
        std::vector<EventTap::Seen> voice;
        std::map<std::int32_t, int> codes;
        for (const auto& s : seen) {
            ++codes[s.code];
            if (s.code == evVoiceBlock) voice.push_back(s);
        }
        // Paced by the clock: a record never arrives before its step, every step of the run
        // brought one, and the host received every one of them from its first block on.
        ASSERT_FALSE(voice.empty());
        int during = 0;
        for (std::size_t v = 0; v < voice.size(); ++v) {
            EXPECT_GE(voice[v].ms, StartMs(voice[v].start, kCardClockStart) - 1) << v;
            if (v > 0) {
                ASSERT_EQ(voice[v].start, voice[v - 1].start + 1'000'000u) << v;
            }
            if (voice[v].ms >= openedMs && voice[v].ms <= endMs) ++during;
        }
        // A worker held up on a busy machine catches up; 3 s of the clock is 0.3 s of real time.
        EXPECT_GE(during, int((endMs - openedMs) / 100) - 30);
        const auto first = std::find_if(voice.begin(), voice.end(),
                                        [&](const EventTap::Seen& s) { return s.start == StartOf(t.records[0]); });
        ASSERT_NE(first, voice.end());
        // Beyond what the host took: the block being filled and one closed after its last poll.
        // (A host thread held up on a busy machine may leave a few more.)
        EXPECT_LE(std::size_t(voice.end() - first), t.records.size() + 41);
        EXPECT_GE(std::size_t(voice.end() - first), t.records.size());
        // A block's level is the largest voice activity the card reported while it was filled:
        // from after its first record up to the record that closed it. (The first block also
        // saw what came between the open and its first record.)
        std::size_t rec0 = std::size_t(t.counts[0]);
        bool wrapped = false;  // a block saw the saw-tooth fall: its level is not its last value
        bool fell = false;     // the saw-tooth fell inside a block the test checks
        for (int b = 1; b + 1 < t.blocks; ++b) {
            const std::uint64_t from = StartOf(t.records[rec0]);
            rec0 += std::size_t(t.counts[b]);
            const std::uint64_t to = StartOf(t.records[rec0]);
            std::uint8_t want = 0, last = 0;
            bool inside = false, any = false;
            for (const auto& s : seen) {
                if (s.code == evVoiceBlock && s.start == from) inside = true;
                if (s.code == evVoiceBlock && s.start == to) break;
                if (inside && s.code == evVox) {
                    fell = fell || (any && s.byte < last);
                    want = std::max(want, last = s.byte);
                    any = true;
                }
            }
            wrapped = wrapped || last < want;
            EXPECT_EQ(t.levels[b], want) << b;
        }
        // The clock starts so that the fall comes about 8 s in; on a machine so busy that opening
        // took longer, it came before the first block checked and the level is the last value.
        EXPECT_EQ(wrapped, fell);
        // The line's calls went by meanwhile: it rang, went off-hook with a number, and line 0,
        // whose hold is 10 s, hung up again.
        EXPECT_EQ(codes[evChannelReset], 1);
        EXPECT_EQ(codes[evLineType], 1);
        EXPECT_GE(codes[evRing], 1);
        EXPECT_GE(codes[evPhone], 1);
        EXPECT_GE(codes[evCallerId], 1);
        EXPECT_GE(codes[evComment], 1);
        EXPECT_EQ(codes[evDataHole], 0);
        std::vector<std::uint8_t> hook;
        for (const auto& s : seen)
            if (s.code == evHwSignal) hook.push_back(s.byte);
        const std::vector<std::uint8_t> wantHook = c.local == 0 ? std::vector<std::uint8_t>{1, 0} : std::vector<std::uint8_t>{1};
        EXPECT_EQ(hook, wantHook);
        if (c.local == 0) {
            const auto phone = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.code == evPhone; });
            ASSERT_NE(phone, seen.end());
            EXPECT_EQ(phone->text, "1234567");
        }
    }
    // The line in a format the card does not make.
    EXPECT_EQ(takes[*count].blocks, 0);
    EXPECT_EQ(log.with("phone line 6:"),
              std::vector<std::string>{"phone line 6: the adapter sends voice format 2, not the line's format 9; "
                                       "those records are dropped"});
    // The switched-off line has no object on the card: nothing was raised for it.
    EXPECT_TRUE(tap_.Of(line::LineObjectIndex(1, 1), endMs).empty());
    // Alarms: line 0 detects at 1 %, which nearly every voice-activity value reaches; the others
    // do not detect.
    EXPECT_GE(takes[1].alarms, 1);
    for (int idx = 2; idx <= int(kCardLines.size()); ++idx) EXPECT_EQ(takes[idx].alarms, 0) << idx;
}

// Pops every block of the engine's channel into take.
void PollEngine(ServiceSound& engine, RunningClock& clock, int global, double ms, LineTake& take) {
    std::vector<std::uint8_t> buf(66 + 32000);
    const double until = clock.ms() + ms;
    while (clock.ms() < until) {
        while (AudioBlockPtr b = engine.GetData(global)) {
            double start = 0;
            unsigned seconds = 0, size = 0;
            CopyBlockOut(b.get(), &start, &seconds, buf.data(), &size);
            CheckPhoneBlock(buf.data(), size, start, seconds, take);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST_F(CardCapture, AFormatChangedWhileCapturingReachesTheCardAndTheNextRecordsCarryIt) {
    LineRecord rec(0, std::string(line::kEmulatedCardId) + "-desk", {{2, true, 7, "", 2}});
    StoreLineConfig(rec);
    RunningClock& running = Run();
    ServiceSound engine;
    engine.StartDevices();
    engine.BuildChannelTable();
    ASSERT_EQ(engine.running().size(), 1u);
    LineTake take;
    PollEngine(engine, running, 7, 2500, take);
    ASSERT_GE(take.blocks, 1);

    // The record opened again on its running device, as an applied change reaches it.
    const RunningDevice& d = engine.running()[0];
    SoundDevPar::SetChanFormat(d.rec, 0, 4);
    ASSERT_EQ(WithDevice(d, [&](auto& dev) { return dev.Open(d.rec); }), 1);
    PollEngine(engine, running, 7, 2500, take);

    // G.726 16 kbit/s up to one record, A-law from the next: the card's channel 2 throughout,
    // nothing lost or doubled at the change.
    std::vector<std::uint16_t> formats;
    for (std::size_t r = 0; r < take.records.size(); ++r) {
        const auto& rr = take.records[r];
        VoiceBlockHeader h;
        std::memcpy(&h, rr.data(), sizeof h);
        const std::uint16_t format = h.DataFormat, length = h.Length;  // packed fields, read once
        if (formats.empty() || formats.back() != format) formats.push_back(format);
        EXPECT_EQ(length, format == 4 ? 400 : 200) << r;
        EXPECT_TRUE(std::all_of(rr.begin() + sizeof h, rr.end(), [](std::uint8_t b) { return b == 2; })) << r;
        if (r > 0) {
            EXPECT_EQ(StartOf(rr), StartOf(take.records[r - 1]) + 1'000'000u) << r;
        }
    }
    EXPECT_EQ(formats, (std::vector<std::uint16_t>{2, 4}));
}

}  // namespace
}  // namespace qel::sound::test
