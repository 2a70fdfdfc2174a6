// The audio capture driver on the simulated TW6816 chip, stepped: every device-control code
// against its table, the ring as buffers end, the keyed stream in the mapped buffers, invalid
// requests, faults of the chip, and plug-and-play stop and removal. The kernel's fault log
// stays empty throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kaudcap/kaudcap_ioctl.h"
#include "tw6816_bench.h"

extern "C" wdm::NTSTATUS DriverEntry(wdm::PDRIVER_OBJECT, const char*);

namespace {

using namespace kaudcap;

using qel::sim::Tw6816Card;
using qel::sim::Tw6816Config;
using Answer = qel::test::IoAnswer;

class Kaudcap : public qel::test::Tw6816DriverBench {
protected:
    Kaudcap() : Tw6816DriverBench("Kaudcap", &DriverEntry, "Kvidcap", "KaudcapDevice") {}
    Answer Ioctl(HANDLE h, std::uint32_t code, const std::vector<std::uint32_t>& in, DWORD outSize) {
        return Control(h, code, in.data(), 4 * in.size(), outSize);
    }
    Answer Config(HANDLE h, std::uint32_t bits, std::uint32_t rate, std::uint32_t control = 50,
                  std::uint32_t parameter = 0, std::vector<std::uint32_t> selects = {0, 0, 0, 0}) {
        std::vector<std::uint32_t> in{0, bits, rate, control, parameter};
        in.insert(in.end(), selects.begin(), selects.end());
        return Ioctl(h, KAUDCAP_IOCTL_CONFIG, in, 80);
    }
    std::uint32_t Reg(HANDLE h, std::uint32_t off) { return Ioctl(h, KAUDCAP_IOCTL_READRG, {off}, 8).word(0); }
    std::vector<AudBufferInfo> Table(HANDLE h, AudRingTail* tail = nullptr) {
        const Answer a = Ioctl(h, KAUDCAP_IOCTL_GETBUFFERS, {}, 8192 + 32);
        EXPECT_EQ(a.bytes, kGetBuffersTailBytes) << "the table, then its tail";
        std::vector<AudBufferInfo> t(kBufferCount);
        std::memcpy(t.data(), a.data.data(), kGetBuffersBytes);
        if (tail) std::memcpy(tail, a.data.data() + kGetBuffersBytes, sizeof *tail);
        return t;
    }
    std::vector<std::uint32_t> States(HANDLE h) {
        std::vector<std::uint32_t> s;
        for (const auto& b : Table(h)) s.push_back(b.state);
        return s;
    }
    // In steps, so each buffer end is served on time.
    void Run(std::int64_t ms) { Tw6816DriverBench::Run(ms, 8); }
    // The mapped buffer's bytes equal the stream of the input from index `from` on.
    static bool HoldsStream(const AudBufferInfo& b, const Tw6816Config& c, int input, std::uint64_t from, int bits) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(b.userAddress));
        for (std::uint32_t i = 0; i < kBufferSize / (bits / 8); ++i) {
            const std::int16_t want = Tw6816Card::sample16(c.key, input, from + i, c.level);
            if (bits == 8 ? static_cast<std::int8_t>(p[i]) != static_cast<std::int8_t>(want >> 8)
                          : static_cast<std::int16_t>(p[2 * i] | p[2 * i + 1] << 8) != want)
                return false;
        }
        return true;
    }

};

TEST_F(Kaudcap, FourDevicesPerCardNumberedInReportOrder) {
    AddCard();
    AddCard();
    for (int n = 0; n < 8; ++n) {
        HANDLE h = Open(n);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << n;
        EXPECT_EQ(Reg(h, 0x58), std::uint32_t(n % 4 + 1)) << "device " << n << " is input " << n % 4 << " of its card";
    }
    EXPECT_EQ(Open(8), INVALID_HANDLE_VALUE);
}

