// The USB transport and the analog adapter against the simulated adapter, through the library's
// exports as a host drives them. Time is a manual clock that the workers' sleeps move; waits
// poll in real time with generous bounds, so a loaded machine only makes them slower.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "linehw/vostrelhw.h"
#include "sim/lineadapter.h"
#include "test_support.h"
#include "uRkUsbAnalog.h"
#include "uRoot.h"
#include "uWinPnP.h"
#include "win/clock.h"
#include "win/setupapi.h"
#include "win/test_root.h"

namespace qel::linehw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::sim::SimLineAdapter;

struct Event {
    std::uint32_t inCat;
    std::int32_t code;
    Bytes data;
    std::int32_t size;
    VoiceBlockHeader header{};
};

std::mutex g_mutex;
std::vector<Event> g_events;
std::atomic<int> g_notInUse{0};
// Runs on the thread that raised each event (the adapter's worker), when set.
std::function<void(std::int32_t code)> g_onEvent;
// Runs inside the firmware progress procedure, on the uploading thread, when set.
std::function<void(std::int32_t stage, std::uint32_t total, std::uint32_t sent)> g_onProgress;

std::int32_t Proc(std::uint32_t, std::uint32_t inCat, std::int32_t code, void* data, std::int32_t* size) {
    Event e{inCat, code, {}, size ? *size : -1};
    if (code == evVoiceBlock && data && size && *size == kVoiceBlockSize) {
        std::memcpy(&e.header, data, sizeof e.header);
        if (e.header.InUse != 1) ++g_notInUse;
        const auto* d = static_cast<const std::uint8_t*>(data) + sizeof(VoiceBlockHeader);
        const std::int32_t length = e.header.Length;
        e.data.assign(d, d + std::min(length, kVoiceBlockMaxData));
    } else if (data && size && *size > 0) {
        const auto* d = static_cast<const std::uint8_t*>(data);
        e.data.assign(d, d + *size);
    }
    std::function<void(std::int32_t)> hook;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        g_events.push_back(std::move(e));
        hook = g_onEvent;
    }
    if (hook) hook(code);
    return 1;
}

std::vector<Event> Events(std::int32_t code = 0, std::int32_t inCat = -1) {
    std::lock_guard<std::mutex> lk(g_mutex);
    std::vector<Event> out;
    for (const auto& e : g_events)
        if ((code == 0 || e.code == code) && (inCat < 0 || e.inCat == static_cast<std::uint32_t>(inCat))) out.push_back(e);
    return out;
}

void ClearEvents() {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_events.clear();
}

void OnEvent(std::function<void(std::int32_t)> hook) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_onEvent = std::move(hook);
}

template <class T>
void Put(Bytes& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
T Get(const Bytes& b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

class UsbAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        ClearEvents();
        g_notInUse = 0;
        THwInitRec rec{&Proc};
        ASSERT_EQ(InitVostrelHw(&rec), 0);
    }
    void TearDown() override {
        clock.setAutoAdvance(true);  // the workers' last sleeps end by themselves
        DoneVostrelHw();
        OnEvent(nullptr);
        g_onProgress = nullptr;
        sim.reset();
        qel::setupapi::SetAvailability(2);
    }

    // Plugs a simulated adapter and builds and starts an adapter object with channels on the
    // given lines.
    void Begin(std::vector<int> channels = {0, 1, 2, 3}, std::string hwId = {}) {
        sim = std::make_unique<SimLineAdapter>(config);
        if (beforePlug) beforePlug(*sim);
        sim->plug();
        if (hwId.empty()) hwId = config.hwId;
        std::string text = "CAT=13; INCAT=0; ClassName=TRkUsbAnalog; ParentCat=0; ParentInCat=0; InParent=0; prmDevHwID=" +
                           hwId + "; prmDebugMask=" + debugMask + ";\r\n";
        for (int k : channels)
            text += FormatText("CAT=04; INCAT=%x; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=0; InParent=%x;\r\n",
                               {k, k});
        std::int32_t size = static_cast<std::int32_t>(text.size());
        ASSERT_EQ(CommandToHw(0, 0, actSetStructure, text.data(), &size), 1);
        ASSERT_NE(Adapter(), nullptr);
        size = 0;
        ASSERT_EQ(CommandToHw(0, 0, actStart, nullptr, &size), 1);
    }

    TRkUsbAnalog* Adapter() { return dynamic_cast<TRkUsbAnalog*>(CurrentClassifier()->Find(catRecCard, 0)); }

    int State() {
        std::uint8_t b = 0xEE;
        std::int32_t size = 1;
        return CommandToHw(catRecCard, 0, actAdapterState, &b, &size) == 1 ? b : -1;
    }

    // Polls until the condition holds, moving the clock by advanceMs on each round (the workers
    // sleep on it, so they run a tick or so per round).
    bool WaitFor(const std::function<bool()>& cond, std::int64_t advanceMs = 1) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            clock.advanceMs(advanceMs);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return cond();
    }

    // Work, with every line's settings confirmed by the adapter.
    bool WaitForWorkAndSync(int lines) {
        // The device first, then the state: Work seen after the last setting arrived means its
        // acknowledgement was taken too, and nothing is left to send.
        return WaitFor([&] {
            for (int i = 0; i < lines; ++i)
                if (sim->transmit(i) != 1) return false;
            return State() == stWork;
        });
    }

    std::int32_t ChannelAction(int line, std::int32_t code, Bytes& rec) {
        std::int32_t size = static_cast<std::int32_t>(rec.size());
        return CommandToHw(catRecChannel, static_cast<std::uint16_t>(line), code, rec.data(), &size);
    }

    void SetFormat(int line, std::uint16_t dataFormat) {
        Bytes rec(6, 0);
        Put<std::uint16_t>(rec, 4, dataFormat);
        ChannelAction(line, actChanFormat, rec);
    }

    // The upload runs on this thread and waits on the clock: it moves by itself meanwhile.
    bool Upload(const FirmwareUploadRec& rec) {
        clock.setAutoAdvance(true);
        const bool ok = Adapter()->UploadFirmware(rec);
        clock.setAutoAdvance(false);
        return ok;
    }

    bool Contains(const std::vector<Bytes>& all, const Bytes& packet) {
        return std::find(all.begin(), all.end(), packet) != all.end();
    }

    ManualClock clock{46000.5, false};
    ScopedClock scoped{clock};
    qel::test::TempMachineRoot machine;
    test::TempHostFolder host;
    SimLineAdapter::Config config;
    std::string debugMask = "0";
    std::function<void(SimLineAdapter&)> beforePlug;
    std::unique_ptr<SimLineAdapter> sim;
};

// ---- start-up and the bytes on the wire ----

