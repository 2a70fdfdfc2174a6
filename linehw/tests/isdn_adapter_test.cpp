// The ISDN adapter against the simulated ISDN adapter, through the library's exports as a host
// drives it: start sequence, device requests, voice, DTMF, voice activity and D-channel records,
// the power poll, the parameter file, the plug-ins and the control card. A test D-channel class
// (children 16..23) and a test control card (category 28) stand for the host's objects. Time is
// a manual clock that the test moves; waits poll in real time with generous bounds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "linehw/vostrelhw.h"
#include "sim/isdnadapter.h"
#include "test_support.h"
#include "uIsdnUtils.h"
#include "uRkUsbIsdn.h"
#include "uRoot.h"
#include "win/clock.h"
#include "win/test_root.h"
#include "win/test_settle.h"

namespace qel::linehw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::sim::SimIsdnAdapter;
namespace fs = std::filesystem;

constexpr std::uint16_t kDChannelCat = 5;

struct Event {
    std::uint32_t cat, inCat;
    std::int32_t code;
    Bytes data;
    std::int32_t size;
    std::uint32_t side = 0;  // evDChannelData
    bool inUse = false;      // evVoiceBlock: the block was marked taken during the call
};

std::mutex g_mutex;
std::vector<Event> g_events;
// Runs on the thread that raised each event to the host (the adapter's worker), when set.
std::function<void(std::int32_t code)> g_onEvent;

void Record(Event e) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_events.push_back(std::move(e));
}

std::vector<Event> Events(std::int32_t code, std::int64_t inCat = -1, std::int64_t cat = -1) {
    std::lock_guard<std::mutex> lk(g_mutex);
    std::vector<Event> out;
    for (const auto& e : g_events)
        if (e.code == code && (inCat < 0 || e.inCat == inCat) && (cat < 0 || e.cat == cat)) out.push_back(e);
    return out;
}

void ClearEvents() {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_events.clear();
}

std::int32_t Proc(std::uint32_t cat, std::uint32_t inCat, std::int32_t code, void* data, std::int32_t* size) {
    Event e{cat, inCat, code, {}, size ? *size : -1};
    if (code == evVoiceBlock && data && size && *size == kVoiceBlockSize) {
        VoiceBlockHeader h;
        std::memcpy(&h, data, sizeof h);
        e.inUse = h.InUse == 1;
        const auto* d = static_cast<const std::uint8_t*>(data);
        e.data.assign(d, d + sizeof h + std::min<std::int32_t>(h.Length, kVoiceBlockMaxData));
    } else if (data && size && *size > 0) {
        const auto* d = static_cast<const std::uint8_t*>(data);
        e.data.assign(d, d + *size);
    }
    Record(std::move(e));
    std::function<void(std::int32_t)> hook;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        hook = g_onEvent;
    }
    if (hook) hook(code);
    return 1;
}

void OnEvent(std::function<void(std::int32_t)> hook) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_onEvent = std::move(hook);
}

// The host's D-channel object: keeps what the adapter gives it.
class TTestDChannel : public TBlock {
public:
    static constexpr const char* kClassName = "TTestDChannel";
    TTestDChannel() : TBlock(kClassName) {}
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override {
        const std::int32_t generic = TBlock::DoAction(code, data, size);
        const TObjId id = GetObjId();
        Event e{id.Cat, id.InCat, code, {}, size ? *size : -1};
        if (code == evDChannelData && data && size && *size == static_cast<std::int32_t>(sizeof(TDChannelData))) {
            TDChannelData rec;
            std::memcpy(&rec, data, sizeof rec);
            e.side = rec.Side;
            e.data.assign(rec.Bytes, rec.Bytes + rec.Count);
        } else if (data && size && *size > 0 && code >= 400) {
            const auto* d = static_cast<const std::uint8_t*>(data);
            e.data.assign(d, d + *size);
        }
        if (code >= 400) Record(std::move(e));
        return generic;
    }
};

// The host's control card: keeps the dial codes it is sent.
class TTestControlCard : public TBlock {
public:
    static constexpr const char* kClassName = "TTestControlCard";
    TTestControlCard() : TBlock(kClassName) {}
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override {
        const std::int32_t generic = TBlock::DoAction(code, data, size);
        if (code == actControlDial && data && size && *size == static_cast<std::int32_t>(sizeof(TControlDial))) {
            TControlDial d;
            std::memcpy(&d, data, sizeof d);
            Record({catControlCard, GetObjId().InCat, code, Bytes(d.Codes, d.Codes + d.Count), d.Zero});
        }
        return generic;
    }
};