// A card plugged again while another stays: its devices take the numbers the old card left, so
// the names the capture library opens find it again; also while the old card's devices are still
// held open (their opener has not yet noticed the card went), since a device that left the bus
// gives its name up at once and only its open files still reach it.
TEST_F(Kaudcap, ACardPluggedAgainGetsTheNumbersItLeft) {
    for (const bool heldOpen : {false, true}) {
        SCOPED_TRACE(heldOpen ? "old devices held open" : "old devices closed");
        auto& first = AddCard();
        AddCard(Tw6816Config{.key = 2});
        std::vector<HANDLE> old;
        if (heldOpen)
            for (int n = 0; n < 4; ++n) {
                old.push_back(Open(n));
                ASSERT_NE(old.back(), INVALID_HANDLE_VALUE) << n;
                ASSERT_TRUE(Config(old.back(), 16, 16000).ok) << n;
            }
        first.unplug();
        EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE);
        for (HANDLE h : old) {
            const Answer a = Ioctl(h, KAUDCAP_IOCTL_GETSTATUS, {}, kGetStatusBytes);
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.error, DWORD(ERROR_NOT_READY)) << "the old device is stopped";
        }
        AddCard(Tw6816Config{.key = 3});
        std::vector<HANDLE> fresh;
        for (int n = 0; n < 8; ++n) {
            HANDLE h = Open(n);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << n;
            EXPECT_EQ(Reg(h, 0x58), std::uint32_t(n % 4 + 1)) << n;
            fresh.push_back(h);
        }
        EXPECT_EQ(Open(8), INVALID_HANDLE_VALUE);
        // The card plugged back is the one the names reach; the old device goes with its last file.
        EXPECT_TRUE(Config(fresh[0], 16, 16000).ok);
        for (HANDLE h : old) Close(h);
        for (HANDLE h : fresh) Close(h);
        EXPECT_TRUE(wdm::faults().empty()) << wdm::faults().front();
        cards_.clear();
        EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE) << "every name went with its card";
    }
}

TEST_F(Kaudcap, BufferTableFromOpenThroughCapture) {
    const Tw6816Config c{.key = 77};
    auto& card = AddCard(c);
    HANDLE h = Open(1);
    auto t = Table(h);
    for (const auto& b : t) {
        EXPECT_EQ(b.allocated, 1u);
        EXPECT_EQ(b.state, kBufferFree);
        EXPECT_NE(b.userAddress, 0u);
        EXPECT_EQ(b.size, 0u) << "no size before the first CONFIG";
    }
    const Answer cfg = Config(h, 8, 8000);
    ASSERT_TRUE(cfg.ok);
    ASSERT_EQ(cfg.bytes, 8u);
    EXPECT_EQ(cfg.word(0), 4u);
    EXPECT_EQ(cfg.word(1), 8192u);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    const std::uint64_t first = card.audio(1)->nextSampleIndex();
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{2, 0, 0, 0}));
    for (const auto& b : Table(h)) EXPECT_EQ(b.size, 8192u);

    Run(1023);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{2, 0, 0, 0})) << "8192 samples at 8000 Hz take 1.024 s";
    Run(1);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 2, 0, 0}));
    Run(2048);
    t = Table(h);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 1, 1, 2}));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(HoldsStream(t[i], c, 1, first + 8192u * i, 8)) << "buffer " << i;

    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_RELEASEBUF, {0}, 0).ok);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_RELEASEBUF, {3}, 0).ok);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{0, 1, 1, 2})) << "the buffer being filled stays as it is";
    Run(1024);
    t = Table(h);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{2, 1, 1, 1}));
    EXPECT_TRUE(HoldsStream(t[3], c, 1, first + 8192u * 3, 8));
}

TEST_F(Kaudcap, SixteenBitSamplesAtSixteenKilohertz) {
    const Tw6816Config c{.key = 5, .level = 90};
    auto& card = AddCard(c);
    HANDLE h = Open(2);
    ASSERT_TRUE(Config(h, 16, 16000).ok);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    const std::uint64_t first = card.audio(2)->nextSampleIndex();
    Run(256);  // 4096 samples
    const auto t = Table(h);
    EXPECT_EQ(t[0].state, kBufferFilled);
    EXPECT_TRUE(HoldsStream(t[0], c, 2, first, 16));
}

struct ConfigCase {
    std::uint32_t bits, rate, increment, wide;
};