TEST_F(UsbAdapter, StartSequenceAndEveryCommandOnTheWire) {
    Begin();
    ASSERT_TRUE(WaitForWorkAndSync(4));
    EXPECT_EQ(Adapter()->LineCount(), 4);
    EXPECT_EQ(Adapter()->VersionLabel(), "1.2 3/4/2005");

    Bytes mode(48, 0);
    Put<float>(mode, 4, 1.562f);
    Put<float>(mode, 8, -0.781f);
    Put<float>(mode, 12, 0.0f);
    Put<float>(mode, 16, 100.0f);
    Put<std::uint32_t>(mode, 20, 240);
    Put<std::uint32_t>(mode, 24, 48);
    Put<std::uint32_t>(mode, 28, 0);
    Put<std::uint32_t>(mode, 32, 24);
    Put<std::uint32_t>(mode, 36, 4800);
    Put<std::uint32_t>(mode, 40, 80);
    Put<std::uint32_t>(mode, 44, 0);
    ChannelAction(2, actChanLineMode, mode);
    Bytes power(5, 0);
    power[4] = 1;
    ChannelAction(1, actChanPhantomPower, power);
    Bytes dial(260, 0);
    const char digits[] = "12O#x";
    dial[4] = 5;
    std::memcpy(dial.data() + 5, digits, 5);
    // Channels do not pass the dial action on: it goes to the adapter with the line in the record.
    std::int32_t dialSize = 260;
    CommandToHw(catRecCard, 0, actChanDial, dial.data(), &dialSize);
    const Bytes wantedMode{0xFE, 0x01, 0x00, 0x80, 0x0A, 0x01, 0x0A, 0x01, 0xC8, 0x02, 0x01, 0x0C, 0x0D, 0x0E, 0x0F, 0x01};
    ASSERT_TRUE(WaitFor([&] {
        return sim->lineHwMode(2) == wantedMode && sim->power(1) == 1 && sim->dialled(0).size() == 4 && State() == stWork;
    }));
    EXPECT_EQ(sim->dialled(0), (Bytes{1, 2, 0x90, 11}));

    // A device packet that asks for an acknowledgement gets E0 00, written after the packet's
    // event was raised: wait for the acknowledgement itself.
    const auto acks = [&] {
        const auto all = sim->commands();
        return std::count(all.begin(), all.end(), Bytes{0xE0, 0x00});
    };
    const auto acksBefore = acks();
    sim->injectPacket(0x70, {1, 3}, true);
    ASSERT_TRUE(WaitFor([&] { return !Events(evVox).empty() && acks() > acksBefore; }));

    const auto sent = sim->commands();
    ASSERT_GE(sent.size(), 7u);
    const Bytes startOrder[] = {{0xA5, 0x81, 0xFF}, {0x0F, 0x00}, {0x01, 0x00}, {0x14, 0x01, 0},
                                {0x14, 0x01, 1},    {0x14, 0x01, 2}, {0x14, 0x01, 3}};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(sent[i], startOrder[i]) << "start command " << i;

    Bytes lineModeCmd{0x13, 0x91, 2};
    lineModeCmd.insert(lineModeCmd.end(), wantedMode.begin(), wantedMode.end());
    const struct {
        const char* name;
        Bytes bytes;
    } table[] = {
        {"reset", {0xA5, 0x81, 0xFF}},
        {"version question", {0x0F, 0x00}},
        {"line-count question", {0x01, 0x00}},
        {"line-mode question, line 3", {0x14, 0x01, 0x03}},
        {"SETUPMAINCHANNELS, line 0", {0x10, 0x89, 0, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"SETUPMAINCHANNELS, line 3", {0x10, 0x89, 3, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"TRANSMITSETUP, line 1", {0x11, 0x82, 1, 0x01}},
        {"SETUPLINEHWMODE, line 2", lineModeCmd},
        {"line power, line 1", {0xF5, 0x02, 1, 0x01}},
        {"dial 1", {0xD6, 0x82, 0, 1}},
        {"dial 2", {0xD6, 0x82, 0, 2}},
        {"dial O", {0xD6, 0x82, 0, 0x90}},
        {"dial #", {0xD6, 0x82, 0, 11}},
        {"host acknowledgement", {0xE0, 0x00}},
    };
    const auto all = sim->commands();
    for (const auto& c : table) EXPECT_TRUE(Contains(all, c.bytes)) << c.name;
    // The device's table followed the acknowledgements.
    EXPECT_EQ(Adapter()->DeviceHwChan(2)[9], 0xFE);
    EXPECT_EQ(Adapter()->DeviceHwChan(1)[25], 1);
}

TEST_F(UsbAdapter, ChannelActionsBecomeDeviceSettings) {
    Begin();
    ASSERT_TRUE(WaitForWorkAndSync(4));
    Bytes gain(21, 0);
    gain[4] = 0;  // automatic gain control off: bit 5
    Put<float>(gain, 5, 30.0f);
    Put<float>(gain, 9, 1.0f);
    Put<float>(gain, 13, -5.0f);
    Put<std::uint32_t>(gain, 17, 50);
    ChannelAction(0, actChanGain, gain);
    EXPECT_EQ(Get<float>(gain, 5), 22.5f);
    EXPECT_EQ(Get<float>(gain, 9), 1.6f);
    EXPECT_EQ(Get<float>(gain, 13), 0.0f);
    EXPECT_EQ(Get<std::uint32_t>(gain, 17), 100u);
    Bytes options{0, 0, 0, 0, 1, 0, 1, 0};
    ChannelAction(0, actChanOptions, options);
    SetFormat(0, 3);
    ASSERT_TRUE(WaitFor([&] { return sim->mainChannels(0) == Bytes{0, 0x39, 1, 0, 15, 0, 0, 0}; }));

    // Refused: a short record, an unknown enable value, a format above 33, a line the adapter
    // does not have.
    const HwChan before = Adapter()->WantedHwChan(0);
    Bytes shortRec(5, 0);
    ChannelAction(0, actChanFormat, shortRec);
    Bytes enable{0, 0, 0, 0, 2};
    ChannelAction(0, actChanEnable, enable);
    SetFormat(0, 34);
    EXPECT_EQ(Adapter()->WantedHwChan(0), before);
    Bytes direct(6, 0);
    Put<std::int32_t>(direct, 0, 5);
    std::int32_t size = 6;
    EXPECT_EQ(CommandToHw(catRecCard, 0, actChanFormat, direct.data(), &size), 0);
    EXPECT_EQ(Adapter()->WantedHwChan(5), HwChan{});

    // A DataFormat without a device code sends 255.
    SetFormat(1, 1);
    ASSERT_TRUE(WaitFor([&] { return sim->mainChannels(1)[2] == 255; }));
    // Switching transmission off reaches the device.
    Bytes off{0, 0, 0, 0, 0};
    ChannelAction(2, actChanEnable, off);
    ASSERT_TRUE(WaitFor([&] { return sim->transmit(2) == 0; }));
}

// ---- events ----

TEST_F(UsbAdapter, LineEventsReachTheHostInOrder) {
    Begin();
    ASSERT_TRUE(WaitForWorkAndSync(4));
    for (int k = 0; k < 4; ++k) {
        const auto ev = Events(0, k);
        ASSERT_GE(ev.size(), 2u) << k;
        EXPECT_EQ(ev[0].code, evChannelReset);
        EXPECT_EQ(ev[0].size, -1);
        EXPECT_EQ(ev[1].code, evLineType);
        EXPECT_EQ(ev[1].data, (Bytes{4, 'P', 'S', 'T', 'N', 0, 0, 0, 0, 0, 0}));
    }
    ClearEvents();
    sim->injectVox(1, 5, 0x1234);
    sim->injectLineStatus(1, 4);
    sim->injectDtmf({0x37, 0xE2});  // line 1 kind 2 digit 7; line 7 (no channel) skipped
    sim->injectLineStatus(1, 0x85);
    sim->injectLineStatus(1, 1);
    sim->injectVox(6, 1);  // no such line
    sim->injectVox(2, 9);
    ASSERT_TRUE(WaitFor([&] { return !Events(evVox, 2).empty(); }));
    std::vector<Event> ev;
    for (auto& e : Events(0, 1))
        if (e.code != evVoiceBlock) ev.push_back(e);
    const struct {
        std::int32_t code;
        Bytes data;
    } want[] = {{evVox, {5}},          {evLevel, {0x34, 0x12}}, {evLineState, {1}}, {evRing, {}},
                {evHwSignal, {1}},     {evDtmf, {2, 0, 7, 0}},  {evDtmf, {0, 0, 5, 0}},
                {evLineState, {0}},    {evHwSignal, {0}}};
    ASSERT_EQ(ev.size(), std::size(want));
    for (std::size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].code, want[i].code) << i;
        EXPECT_EQ(ev[i].data, want[i].data) << i;
    }
    EXPECT_EQ(Events(evVox).size(), 2u);
}