template <class T>
void Put(Bytes& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

class Isdn : public ::testing::Test {
protected:
    void SetUp() override {
        ClearEvents();
        AddLibraryClass(kDChannelCat, BlockClassOf<TTestDChannel>());
        AddLibraryClass(catControlCard, BlockClassOf<TTestControlCard>());
        THwInitRec rec{&Proc};
        ASSERT_EQ(InitVostrelHw(&rec), 0);
    }
    void TearDown() override {
        clock.setAutoAdvance(true);  // the workers' last sleeps end by themselves
        DoneVostrelHw();
        RemoveLibraryClass(TTestDChannel::kClassName);
        RemoveLibraryClass(TTestControlCard::kClassName);
        sim.reset();
    }

    // Plugs the simulated adapter and builds and starts an adapter object with B-channel lines,
    // D-channel objects (slots 16..23) and, optionally, a control card.
    void Begin(std::vector<int> lines = {0, 1, 8}, std::vector<int> dchannels = {16}, bool controlCard = false) {
        children = lines.size() + dchannels.size();
        sim = std::make_unique<SimIsdnAdapter>(config);
        if (beforePlug) beforePlug(*sim);
        sim->plug();
        std::string text = "CAT=13; INCAT=0; ClassName=TRkUsbIsdn; ParentCat=0; ParentInCat=0; InParent=0; prmDevHwID=" +
                           config.hwId + "; prmDebugMask=" + debugMask + ";\r\n";
        for (int k : lines)
            text += FormatText("CAT=04; INCAT=%x; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=0; InParent=%x;\r\n",
                               {k, k});
        for (int k : dchannels)
            text += FormatText("CAT=05; INCAT=%x; ClassName=TTestDChannel; ParentCat=13; ParentInCat=0; InParent=%x;\r\n",
                               {k - 16, k});
        if (controlCard)
            text += "CAT=1C; INCAT=0; ClassName=TTestControlCard; ParentCat=0; ParentInCat=0; InParent=1; "
                    "prmAlias=Police desk;\r\n";
        std::int32_t size = static_cast<std::int32_t>(text.size());
        ASSERT_EQ(CommandToHw(0, 0, actSetStructure, text.data(), &size), 1);
        ASSERT_NE(Adapter(), nullptr);
        size = 0;
        ASSERT_EQ(CommandToHw(0, 0, actStart, nullptr, &size), 1);
    }

    TRkUsbIsdn* Adapter() { return dynamic_cast<TRkUsbIsdn*>(CurrentClassifier()->Find(catRecCard, 0)); }

    int State() {
        std::uint8_t b = 0xEE;
        std::int32_t size = 1;
        return CommandToHw(catRecCard, 0, actAdapterState, &b, &size) == 1 ? b : -1;
    }

    // Polls until the condition holds, moving the clock by advanceMs on each round.
    bool WaitFor(const std::function<bool()>& cond, std::int64_t advanceMs = 1) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            clock.advanceMs(advanceMs);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            settler.Settle();  // a worker starved on a loaded machine is late in real time only
        }
        return cond();
    }
    bool WaitForWork(std::int64_t advanceMs = 1) {
        // Work, and the announcement reached every child.
        return WaitFor([&] { return State() == stWork && Events(evLineType).size() >= children; }, advanceMs);
    }

    // Right after the power poll asked an interface's NT power and took the answer: the next
    // question comes 100 ms later, so a request made now is answered alone.
    bool WaitForQuietPoll() {
        const int reads = sim->powerReads();
        return WaitFor([&] { return sim->powerReads() > reads && Adapter()->PollPhase() == 2; });
    }

    std::int32_t Act(std::uint16_t cat, std::uint16_t inCat, std::int32_t code, Bytes& rec) {
        std::int32_t size = static_cast<std::int32_t>(rec.size());
        return CommandToHw(cat, inCat, code, rec.data(), &size);
    }

    std::string AdapterLog() {
        std::string all;
        for (const auto& f : fs::directory_iterator(host.logs()))
            if (f.path().filename().string().rfind("TRkUsbIsdn_", 0) == 0) all += test::ReadFile(f.path());
        return all;
    }

    bool HasWrite(const Bytes& w) {
        for (const auto& x : sim->paramWrites())
            if (x == w) return true;
        return false;
    }

    ManualClock clock{46000.5, false};
    qel::test::ThreadSettler settler;  // every thread with work has run before the clock moves on
    ScopedClock scoped{clock};
    qel::test::TempMachineRoot machine;
    test::TempHostFolder host;
    SimIsdnAdapter::Config config;
    std::string debugMask = "0";
    std::function<void(SimIsdnAdapter&)> beforePlug;
    std::unique_ptr<SimIsdnAdapter> sim;
    std::size_t children = 1;
};

// ---- start ----

TEST_F(Isdn, StartSequenceSetsUpEveryChildAndAnnouncesIt) {
    debugMask = "101";
    Begin({0, 1, 8}, {16, 23});
    ASSERT_TRUE(WaitForWork());
    const auto commands = sim->commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], (Bytes{0xA5, 0x81, 0xFF}));
    EXPECT_EQ(commands[1], (Bytes{0x0F, 0x00}));
    EXPECT_EQ(commands[2], (Bytes{0x28, 0x00}));
    // Four writes for every existing child, in slot order.
    std::vector<Bytes> setup;
    for (int slot : {0, 1, 8, 16, 23}) {
        const auto a = static_cast<std::uint8_t>(slot + 1);
        for (const Bytes& w : {Bytes{1, a, 2, 1}, Bytes{2, a, 0, 1}, Bytes{4, a, 0, 1}, Bytes{3, a, 0, 1}}) setup.push_back(w);
    }
    const auto writes = sim->paramWrites();
    ASSERT_GE(writes.size(), setup.size());
    EXPECT_EQ(std::vector<Bytes>(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(setup.size())), setup);
    EXPECT_EQ(Adapter()->VersionLabel(), "3.1 14/2/2006");
    EXPECT_EQ(Adapter()->SerialLabel(), "123456789ABC");
    // Every child hears evChannelReset, then the line type.
    for (int k : {0, 1, 8}) {
        SCOPED_TRACE(k);
        ASSERT_EQ(Events(evLineType, k, catRecChannel).size(), 1u);
        EXPECT_EQ(Events(evChannelReset, k, catRecChannel).size(), 1u);
        const Bytes type = Events(evLineType, k, catRecChannel)[0].data;
        ASSERT_EQ(type.size(), 11u);
        EXPECT_EQ(std::string(type.begin() + 1, type.begin() + 1 + type[0]), "ISDN/BRI");
    }
    EXPECT_EQ(Events(evLineType, 7, kDChannelCat).size(), 1u);
    const std::string log = AdapterLog();
    EXPECT_NE(log.find("Version 3.1 14/2/2006"), std::string::npos);
    EXPECT_NE(log.find("Serial: 123456789ABC"), std::string::npos);
    EXPECT_EQ(Adapter()->GetDebugText(), "prmDebugMask=00000101");
}