TEST_F(Kaudcap, ConfigProgramsTheChip) {
    AddCard();
    HANDLE h = Open(0);
    const ConfigCase cases[] = {{8, 8000, 1041204, 0},   {16, 16000, 2082408, 0x10}, {16, 32000, 4164816, 0x10},
                                {8, 44100, 5739638, 0},  {16, 48000, 6247224, 0x10}, {8, 22050, 1041204, 0},
                                {12, 16000, 2082408, 0}};
    for (const auto& k : cases) {
        ASSERT_TRUE(Config(h, k.bits, k.rate, 50, 0xAB, {1, 2, 3, 31}).ok);
        EXPECT_EQ(Reg(h, 0x34), k.increment) << k.rate;
        EXPECT_EQ(Reg(h, 0x18) & 0x10, k.wide) << k.bits;
        EXPECT_EQ(Reg(h, 0x18) & 0x6000, 0x4000u);
        EXPECT_EQ(Reg(h, 0x24), 50u);
        EXPECT_EQ((Reg(h, 0x10) >> 8) & 0xFF, 0xABu);
        EXPECT_EQ(Reg(h, 0x10) & 0x14, 0x04u) << "enabled and not halted";
        EXPECT_EQ(Reg(h, 0x74) & 0x1F, 1u);
        EXPECT_EQ(Reg(h, 0x78), (2u << 8) | (3u << 16) | (31u << 24));
        EXPECT_EQ(Reg(h, 0x20), 2u);
        EXPECT_EQ(Reg(h, 0x00) & 3, 3u);
        EXPECT_NE(Reg(h, 0x04), 0u);
    }
}

TEST_F(Kaudcap, ConfigWithoutStartMasksAtTheFirstBufferEndAndStartRestarts) {
    const Tw6816Config c{.key = 3};
    auto& card = AddCard(c);
    HANDLE h = Open(0);
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    Run(1100);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 2, 0, 0}));
    EXPECT_EQ(Reg(h, 0x20), 0u) << "stop-requested masks the interrupts";
    Run(3000);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 2, 0, 0})) << "the ring does not move while masked";
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    const std::uint64_t first = card.audio(0)->nextSampleIndex();
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{2, 0, 0, 0})) << "START restarts the program from buffer 0";
    Run(1024);
    const auto t = Table(h);
    EXPECT_EQ(t[0].state, kBufferFilled);
    EXPECT_TRUE(HoldsStream(t[0], c, 0, first, 8));
    // A second START while running changes nothing.
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 2, 0, 0}));
}

// Once the ring stops, the chip stops with it: no buffer the table calls filled is written over,
// whether the ring stopped for STOP or for a CONFIG without START.
TEST_F(Kaudcap, TheChipStopsWhereTheRingStops) {
    const Tw6816Config c{.key = 21};
    auto& card = AddCard(c);
    HANDLE h = Open(0);
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    const std::uint64_t first = card.audio(0)->nextSampleIndex();
    Run(1024);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_STOP, {0}, 80).ok);
    EXPECT_EQ(Reg(h, 0x20), 2u) << "the ring moves on to the next buffer end";
    Run(1024);
    EXPECT_EQ(Reg(h, 0x20), 0u);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 1, 2, 0}));
    const int done = card.audio(0)->buffersDone();
    Run(4096);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 1, 2, 0}));
    EXPECT_EQ(card.audio(0)->buffersDone(), done) << "the DMA ran on after STOP";
    auto t = Table(h);
    EXPECT_TRUE(HoldsStream(t[0], c, 0, first, 8));
    EXPECT_TRUE(HoldsStream(t[1], c, 0, first + 8192, 8));

    // CONFIG without START: the first buffer end stops the ring, and the chip.
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    const std::uint64_t again = card.audio(0)->nextSampleIndex();
    Run(1024 + 4 * 1024);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 2, 0, 0}));
    EXPECT_EQ(card.audio(0)->buffersDone(), done + 1);
    t = Table(h);
    EXPECT_TRUE(HoldsStream(t[0], c, 0, again, 8));
}

// A buffer the chip begins to write over while the table still calls it filled is counted in
// GETSTATUS, so the reader knows sound was lost; CONFIG and START count afresh.
TEST_F(Kaudcap, OverrunsOfFilledBuffersAreCounted) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    Run(3 * 1024);
    EXPECT_EQ(Ioctl(h, KAUDCAP_IOCTL_GETSTATUS, {}, 32).word(kStatusOverrunsWord), 0u);
    Run(2 * 1024);  // buffer 0, then buffer 1, written over unread
    EXPECT_EQ(Ioctl(h, KAUDCAP_IOCTL_GETSTATUS, {}, 32).word(kStatusOverrunsWord), 2u);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_RELEASEBUF, {2}, 0).ok);
    Run(1024);
    EXPECT_EQ(Ioctl(h, KAUDCAP_IOCTL_GETSTATUS, {}, 32).word(kStatusOverrunsWord), 2u) << "a released buffer is free";
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    EXPECT_EQ(Ioctl(h, KAUDCAP_IOCTL_GETSTATUS, {}, 32).word(kStatusOverrunsWord), 0u);
}