// ---- voice ----

struct VoiceCase {
    std::uint16_t dataFormat;
    std::uint16_t length;
    std::uint32_t duration;
    std::size_t perPacket;
};

class UsbAdapterVoice : public UsbAdapter, public ::testing::WithParamInterface<VoiceCase> {};

TEST_P(UsbAdapterVoice, BlocksCarryWholeSequencedPackets) {
    const VoiceCase c = GetParam();
    Begin({0, 1});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    SetFormat(0, c.dataFormat);
    // Outside Work (waiting for an acknowledgement) bulk data is dropped: collect once the
    // device has taken the format.
    const std::uint8_t code = static_cast<std::uint8_t>(DeviceFormatCode(c.dataFormat));
    ASSERT_TRUE(WaitFor([&] { return sim->mainChannels(0)[2] == code && State() == stWork; }));
    ClearEvents();
    auto blocksOf = [&] {
        std::vector<Event> out;
        for (auto& e : Events(evVoiceBlock, 0))
            if (e.header.DataFormat == c.dataFormat) out.push_back(e);
        return out;
    };
    auto full = [&] {
        int n = 0;
        for (auto& b : blocksOf()) n += b.header.Length == c.length;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return full() >= 4; }));
    EXPECT_EQ(g_notInUse.load(), 0);
    auto blocks = blocksOf();
    blocks.erase(blocks.begin());  // it may have begun before the events were cleared
    // A worker that fell behind the clock meets a burst of packets that all arrive at once;
    // blocks then close early (more than 50 ms between arrival and block end), but no block is
    // longer, and no packet is lost or reordered.
    std::int64_t lastSeq = -1;
    std::uint64_t lastStart = 0;
    const std::uint64_t rate = DataFormatRate(c.dataFormat);
    for (const auto& b : blocks) {
        EXPECT_EQ(b.size, kVoiceBlockSize);
        const std::uint16_t length = b.header.Length;
        const std::uint32_t duration = b.header.Duration;
        const std::uint64_t start = b.header.StartTime;
        EXPECT_LE(length, c.length);
        EXPECT_EQ(length % c.perPacket, 0u);
        EXPECT_EQ(duration, length * 10'000'000ull / rate);
        if (length == c.length) {
            EXPECT_EQ(duration, c.duration);
        }
        EXPECT_GE(start, lastStart);
        lastStart = start;
        for (std::size_t at = 0; at + c.perPacket <= b.data.size(); at += c.perPacket) {
            const std::int64_t seq = b.data[at] | b.data[at + 1] << 8;
            if (lastSeq >= 0) {
                EXPECT_EQ(seq, (lastSeq + 1) & 0xFFFF);
            }
            lastSeq = seq;
            EXPECT_EQ(b.data[at + 2], static_cast<std::uint8_t>(seq + 2));
        }
    }
    // Line 1 sends too; it reaches its own channel only.
    EXPECT_FALSE(Events(evVoiceBlock, 1).empty());
    EXPECT_TRUE(Events(evVoiceBlock, 2).empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, UsbAdapterVoice,
                         ::testing::Values(VoiceCase{4, 434, 1'085'000, 62},  // 4000 B/s: seventh packet passes 100 ms
                                           VoiceCase{3, 300, 1'000'000, 60},  // 3000 B/s in 60-byte packets
                                           VoiceCase{2, 248, 1'240'000, 62}   // 2000 B/s: the fourth packet
                                           ));

TEST_F(UsbAdapter, DisabledLineSendsNoBlocksAndOverflowMakesAFormatZeroBlock) {
    Begin({0, 1});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    ASSERT_TRUE(WaitFor([&] { return Events(evVoiceBlock, 1).size() >= 2; }));
    Bytes off{0, 0, 0, 0, 0};
    ChannelAction(1, actChanEnable, off);
    ASSERT_TRUE(WaitFor([&] { return sim->transmit(1) == 0; }));
    ClearEvents();
    sim->flagOverflow(0);
    ASSERT_TRUE(WaitFor([&] {
        for (auto& e : Events(evVoiceBlock, 0))
            if (e.header.DataFormat == 0) return true;
        return false;
    }));
    // The overflow packet's bytes form a DataFormat 0 block of their own, handed over at once;
    // the next normal packet hands over the empty DataFormat 0 block opened after it.
    ASSERT_TRUE(WaitFor([&] { return Events(evVoiceBlock, 0).size() >= 4; }));
    std::vector<int> zeroLengths;
    for (auto& e : Events(evVoiceBlock, 0))
        if (e.header.DataFormat == 0) zeroLengths.push_back(e.header.Length);
    EXPECT_EQ(zeroLengths, (std::vector<int>{62, 0}));
    EXPECT_TRUE(Events(evVoiceBlock, 1).empty());
}