TEST_F(Isdn, SilentQuestionsAndARefusedResetStartAgain) {
    debugMask = "1";
    beforePlug = [](SimIsdnAdapter& s) {
        s.setReply(0x28, SimIsdnAdapter::Reply::Silence, 1);
        s.setReply(0xA5, SimIsdnAdapter::Reply::Refuse, 1, 0, 3);
    };
    Begin();
    ASSERT_TRUE(WaitForWork(10));
    EXPECT_GE(sim->resets(), 2);
    const std::string log = AdapterLog();
    EXPECT_NE(log.find("ACK ERR 03 in WaitForReset: reset again after 10000 ms"), std::string::npos);
    EXPECT_NE(log.find("Serial timed out"), std::string::npos);
}

TEST_F(Isdn, UnpluggedAndBack) {
    Begin();
    ASSERT_TRUE(WaitForWork());
    sim->unplug();
    ASSERT_TRUE(WaitFor([&] { return State() == stError; }));
    ClearEvents();
    sim->plug();
    ASSERT_TRUE(WaitForWork());
    sim->injectRecord(recVox, 1, fmtVox, {77});
    ASSERT_TRUE(WaitFor([&] { return !Events(evVox, 0).empty(); }));
    EXPECT_EQ(Events(evVox, 0)[0].data, Bytes{77});
}

// ---- records ----

TEST_F(Isdn, VoiceRecordsBecomeBlocksOfTheirLine) {
    Begin({0, 1, 8});
    ASSERT_TRUE(WaitForWork());
    // Device code 2 (DataFormat 2, 2000 bytes a second): four records of 60 bytes, 30 ms
    // apart as the adapter sends them, fill 120 ms.
    for (int r = 0; r < 4; ++r) {
        Bytes d(60);
        for (int i = 0; i < 60; ++i) d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r * 60 + i);
        sim->injectRecord(recVoice, 9, 2, d);  // line 9 is child 8
        ASSERT_TRUE(WaitFor([&] { return sim->pendingBulkBytes() == 0; }));
        clock.advanceMs(29);
    }
    ASSERT_TRUE(WaitFor([&] { return !Events(evVoiceBlock, 8).empty(); }));
    const Event b = Events(evVoiceBlock, 8)[0];
    EXPECT_TRUE(b.inUse);
    EXPECT_EQ(b.size, kVoiceBlockSize);
    VoiceBlockHeader h;
    std::memcpy(&h, b.data.data(), sizeof h);
    EXPECT_EQ(+h.DataFormat, 2);
    EXPECT_EQ(+h.Length, 240);
    EXPECT_EQ(std::uint32_t{h.Duration}, 1'200'000u);
    for (int i = 0; i < 240; ++i) ASSERT_EQ(b.data[sizeof h + static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i));

    // Dropped: a line above 16, a mu-law record, a line without a channel; nothing else moves.
    sim->injectRecord(recVoice, 17, 2, Bytes(60, 1));
    sim->injectRecord(recVoice, 1, 3, Bytes(60, 1));
    sim->injectRecord(recVoice, 3, 2, Bytes(60, 1));
    sim->injectRecord(recVox, 1, fmtVox, {5});
    ASSERT_TRUE(WaitFor([&] { return !Events(evVox, 0).empty(); }));
    EXPECT_EQ(Events(evVoiceBlock).size(), 1u);
}

// ---- stamps ----

test::StepHold g_voiceHold;

struct IsdnStampCase {
    std::uint8_t code;        // device format code of the records
    std::uint16_t dataFormat;
    std::int64_t recordNs;    // the sound of a record of 60 bytes
    int lost;                 // records an overflow loses: less than 50 ms of sound
};

// Line 1 (child 0) sends records of 60 bytes as the adapter does, each when its sound has been
// heard; the data bytes of a record all hold its number.
class IsdnStamps : public Isdn, public ::testing::WithParamInterface<IsdnStampCase> {
protected:
    void TearDown() override {
        g_voiceHold.release();
        OnEvent(nullptr);
        Isdn::TearDown();
    }
    // Moves the clock to `at` (monotonic), a millisecond at a time, as time passes.
    void RunTo(std::int64_t at) {
        while (clock.monotonicNs() < at) {
            clock.advanceNs(std::min<std::int64_t>(1'000'000, at - clock.monotonicNs()));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            settler.Settle();
        }
    }
    void Send(int records, std::uint8_t flags = 0) {
        for (int k = 0; k < records; ++k) {
            due_ += GetParam().recordNs;
            RunTo(due_);
            sim->injectRecord(recVoice, 1, static_cast<std::uint8_t>(GetParam().code | flags), Bytes(60, number_++));
            flags = 0;
        }
    }
    // The line sends nothing for a while; numbers skipped were lost.
    void Skip(std::int64_t ns, int numbers = 0) {
        due_ += ns;
        number_ = static_cast<std::uint8_t>(number_ + numbers);
    }
    std::int64_t due_ = 0;
    std::uint8_t number_ = 0;
};

