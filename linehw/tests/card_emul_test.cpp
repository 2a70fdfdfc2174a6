// The emulated card through the library's interface, as a host drives it: a structure text in,
// line events and voice blocks out through the host's event procedure. Time is a manual clock:
// each step of the card waits for the test to move it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "linehw/vostrelhw.h"
#include "test_support.h"
#include "uCardEmul.h"
#include "uRoot.h"
#include "win/clock.h"

namespace qel::linehw {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Seen {
    std::uint32_t inCat;
    std::int32_t code;
    std::int32_t size;
    Bytes data;  // a voice block: its header and data bytes
    bool inUse = false;
};

std::mutex g_mutex;
std::vector<Seen> g_seen;

std::int32_t Proc(std::uint32_t, std::uint32_t inCat, std::int32_t code, void* data, std::int32_t* size) {
    Seen s{inCat, code, size ? *size : -1, {}};
    if (data && size && *size > 0) {
        const auto* d = static_cast<const std::uint8_t*>(data);
        s.data.assign(d, d + *size);
        if (code == evVoiceBlock) s.inUse = d[0] == 1;
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    g_seen.push_back(std::move(s));
    return 1;
}

std::vector<Seen> Events(std::int32_t code, std::int32_t inCat = -1) {
    std::lock_guard<std::mutex> lk(g_mutex);
    std::vector<Seen> out;
    for (const auto& e : g_seen)
        if (e.code == code && (inCat < 0 || e.inCat == static_cast<std::uint32_t>(inCat))) out.push_back(e);
    return out;
}

std::size_t Count(std::int32_t code, std::uint32_t inCat) {
    std::lock_guard<std::mutex> lk(g_mutex);
    return static_cast<std::size_t>(std::count_if(g_seen.begin(), g_seen.end(), [&](const Seen& e) {
        return e.code == code && e.inCat == inCat;
    }));
}

std::vector<std::int32_t> Codes(std::uint32_t inCat) {
    std::lock_guard<std::mutex> lk(g_mutex);
    std::vector<std::int32_t> out;
    for (const auto& e : g_seen)
        if (e.inCat == inCat) out.push_back(e.code);
    return out;
}

std::string Counted(const Bytes& b) { return b.empty() ? std::string() : std::string(b.begin() + 1, b.begin() + 1 + b[0]); }

VoiceBlockHeader HeaderOf(const Seen& e) {
    VoiceBlockHeader h{};
    std::memcpy(&h, e.data.data(), sizeof h);
    return h;
}

class CardEmul : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            g_seen.clear();
        }
        EmulResetRandom();
        THwInitRec rec{&Proc};
        ASSERT_EQ(InitVostrelHw(&rec), 0);
    }
    void TearDown() override {
        clock.setAutoAdvance(true);
        DoneVostrelHw();
    }

    // The card at index 0 of category 19 with channel objects in the slots given.
    void Begin(const std::vector<int>& channels, const char* debugMask = "7") {
        std::string text = FormatText("CAT=13; INCAT=0; ClassName=TCardEmul; ParentCat=0; ParentInCat=0; InParent=0; "
                                      "prmDebugMask=%s;\r\n", {debugMask});
        for (int k : channels)
            text += FormatText("CAT=04; INCAT=%x; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=0; InParent=%x;\r\n",
                               {k, k});
        std::int32_t size = static_cast<std::int32_t>(text.size());
        ASSERT_EQ(CommandToHw(catRoot, 0, actSetStructure, text.data(), &size), 1);
        card = dynamic_cast<TCardEmul*>(CurrentClassifier()->Find(catRecCard, 0));
        ASSERT_NE(card, nullptr);
        first = channels.front();
        last = channels.back();
        if (worker) {
            size = 0;
            ASSERT_EQ(CommandToHw(catRoot, 0, actStart, nullptr, &size), 1);
            ASSERT_TRUE(WaitFor([&] { return !Events(evLineType, last).empty(); }));
        } else {
            card->Tick();  // the first tick starts the emulation
        }
    }

    static bool WaitFor(const std::function<bool()>& cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return cond();
    }

    // Moves the clock by ms and waits until the card made one more step (a block or a hole on
    // the last channel, which a step serves last).
    // One step of the card. Driven by the test (no worker), the clock moves a little more than
    // ms (the FILETIME of the clock's date-time double may round a few 100-ns units below the
    // exact span, and the card steps only on a whole 100 ms) and the card ticks once. With its
    // worker, the clock moves a millisecond at a time until the worker made the step.
    void Step(std::int64_t ms = 100) {
        const std::size_t before = Steps();
        if (!worker) {
            clock.advanceNs(ms * 1'000'000 + 2'000);
            card->Tick();
            ASSERT_GT(Steps(), before);
            return;
        }
        ASSERT_TRUE(WaitFor([&] {
            if (Steps() > before) return true;
            clock.advanceMs(1);
            return false;
        }));
    }
    std::size_t Steps() {
        const auto k = static_cast<std::uint32_t>(last);
        return Count(evLevel, k);  // every step raises one to every channel
    }

    std::int32_t ChannelAction(std::uint16_t channel, std::int32_t code, Bytes rec) {
        std::int32_t size = static_cast<std::int32_t>(rec.size());
        return CommandToHw(catRecChannel, channel, code, rec.data(), &size);
    }

    std::string Log(const char* prefix) {
        std::string all;
        for (const auto& f : std::filesystem::directory_iterator(host.logs()))
            if (f.path().filename().string().rfind(prefix, 0) == 0) all += test::ReadFile(f.path());
        return all;
    }

    ManualClock clock{46000.5, false};
    ScopedClock scoped{clock};
    test::TempHostFolder host;
    TCardEmul* card = nullptr;
    int first = 0, last = 0;
    bool worker = false;  // the card's own worker thread ticks it, else the test does
};