TEST_F(UsbAdapter, ASilenceLongerThan50MsClosesTheBlock) {
    Begin({0});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    SetFormat(0, 3);  // 60-byte packets every 20 ms
    ASSERT_TRUE(WaitFor([&] { return sim->mainChannels(0)[2] == 1 && State() == stWork; }));
    ClearEvents();
    ASSERT_TRUE(WaitFor([&] { return Events(evVoiceBlock, 0).size() >= 2; }));
    const std::int64_t k = sim->pauseLine(0, 200);
    auto seqs = [](const Event& e) {
        std::vector<std::int64_t> v;
        for (std::size_t at = 0; at + 60 <= e.data.size(); at += 60) v.push_back(e.data[at] | e.data[at + 1] << 8);
        return v;
    };
    auto blocks = [&] {
        std::vector<Event> v;
        for (auto& e : Events(evVoiceBlock, 0))
            if (e.header.DataFormat == 3) v.push_back(e);
        return v;
    };
    ASSERT_TRUE(WaitFor([&] {
        for (auto& b : blocks())
            for (auto s : seqs(b))
                if (s >= k + 10) return true;
        return false;
    }));
    const Event* before = nullptr;
    const Event* after = nullptr;
    const auto all = blocks();
    for (const auto& b : all) {
        const auto s = seqs(b);
        if (s.empty()) continue;
        EXPECT_FALSE(std::find(s.begin(), s.end(), k - 1) != s.end() && std::find(s.begin(), s.end(), k) != s.end());
        if (s.back() == k - 1) before = &b;
        if (s.front() == k) after = &b;
    }
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    const std::uint64_t end = before->header.StartTime + before->header.Duration;
    EXPECT_GE(std::uint64_t{after->header.StartTime}, end + 1'500'000);
}

// ---- stamps ----

// A line's blocks of one format, each with the sequence numbers of its first and last packet
// (the counting pattern of a line without a source), unwrapped.
struct Stamped {
    std::uint64_t start = 0, end = 0;
    std::int64_t first = 0, last = 0;
};

std::vector<Stamped> StampedBlocks(int line, std::uint16_t dataFormat, std::size_t perPacket) {
    std::vector<Stamped> out;
    std::int64_t wraps = 0, prev = -1;
    for (const auto& e : Events(evVoiceBlock, line)) {
        if (e.header.DataFormat != dataFormat || e.data.size() < perPacket) continue;
        Stamped s;
        s.start = e.header.StartTime;
        s.end = s.start + e.header.Duration;
        for (std::size_t at = 0; at + perPacket <= e.data.size(); at += perPacket) {
            std::int64_t seq = wraps + (e.data[at] | e.data[at + 1] << 8);
            if (seq < prev) {
                wraps += 65536;
                seq += 65536;
            }
            if (at == 0) s.first = seq;
            s.last = prev = seq;
        }
        out.push_back(s);
    }
    return out;
}

test::StepHold g_voiceHold;

struct StampCase {
    std::uint16_t dataFormat;
    std::size_t perPacket;  // voice bytes of a packet
    std::uint64_t packet;   // their sound, 100-ns units
};

class UsbAdapterStamps : public UsbAdapter, public ::testing::WithParamInterface<StampCase> {
protected:
    void TearDown() override {
        g_voiceHold.release();
        UsbAdapter::TearDown();
    }
    // The host's callback holds the adapter's worker on its next block while ms pass.
    void HoldWorkerFor(std::int64_t ms) {
        g_voiceHold.arm();
        ASSERT_TRUE(WaitFor([&] { return g_voiceHold.held(); }));
        clock.advanceMs(ms);
        g_voiceHold.release();
    }
};