TEST_P(IsdnStamps, RecordsFollowTheirCountThroughAStallAndShowEveryLoss) {
    const IsdnStampCase c = GetParam();
    Begin({0}, {});
    ASSERT_TRUE(WaitForWork());
    OnEvent([](std::int32_t code) {
        if (code == evVoiceBlock) g_voiceHold.pass();
    });
    due_ = clock.monotonicNs();
    Send(static_cast<int>(500'000'000 / c.recordNs));
    // The host's callback holds the worker on its next block for more than a second (0.6 s of
    // records after it was seen held); the adapter keeps what the line sends meanwhile.
    g_voiceHold.arm();
    const int stalled = static_cast<int>(600'000'000 / c.recordNs);
    Send(stalled);
    ASSERT_TRUE(g_voiceHold.held());
    Send(stalled);
    g_voiceHold.release();
    Send(static_cast<int>(500'000'000 / c.recordNs));
    // A silence of 300 ms.
    Skip(300'000'000);
    const std::uint8_t afterSilence = number_;
    Send(static_cast<int>(500'000'000 / c.recordNs));
    // The adapter lost records, and says so on the next one.
    Skip(c.lost * c.recordNs, c.lost);
    const std::uint8_t afterLoss = number_;
    Send(1, 0x80);
    Send(static_cast<int>(500'000'000 / c.recordNs));
    ASSERT_TRUE(WaitFor([&] { return sim->pendingBulkBytes() == 0; }));

    // Each block with the numbers of its first and last record, unwrapped.
    struct Stamped {
        std::uint64_t start, end;
        int first, last;
    };
    std::vector<Stamped> blocks;
    int wraps = 0, prev = -1;
    for (const Event& e : Events(evVoiceBlock, 0)) {
        VoiceBlockHeader h;
        std::memcpy(&h, e.data.data(), sizeof h);
        ASSERT_EQ(+h.DataFormat, c.dataFormat);
        ASSERT_EQ(h.Length % 60, 0);
        if (h.Length == 0) continue;  // opened after a full block, handed over when the stream broke
        Stamped b{h.StartTime, std::uint64_t{h.StartTime} + h.Duration, 0, 0};
        for (std::size_t at = sizeof h; at < e.data.size(); at += 60) {
            int n = wraps + e.data[at];
            if (n < prev) {
                wraps += 256;
                n += 256;
            }
            if (at == sizeof h) b.first = n;
            b.last = prev = n;
        }
        blocks.push_back(b);
    }
    const double recordMs = static_cast<double>(c.recordNs) / 1e6;
    int silences = 0, losses = 0;
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const Stamped& a = blocks[i - 1];
        const Stamped& b = blocks[i];
        SCOPED_TRACE("records " + std::to_string(a.last) + " and " + std::to_string(b.first));
        const double gapMs = (static_cast<double>(b.start) - static_cast<double>(a.end)) / 10'000;
        if (b.first % 256 == afterSilence) {
            ++silences;
            EXPECT_NEAR(gapMs, 300, 11);
        } else if (b.first % 256 == afterLoss) {
            ++losses;
            EXPECT_EQ(b.first - a.last - 1, c.lost);
            EXPECT_NEAR(gapMs, c.lost * recordMs, 11);
        } else {
            EXPECT_EQ(b.first, a.last + 1);
            EXPECT_EQ(b.start, a.end);
        }
    }
    EXPECT_EQ(silences, 1);
    EXPECT_EQ(losses, 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, IsdnStamps,
                         ::testing::Values(IsdnStampCase{2, 2, 30'000'000, 1},   // G.726 16 kbit/s
                                           IsdnStampCase{1, 3, 20'000'000, 2},   // G.726 24 kbit/s
                                           IsdnStampCase{0, 4, 15'000'000, 2},   // G.726 32 kbit/s
                                           IsdnStampCase{4, 8, 7'500'000, 5},    // A-law
                                           IsdnStampCase{5, 9, 3'750'000, 10}    // 16-bit linear
                                           ),
                         [](const auto& info) { return "DataFormat" + std::to_string(info.param.dataFormat); });

