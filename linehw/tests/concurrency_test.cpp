// Worker threads, host callbacks that call back into the library, host threads sending actions
// at the same time, and shutdown in the middle of all of it (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

using namespace qel::linehw;
using namespace qel::linehw::test;

namespace {
class Concurrency : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        Sink().keep = false;  // count only
        ASSERT_EQ(SendStructure(StructureFor(0, {0, 1, 2, 3}) + StructureFor(1, {0, 7}) + StructureFor(2, {4})), 1);
        TProbeCard::voice = true;
        TProbeCard::rings = true;
    }
    // Host threads that keep sending actions to channels, cards and the root until told to stop.
    void StartHostThreads(int n) {
        for (int t = 0; t < n; ++t)
            hosts_.emplace_back([this, t] {
                std::vector<char> buf(4096);
                while (!stop_) {
                    std::uint8_t settings[6] = {0, 0, 0, 0, static_cast<std::uint8_t>(t), 0};
                    std::int32_t size = sizeof settings;
                    CommandToHw(4, static_cast<std::uint16_t>(t % 4), actChanFormat, settings, &size);
                    size = static_cast<std::int32_t>(buf.size());
                    CommandToHw(0, 0, actGetStructure, buf.data(), &size);
                    size = static_cast<std::int32_t>(buf.size());
                    CommandToHw(19, 0xFFFF, actGetParamsText, buf.data(), &size);
                    size = 0;
                    CommandToHw(4, 0xFFFF, actChildCount, nullptr, &size);
                    hostCalls_.fetch_add(1);
                }
            });
    }
    void TearDown() override {
        stop_ = true;
        for (auto& t : hosts_) t.join();
        HostFixture::TearDown();
    }
    std::atomic<bool> stop_{false};
    std::atomic<long> hostCalls_{0};
    std::vector<std::thread> hosts_;
};
}  // namespace

TEST_F(Concurrency, DoneStopsEveryWorkerUnderLiveCallbackTraffic) {
    std::atomic<long> nested{0};
    Sink().hook = [&](std::uint32_t cat, std::uint32_t inCat, std::int32_t code, void*, std::int32_t*) -> std::int32_t {
        if (code == evRing) {
            std::uint8_t settings[6] = {0, 0, 0, 0, 2, 0};
            std::int32_t size = sizeof settings;
            CommandToHw(static_cast<std::uint16_t>(cat), static_cast<std::uint16_t>(inCat), actChanFormat, settings, &size);
            nested.fetch_add(1);
        }
        return 0;
    };
    StartHostThreads(2);
    std::int32_t size = 0;
    ASSERT_EQ(CommandToHw(0, 0, actStart, nullptr, &size), 1);
    ASSERT_TRUE(WaitFor([&] { return nested > 200 && hostCalls_ > 50; }));
    DoneVostrelHw();  // while the host threads keep calling
    EXPECT_EQ(TProbeCard::alive.load(), 0);
    const long after = Sink().count.load();
    const long calls = hostCalls_.load();
    ASSERT_TRUE(WaitFor([&] { return hostCalls_ > calls + 10; }));  // calls after shutdown answer 0 at once
    EXPECT_EQ(Sink().count.load(), after);
}

TEST_F(Concurrency, BlocksRemovedFromCallbacksAndHostsWhileTheyRun) {
    // Card 1's own callback frees card 1; a host thread removes card 0's channels meanwhile.
    Sink().hook = [&](std::uint32_t, std::uint32_t inCat, std::int32_t code, void*, std::int32_t*) -> std::int32_t {
        if (code == evRing && inCat == 15) {
            std::int32_t size = 0;
            CommandToHw(19, 1, actFree, nullptr, &size);
        }
        return 0;
    };
    StartHostThreads(1);
    std::int32_t size = 0;
    ASSERT_EQ(CommandToHw(0, 0, actStart, nullptr, &size), 1);
    for (std::int32_t line = 0; line < 4; ++line) {
        size = 4;
        EXPECT_EQ(CommandToHw(19, 0, actRemoveChild, &line, &size), 1);
    }
    ASSERT_TRUE(WaitFor([] { return TProbeCard::alive == 2; }));
    size = 0;
    EXPECT_EQ(CommandToHw(19, 0, actChildCount, nullptr, &size), 0);
    EXPECT_EQ(CommandToHw(0, 0, actChildCount, nullptr, &size), 2);
    auto* card2 = Find<TProbeCard>(19, 2);
    ASSERT_NE(card2, nullptr);
    const long before = card2->released;
    EXPECT_TRUE(WaitFor([&] { return card2->released > before + 10; }));  // the rest keeps running
}