// The tail of the table numbers each buffer in the stream from the program's start and gives the
// performance counter of that start: a buffer the chip writes over gets a new number, the others
// keep theirs. A caller with room for the table only gets the table, as before.
TEST_F(Kaudcap, TheTableTailNumbersTheBuffersAndTimesTheStart) {
    const Tw6816Config c{.key = 12};
    auto& card = AddCard(c);
    HANDLE h = Open(0);
    ASSERT_TRUE(Config(h, 16, 48000).ok);
    Run(7);
    const std::int64_t startNs = clock_.monotonicNs();
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    const std::uint64_t first = card.audio(0)->nextSampleIndex();
    EXPECT_EQ(first, static_cast<std::uint64_t>(startNs / 1'000'000 * 48)) << "the chip's first sample is heard at START";
    AudRingTail tail{};
    Table(h, &tail);
    EXPECT_EQ(std::uint64_t(tail.startCounterHigh) << 32 | tail.startCounterLow, std::uint64_t(startNs / 100));
    EXPECT_EQ(std::uint64_t(tail.counterFrequencyHigh) << 32 | tail.counterFrequencyLow, 10'000'000u);
    EXPECT_EQ(tail.sequence[0], 0u);
    Run(3 * 86);  // three buffers of 4096 samples: 0, 1, 2 filled, 3 filling
    auto t = Table(h, &tail);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 1, 1, 2}));
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(tail.sequence[i], i);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(HoldsStream(t[i], c, 0, first + 4096u * i, 16)) << i;
    Run(2 * 86);  // buffers 0 and 1 written over: the stream's buffers 4 and 5
    t = Table(h, &tail);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 2, 1, 1}));
    EXPECT_EQ((std::vector<std::uint32_t>(tail.sequence, tail.sequence + 4)), (std::vector<std::uint32_t>{4, 5, 2, 3}));
    EXPECT_TRUE(HoldsStream(t[0], c, 0, first + 4096u * 4, 16));
    EXPECT_TRUE(HoldsStream(t[2], c, 0, first + 4096u * 2, 16)) << "a buffer keeps its number while its sound stays";

    const Answer tableOnly = Ioctl(h, KAUDCAP_IOCTL_GETBUFFERS, {}, kGetBuffersBytes);
    ASSERT_TRUE(tableOnly.ok);
    EXPECT_EQ(tableOnly.bytes, kGetBuffersBytes);

    // CONFIG starts the program afresh: numbers from 0, a new start.
    Run(3);
    ASSERT_TRUE(Config(h, 16, 48000).ok);
    Table(h, &tail);
    EXPECT_EQ(std::uint64_t(tail.startCounterHigh) << 32 | tail.startCounterLow, std::uint64_t(clock_.monotonicNs() / 100));
    EXPECT_EQ(tail.sequence[0], 0u);
}

// The free-running kernel sleeps until the chip's next buffer end falls due (or a register write
// changes it) and serves it then, with the tests' clock as with the system's.
TEST_F(Kaudcap, TheFreeRunningKernelServesEachBufferEndWhenItFallsDue) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    wdm::setRunMode(wdm::RunMode::FreeRunning);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    auto waitFor = [&](std::vector<std::uint32_t> want) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (States(h) != want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return States(h) == want;
    };
    clock_.advanceMs(1023);
    EXPECT_TRUE(waitFor({2, 0, 0, 0}));
    clock_.advanceMs(1);
    EXPECT_TRUE(waitFor({1, 2, 0, 0})) << "the first buffer end";
    clock_.advanceMs(1024);
    EXPECT_TRUE(waitFor({1, 1, 2, 0})) << "the next one, after the interrupt restarted nothing";
    wdm::setRunMode(wdm::RunMode::Stepped);
}