TEST_F(Isdn, DtmfVoxAndDChannelRecords) {
    debugMask = "8001";
    Begin({0, 1, 8}, {16, 17});
    ASSERT_TRUE(WaitForWork());
    // DTMF reporting on for line 0 only.
    Bytes options(8, 0);
    options[5] = 1;
    ASSERT_EQ(Act(catRecChannel, 0, actChanOptions, options), 0);
    EXPECT_TRUE(Adapter()->DtmfReporting(0));
    sim->injectRecord(recDtmf, 1, fmtDtmf, {1, 0, 2, 0, 0x0B, 0});
    sim->injectRecord(recDtmf, 2, fmtDtmf, {3, 0});
    // D-channel bytes: line 1 is side 0 of interface 1 (child 16), line 9 its side 1, line 2
    // interface 2 (child 17).
    sim->injectRecord(recDChannel, 1, fmtDChannel, {0x08, 0x01, 0x05});
    sim->injectRecord(recDChannel, 9, fmtDChannel, {0x02, 0x01});
    sim->injectRecord(recDChannel, 2, fmtDChannel, {0x44, 0x45});
    sim->injectRecord(recVox, 2, fmtVox, {33});
    ASSERT_TRUE(WaitFor([&] { return !Events(evVox, 1).empty(); }));
    const auto dtmf = Events(evDtmf, 0);
    ASSERT_EQ(dtmf.size(), 3u);
    EXPECT_EQ(dtmf[0].data, (Bytes{1, 0, 1, 0}));
    EXPECT_EQ(dtmf[1].data, (Bytes{1, 0, 2, 0}));
    EXPECT_EQ(dtmf[2].data, (Bytes{1, 0, 0x0B, 0}));
    EXPECT_TRUE(Events(evDtmf, 1).empty());
    const auto side0 = Events(evDChannelData, 0, kDChannelCat);
    ASSERT_EQ(side0.size(), 2u);
    EXPECT_EQ(side0[0].size, static_cast<std::int32_t>(sizeof(TDChannelData)));
    EXPECT_EQ(side0[0].side, 0u);
    EXPECT_EQ(side0[0].data, (Bytes{0x08, 0x01, 0x05, 0x00}));  // whole words
    EXPECT_EQ(side0[1].side, 1u);
    EXPECT_EQ(side0[1].data, (Bytes{0x02, 0x01}));
    ASSERT_EQ(Events(evDChannelData, 1, kDChannelCat).size(), 1u);
    EXPECT_EQ(Events(evVox, 1)[0].data, Bytes{33});
    const std::string log = AdapterLog();
    EXPECT_NE(log.find("__DTMF: C=0x01 2 byte(s) 0300"), std::string::npos);  // logged, not raised
    EXPECT_NE(log.find("__CTRL: C=0x8 2 byte(s)"), std::string::npos);
}

TEST_F(Isdn, TheBulkStreamResynchronises) {
    debugMask = "1";
    Begin({0});
    ASSERT_TRUE(WaitForWork());
    // Noise, a sync byte with 31 words, an empty record, a record of a wrong format, a record
    // split across two reads; only the last reaches the line.
    sim->injectBulk({0x00, 0x13, 0x55, 0x40, 0x3F, 0x10, 0x55, 0x40, 0x20, 0x10, 0x55, 0x30, 0x21, 0x10, 1, 2});
    sim->injectBulk({0x55, 0x40, 0x21});
    ASSERT_TRUE(WaitFor([&] { return sim->pendingBulkBytes() == 0; }));
    for (int i = 0; i < 20; ++i) clock.advanceMs(1), std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim->injectBulk({0x40, 0x09, 0x00});
    ASSERT_TRUE(WaitFor([&] { return !Events(evVox, 0).empty(); }));
    EXPECT_EQ(Events(evVox, 0).size(), 1u);
    EXPECT_EQ(Events(evVox, 0)[0].data, Bytes{9});
    EXPECT_NE(AdapterLog().find("OnIncomingData:Wrong format"), std::string::npos);
}

// ---- requests ----

TEST_F(Isdn, DeviceRequestsAnswerTheirRequester) {
    Begin({0}, {16});
    ASSERT_TRUE(WaitForWork());
    const TObjId requester = MakeObjId(kDChannelCat, 0, 0);
    // A parameter write, then its read-back.
    ASSERT_TRUE(WaitForQuietPoll());
    Bytes set(26, 0);
    set[4] = 7, set[8] = 2, set[12] = 9;
    Put(set, kParamRequester, requester);
    set[24] = 0x5A, set[25] = 0x01;
    ASSERT_EQ(Act(catRecCard, 0, actDevSetParam, set), 1);
    ASSERT_TRUE(WaitFor([&] { return !Events(evDevSetParamAnswer, 0, kDChannelCat).empty(); }));
    EXPECT_TRUE(HasWrite({7, 2, 9, 0x5A, 0x01}));

    ASSERT_TRUE(WaitForQuietPoll());
    Bytes get(24, 0);
    get[4] = 7, get[8] = 2, get[12] = 9;
    Put(get, kParamRequester, requester);
    // The answer comes late, so the request is surely still open when the second one is made.
    sim->setReply(0x43, SimIsdnAdapter::Reply::Delay, 1, 300);
    ASSERT_EQ(Act(catRecCard, 0, actDevGetParam, get), 1);
    EXPECT_EQ(Act(catRecCard, 0, actDevGetParam, get), 0);  // one request at a time
    ASSERT_TRUE(WaitFor([&] { return !Events(evDevGetParamAnswer, 0, kDChannelCat).empty(); }));
    EXPECT_EQ(Events(evDevGetParamAnswer, 0, kDChannelCat)[0].data, Bytes{0x5A});

    // Queries are answered with long packets.
    ASSERT_TRUE(WaitForQuietPoll());
    Bytes query(8, 0);
    Put(query, 0, requester);
    ASSERT_EQ(Act(catRecCard, 0, actDevQuery, query), 1);
    ASSERT_TRUE(WaitFor([&] { return !Events(evDevQueryAnswer, 0, kDChannelCat).empty(); }));
    EXPECT_EQ(Events(evDevQueryAnswer, 0, kDChannelCat)[0].data, config.queryAnswer);
    ASSERT_TRUE(WaitForQuietPoll());
    Bytes args(20, 0);
    args[4] = 0x31, args[8] = 0x32;
    Put(args, kQueryArgsRequester, requester);
    ASSERT_EQ(Act(catRecCard, 0, actDevQueryArgs, args), 1);
    ASSERT_TRUE(WaitFor([&] { return !Events(evDevQueryArgsAnswer, 0, kDChannelCat).empty(); }));
    EXPECT_EQ(Events(evDevQueryArgsAnswer, 0, kDChannelCat)[0].data, (Bytes{0x31, 0x32}));

    // Too short records and a value longer than one packet send nothing.
    Bytes shortGet(23, 0);
    EXPECT_EQ(Act(catRecCard, 0, actDevGetParam, shortGet), 0);
    Bytes longSet(24 + 28, 0);
    Put(longSet, kParamRequester, requester);
    EXPECT_EQ(Act(catRecCard, 0, actDevSetParam, longSet), 0);
}