// Whenever the host reads, a block starts where the line's count of packets places it: right
// where the block before ended when no packet is missing, after the sound of the missing ones
// when the adapter lost some, after the silence when the line paused.
TEST_P(UsbAdapterStamps, BlocksFollowThePacketCountThroughStallsAndShowEveryLoss) {
    const StampCase c = GetParam();
    config.lines = 1;  // what the adapter keeps for a late host is this line's
    Begin({0});
    OnEvent([](std::int32_t code) {
        if (code == evVoiceBlock) g_voiceHold.pass();
    });
    ASSERT_TRUE(WaitForWorkAndSync(1));
    SetFormat(0, c.dataFormat);
    const std::uint8_t code = static_cast<std::uint8_t>(DeviceFormatCode(c.dataFormat));
    ASSERT_TRUE(WaitFor([&] { return sim->mainChannels(0)[2] == code && State() == stWork; }));
    auto blocks = [&] { return StampedBlocks(0, c.dataFormat, c.perPacket); };
    // The blocks reached what the line sent until 200 ms ago, and then 10 packets more.
    auto caughtUp = [&] {
        const std::uint64_t until = NowFileTime() - 2'000'000;
        if (!WaitFor([&] {
                const auto b = blocks();
                return !b.empty() && b.back().end >= until;
            }))
            return false;
        const std::int64_t to = blocks().back().last + 10;
        return WaitFor([&] { return blocks().back().last >= to; });
    };
    ASSERT_TRUE(WaitFor([&] { return blocks().size() >= 3; }));

    // Held up for 0.6 s: the adapter keeps what the line sends meanwhile, and hands it over at once.
    HoldWorkerFor(600);
    ASSERT_TRUE(caughtUp());
    // Held up longer than the adapter keeps sound (256 packets): what it dropped is lost.
    HoldWorkerFor(static_cast<std::int64_t>(256 * c.packet / 10'000) + 1000);
    ASSERT_TRUE(caughtUp());
    // The line falls silent for 300 ms.
    const std::int64_t resumed = sim->pauseLine(0, 300);
    ASSERT_TRUE(WaitFor([&] { return blocks().back().last >= resumed + 10; }));

    const auto all = blocks();
    const double packetMs = static_cast<double>(c.packet) / 10'000;
    int losses = 0, silences = 0;
    // From the third block on: the first ones may have begun before the format took.
    for (std::size_t i = 3; i < all.size(); ++i) {
        const Stamped& a = all[i - 1];
        const Stamped& b = all[i];
        SCOPED_TRACE("packets " + std::to_string(a.last) + " and " + std::to_string(b.first));
        const std::int64_t missing = b.first - a.last - 1;
        const double gapMs = (static_cast<double>(b.start) - static_cast<double>(a.end)) / 10'000;
        if (b.first == resumed) {
            ++silences;  // somewhere within the packet that was due when the pause began
            EXPECT_NEAR(gapMs, 300 + packetMs / 2, 1.5 * packetMs + 11);
        } else if (missing > 0) {
            ++losses;
            EXPECT_NEAR(gapMs, static_cast<double>(missing) * packetMs, packetMs + 11);
        } else {
            EXPECT_EQ(b.start, a.end);
        }
    }
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(silences, 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, UsbAdapterStamps,
                         ::testing::Values(StampCase{2, 62, 310'000},  // G.726 16 kbit/s
                                           StampCase{3, 60, 200'000},  // G.726 24 kbit/s
                                           StampCase{4, 62, 155'000},  // G.726 32 kbit/s
                                           StampCase{8, 62, 77'500},   // A-law
                                           StampCase{9, 62, 38'750}    // 16-bit linear
                                           ),
                         [](const auto& info) { return "DataFormat" + std::to_string(info.param.dataFormat); });

// ---- recovery ----

TEST_F(UsbAdapter, RecoversFromAStalledPipeAndALostAcknowledgement) {
    Begin({0});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    const int resets = sim->resets();
    sim->stall(SimLineAdapter::BulkIn, true);
    ASSERT_TRUE(WaitFor([&] { return sim->resets() > resets; }, 5));
    EXPECT_TRUE(WaitFor([&] { return State() == stWaitForReset || State() == stReset; }, 5) ||
                State() != stWork);
    sim->stall(SimLineAdapter::BulkIn, false);
    ASSERT_TRUE(WaitForWorkAndSync(4));
    ClearEvents();
    ASSERT_TRUE(WaitFor([&] { return Events(evVoiceBlock, 0).size() >= 2; }));

    // A settings command whose acknowledgement never comes: "NoACK" after 5 s, then a restart.
    const int before = sim->resets();
    sim->setReply(0x10, SimLineAdapter::Reply::Silence, 1);
    SetFormat(0, 2);
    ASSERT_TRUE(WaitFor([&] { return sim->resets() > before; }, 5));
    ASSERT_TRUE(WaitForWorkAndSync(4));
    // The restart cleared the settings; the host sends them again after evChannelReset.
    SetFormat(0, 2);
    ASSERT_TRUE(WaitFor([&] { return sim->mainChannels(0)[2] == 2; }));
}

// A dial that comes while the adapter restarts is not sent: its acknowledgement would stand in
// for the reset's, and the start sequence (version, line count, line modes, the channels'
// announcement) would be skipped.
TEST_F(UsbAdapter, DialDuringRestartKeepsTheStartSequence) {
    Begin({0});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    const auto channelResets = Events(evChannelReset, 0).size();
    sim->setReply(0xA5, SimLineAdapter::Reply::Delay, 1, 200);
    sim->clearSent();
    Adapter()->ForceState(stReset);
    ASSERT_TRUE(WaitFor([&] { return State() == stWaitForReset; }));
    Bytes dial(260, 0);
    dial[4] = 1;
    dial[5] = '5';
    std::int32_t dialSize = 260;
    CommandToHw(catRecCard, 0, actChanDial, dial.data(), &dialSize);
    ASSERT_TRUE(WaitFor([&] { return State() == stWork; }, 5));
    ASSERT_TRUE(WaitForWorkAndSync(4));
    bool askedVersion = false;
    for (const auto& c : sim->commands())
        if (!c.empty() && c[0] == cmdVersion) askedVersion = true;
    EXPECT_TRUE(askedVersion) << "start sequence skipped after the reset";
    EXPECT_GT(Events(evChannelReset, 0).size(), channelResets);
    EXPECT_TRUE(sim->dialled(0).empty());

    // In Work the same dial goes out.
    CommandToHw(catRecCard, 0, actChanDial, dial.data(), &dialSize);
    ASSERT_TRUE(WaitFor([&] { return sim->dialled(0) == Bytes{5}; }));
}

// An adapter that refuses its reset (or reports a receive error for it) is not taken as
// working: it waits in Error, is reset again after the retry time and then starts normally;
// the log says why.
TEST_F(UsbAdapter, RefusedResetIsRetriedAfterATimeOut) {
    const struct {
        const char* name;
        SimLineAdapter::Reply reply;
        const char* logged;
    } cases[] = {{"ACK ERR", SimLineAdapter::Reply::Refuse, "ACK ERR 05 in WaitForReset: reset again after 10000 ms"},
                 {"ERR RxCmd", SimLineAdapter::Reply::RxError, "ERR RxCmd in WaitForReset: reset again after 10000 ms"}};
    debugMask = "1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!sim) {
            beforePlug = [&](SimLineAdapter& a) { a.setReply(0xA5, c.reply, 1, 0, 5); };
            Begin({0});
        } else {
            sim->setReply(0xA5, c.reply, 1, 0, 5);
            Adapter()->ForceState(stReset);
        }
        ASSERT_TRUE(WaitFor([&] { return State() == stError; }));
        const int resets = sim->resets();
        // Nothing happens before the retry time is up.
        clock.advanceMs(9000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(State(), stError);
        EXPECT_EQ(sim->resets(), resets);
        ClearEvents();
        ASSERT_TRUE(WaitForWorkAndSync(4));
        EXPECT_GT(sim->resets(), resets);
        EXPECT_FALSE(Events(evChannelReset, 0).empty());
        ASSERT_TRUE(WaitFor([&] { return Events(evVoiceBlock, 0).size() >= 2; }));
        sim->injectLineStatus(0, 2);
        ASSERT_TRUE(WaitFor([&] { return !Events(evLineState, 0).empty(); }));
        std::string log;
        for (const auto& f : std::filesystem::directory_iterator(host.logs()))
            if (f.path().filename().string().rfind("TRkUsbAnalog_", 0) == 0) log += test::ReadFile(f.path());
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST_F(UsbAdapter, UnplugAndReplug) {
    Begin({0, 1});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    sim->unplug();
    ASSERT_TRUE(WaitFor([&] { return State() == stError; }, 2));
    ClearEvents();
    sim->plug();
    ASSERT_TRUE(WaitFor([&] { return State() == stWork; }, 20));
    ASSERT_TRUE(WaitForWorkAndSync(4));
    // The channels hear that the line was restarted, and voice flows again.
    EXPECT_FALSE(Events(evChannelReset, 0).empty());
    EXPECT_FALSE(Events(evChannelReset, 1).empty());
    ASSERT_TRUE(WaitFor([&] { return Events(evVoiceBlock, 0).size() >= 2; }));
}

// A host that reads the parameters while the adapter is unplugged and writes them back (here
// the debug mask) keeps the adapter's hardware id: after replugging it captures again.
TEST_F(UsbAdapter, ParametersReadWhileUnpluggedKeepTheHardwareId) {
    Begin({0});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    sim->unplug();
    ASSERT_TRUE(WaitFor([&] { return State() == stError; }, 2));

    std::string buf(4096, '\0');
    std::int32_t size = static_cast<std::int32_t>(buf.size());
    ASSERT_EQ(CommandToHw(catRecCard, 0, actGetParamsText, buf.data(), &size), 1);
    std::size_t pos = 0;
    std::string outer, addr, extra, coded;
    ASSERT_TRUE(UnpackField(buf.substr(0, static_cast<std::size_t>(size)), pos, outer));
    pos = 0;
    ASSERT_TRUE(UnpackField(outer, pos, addr) && UnpackField(outer, pos, extra) && UnpackField(outer, pos, coded));
    TParams read;
    ASSERT_TRUE(read.DecodeAll(coded, true));
    ASSERT_NE(read.Find(prmDevHwID), nullptr);
    EXPECT_EQ(read.Find(prmDevHwID)->GetVariants(), "\"\",\"" + config.hwId + "\"");
    EXPECT_EQ(read.Find(prmDevHwID)->GetEnumIndex(), 1);

    read.Find(prmDebugMask)->SetBits(1);
    const std::string text = read.EncodeAll();
    std::vector<char> counted(4 + text.size());
    const std::int32_t n = static_cast<std::int32_t>(text.size());
    std::memcpy(counted.data(), &n, 4);
    std::memcpy(counted.data() + 4, text.data(), text.size());
    const char* chars = counted.data() + 4;
    const char* const* cell = &chars;
    size = sizeof cell;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actSetParamsText, &cell, &size), 1);
    EXPECT_EQ(Adapter()->GetDebugMask(), 1u);
    EXPECT_EQ(Adapter()->HwId(), config.hwId);

    ClearEvents();
    sim->plug();
    ASSERT_TRUE(WaitForWorkAndSync(4));
    ASSERT_TRUE(WaitFor([&] { return Events(evVoiceBlock, 0).size() >= 2; }));
}

// ---- host actions in the middle of a step ----

// Holds the worker of THeldUsbAnalog once, when armed, right after it opened the pipes: a host
// action then lands in the middle of the worker's step.
test::StepHold g_openHold;

class THeldUsbAnalog : public TRkUsbAnalog {
public:
    bool OpenPipes() override {
        const bool ok = TRkUsbAnalog::OpenPipes();
        g_openHold.pass();
        return ok;
    }
};

// The analog adapter class of these tests is THeldUsbAnalog.
class UsbAdapterHeld : public UsbAdapter {
protected:
    void SetUp() override {
        AddLibraryClass(catRecCard, TBlockClass{TRkUsbAnalog::kClassName, &TBlock::Make<THeldUsbAnalog>});
        UsbAdapter::SetUp();
    }
    void TearDown() override {
        g_openHold.release();
        UsbAdapter::TearDown();
        RemoveLibraryClass(TRkUsbAnalog::kClassName);
    }
};

// A new hardware id that comes while the worker restarts on the old one (it opened the old
// device's pipes and is about to reset it) is not overwritten by the step: the adapter starts
// again on the new id, which names no device here.
TEST_F(UsbAdapterHeld, HardwareIdChangedDuringARestartIsNotLost) {
    Begin({0});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    g_openHold.arm();
    Adapter()->ForceState(stReset);
    ASSERT_TRUE(WaitFor([&] { return g_openHold.held(); }));
    Bytes rec(256, 0);
    rec[0] = 3;
    std::memcpy(rec.data() + 1, "9&9", 3);
    std::int32_t size = 256;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actSetHwId, rec.data(), &size), 1);
    g_openHold.release();
    ASSERT_TRUE(WaitFor([&] { return State() == stError || State() == stWork; }));
    EXPECT_EQ(State(), stError) << "the adapter went on with the previous device";
    EXPECT_EQ(Adapter()->HwId(), "9&9");
}

// Every fault the simulator injects leaves the adapter working: afterwards it is (back) in
// Work and a line event still reaches the host.
struct FaultCase {
    const char* name;
    std::function<void(SimLineAdapter&)> inject;
};

TEST_F(UsbAdapter, EveryInjectedFaultIsSurvived) {
    const FaultCase faults[] = {
        {"packets split into single bytes", [](SimLineAdapter& s) { s.setInterruptChunk(1); s.injectLineStatus(0, 2); }},
        {"short bulk packet", [](SimLineAdapter& s) { s.truncateNextBulkPacket(30); }},
        {"long packet larger than the receive area", [](SimLineAdapter& s) { s.injectRaw({0x81, 0xFF, 0xFF, 1, 2, 3}); }},
        {"long packet for nobody", [](SimLineAdapter& s) { s.injectRaw({0x81, 0x03, 0x00, 1, 2, 3}); }},
        {"bare ACK ERR", [](SimLineAdapter& s) { s.injectRaw({0xE8, 0x00}); }},
        {"refused setting", [](SimLineAdapter& s) { s.setReply(0x11, SimLineAdapter::Reply::Refuse, 1, 0, 7); }},
        {"receive error", [](SimLineAdapter& s) { s.setReply(0x11, SimLineAdapter::Reply::RxError, 1); }},
        {"late acknowledgement", [](SimLineAdapter& s) { s.setReply(0x11, SimLineAdapter::Reply::Delay, 1, 2000); }},
        {"failed write", [](SimLineAdapter& s) { s.failWrites(SimLineAdapter::IntOut, 1); }},
        {"stalled interrupt pipe", [](SimLineAdapter& s) { s.stall(SimLineAdapter::IntIn, true); }},
        {"stalled command pipe", [](SimLineAdapter& s) { s.stall(SimLineAdapter::IntOut, true); }},
        {"silent version", [](SimLineAdapter& s) { s.setReply(0x0F, SimLineAdapter::Reply::Silence, 1); s.failWrites(SimLineAdapter::IntOut, 1); }},
        {"events for lines out of range", [](SimLineAdapter& s) { s.injectVox(200, 1); s.injectLineStatus(9, 3); s.injectDtmf({0xFF}); }},
    };
    Begin({0, 1});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        f.inject(*sim);
        // Make the adapter send a setting so that command faults are met.
        Bytes toggle{0, 0, 0, 0, 0};
        ChannelAction(1, actChanEnable, toggle);
        // Time passes; stalls end after a while, as a device that comes back.
        for (int i = 0; i < 50; ++i) {
            clock.advanceMs(50);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sim->stall(SimLineAdapter::IntIn, false);
        sim->stall(SimLineAdapter::IntOut, false);
        sim->setInterruptChunk(0);
        sim->clearReplies();
        toggle[4] = 1;
        ChannelAction(1, actChanEnable, toggle);
        ASSERT_TRUE(WaitForWorkAndSync(4));
        ClearEvents();
        // Work may still be the state from before a restart that the fault set going (the
        // worker pauses before it resets, and the reset clears what the device had queued): a
        // report that was lost so is sent again until one arrives.
        int rounds = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                if (!Events(evVox, 0).empty()) return true;
                if (rounds++ % 500 == 0) sim->injectVox(0, 42);
                return false;
            },
            1));
        EXPECT_EQ(Events(evVox, 0)[0].data, Bytes{42});
    }
}

TEST_F(UsbAdapter, LineCountAboveEightIsHeldAtEight) {
    config.lines = 12;
    Begin({0, 7});
    ASSERT_TRUE(WaitForWorkAndSync(8));
    EXPECT_EQ(Adapter()->LineCount(), 8);
    // Line-mode questions went to lines 0..7 only.
    for (const auto& c : sim->commands()) {
        if (c[0] == 0x14) {
            EXPECT_LT(c[2], 8);
        }
    }
    sim->injectVox(7, 1);
    ASSERT_TRUE(WaitFor([&] { return !Events(evVox, 7).empty(); }));
}

TEST_F(UsbAdapter, NoLinesGoesStraightToWork) {
    config.lines = 0;
    Begin({0});
    ASSERT_TRUE(WaitFor([&] { return State() == stWork; }));
    ASSERT_TRUE(WaitFor([&] { return !Events(evLineType, 0).empty(); }));
    for (const auto& c : sim->commands()) EXPECT_NE(c[0], 0x14);
}

// ---- firmware ----

std::vector<std::tuple<std::int32_t, std::uint32_t, std::uint32_t, std::int32_t>> g_progress;
std::uint32_t g_stopAfter = 0;
void Progress(std::uintptr_t user, std::int32_t stage, std::uint32_t total, std::uint32_t sent, std::int32_t failed,
              std::uint8_t* proceed) {
    EXPECT_EQ(user, 77u);
    g_progress.emplace_back(stage, total, sent, failed);
    if (stage == 3 && g_stopAfter && sent >= g_stopAfter) *proceed = 0;
    if (g_onProgress) g_onProgress(stage, total, sent);
}

TEST_F(UsbAdapter, FirmwareUploadRebuildsTheImageByteForByte) {
    Begin({0});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    Bytes header{0xC2, 0x47, 0x05, 0x54, 65, 0, 0, 0x11, 0x22};
    Bytes image(65);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    FirmwareUploadRec rec{header.data(), image.data(), 77, &Progress};
    g_progress.clear();
    g_stopAfter = 0;
    const int resets = sim->resets();
    sim->clearSent();
    // The wire as the last chunk's progress finds it: the upload still holds the pipes there.
    // Once the upload returns, the worker starts the adapter again at once (a reset request
    // follows every upload), so the wire read after the return may already carry that.
    std::vector<Bytes> sent;
    g_onProgress = [&](std::int32_t stage, std::uint32_t total, std::uint32_t done) {
        if (stage == 3 && done == total) sent = sim->commands();
    };
    ASSERT_TRUE(Upload(rec));
    g_onProgress = nullptr;
    EXPECT_EQ(sim->firmwareHeader(), header);
    EXPECT_EQ(sim->firmwareImage(), image);
    EXPECT_TRUE(sim->firmwareComplete());
    using P = std::tuple<std::int32_t, std::uint32_t, std::uint32_t, std::int32_t>;
    EXPECT_EQ(g_progress, (std::vector<P>{{1, 65, 0, 0}, {2, 65, 0, 0}, {3, 65, 30, 0}, {3, 65, 60, 0}, {3, 65, 65, 0}}));
    // The upload alone used the pipes: reset, start and three chunks, nothing in between.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], (Bytes{0xA5, 0x81, 0xFF}));
    Bytes start{0xD9, 0x89};
    start.insert(start.end(), header.begin(), header.end());
    EXPECT_EQ(sent[1], start);
    EXPECT_EQ(sent[2].size(), 32u);
    EXPECT_EQ(sent[2][1], 0x9E);
    EXPECT_EQ(sent[4].size(), 7u);
    EXPECT_EQ(sent[4][1], 0x85);
    // Afterwards the adapter goes through Reset and back to Work.
    ASSERT_TRUE(WaitFor([&] { return sim->resets() > resets + 1; }));
    ASSERT_TRUE(WaitForWorkAndSync(4));

    // A progress procedure that stops after the first chunk.
    g_progress.clear();
    g_stopAfter = 30;
    EXPECT_FALSE(Upload(rec));
    EXPECT_EQ(sim->firmwareImage(), Bytes(image.begin(), image.begin() + 30));
    EXPECT_EQ(g_progress.size(), 3u);
    ASSERT_TRUE(WaitForWorkAndSync(4));

    // A refused data chunk fails the upload (strict wait).
    g_stopAfter = 0;
    sim->setReply(0xDA, SimLineAdapter::Reply::Refuse, 1);
    EXPECT_FALSE(Upload(rec));
    ASSERT_TRUE(WaitForWorkAndSync(4));
}

// A host may start the upload from an event callback, on the adapter's worker thread, inside the
// worker's step: the upload runs there (the step waits for it) and the adapter starts again after.
TEST_F(UsbAdapter, FirmwareUploadFromAnEventCallback) {
    Begin({0});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    Bytes header{0xC2, 0x47, 0x05, 0x54, 40, 0, 0, 0x11, 0x22};
    Bytes image(40);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 5 + 1);
    FirmwareUploadRec rec{header.data(), image.data(), 77, &Progress};
    g_progress.clear();
    g_stopAfter = 0;
    std::atomic<int> uploaded{-1};
    std::atomic<bool> started{false};
    OnEvent([&](std::int32_t code) {
        if (code == evVox && !started.exchange(true)) uploaded = Adapter()->UploadFirmware(rec) ? 1 : 0;
    });
    const int resets = sim->resets();
    clock.setAutoAdvance(true);  // the upload waits on the clock, on the worker thread
    sim->injectVox(0, 1);
    ASSERT_TRUE(WaitFor([&] { return uploaded != -1; }));
    clock.setAutoAdvance(false);
    EXPECT_EQ(uploaded, 1);
    EXPECT_EQ(sim->firmwareImage(), image);
    EXPECT_TRUE(sim->firmwareComplete());
    ASSERT_TRUE(WaitFor([&] { return sim->resets() > resets + 1; }));
    ASSERT_TRUE(WaitForWorkAndSync(4));
}

TEST_F(UsbAdapter, FirmwareUploadOutsideWorkSendsNothing) {
    config.lines = 2;
    Begin({0});
    sim->unplug();
    ASSERT_TRUE(WaitFor([&] { return State() == stError; }, 2));
    Bytes header(9, 0), image(4, 1);
    header[4] = 4;
    FirmwareUploadRec rec{header.data(), image.data(), 77, nullptr};
    sim->clearSent();
    // The refusal takes no time: the clock stands still, so the worker's retry of the lost adapter
    // (a reset, on the clock) cannot come between the upload and the looks below.
    EXPECT_FALSE(Adapter()->UploadFirmware(rec));
    EXPECT_TRUE(sim->commands().empty());
    EXPECT_EQ(State(), stError);
}

// ---- identity ----

TEST_F(UsbAdapter, HardwareIdsOfThePresentAdapters) {
    SimLineAdapter::Config other = config;
    other.hwId = "6&FFEE&0&2";
    SimLineAdapter second(other);
    SimLineAdapter bad([] {
        SimLineAdapter::Config c;
        c.hwId = "7&bad\"id";
        return c;
    }());
    second.plug();
    bad.plug();
    Begin({0});
    char buf[256];
    std::int32_t size = sizeof buf;
    ASSERT_EQ(GetHwIdList(buf, &size), 1);
    EXPECT_STREQ(buf, "\"6&FFEE&0&2\",\"5&1a2b3c&0&1\"");
    EXPECT_EQ(EnumDeviceIds(UsbPathPrefix(), kAdapterInterfaceGuid), "\"6&FFEE&0&2\",\"5&1a2b3c&0&1\"");
    EXPECT_EQ(EnumDeviceIds(UsbPathPrefix(), "{00000000-0000-0000-0000-000000000000}"), "");
    // Interfaces of the class whose path names another device or another class are skipped.
    const std::string foreign[] = {"\\\\?\\usb#vid_0400&pid_5429#X&1#{00000000-0000-0000-0000-000000000000}",
                                   "\\\\?\\usb#vid_0401&pid_5429#Y&1#{0cc25180-67e9-11d5-a3ed-006052059de4}",
                                   "\\\\?\\usb#vid_0400&pid_5429#{0cc25180-67e9-11d5-a3ed-006052059de4}"};
    for (const auto& path : foreign) qel::setupapi::AddInterface(qel::sim::kLineAdapterInterface, path);
    EXPECT_EQ(EnumDeviceIds(UsbPathPrefix(), kAdapterInterfaceGuid), "\"6&FFEE&0&2\",\"5&1a2b3c&0&1\"");
    for (const auto& path : foreign) qel::setupapi::RemoveInterface(qel::sim::kLineAdapterInterface, path);
    second.unplug();
    size = sizeof buf;
    ASSERT_EQ(GetHwIdList(buf, &size), 1);
    EXPECT_STREQ(buf, "\"5&1a2b3c&0&1\"");
    qel::setupapi::SetAvailability(1);
    EXPECT_EQ(EnumDeviceIds(UsbPathPrefix(), kAdapterInterfaceGuid), "");
    qel::setupapi::SetAvailability(0);
    size = sizeof buf;
    ASSERT_EQ(GetHwIdList(buf, &size), 1);
    EXPECT_STREQ(buf, "");
    qel::setupapi::SetAvailability(2);

    // The parameters list the present ids with the empty choice first, the adapter's own chosen.
    TParams* params = nullptr;
    size = sizeof params;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actGetParams, &params, &size), 1);
    ASSERT_NE(params, nullptr);
    ASSERT_NE(params->Find(prmDevHwID), nullptr);
    EXPECT_EQ(params->Find(prmDevHwID)->GetVariants(), "\"\",\"5&1a2b3c&0&1\"");
    EXPECT_EQ(params->Find(prmDevHwID)->GetEnumIndex(), 1);
}