TEST_F(Kaudcap, RegisterCodes) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_TRUE(Config(h, 8, 8000).ok);

    // MODIFYRG {0x18, 0x6000, 0x10}: only bits 13-14 kept, bit 4 set; the new value answered.
    const Answer m = Ioctl(h, KAUDCAP_IOCTL_MODIFYRG, {0x18, 0x6000, 0x10}, 80);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.bytes, 4u);
    EXPECT_EQ(m.word(0), 0x4010u);
    EXPECT_EQ(Reg(h, 0x18), 0x4010u);
    const Answer outside = Ioctl(h, KAUDCAP_IOCTL_MODIFYRG, {0x80, 0, 0xFF}, 80);
    EXPECT_TRUE(outside.ok);
    EXPECT_EQ(outside.bytes, 0u);

    const Answer rd = Ioctl(h, KAUDCAP_IOCTL_READRG, {0x34}, 8);
    EXPECT_EQ(rd.bytes, 8u);
    EXPECT_EQ(rd.word(0), 1041204u);
    EXPECT_EQ(rd.word(1), 1041204u);

    const Answer dump = Ioctl(h, KAUDCAP_IOCTL_DUMPRG, {}, 200);
    ASSERT_EQ(dump.bytes, 124u);
    for (std::uint32_t i = 0; i < 31; ++i) {
        if (i * 4 == 0x6C) continue;  // the sample counter moves on its own
        EXPECT_EQ(dump.word(i), Reg(h, 4 * i)) << "register 0x" << std::hex << 4 * i;
    }

    const Answer st = Ioctl(h, KAUDCAP_IOCTL_GETSTATUS, {}, 80);
    ASSERT_EQ(st.bytes, 32u);
    EXPECT_EQ(st.word(2), 2u);
    EXPECT_EQ(st.word(3), 8u);
    EXPECT_EQ(st.word(4), 1024u);
    EXPECT_EQ(st.word(7), 26u);

    // REGLIST: a field, an ignored {2, n}, a stray word, the width and the rate; the answer is
    // the list buffer with {0x6C, 0x68, 2} over its first three words.
    const Answer rl = Ioctl(h, KAUDCAP_IOCTL_REGLIST,
                            {1, 0x74, 0, 4, 0x3F, 2, 7, 9, 2, 1, 16, 2, 2, 16000, 0}, 80);
    ASSERT_TRUE(rl.ok);
    EXPECT_EQ(rl.bytes, 20u);
    EXPECT_EQ(Reg(h, 0x74) & 0x1F, 0x1Fu) << "the value is cut to the field";
    EXPECT_EQ(Reg(h, 0x18) & 0x10, 0x10u);
    EXPECT_EQ(Reg(h, 0x34), 2082408u);
    EXPECT_EQ(rl.word(1), 16000u) << "register 0x68 reads the rate back";
    EXPECT_EQ(rl.word(2), 2u);
    EXPECT_EQ(rl.word(3), 4u);
    EXPECT_EQ(rl.word(4), 0x3Fu);

    // Reads and writes carry nothing.
    std::uint8_t buf[16];
    DWORD n = 99;
    EXPECT_TRUE(ReadFile(h, buf, 16, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(WriteFile(h, buf, 0, &n, nullptr));
}

struct Refusal {
    const char* what;
    std::uint32_t code;
    std::vector<std::uint32_t> in;
    DWORD out;
    DWORD error;
};

TEST_F(Kaudcap, InvalidRequestsAreRefusedAndChangeNothing) {
    AddCard();
    HANDLE h = Open(0);
    const Refusal cases[] = {
        {"START before any CONFIG", KAUDCAP_IOCTL_START, {0}, 80, ERROR_NOT_READY},
        {"code past the ten", 0x222028, {}, 80, ERROR_INVALID_PARAMETER},
        {"code below the ten", 0x221FFC, {}, 80, ERROR_INVALID_PARAMETER},
        {"CONFIG input short", KAUDCAP_IOCTL_CONFIG, {0, 8, 8000}, 80, ERROR_INSUFFICIENT_BUFFER},
        {"CONFIG answer room short", KAUDCAP_IOCTL_CONFIG, {0, 8, 8000, 0, 0, 0, 0, 0, 0}, 4, ERROR_INSUFFICIENT_BUFFER},
        {"GETBUFFERS room short", KAUDCAP_IOCTL_GETBUFFERS, {}, 48, ERROR_INSUFFICIENT_BUFFER},
        {"GETSTATUS room short", KAUDCAP_IOCTL_GETSTATUS, {}, 28, ERROR_INSUFFICIENT_BUFFER},
        {"DUMPRG room short", KAUDCAP_IOCTL_DUMPRG, {}, 120, ERROR_INSUFFICIENT_BUFFER},
        {"RELEASEBUF index 4", KAUDCAP_IOCTL_RELEASEBUF, {4}, 0, ERROR_INVALID_PARAMETER},
        {"RELEASEBUF without index", KAUDCAP_IOCTL_RELEASEBUF, {}, 0, ERROR_INSUFFICIENT_BUFFER},
        {"READRG past the window", KAUDCAP_IOCTL_READRG, {0x80}, 8, ERROR_INVALID_PARAMETER},
        {"READRG unaligned", KAUDCAP_IOCTL_READRG, {0x1A}, 8, ERROR_INVALID_PARAMETER},
        {"READRG room short", KAUDCAP_IOCTL_READRG, {0x18}, 4, ERROR_INSUFFICIENT_BUFFER},
        {"MODIFYRG unaligned", KAUDCAP_IOCTL_MODIFYRG, {0x19, 0, 1}, 4, ERROR_INVALID_PARAMETER},
        {"MODIFYRG input short", KAUDCAP_IOCTL_MODIFYRG, {0x18, 0}, 4, ERROR_INSUFFICIENT_BUFFER},
        {"REGLIST without its 0 word", KAUDCAP_IOCTL_REGLIST, {1, 0x74, 0, 4, 7}, 80, ERROR_INVALID_PARAMETER},
        {"REGLIST command cut short", KAUDCAP_IOCTL_REGLIST, {2, 2}, 80, ERROR_INVALID_PARAMETER},
        {"REGLIST bits high below low", KAUDCAP_IOCTL_REGLIST, {1, 0x74, 4, 0, 7, 0}, 80, ERROR_INVALID_PARAMETER},
        {"REGLIST bit past 31", KAUDCAP_IOCTL_REGLIST, {1, 0x74, 0, 32, 7, 0}, 80, ERROR_INVALID_PARAMETER},
        {"REGLIST register past the window", KAUDCAP_IOCTL_REGLIST, {1, 0x400, 0, 4, 7, 0}, 80, ERROR_INVALID_PARAMETER},
        {"REGLIST answer room short", KAUDCAP_IOCTL_REGLIST, {0}, 16, ERROR_INSUFFICIENT_BUFFER},
    };
    const Answer before = Ioctl(h, KAUDCAP_IOCTL_DUMPRG, {}, 124);
    for (const auto& k : cases) {
        const Answer a = Ioctl(h, k.code, k.in, k.out);
        EXPECT_FALSE(a.ok) << k.what;
        EXPECT_EQ(a.error, k.error) << k.what;
    }
    EXPECT_EQ(Ioctl(h, KAUDCAP_IOCTL_DUMPRG, {}, 124).data, before.data);
}

TEST_F(Kaudcap, AMissedInterruptDelaysTheRingByOneBufferAndLosesNothing) {
    const Tw6816Config c{.key = 9, .missInterrupt = 2};
    auto& card = AddCard(c);
    HANDLE h = Open(0);
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    const std::uint64_t first = card.audio(0)->nextSampleIndex();
    Run(2048);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 2, 0, 0})) << "the second buffer end went unheard";
    Run(1024);
    const auto t = Table(h);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 1, 2, 0}));
    EXPECT_TRUE(HoldsStream(t[0], c, 0, first, 8));
    EXPECT_TRUE(HoldsStream(t[1], c, 0, first + 8192, 8));
}