TEST_F(Isdn, ChannelFormatAndGainBecomeParameterWrites) {
    Begin({0, 1});
    ASSERT_TRUE(WaitForWork());
    Bytes format(6, 0);
    Put<std::uint16_t>(format, 4, 8);  // device code 4
    Act(catRecChannel, 1, actChanFormat, format);
    Bytes gain(21, 0);
    gain[4] = 1;
    Act(catRecChannel, 1, actChanGain, gain);
    ASSERT_TRUE(WaitFor([&] { return HasWrite({1, 2, 4, 4}) && HasWrite({1, 2, 3, 1}); }));
    Put<std::uint16_t>(format, 4, 34);  // above 33: nothing
    const auto before = sim->paramWrites().size();
    Act(catRecChannel, 1, actChanFormat, format);
    EXPECT_EQ(sim->paramWrites().size(), before);
}

// ---- power poll ----

TEST_F(Isdn, PowerPollGivesTheLineStateOfBothLinesOfAnInterface) {
    config.ntPower[1] = 5;  // interface 2: NT too low
    Begin({0, 1, 8, 9});
    ASSERT_TRUE(WaitForWork());
    ASSERT_TRUE(WaitFor([&] { return !Events(evLineState, 9).empty(); }));
    EXPECT_EQ(Events(evLineState, 0)[0].data, Bytes{1});
    EXPECT_EQ(Events(evLineState, 8)[0].data, Bytes{1});
    EXPECT_EQ(Events(evLineState, 1)[0].data, Bytes{0});
    EXPECT_EQ(Events(evLineState, 9)[0].data, Bytes{0});
    EXPECT_EQ(Adapter()->NtPower(1), 5);
    EXPECT_EQ(Adapter()->NtPower(9), 5);
    // The questions go out one per 100 ms slot: [6, 1, 2], [6, 1, 3], [6, 2, 2], [6, 2, 3].
    std::vector<Bytes> reads;
    for (const auto& c : sim->commands())
        if (c.size() == 5 && c[0] == 0x43 && c[2] == 6) reads.push_back(Bytes(c.begin() + 2, c.end()));
    ASSERT_GE(reads.size(), 4u);
    EXPECT_EQ(reads[0], (Bytes{6, 1, 2}));
    EXPECT_EQ(reads[1], (Bytes{6, 1, 3}));
    EXPECT_EQ(reads[2], (Bytes{6, 2, 2}));
    EXPECT_EQ(reads[3], (Bytes{6, 2, 3}));
}

// One parameter read per 100 ms, the second question of an interface included: a full pass
// over the eight interfaces (sixteen reads) takes at least 1.6 s.
TEST_F(Isdn, PowerPollAsksAtMostOncePerHundredMilliseconds) {
    Begin({0, 1});
    ASSERT_TRUE(WaitForWork());
    std::vector<std::int64_t> seen;  // clock time (ms) at which each new read was first seen
    int reads = sim->powerReads();
    ASSERT_TRUE(WaitFor([&] {
        const int now = sim->powerReads();
        for (; reads < now; ++reads) seen.push_back(qel::clock().monotonicNs() / 1'000'000);
        return seen.size() >= 17;
    }));
    // A read is seen in the round after it went out, so a gap can look 1 ms short of its length.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 99) << "read " << i;
    EXPECT_GE(seen[16] - seen[0], 1599);
}

// A power question whose answer is lost does not stop the poll: it asks on after a time-out,
// and a restart begins a fresh pass.
TEST_F(Isdn, ALostPowerAnswerDoesNotStopThePoll) {
    debugMask = "1";
    Begin({0, 1});
    ASSERT_TRUE(WaitForWork());
    sim->setReply(0x43, SimIsdnAdapter::Reply::Silence, 1);
    const int reads = sim->powerReads();
    ASSERT_TRUE(WaitFor([&] { return sim->powerReads() >= reads + 4; }, 5));
    EXPECT_NE(AdapterLog().find("Power poll: no answer from interface"), std::string::npos);
    ClearEvents();
    ASSERT_TRUE(WaitFor([&] { return !Events(evLineState, 1).empty(); }, 5));

    // Lost just before a restart: the new pass starts at once.
    sim->setReply(0x43, SimIsdnAdapter::Reply::Silence, 1);
    ASSERT_TRUE(WaitFor([&] { return Adapter()->PollPhase() == 1 || Adapter()->PollPhase() == 3; }));
    Adapter()->ForceState(stReset);
    ASSERT_TRUE(WaitForWork());
    ClearEvents();
    ASSERT_TRUE(WaitFor([&] { return !Events(evLineState, 0).empty(); }, 5));
}