TEST_F(CardEmul, StartAnnouncesEveryChannelAndTheFirstStepRings) {
    worker = true;
    Begin({0, 1, 5, 7});
    for (int k : {0, 1, 5, 7}) {
        SCOPED_TRACE(k);
        ASSERT_EQ(Codes(static_cast<std::uint32_t>(k)), (std::vector<std::int32_t>{evChannelReset, evLineType}));
        const auto type = Events(evLineType, k);
        EXPECT_EQ(type[0].size, 11);
        EXPECT_EQ(Counted(type[0].data), "PSTN");
    }
    EXPECT_TRUE(Events(evVoiceBlock).empty());
    EXPECT_TRUE(Events(evLineType, 2).empty());  // no channel object, no events

    const std::uint64_t start = card->StepClock();
    Step();
    for (int k : {0, 1, 5, 7}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(Codes(static_cast<std::uint32_t>(k)), (std::vector<std::int32_t>{evChannelReset, evLineType, evRing,
                                                                                   evVox, evLevel, evVoiceBlock}));
        const Seen block = Events(evVoiceBlock, k)[0];
        EXPECT_TRUE(block.inUse);
        EXPECT_EQ(block.size, kEmulVoiceBlockSize);
        const VoiceBlockHeader h = HeaderOf(block);
        // The block's sound is the step's 100 ms, heard from the step clock before it advanced.
        EXPECT_EQ(std::uint64_t{h.StartTime}, start);
        EXPECT_EQ(std::uint32_t{h.Duration}, 1'000'000u);
        EXPECT_EQ(+h.DataFormat, 2);
        EXPECT_EQ(+h.Length, 200);
        // Every one of the 800 data bytes holds the channel index.
        EXPECT_TRUE(std::all_of(block.data.begin() + sizeof(VoiceBlockHeader), block.data.end(),
                                [&](std::uint8_t b) { return b == k; }));
        const Seen vox = Events(evVox, k)[0];
        ASSERT_EQ(vox.size, 1);
        EXPECT_EQ(vox.data[0], ((start + kEmulStep) / 640000) % 256);
        const Seen level = Events(evLevel, k)[0];
        ASSERT_EQ(level.size, 2);
        std::int16_t l;
        std::memcpy(&l, level.data.data(), 2);
        EXPECT_EQ(l, EmulLevel(vox.data[0]));
    }
    // The host had the block only during its callback: the pool slot is free again.
    EXPECT_EQ(card->PoolBlock(0)[0], 0);
    EXPECT_EQ(card->NextBlockIndex(), 4u);
    // The worker logs the last block just after raising it.
    ASSERT_TRUE(WaitFor([&] { return Log("TCardEmul_").find("->C0x7: DataBlock #0003 0x") != std::string::npos; }));
    const std::string log = Log("TCardEmul_");
    for (const char* line : {"->C0x7: Reset", "->C0x5: Ring", "->C00: Vox="}) EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(CardEmul, CallsRepeatWithTheirTimesAndNumbers) {
    Begin({0, 1, 5});
    // Channel 0: ringing 3 s, off-hook 10 s, idle 10 s; channel 5: 3 s, 20 s, 20 s.
    struct Change {
        int step;
        int channel;
        std::int32_t code;
    };
    std::vector<Change> changes;
    std::size_t seen[2][2] = {};
    for (int step = 1; step <= 400; ++step) {
        Step();
        for (int c = 0; c < 2; ++c) {
            const int k = c == 0 ? 0 : 5;
            const std::size_t rings = Count(evRing, k), hooks = Count(evHwSignal, k);
            if (rings > seen[c][0]) changes.push_back({step, k, evRing});
            if (hooks > seen[c][1]) changes.push_back({step, k, evHwSignal});
            seen[c][0] = rings, seen[c][1] = hooks;
        }
    }
    auto at = [&](int channel) {
        std::vector<int> steps;
        for (const auto& c : changes)
            if (c.channel == channel) steps.push_back(c.step);
        return steps;
    };
    // Ring, off-hook (3 s later), hang-up, ring again...
    EXPECT_EQ(at(0), (std::vector<int>{1, 31, 131, 231, 261, 361}));
    EXPECT_EQ(at(5), (std::vector<int>{1, 31, 231}));
    const auto hooks = Events(evHwSignal, 0);
    ASSERT_GE(hooks.size(), 2u);
    EXPECT_EQ(hooks[0].data, Bytes{1});
    EXPECT_EQ(hooks[1].data, Bytes{0});

    // Off-hook brings the comment, the phone number and the caller id, each a 256-byte
    // length-prefixed text; channel 0 has the fixed phone number, channel 1 the fixed caller id,
    // the others the generator's digits in the order they were drawn.
    const auto comment = Events(evComment, 5);
    ASSERT_FALSE(comment.empty());
    EXPECT_EQ(comment[0].size, 256);
    EXPECT_EQ(Counted(comment[0].data), "Comment for OnBoardId 0x0005");
    EXPECT_EQ(Counted(Events(evPhone, 0)[0].data), "1234567");
    EXPECT_EQ(Counted(Events(evCallerId, 0)[0].data), "0082263");
    EXPECT_EQ(Counted(Events(evPhone, 1)[0].data), "1340408");
    EXPECT_EQ(Counted(Events(evCallerId, 1)[0].data), "1234567");
    EXPECT_EQ(Events(evPhone, 5)[0].size, 256);
    EXPECT_EQ(Counted(Events(evPhone, 5)[0].data).size(), 7u);
}

TEST_F(CardEmul, FormatAndEnableActions) {
    Begin({0, 3});
    struct Case {
        Bytes rec;
        std::uint16_t wantFormat;
    } cases[] = {
        {{0, 0, 0, 0, 8, 0}, 8},     // 800 bytes a block
        {{0, 0, 0, 0, 9, 0}, 8},     // no such format here: ignored
        {{0, 0, 0, 0, 4}, 8},        // record too short
        {{0, 0, 0, 0, 3, 0}, 3},
    };
    for (const auto& c : cases) {
        ChannelAction(3, actChanFormat, c.rec);
        EXPECT_EQ(+card->Channel(3).DataFormat, c.wantFormat);
    }
    Step();
    const VoiceBlockHeader h = HeaderOf(Events(evVoiceBlock, 3).back());
    EXPECT_EQ(+h.DataFormat, 3);
    EXPECT_EQ(+h.Length, 300);
    EXPECT_EQ(+HeaderOf(Events(evVoiceBlock, 0).back()).Length, 200);
    ChannelAction(3, actChanFormat, {0, 0, 0, 0, 8, 0});
    Step();
    EXPECT_EQ(+HeaderOf(Events(evVoiceBlock, 3).back()).Length, 800);

    ChannelAction(3, actChanEnable, {0, 0, 0, 0, 0});
    EXPECT_EQ(+card->Channel(3).Enabled, 0);
    ChannelAction(3, actChanEnable, {0, 0, 0, 0, 2});
    EXPECT_EQ(+card->Channel(3).Enabled, 0);
    // A channel beyond the card's 24 (straight to the card) changes nothing.
    Bytes far{24, 0, 0, 0, 1};
    std::int32_t size = 5;
    CommandToHw(catRecCard, 0, actChanEnable, far.data(), &size);
    EXPECT_EQ(+card->Channel(23).Enabled, 1);
    EXPECT_EQ(card->GetDebugText(), "prmDebugMask=7");
}

TEST_F(CardEmul, AStalledWorkerCatchesUpStepByStep) {
    Begin({0});
    Step();
    const std::uint64_t before = card->StepClock();
    Step(1000);                                    // held up for a second: one step on this tick,
    for (int i = 0; i < 9; ++i) Step(0);           // then one per tick until the clock caught up
    const auto blocks = Events(evVoiceBlock, 0);
    ASSERT_EQ(blocks.size(), 11u);
    // Each block starts where the one before ended, and the last one's sound was heard by the
    // step clock that raised it (none lies ahead of the clock).
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const VoiceBlockHeader a = HeaderOf(blocks[i - 1]), b = HeaderOf(blocks[i]);
        EXPECT_EQ(std::uint64_t{b.StartTime}, std::uint64_t{a.StartTime} + a.Duration) << i;
    }
    EXPECT_EQ(card->StepClock(), before + 10 * kEmulStep);
    const VoiceBlockHeader last = HeaderOf(blocks.back());
    EXPECT_EQ(std::uint64_t{last.StartTime} + last.Duration, card->StepClock());
    // Caught up: the next tick makes no step.
    const std::size_t n = Steps();
    card->Tick();
    EXPECT_EQ(Steps(), n);
}