TEST_F(UsbAdapter, AnAdapterOfTheMachineDescription) {
    {
        std::ofstream(machine.path() / qel::sim::kHardwareFileName) << "[lineadapter]\nhwid = 4&d&0&7\nlines = 3\n";
    }
    char buf[64];
    std::int32_t size = sizeof buf;
    ASSERT_EQ(GetHwIdList(buf, &size), 1);
    EXPECT_STREQ(buf, "\"4&d&0&7\"");
    std::string text = "CAT=13; INCAT=0; ClassName=TRkUsbAnalog; ParentCat=0; ParentInCat=0; InParent=0; "
                       "prmDevHwID=4&d&0&7;\r\nCAT=04; INCAT=2; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=0; InParent=2;\r\n";
    size = static_cast<std::int32_t>(text.size());
    ASSERT_EQ(CommandToHw(0, 0, actSetStructure, text.data(), &size), 1);
    size = 0;
    CommandToHw(0, 0, actStart, nullptr, &size);
    ASSERT_TRUE(WaitFor([&] { return State() == stWork && !Events(evLineType, 2).empty(); }));
    EXPECT_EQ(Adapter()->LineCount(), 3);
}

TEST_F(UsbAdapter, HardwareIdActions) {
    Begin({0});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    Bytes id(256, 0);
    std::int32_t size = 200;
    EXPECT_EQ(CommandToHw(catRecCard, 0, actGetHwId, id.data(), &size), 0);
    EXPECT_EQ(id, Bytes(256, 0));
    size = 256;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actGetHwId, id.data(), &size), 1);
    EXPECT_EQ(std::string(id.begin() + 1, id.begin() + 1 + id[0]), config.hwId);
    Bytes info(300, 0xEE);
    size = 300;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actAdapterInfo, info.data(), &size), 1);
    EXPECT_EQ(size, 267);
    EXPECT_EQ(Get<std::uint16_t>(info, 0), 267);
    EXPECT_EQ(Get<std::uint16_t>(info, 2), catRecCard);
    EXPECT_EQ(info[10], stWork);
    EXPECT_EQ(info[266], 0);
    EXPECT_EQ(info[267], 0xEE);

    for (const char* refused : {"a;b", "a\\b", "a/b", "a\"b", "a\nb", "a\x01"}) {
        SCOPED_TRACE(refused);
        Bytes rec(256, 0);
        rec[0] = static_cast<std::uint8_t>(std::strlen(refused));
        std::memcpy(rec.data() + 1, refused, rec[0]);
        size = 256;
        EXPECT_EQ(CommandToHw(catRecCard, 0, actSetHwId, rec.data(), &size), 0);
        EXPECT_EQ(Adapter()->HwId(), config.hwId);
    }
    EXPECT_EQ(State(), stWork);
    // Another id: the adapter starts again from Reset and finds no device under it.
    Bytes rec(256, 0);
    rec[0] = 3;
    std::memcpy(rec.data() + 1, "9&9", 3);
    size = 256;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actSetHwId, rec.data(), &size), 1);
    EXPECT_EQ(Adapter()->HwId(), "9&9");
    ASSERT_TRUE(WaitFor([&] { return State() == stError; }));
}