TEST_F(Concurrency, DoneFromInsideACallbackDoesNotWaitForItself) {
    std::atomic<bool> done{false};
    Sink().hook = [&](std::uint32_t, std::uint32_t, std::int32_t code, void*, std::int32_t*) -> std::int32_t {
        if (code == evVoiceBlock && !done.exchange(true)) DoneVostrelHw();
        return 0;
    };
    std::int32_t size = 0;
    ASSERT_EQ(CommandToHw(0, 0, actStart, nullptr, &size), 1);
    ASSERT_TRUE(WaitFor([&] { return done && TProbeCard::alive == 0; }));
    EXPECT_EQ(CommandToHw(0, 0, actChildCount, nullptr, &size), 0);
    // The library can be initialised again at once.
    THwInitRec rec{&HostEventProc};
    ASSERT_EQ(InitVostrelHw(&rec), 0);
    EXPECT_EQ(SendStructure(StructureFor(0, {0})), 1);
}

// Host threads that send structure texts at the same moment, beside one that asks for single
// objects: with room for three of the four texts, three are made whole and one is refused
// whole, whatever the order, and the single object always fits beside them.
TEST_F(HostFixture, TextsSentAtOnceAreEachMadeWholeOrRefusedWhole) {
    constexpr int kTexts = 4, kLinesPerText = 6;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DoneVostrelHw();
        THwInitRec rec{&HostEventProc};
        ASSERT_EQ(InitVostrelHw(&rec), 0);
        ASSERT_EQ(SendStructure(StructureFor(0, {})), 1);
        // The root, the card, three texts and one object more.
        CurrentClassifier()->SetLimits(2 + 3 * kLinesPerText + 1, 1);
        std::atomic<int> ready{0};
        std::atomic<int> accepted{0};
        std::int32_t answers[kTexts] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < kTexts; ++t)
            threads.emplace_back([&, t] {
                std::string text;
                for (int i = 0; i < kLinesPerText; ++i)
                    text += "CAT=" + std::to_string(40 + t) + "; INCAT=FFFF; ClassName=TProbePlain; ParentCat=0;\r\n";
                ++ready;
                while (ready < kTexts + 1) std::this_thread::yield();
                answers[t] = SendStructure(text);
                if (answers[t] == 1) ++accepted;
            });
        std::int32_t single = 0;
        threads.emplace_back([&] {
            TChildCreateRec r = CreateRecord(5, "TVhwRecChannel", 4, 5);
            ++ready;
            while (ready < kTexts + 1) std::this_thread::yield();
            std::int32_t size = sizeof r;
            single = CommandToHw(19, 0, actCreateChild, &r, &size);
        });
        for (auto& t : threads) t.join();
        EXPECT_EQ(accepted.load(), kTexts - 1);
        EXPECT_EQ(single, 0x00050004);
        for (int t = 0; t < kTexts; ++t) {
            int made = 0;
            for (std::uint16_t i = 0; i < kLinesPerText + 1; ++i)
                if (CurrentClassifier()->Find(static_cast<std::uint16_t>(0x40 + t), i)) ++made;
            EXPECT_EQ(made, answers[t] == 1 ? kLinesPerText : 0) << "text " << t;
        }
    }
}