// ---- parameter file ----

TEST_F(Isdn, ParameterFileLinesBecomeWrites) {
    {
        std::ofstream f(host.path() / "TRkUsbIsdn_0.prm", std::ios::binary);
        f << "  0102FF03=0A0B\r\n0102FF04=A\r\n102FF03=0A0B\r\n0102FF05=0A0B0\r\n 0102ff06 = 0a0b \r\nno line\r\n"
             "0102FF07=0AZZ\r\n";
    }
    debugMask = "10000";  // reload the file when it changes
    Begin({0});
    ASSERT_TRUE(WaitForWork());
    ASSERT_TRUE(WaitFor([&] { return HasWrite({1, 2, 6, 0x0A, 0x0B}); }));
    EXPECT_TRUE(HasWrite({1, 2, 3, 0x0A, 0x0B}));
    EXPECT_TRUE(HasWrite({1, 2, 5, 0x0A, 0x0B}));
    EXPECT_TRUE(HasWrite({1, 2, 7, 0x0A, 0x00}));  // reading stops at the first foreign digit
    for (const auto& w : sim->paramWrites()) EXPECT_FALSE(w.size() >= 3 && w[2] == 4) << "value too short";

    // Unchanged, the file is not sent again; a new write time sends its new content.
    sim->clearSent();
    for (int i = 0; i < 30; ++i) clock.advanceMs(1), std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(HasWrite({1, 2, 3, 0x0A, 0x0B}));
    {
        std::ofstream f(host.path() / "TRkUsbIsdn_0.prm", std::ios::binary);
        f << "0A0B0C0D=FF";  // no CR LF: one line
    }
    const fs::path file = host.path() / "TRkUsbIsdn_0.prm";
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    ASSERT_TRUE(WaitFor([&] { return HasWrite({0x0A, 0x0B, 0x0D, 0xFF}); }));
}

TEST(IsdnPrmText, ReaderTakesWellFormedLinesOnly) {
    const struct {
        const char* text;
        std::vector<Bytes> writes;  // address and value bytes
    } cases[] = {
        {"0102FF03=0A0B", {{1, 2, 3, 0x0A, 0x0B}}},
        {"0102FF03=A", {}},
        {"102FF03=0A0B", {}},
        {"0102FF03=0A0B0", {{1, 2, 3, 0x0A, 0x0B}}},
        {"  0102ff03 = 0a0b  ", {{1, 2, 3, 0x0A, 0x0B}}},
        {"0102FF03=0A\r\n\r\n\t0102FF04=0B\r\n", {{1, 2, 3, 0x0A}, {1, 2, 4, 0x0B}}},
        {"=0A0B\r\n0102FF03=\r\n0102FF03", {}},
        {"XY02FF03=0A", {{0, 0, 0, 0x0A}}},
        {"0102FF03=0A0B=0C", {{1, 2, 3, 0x0A, 0x0B, 0}}},
        {"0102FF03=000102030405060708090A0B0C0D0E0F101112131415161718191A", {{1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                                                             9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                                             19, 20, 21, 22, 23, 24, 25, 26}}},
        {"0102FF03=000102030405060708090A0B0C0D0E0F101112131415161718191A1B", {}},  // 28 bytes: no packet holds them
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Bytes> got;
        for (const auto& w : ParsePrmText(c.text)) {
            Bytes b(w.address, w.address + 3);
            b.insert(b.end(), w.value.begin(), w.value.end());
            got.push_back(b);
        }
        EXPECT_EQ(got, c.writes);
    }
}

// Random and mutated texts: every write the reader takes has a value that fits one packet.
TEST(IsdnPrmText, MalformedTextsAreRefusedBounded) {
    std::mt19937 rng(7);
    const std::string alphabet = "0123456789ABCDEFabcdef= \r\n\t;xZ\x01\xff";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 300);
        for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
        for (const auto& w : ParsePrmText(text)) {
            ASSERT_GE(w.value.size(), 1u);
            ASSERT_LE(w.value.size(), kPrmMaxValue);
        }
    }
}

// ---- plug-ins ----