TEST_F(Kaudcap, ADmaErrorLatchesWhileMaskedAndCaptureGoesOn) {
    const Tw6816Config c{.key = 4, .dmaError = 1};
    AddCard(c);
    HANDLE h = Open(0);
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    Run(2048);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 1, 2, 0}));
    EXPECT_EQ(Reg(h, 0x1C) & 0x8, 0x8u) << "the error bit stays latched under the mask";
}

TEST_F(Kaudcap, ABufferThatCouldNotBeAllocatedIsLeftOutOfTheRing) {
    wdm::failCommonBuffers(1, 2);  // program buffer and buffer 0 allocate, buffer 1 does not
    const Tw6816Config c{.key = 12};
    auto& card = AddCard(c);
    HANDLE h = Open(0);
    auto t = Table(h);
    EXPECT_EQ(t[1].allocated, 0u);
    EXPECT_EQ(t[1].userAddress, 0u);
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    const std::uint64_t first = card.audio(0)->nextSampleIndex();
    EXPECT_EQ(Ioctl(h, KAUDCAP_IOCTL_RELEASEBUF, {1}, 0).error, DWORD(ERROR_INVALID_PARAMETER));
    Run(2 * 1024);
    t = Table(h);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{1, 0, 1, 2}));
    EXPECT_TRUE(HoldsStream(t[0], c, 0, first, 8));
    EXPECT_TRUE(HoldsStream(t[2], c, 0, first + 8192, 8));
    Run(1024);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{2, 0, 1, 1})) << "the ring wraps from buffer 3 to buffer 0";
    EXPECT_TRUE(HoldsStream(t[3], c, 0, first + 2 * 8192, 8));
}