TEST_F(UsbAdapter, LogLinesFollowTheDebugMask) {
    debugMask = "107";  // errors, data flow, states, command flow
    Begin({0});
    ASSERT_TRUE(WaitForWorkAndSync(4));
    UsbIoBuffer buffer{};
    const std::uint8_t data[31] = {};
    EXPECT_FALSE(Adapter()->SendCommand(INVALID_HANDLE_VALUE, &buffer, 31, data, false, 0x10));
    std::string log;
    for (const auto& f : std::filesystem::directory_iterator(host.logs()))
        if (f.path().filename().string().rfind("TRkUsbAnalog_", 0) == 0) log += test::ReadFile(f.path());
    for (const char* line : {"******** SendCommand: DataSize=31", "OUT INT <A581FF>", "Received ACK OK",
                             "STATE: Attempt=WaitForReset; Actual=WaitForReset", "Version 1.2 3/4/2005",
                             "MaxRecChannels = 4", "LineHwMode(3) = 102030400506070809"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("IN  BLK"), std::string::npos);  // bulk flow is not in the mask
    EXPECT_EQ(Adapter()->GetDebugText(), "prmDebugMask=00000107");
}

TEST_F(UsbAdapter, StateNamesAndSynchronousMode) {
    Begin({0});
    TRkUsbAnalog* a = Adapter();
    EXPECT_EQ(a->GetStateName(3), "??? 0x00000003");
    EXPECT_EQ(a->GetStateName(61), "SynchronousMode");
    ASSERT_TRUE(WaitForWorkAndSync(4));
    // Held in synchronous mode, the worker stays away from the pipes.
    ASSERT_TRUE(a->EnterSynchronousMode());
    a->SetState(stWork);
    EXPECT_EQ(a->GetState(), stSynchronousMode);
    sim->clearSent();
    auto announce = [&] {
        sim->injectVox(0, 1);
        for (int i = 0; i < 20; ++i) {
            clock.advanceMs(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    announce();
    // The worker goes on at once after a tick that waited for the adapter, so a step begun
    // before the mode changed may hold a read that takes this first announcement. No step
    // begun afterwards reads: the next one stays with the adapter.
    if (sim->pendingInterruptBytes() == 0) announce();
    EXPECT_GT(sim->pendingInterruptBytes(), 0u);
    a->ForceState(stSynchronousMode);
    EXPECT_EQ(a->GetState(), stReset);
    ASSERT_TRUE(WaitFor([&] { return State() == stWork; }));
}

}  // namespace
}  // namespace qel::linehw