TEST_F(Isdn, PluginsAreListedChosenAndHandedOver) {
    const fs::path root = host.path() / "Plugin" / "Server" / "Isdn";
    struct Folder {
        const char* name;
        const char* library;
        bool def;
    } folders[] = {{"Alpha", ISDN_PLUGIN_COMPLETE, true},   {"Beta", ISDN_PLUGIN_COMPLETE, true},
                   {"Gamma", ISDN_PLUGIN_COMPLETE, true},   {"NoDef", ISDN_PLUGIN_COMPLETE, false},
                   {"Partial", ISDN_PLUGIN_PARTIAL, true},  {"Wrong", ISDN_PLUGIN_HOSTILE, true}};
    for (const auto& f : folders) {
        fs::create_directories(root / f.name);
        fs::copy_file(f.library, root / f.name / "Isdn.dll");
        if (f.def) std::ofstream(root / f.name / "Isdn.def") << "x";
    }
    fs::create_directories(root / "Empty");
    Begin({0}, {16, 17, 23});
    ASSERT_TRUE(WaitForWork());

    TParams* params = nullptr;
    std::int32_t size = sizeof params;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actGetParams, &params, &size), 1);
    TParams* owned = params;  // the adapter keeps it
    const std::string r = root.string() + "/";
    ASSERT_NE(owned->Find(prmAssignStation), nullptr);
    EXPECT_EQ(owned->Find(prmAssignStation)->GetVariants(),
              "\"\",\"Test ISDN plug-in | " + r + "Alpha\",\"Test ISDN plug-in | " + r + "Beta\",\"Test ISDN plug-in | " +
                  r + "Gamma\",\"Evil x  /tmp/elsewhere | " + r + "Wrong\"");
    EXPECT_EQ(EnumIsdnPlugins(false).find("NoDef") != std::string::npos, true);

    // Entry 2 is Beta: its library's path goes to every D-channel object once.
    owned->Find(prmAssignStation)->SetEnumIndex(2);
    TParams* list = owned;
    size = sizeof list;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actSetParams, &list, &size), 1);
    const std::string want = r + "Beta/Isdn.dll";
    for (int k : {0, 1, 7}) {
        SCOPED_TRACE(k);
        const auto got = Events(actPluginPath, k, kDChannelCat);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size, 256);
        EXPECT_EQ(std::string(got[0].data.begin() + 1, got[0].data.begin() + 1 + got[0].data[0]), want);
    }
    // The hostile entry hands over its own folder, nothing else.
    owned->Find(prmAssignStation)->SetEnumIndex(4);
    ASSERT_EQ(CommandToHw(catRecCard, 0, actSetParams, &list, &size), 1);
    const auto got = Events(actPluginPath, 0, kDChannelCat);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::string(got[1].data.begin() + 1, got[1].data.begin() + 1 + got[1].data[0]), r + "Wrong/Isdn.dll");
    // The choice is not kept.
    size = sizeof params;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actGetParams, &params, &size), 1);
    TParams* again = params;
    EXPECT_EQ(again->Find(prmAssignStation)->GetEnumIndex(), 0);
}

TEST_F(Isdn, APluginDirectlyInTheRootIsListedAsDot) {
    const fs::path root = host.path() / "Plugin" / "Server" / "Isdn";
    fs::create_directories(root);
    fs::copy_file(ISDN_PLUGIN_COMPLETE, root / "Isdn.dll");
    fs::copy_file(ISDN_PLUGIN_COMPLETE, host.path() / "Plugin" / "Server" / "Isdn.dll");  // "..": outside
    EXPECT_EQ(EnumIsdnPlugins(false), "\"Test ISDN plug-in | " + root.string() + "/.\"");
    EXPECT_EQ(EnumIsdnPlugins(true), "");
}

// ---- control card and dialling ----

TEST_F(Isdn, DiallingGoesToTheChosenControlCard) {
    debugMask = "40001";
    Begin({0}, {16}, true);
    ASSERT_TRUE(WaitForWork());
    Bytes dial(260, 0);
    dial[4] = 4;
    std::memcpy(dial.data() + 5, "12x#", 4);
    Put<std::int32_t>(dial, 0, 2);
    std::int32_t size = 260;
    CommandToHw(catRecCard, 0, actChanDial, dial.data(), &size);
    EXPECT_TRUE(Events(actControlDial).empty());  // no card chosen yet

    TParams* params = nullptr;
    size = sizeof params;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actGetParams, &params, &size), 1);
    TParams* owned = params;  // the adapter keeps it
    EXPECT_EQ(owned->Find(prmPoliceComCard)->GetVariants(), "\"\",\"0000001C, Police desk\"");
    owned->Find(prmPoliceComCard)->SetEnumIndex(1);
    TParams* list = owned;
    size = sizeof list;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actSetParams, &list, &size), 1);
    EXPECT_EQ(Adapter()->ControlCardId(), 0x1Cu);

    size = 260;
    CommandToHw(catRecCard, 0, actChanDial, dial.data(), &size);
    const auto sent = Events(actControlDial);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, (Bytes{2 * 32 + 1, 2 * 32 + 2, 2 * 32 + 11}));
    EXPECT_EQ(sent[0].size, 0);  // the record's first field

    Put<std::int32_t>(dial, 0, 8);
    size = 260;
    CommandToHw(catRecCard, 0, actChanDial, dial.data(), &size);
    EXPECT_EQ(Events(actControlDial).size(), 1u);
    const std::string log = AdapterLog();
    EXPECT_NE(log.find("Dial:Wrong chan:8"), std::string::npos);
    EXPECT_NE(log.find("   Sending 41424B"), std::string::npos);

    // Back to the empty entry: no card.
    owned->Find(prmPoliceComCard)->SetEnumIndex(0);
    size = sizeof list;
    ASSERT_EQ(CommandToHw(catRecCard, 0, actSetParams, &list, &size), 1);
    EXPECT_EQ(Adapter()->ControlCardId(), 0u);
}

// ---- raw dumps ----

TEST_F(Isdn, RawRecordsAreDumpedWhileTheMaskSaysSo) {
    const fs::path before = fs::current_path();
    fs::current_path(host.path());
    debugMask = "20000";
    Begin({0});
    ASSERT_TRUE(WaitForWork());
    sim->injectRecord(recVox, 1, fmtVox, {1, 2});
    ASSERT_TRUE(WaitFor([&] { return !Events(evVox, 0).empty(); }));
    fs::current_path(before);
    EXPECT_EQ(test::ReadFile(host.path() / "Dx00000013Mx04Cx01.dat"), std::string("\x01\x02", 2));
}

}  // namespace
}  // namespace qel::linehw