TEST_F(Kaudcap, CloseStopsAndUnmapsAndAReopenMapsAgain) {
    auto& card = AddCard();
    HANDLE h = Open(0);
    ASSERT_TRUE(Config(h, 8, 8000).ok);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    Run(1024);
    Close(h);
    EXPECT_EQ(card.audio(0)->readRegister(0x00, 4) & 3, 0u);
    EXPECT_EQ(card.audio(0)->readRegister(0x20, 4), 0u);
    const int done = card.audio(0)->buffersDone();
    Run(2048);
    EXPECT_EQ(card.audio(0)->buffersDone(), done);
    h = Open(0);
    for (const auto& b : Table(h)) {
        EXPECT_EQ(b.state, kBufferFree);
        EXPECT_NE(b.userAddress, 0u);
    }
}

TEST_F(Kaudcap, PlugAndPlayStopAndRemoveQuietTheChipFirst) {
    auto& card = AddCard();
    HANDLE h = Open(3);
    ASSERT_TRUE(Config(h, 16, 16000).ok);
    ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
    Run(300);
    card.unplug();  // stop now, removal once the handle closes
    EXPECT_EQ(card.audio(3)->readRegister(0x00, 4) & 3, 0u);
    EXPECT_EQ(card.audio(3)->readRegister(0x20, 4), 0u);
    EXPECT_EQ(Ioctl(h, KAUDCAP_IOCTL_GETSTATUS, {}, 32).error, DWORD(ERROR_NOT_READY));
    Close(h);  // the kernel checks the adapters, buffers, window and interrupt were all given back
    EXPECT_EQ(Open(3), INVALID_HANDLE_VALUE);
}

// Four inputs opened, configured at 48 kHz, started and closed over and over while the kernel
// serves their buffer ends: a close, CONFIG or START that masks the interrupt just as one is due
// must not cost the input its line.
TEST_F(Kaudcap, MaskingWhileAnInterruptIsDueNeverCutsTheLineOff) {
    AddCard();
    std::atomic<bool> done{false};
    std::thread kernel([&] {
        while (!done) {
            clock_.advanceMs(43);  // about every other step ends a buffer of each running input
            wdm::runPending();
        }
    });
    std::vector<std::thread> users;
    for (int n = 0; n < 4; ++n)
        users.emplace_back([&, n] {
            for (int k = 0; k < 60; ++k) {
                HANDLE h = CreateFileA(("\\\\.\\KaudcapDevice" + std::to_string(n)).c_str(),
                                       GENERIC_READ | GENERIC_WRITE, 1, nullptr, OPEN_EXISTING, 0, nullptr);
                if (h == INVALID_HANDLE_VALUE) continue;
                Config(h, 16, 48000);
                Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80);
                std::this_thread::yield();
                CloseHandle(h);
            }
        });
    for (auto& t : users) t.join();
    done = true;
    kernel.join();
    ASSERT_TRUE(wdm::faults().empty()) << wdm::faults().front();
    for (int n = 0; n < 4; ++n) {
        HANDLE h = Open(n);
        ASSERT_TRUE(Config(h, 16, 48000).ok);
        ASSERT_TRUE(Ioctl(h, KAUDCAP_IOCTL_START, {0}, 80).ok);
        Run(100);
        EXPECT_EQ(Table(h)[0].state, kBufferFilled) << "input " << n << " still delivers";
    }
}