TEST_F(CardEmul, ASlotStillInUseGivesADataHoleUntilItIsFree) {
    Begin({0});
    Step();
    const std::uint32_t slot = card->NextBlockIndex();
    card->PoolBlock(static_cast<std::int32_t>(slot))[0] = 1;  // a host that kept it
    const std::size_t blocks = Count(evVoiceBlock, 0);
    Step();
    Step();
    // The channel keeps the data-hole events to itself: the host sees steps without blocks.
    EXPECT_EQ(Count(evVoiceBlock, 0), blocks);
    EXPECT_EQ(Count(evDataHole, 0), 0u);
    EXPECT_EQ(card->NextBlockIndex(), slot);
    card->PoolBlock(static_cast<std::int32_t>(slot))[0] = 0;
    Step();
    EXPECT_EQ(Count(evVoiceBlock, 0), blocks + 1);
    EXPECT_EQ(card->NextBlockIndex(), slot + 1);
    // The two steps' sound is missing between the block before the hole and the one after it.
    const auto voice = Events(evVoiceBlock, 0);
    const VoiceBlockHeader before = HeaderOf(voice[voice.size() - 2]), after = HeaderOf(voice.back());
    EXPECT_EQ(std::uint64_t{after.StartTime}, std::uint64_t{before.StartTime} + before.Duration + 2 * kEmulStep);

    const std::string log = Log("TCardEmul_");
    const std::string shortage = "Can not find new block for data @" + std::to_string(slot) + " of 19200";
    EXPECT_NE(log.find(shortage), std::string::npos);
    EXPECT_EQ(log.find(shortage), log.rfind(shortage));  // once
    EXPECT_NE(log.find("OK: Found new block for data"), std::string::npos);
    EXPECT_NE(log.find("->C00: DataHole"), std::string::npos);
    EXPECT_NE(log.find("->C00: DataHole"), log.rfind("->C00: DataHole"));  // logged on each hole
    const std::string messages = Log("app_");
    EXPECT_NE(messages.find("Block storage @" + std::to_string(slot) + " of 19200"), std::string::npos) << messages;
    EXPECT_NE(messages.find("00000013"), std::string::npos);
}

TEST(CardEmulMath, LevelsAndDigits) {
    const struct {
        std::uint8_t vox;
        std::int16_t level;
    } levels[] = {{0, -96}, {127, -12}, {254, 0}, {255, 0}, {25, -40}};
    for (const auto& l : levels) EXPECT_EQ(EmulLevel(l.vox), l.level) << int(l.vox);
    EmulResetRandom();
    std::string digits;
    for (int i = 0; i < 14; ++i) digits += EmulRandomDigit();
    EXPECT_EQ(digits, "00822631340408");
    EXPECT_EQ(EmulBytesPerStep(2), 200);
    EXPECT_EQ(EmulBytesPerStep(8), 800);
    EXPECT_EQ(EmulBytesPerStep(1), 0);
}

}  // namespace
}  // namespace qel::linehw