// A second opener of a device that is open is refused, and the first keeps its mappings while
// it reads the table.
TEST_F(Kaudcap, ASecondOpenerIsRefusedAndTheFirstKeepsItsBuffers) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const auto mapped = Table(h);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) Ioctl(h, KAUDCAP_IOCTL_GETBUFFERS, {}, kGetBuffersBytes);
    });
    for (int k = 0; k < 20; ++k) EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE);
    done = true;
    reader.join();
    const auto t = Table(h);
    for (int i = 0; i < kBufferCount; ++i) EXPECT_EQ(t[i].userAddress, mapped[i].userAddress) << "buffer " << i;
}

struct OpenRaceCase {
    const char* what;
    bool aReads, bReads;
};

// Two threads open the same input and close it again, three hundred times each, one of them (or
// both) reading every buffer its table hands it in between: never do both hold the device at
// once, and a close never unmaps what the other opener was just given.
TEST_F(Kaudcap, OneOpenerAtATimeAndTheBuffersItIsGivenStayMapped) {
    AddCard();
    const std::function<void(HANDLE)> reads = [&](HANDLE h) {
        const Answer a = Ioctl(h, KAUDCAP_IOCTL_GETBUFFERS, {}, kGetBuffersBytes);
        if (!a.ok) return;
        AudBufferInfo t[kBufferCount];
        std::memcpy(t, a.data.data(), sizeof t);
        for (const auto& b : t)
            if (b.allocated) Touch(b.userAddress, kBufferSize);
    };
    const std::function<void(HANDLE)> opensOnly = [](HANDLE) {};
    const OpenRaceCase cases[] = {{"both read their buffers", true, true},
                                  {"one closes at once while the other reads", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OpenRace race = RaceOpens(0, 300, c.aReads ? reads : opensOnly, c.bReads ? reads : opensOnly);
        EXPECT_EQ(race.together, 0) << "tries with two openers at once";
        EXPECT_EQ(race.opened, 600) << "each thread opened the device each time";
        ASSERT_TRUE(wdm::faults().empty()) << wdm::faults().front();
    }
}

// One card's input opened and closed again and again (its buffers mapped into the process and
// unmapped) while another thread plugs a second card and takes it out again (its buffers freed,
// which the kernel checks against every mapping in the process): neither disturbs the other.
TEST_F(Kaudcap, OpensOfOneCardBesideRemovalsOfAnother) {
    AddCard();
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int k = 0; k < 40; ++k) {
            auto card = std::make_unique<Tw6816Card>(Tw6816Config{.key = 9});
            card->plug();
            card.reset();  // stop and removal: the card's buffers are freed
        }
        done = true;
    });
    int opened = 0, mapped = 0;
    while (!done) {
        HANDLE h = Open(0);
        if (h == INVALID_HANDLE_VALUE) continue;
        ++opened;
        for (const auto& b : Table(h)) {
            if (!b.allocated) continue;
            Touch(b.userAddress, kBufferSize);
            ++mapped;
        }
        Close(h);
    }
    other.join();
    EXPECT_GT(opened, 0);
    EXPECT_EQ(mapped, opened * kBufferCount) << "every open got its buffers mapped";
}

// The card unplugged while a thread sends requests: each request is served before the stop or
// refused after it (the device is not ready), and none reaches the chip after its window went.
TEST_F(Kaudcap, RequestsDuringAnUnplugEndBeforeTheStopOrAreRefused) {
    const int otherErrors = UnplugWhileRequesting(
        100, [&](HANDLE h) { return Config(h, 16, 16000).ok; },
        [&](HANDLE h) {
            int other = 0;
            for (const Answer& a : {Ioctl(h, KAUDCAP_IOCTL_DUMPRG, {}, kDumpBytes),
                                    Ioctl(h, KAUDCAP_IOCTL_MODIFYRG, {0x18, 0xFFFFFFFF, 0}, 4), Config(h, 16, 16000),
                                    Ioctl(h, KAUDCAP_IOCTL_GETSTATUS, {}, kGetStatusBytes)})
                other += !a.ok && a.error != DWORD(ERROR_NOT_READY);
            return other;
        });
    EXPECT_EQ(otherErrors, 0);
}

}  // namespace
