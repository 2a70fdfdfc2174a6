// The video capture driver on the simulated TW6816 chip, stepped: the DMA program of each field
// mode, the decoder registers per request, fields landing line by line where the program put
// them, frame records handed out and released, injected errors, invalid requests and the
// mapping's life. The kernel's fault log stays empty throughout.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "kvidcap/kvidcap_ioctl.h"
#include "tw6816_bench.h"

extern "C" wdm::NTSTATUS DriverEntry(wdm::PDRIVER_OBJECT, const char*);

namespace {

using namespace kvidcap;

using qel::sim::Tw6816Card;
using qel::sim::Tw6816Config;
using Answer = qel::test::IoAnswer;

VidCaptureRequest Request(std::uint32_t width, std::uint32_t lines, std::uint8_t mode) {
    VidCaptureRequest q{};
    q.tag = 0x1234;
    q.width = width;
    q.lines = lines;
    q.fieldMode = mode;
    q.tag30 = 0x5A;
    return q;
}

// The card's audio function stays unserved.
class Kvidcap : public qel::test::Tw6816DriverBench {
protected:
    Kvidcap() : Tw6816DriverBench("Kvidcap", &DriverEntry, "Kaudcap", "KvidcapDevice") {}
    Answer Ioctl(HANDLE h, std::uint32_t code, const std::vector<std::uint8_t>& in, DWORD outSize) {
        return Control(h, code, in.data(), in.size(), outSize);
    }
    static std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> w) {
        std::vector<std::uint8_t> v(4 * w.size());
        std::memcpy(v.data(), std::data(w), v.size());
        return v;
    }
    std::uint32_t Reg(HANDLE h, std::uint32_t off) { return Ioctl(h, KVIDCAP_IOCTL_READRG, Words({off}), 8).word(1); }
    std::uint32_t Init(HANDLE h, std::uint32_t unit, std::uint32_t enable = 1, std::uint32_t watchdog = 0) {
        return Ioctl(h, KVIDCAP_IOCTL_DIG_INIT, Words({unit, enable, 0, watchdog, 0}), 4).word(0);
    }
    std::uint32_t Capture(HANDLE h, const VidCaptureRequest& q, std::uint8_t unit = 0) {
        std::vector<std::uint8_t> in{unit, 1};
        in.resize(2 + sizeof q + 4);
        std::memcpy(in.data() + 2, &q, sizeof q);
        return Ioctl(h, KVIDCAP_IOCTL_DIG_REQ, in, 4).word(0);
    }
    std::uint32_t StopCapture(HANDLE h) { return Ioctl(h, KVIDCAP_IOCTL_DIG_REQ, {0, 0, 0, 0, 0, 0}, 4).word(0); }
    // The next ready record, or nothing.
    std::optional<VidFrameRecord> Fetch(HANDLE h, std::uint8_t unit = 0) {
        const Answer a = Ioctl(h, KVIDCAP_IOCTL_OUTLIST, {unit}, kOutListBytes);
        EXPECT_TRUE(a.ok);
        if (a.bytes == 1) {
            EXPECT_EQ(a.data[0], kNoFrame);
            return std::nullopt;
        }
        EXPECT_EQ(a.bytes, kOutListBytes);
        VidFrameRecord rec;
        std::memcpy(&rec, a.data.data() + 1, sizeof rec);
        return rec;
    }
    std::uint8_t Release(HANDLE h, std::uint8_t index, std::uint8_t unit = 0) {
        return Ioctl(h, KVIDCAP_IOCTL_RESERVE1, {unit, index}, 1).data[0];
    }
    std::vector<std::uint32_t> Status(HANDLE h) {
        const Answer a = Ioctl(h, KVIDCAP_IOCTL_GETSTATUS, {}, kStatusBytes);
        EXPECT_EQ(a.bytes, kStatusBytes);
        std::vector<std::uint32_t> w(kStatusBytes / 4);
        std::memcpy(w.data(), a.data.data(), kStatusBytes);
        return w;
    }
    std::vector<std::uint32_t> States(HANDLE h) {
        const auto w = Status(h);
        return {w.begin() + 14, w.begin() + 18};
    }
    // The DMA program the chip was given, as words.
    std::vector<std::uint32_t> Program(HANDLE h, std::size_t words) {
        std::vector<std::uint32_t> w(words);
        EXPECT_TRUE(wdm::physicalRead(Reg(h, 0x004), {reinterpret_cast<std::uint8_t*>(w.data()), 4 * words}));
        return w;
    }
    void Run(std::int64_t ms) { Tw6816DriverBench::Run(ms, 2); }
    // Every line of the record's field holds the chip's tag for that line, all of one field of
    // the record's parity; gives the field number.
    static std::uint32_t CheckField(const VidFrameRecord& rec, std::uint32_t key, std::uint32_t chunkFrom = 0) {
        const std::uint32_t bytes = (3 * rec.width) & ~1u;
        std::uint32_t field = 0;
        std::vector<std::uint8_t> want(bytes);
        for (std::uint32_t j = 0; j < rec.lines; ++j) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(
                static_cast<std::uintptr_t>(rec.chunks[chunkFrom + ChunkOfLine(j)]) + OffsetOfLine(j));
            if (j == 0) std::memcpy(&field, p, 4);
            Tw6816Card::videoLine(key, field, j, want);
            if (std::memcmp(p, want.data(), bytes) != 0) {
                ADD_FAILURE() << "line " << j << " of field " << field;
                return field;
            }
        }
        EXPECT_EQ(Tw6816Card::fieldIsOdd(field) ? 1 : 0, rec.field);
        return field;
    }
};

TEST_F(Kvidcap, OneDevicePerCardEachAnsweringItsOwnUnit) {
    AddCard();
    AddCard();
    HANDLE h0 = Open(0), h1 = Open(1);
    ASSERT_NE(h0, INVALID_HANDLE_VALUE);
    ASSERT_NE(h1, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Init(h0, 1), kResultOtherUnit);
    EXPECT_EQ(Init(h1, 1), kResultOk);
    EXPECT_EQ(Capture(h1, Request(640, 240, 0), 0), kResultOtherUnit);
    EXPECT_EQ(Release(h1, 0, 0), kResultOtherUnit);
    EXPECT_FALSE(Fetch(h1, 0));
    const auto s = Status(h0);
    EXPECT_EQ(s[30], kStatusConstant);
    EXPECT_EQ(s[32], 1u) << "bit 1 of 0x078 read at open";
}

// A card unplugged while its device is still open and another card plugged in its place: the
// new card's device takes the number the old one left (the old device gave its name up when it
// left the bus), so records of that unit reach it; the old device goes with its last file.
TEST_F(Kvidcap, ACardPluggedAgainGetsTheNumberItLeftWhileTheOldDeviceIsOpen) {
    auto& first = AddCard();
    AddCard(Tw6816Config{.key = 2});
    HANDLE old = Open(0);
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Init(old, 0), kResultOk);
    first.unplug();
    EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE);
    AddCard(Tw6816Config{.key = 3});
    HANDLE h0 = Open(0);
    ASSERT_NE(h0, INVALID_HANDLE_VALUE) << "the card plugged back is device 0 again";
    EXPECT_EQ(Init(h0, 0), kResultOk);
    EXPECT_EQ(Open(2), INVALID_HANDLE_VALUE);
    Close(old);
    HANDLE h1 = Open(1);
    ASSERT_NE(h1, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Init(h1, 1), kResultOk);
    EXPECT_TRUE(wdm::faults().empty()) << wdm::faults().front();
}

TEST_F(Kvidcap, RegistersByWidthAndWindow) {
    AddCard();
    HANDLE h = Open(0);
    EXPECT_EQ(Reg(h, 0x204), 0x80u);
    const Answer w = Ioctl(h, KVIDCAP_IOCTL_WRITERG, Words({0x2C0, 0x1A5}), 8);
    EXPECT_EQ(w.word(1), 0xA5u) << "a byte register takes the low byte";
    EXPECT_EQ(Reg(h, 0x2C0), 0xA5u);
    Ioctl(h, KVIDCAP_IOCTL_WRITERG, Words({0x01C, 0}), 8);
    Ioctl(h, KVIDCAP_IOCTL_WRITERG, Words({0x014, 0x12345678}), 8);
    EXPECT_EQ(Reg(h, 0x014), 0x12345678u) << "0x014 is a word register";
    for (std::uint32_t off : {0x400u, 0xFFFFFFFCu}) {
        EXPECT_FALSE(Ioctl(h, KVIDCAP_IOCTL_READRG, Words({off}), 8).ok) << off;
        EXPECT_FALSE(Ioctl(h, KVIDCAP_IOCTL_WRITERG, Words({off, 1}), 8).ok) << off;
    }
    EXPECT_FALSE(Ioctl(h, KVIDCAP_IOCTL_READRG, Words({0x204}), 4).ok) << "answer longer than the buffer";
    EXPECT_FALSE(Ioctl(h, KVIDCAP_IOCTL_GETSTATUS, {}, kStatusBytes - 1).ok);
    EXPECT_FALSE(Ioctl(h, 0x22202C, {}, 4).ok) << "unknown code";
}

// The program of each mode, word by word, as the chip reads it.
TEST_F(Kvidcap, DmaProgramPerFieldMode) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    struct Case {
        std::uint8_t mode;
        std::uint32_t firstWait;
    };
    for (const Case c : {Case{kModeOdd, 0xC0000000}, Case{kModeAlternate, 0xC0000000}, Case{kModeEven, 0xD0000000},
                         Case{kModePair, 0xC0000000}}) {
        SCOPED_TRACE(int(c.mode));
        ASSERT_EQ(StopCapture(h), kResultOk);
        ASSERT_EQ(Capture(h, Request(640, 240, c.mode)), kResultOk);
        const std::uint32_t L = 240;
        const bool pair = c.mode == kModePair;
        const auto w = Program(h, pair ? 4 * L + 8 : 2 * L + 6);
        const std::uint32_t base = Reg(h, 0x004);
        EXPECT_EQ(w[0], c.firstWait);
        std::uint32_t n = 2;
        for (int buffer = 0; buffer < (pair ? 2 : 1); ++buffer) {
            if (buffer == 1) {
                EXPECT_EQ(w[n], 0xD0000000u) << "the pair's second field is even";
                n += 2;
            }
            const std::uint32_t first = w[n + 1];
            for (std::uint32_t j = 0; j < L; ++j, n += 2) {
                ASSERT_EQ(w[n], 0x90000000u | 1920) << j;
                if (j < 32) {
                    EXPECT_EQ(w[n + 1], first + j * 2048) << j;
                }
            }
        }
        EXPECT_EQ(w[n], 0xB8000000u);
        EXPECT_EQ(w[n + 1], base + 8) << "the jump goes to the first line";
        EXPECT_EQ(w[n + 2], c.firstWait);
        EXPECT_EQ(Reg(h, 0x040) & 3, c.mode == kModeOdd ? 1u : c.mode == kModeEven ? 2u : 3u);
        EXPECT_EQ(Reg(h, 0x000) & 3, 3u);
    }
}

TEST_F(Kvidcap, DecoderRegistersPerRequest) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    struct Case {
        std::uint32_t width, lines, r23c, r238, r224, r21c;
    };
    for (const Case c : {Case{640, 240, 0x15, 0x11, 0xF0, 0x02}, Case{683, 288, 0x04, 0x11, 0x20, 0x12},
                         Case{0, 100, 0x00, 0x11, 100, 0x02}}) {
        SCOPED_TRACE(c.width);
        StopCapture(h);
        auto q = Request(c.width, c.lines, kModeOdd);
        q.sharpness = 3;
        q.decoderValue = 0x11;
        q.norm = 1;
        ASSERT_EQ(Capture(h, q), kResultOk);
        EXPECT_EQ(Reg(h, 0x23C), c.r23c);
        EXPECT_EQ(Reg(h, 0x238), c.r238);
        EXPECT_EQ(Reg(h, 0x224), c.r224);
        EXPECT_EQ(Reg(h, 0x21C), c.r21c);
        EXPECT_EQ(Reg(h, 0x248), 7u);
        EXPECT_EQ(Reg(h, 0x2B0), 0x37u);
        EXPECT_EQ(Reg(h, 0x25C), 0x91u);
        EXPECT_EQ(Reg(h, 0x230), 5u);
    }
}

TEST_F(Kvidcap, AlternateFieldsLandInOrderWithParity) {
    const Tw6816Config c{.key = 9};
    AddCard(c);
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    ASSERT_EQ(Capture(h, Request(640, 288, kModeAlternate)), kResultOk);
    Run(45);
    EXPECT_FALSE(Fetch(h)) << "the first two fields are dropped";
    std::int64_t last = -1;
    int records = 0;
    for (int round = 0; round < 12; ++round) {
        Run(20);
        while (auto rec = Fetch(h)) {
            ++records;
            EXPECT_EQ(rec->tag, 0x1234u);
            EXPECT_EQ(rec->tag30, 0x5A);
            EXPECT_EQ(rec->signal, 1);
            EXPECT_EQ(rec->enable, 1u);
            const std::uint32_t field = CheckField(*rec, c.key);
            if (last >= 0) {
                EXPECT_EQ(field, last + 1) << "no field lost or repeated";
            }
            last = field;
            EXPECT_EQ(Release(h, static_cast<std::uint8_t>(rec->buffer)), kResultOk);
        }
    }
    EXPECT_GE(records, 10);
    EXPECT_GT(Status(h)[10], 10u);
}

TEST_F(Kvidcap, PairModeFillsTwoBuffersPerFrame) {
    const Tw6816Config c{.key = 3};
    AddCard(c);
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    ASSERT_EQ(Capture(h, Request(320, 200, kModePair)), kResultOk);
    int frames = 0;
    for (int round = 0; round < 16; ++round) {
        Run(40);
        while (auto odd = Fetch(h)) {
            auto even = Fetch(h);
            ASSERT_TRUE(even);
            EXPECT_EQ(odd->field, 1);
            EXPECT_EQ(even->field, 0);
            EXPECT_EQ(odd->buffer, even->buffer) << "both name the pair's first buffer";
            const auto f = CheckField(*odd, c.key);
            EXPECT_EQ(CheckField(*even, c.key), f + 1);
            Release(h, static_cast<std::uint8_t>(odd->buffer));
            Release(h, static_cast<std::uint8_t>(odd->buffer + 1));
            ++frames;
        }
    }
    EXPECT_GE(frames, 8);
}

TEST_F(Kvidcap, FullBuffersDropFieldsUntilReleased) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    ASSERT_EQ(Capture(h, Request(640, 240, kModeOdd)), kResultOk);
    Run(400);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{2, 2, 2, 2}));
    std::vector<VidFrameRecord> recs;
    while (auto r = Fetch(h)) recs.push_back(*r);
    ASSERT_EQ(recs.size(), 4u) << "drop programs write no record";
    const auto drops = Status(h)[10];
    const auto dropped = Status(h)[kStatusFieldsDroppedWord];
    Run(200);
    EXPECT_FALSE(Fetch(h));
    EXPECT_EQ(Status(h)[10], drops);
    EXPECT_EQ(Status(h)[kStatusFieldsDroppedWord] - dropped, 5u) << "the five odd fields of 200 ms went to the dummy page";
    EXPECT_EQ(Status(h)[kStatusFieldsMissedWord], 0u);
    EXPECT_EQ(Release(h, 4), kResultBadIndex);
    EXPECT_EQ(Release(h, static_cast<std::uint8_t>(recs[0].buffer)), kResultOk);
    Run(100);
    auto next = Fetch(h);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->buffer, recs[0].buffer);
    EXPECT_GT(CheckField(*next, 1), CheckField(recs[3], 1));
}

// A wait instruction waits for the next start of a field of its parity: a field the engine has
// already entered does not satisfy it again. A program that only waits and jumps back thus
// passes one field per round (it once held the engine at one instant for ever), and a line
// added to it later lands in a field after that.
TEST_F(Kvidcap, AWaitTakesTheNextFieldNotTheOneAlreadyEntered) {
    auto& card = AddCard({.key = 3});
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    ASSERT_EQ(Capture(h, Request(640, 240, kModeOdd)), kResultOk);
    const std::uint32_t base = Reg(h, 0x004);
    const std::uint32_t lineAt = Program(h, 4)[3];  // the first line's place in a capture buffer
    auto put = [&](std::initializer_list<std::uint32_t> words) {
        ASSERT_TRUE(wdm::physicalWrite(base, Words(words)));
    };
    put({0xC0000000, 0, 0x70000000, 0, 0xB0000000, base});  // wait odd, sync, jump back
    Run(200);
    EXPECT_EQ(card.video()->buffersDone(), 0);
    const std::int64_t patched = clock_.monotonicNs();
    put({0xC0000000, 0, 0x90000000 | 8, lineAt, 0xB0000000, base});  // the sync becomes a line
    Run(100);
    std::vector<std::uint8_t> got(8), want(8);
    ASSERT_TRUE(wdm::physicalRead(lineAt, got));
    std::uint32_t field = 0;
    std::memcpy(&field, got.data(), 4);
    Tw6816Card::videoLine(3, field, 0, want);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(Tw6816Card::fieldIsOdd(field));
    EXPECT_GE(static_cast<std::int64_t>(field) * Tw6816Card::kFieldNs, patched) << "the engine kept following fields";
}

// A DMA error costs the field being written, never a buffer that waits for the application:
// here the error hits the drop program while all four buffers wait.
TEST_F(Kvidcap, DmaErrorsAreRecoveredFrom) {
    auto& card = AddCard({.key = 1, .dmaError = 8});  // 2 dropped, 4 records, 1 drop, the error
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    ASSERT_EQ(Capture(h, Request(640, 240, kModeOdd)), kResultOk);
    while (card.video()->buffersDone() < 9) Run(20);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{2, 2, 2, 2}));
    int n = 0;
    while (auto r = Fetch(h)) {
        CheckField(*r, 1);
        Release(h, static_cast<std::uint8_t>(r->buffer));
        ++n;
    }
    EXPECT_EQ(n, 4);
    Run(200);
    const auto next = Fetch(h);
    ASSERT_TRUE(next) << "capture goes on after the error";
    CheckField(*next, 1);
}

TEST_F(Kvidcap, StopKeepsReadyRecordsAndRequestWhileStoppedStartsAtOnce) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    ASSERT_EQ(Capture(h, Request(640, 240, kModeOdd)), kResultOk);
    Run(400);
    ASSERT_EQ(States(h), (std::vector<std::uint32_t>{2, 2, 2, 2}));
    // Initialisation with enable 0 stops the DMA and leaves the buffers as they are.
    ASSERT_EQ(Init(h, 0, 0), kResultOk);
    EXPECT_EQ(Reg(h, 0x000) & 3, 0u);
    ASSERT_EQ(Capture(h, Request(640, 240, kModeEven)), kResultOk);
    EXPECT_EQ(Reg(h, 0x000) & 3, 3u) << "no interrupt would start it";
    EXPECT_EQ(Program(h, 1)[0], 0xD0000000u) << "the new request's field";
    ASSERT_EQ(StopCapture(h), kResultOk);
    EXPECT_EQ(States(h), (std::vector<std::uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(Reg(h, 0x020), 0u);
    int ready = 0;
    while (Fetch(h)) ++ready;
    EXPECT_EQ(ready, 4) << "records ready before the stop are still answered";
}

// Capture started and stopped over and over while the kernel serves field ends on its own
// thread: after every stop the engine stays stopped, however close to a field's end it came.
TEST_F(Kvidcap, AStoppedEngineStaysStopped) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    std::atomic<bool> done{false};
    std::atomic<int> steps{0};
    std::thread kernel([&] {
        while (!done) {
            clock_.advanceMs(3);
            wdm::runPending();
            ++steps;
        }
    });
    auto waitSteps = [&](int n) {
        const int until = steps + n;
        while (steps < until) std::this_thread::yield();
    };
    int restarted = 0;
    for (int k = 0; k < 1000; ++k) {
        ASSERT_EQ(Capture(h, Request(64, 288, static_cast<std::uint8_t>(k % 4))), kResultOk);
        waitSteps(1 + k % 8);
        switch (k % 3) {
        case 0: ASSERT_EQ(StopCapture(h), kResultOk); break;
        case 1: ASSERT_EQ(Init(h, 0, 0), kResultOk); break;
        default: ASSERT_EQ(Init(h, 0), kResultOk); break;
        }
        waitSteps(2);
        if ((Reg(h, 0x000) & 3) != 0 || Reg(h, 0x020) != 0) ++restarted;
        for (std::uint8_t b = 0; b < kBufferCount; ++b) Release(h, b);
    }
    done = true;
    kernel.join();
    EXPECT_EQ(restarted, 0);
}

// The driver traces its entry, each device it adds and every handler it runs, with the request's
// code and sizes, length, or minor function.
TEST_F(Kvidcap, TraceLinesForEntryAddDeviceAndEachHandler) {
    const std::string mark = "-- trace test " + std::to_string(clock_.monotonicNs());
    wdm::DbgPrint(mark);  // the log keeps its last lines only: what follows the mark is this test's
    AddCard();
    HANDLE h = Open(0);
    Reg(h, 0x204);
    std::uint8_t buf[16];
    DWORD n = 0;
    ReadFile(h, buf, 16, &n, nullptr);
    Close(h);
    const auto all = wdm::debugMessages();
    const auto from = std::find(all.begin(), all.end(), mark);
    ASSERT_NE(from, all.end());
    const std::vector<std::string> lines(from + 1, all.end());
    auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    const char* wanted[] = {"Entering Kvidcap::DriverEntry",
                            "m_bBreakOnEntry loaded from registry, resulting value: [0]",
                            "AddDevice called",
                            "Entering KvidcapDevice::OnStartDevice",
                            "Entering KvidcapDevice::Create",
                            "Entering KvidcapDevice::DeviceControl",
                            " Code=0x222000 InputSize=0x4 OutputSize=0x8",
                            "Entering KvidcapDevice::Serial_KVIDCAP_IOCTL_READRG_Handler",
                            "Entering KvidcapDevice::Read",
                            " Length=0x10",
                            "Entering KvidcapDevice::CleanUp",
                            "Entering KvidcapDevice::Close",
                            " Minor=0x0 Flags=0x0"};
    for (const char* w : wanted) EXPECT_TRUE(has(w)) << w;
}

TEST_F(Kvidcap, RequestsBeyondTheLimitsAreRefused) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    EXPECT_EQ(Capture(h, Request(683, 288, kModeOdd)), kResultOk) << "2048 bytes, 288 lines";
    StopCapture(h);
    for (const auto& q : {Request(684, 100, kModeOdd), Request(640, 289, kModeOdd), Request(640, 511, kModePair),
                          Request(0xFFFFFFFF, 10, kModeOdd)})
        EXPECT_EQ(Capture(h, q), kResultBeyondLimits) << q.width << "x" << q.lines;
    EXPECT_EQ(Reg(h, 0x020), 0u) << "nothing started";
    EXPECT_FALSE(Ioctl(h, KVIDCAP_IOCTL_DIG_REQ, {0, 1, 0}, 4).ok) << "count 1 without its request";
    EXPECT_FALSE(Ioctl(h, KVIDCAP_IOCTL_DIG_INIT, Words({0, 1}), 4).ok);
}

TEST_F(Kvidcap, MappingBelongsToItsOpenerAndGoesAtClose) {
    AddCard();
    HANDLE h = Open(0);
    ASSERT_EQ(Init(h, 0), kResultOk);
    ASSERT_EQ(Capture(h, Request(640, 240, kModeOdd)), kResultOk);
    Run(100);
    const auto rec = Fetch(h);
    ASSERT_TRUE(rec);
    EXPECT_EQ(Open(0), INVALID_HANDLE_VALUE) << "a second opener would take the first one's mapping";
    void* page = reinterpret_cast<void*>(static_cast<std::uintptr_t>(rec->chunks[0]));
    EXPECT_EQ(msync(page, 4096, MS_ASYNC), 0);
    Close(h);
    EXPECT_NE(msync(page, 4096, MS_ASYNC), 0) << "unmapped at close";
    HANDLE again = Open(0);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Reg(again, 0x020), 0u);
}

TEST_F(Kvidcap, WatchdogKickedOnlyWithTheBoardWord) {
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        auto& card = AddCard();
        HANDLE h = Open(static_cast<int>(cards_.size()) - 1);
        const std::uint8_t unit = static_cast<std::uint8_t>(cards_.size() - 1);
        ASSERT_EQ(Init(h, unit, 1, enabled ? kWatchdogEnableWord : 1), kResultOk);
        ASSERT_EQ(Capture(h, Request(64, 16, kModeOdd), unit), kResultOk);
        for (int i = 0; i < 30; ++i) {
            Run(200);
            while (auto r = Fetch(h, unit)) Release(h, static_cast<std::uint8_t>(r->buffer), unit);
        }
        int strobes = 0;
        for (const auto& [off, v] : card.video()->writes())
            if (off == 0x034 && v == 1) ++strobes;
        if (enabled) {
            EXPECT_GE(strobes, 2);
        } else {
            EXPECT_EQ(strobes, 0);
        }
    }
}

// Runs the kernel on a thread of its own, 3 ms of the clock a step, while it lives.
class KernelThread {
public:
    explicit KernelThread(qel::ManualClock& clock)
        : thread_([this, &clock] {
              while (!done_) {
                  clock.advanceMs(3);
                  wdm::runPending();
              }
          }) {}
    ~KernelThread() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct OpenRaceCase {
    const char* what;
    bool aCaptures, bCaptures;
};

// Two threads open the card and close it again, fifty times each, one of them (or both)
// capturing in between (moving the clock until a frame record comes) and reading every chunk the
// record names: never do both hold the device at once, and a close never unmaps what the other
// opener was just given.
TEST_F(Kvidcap, OneOpenerAtATimeAndTheChunksItIsGivenStayMapped) {
    AddCard();
    std::atomic<int> records{0};
    const std::function<void(HANDLE)> captures = [&](HANDLE h) {
        if (Init(h, 0) != kResultOk || Capture(h, Request(64, 16, kModeAlternate)) != kResultOk) return;
        for (int step = 0; step < 100; ++step) {
            const Answer a = Ioctl(h, KVIDCAP_IOCTL_OUTLIST, {0}, kOutListBytes);
            if (a.bytes != kOutListBytes) {
                clock_.advanceMs(3);
                wdm::runPending();
                continue;
            }
            VidFrameRecord rec;
            std::memcpy(&rec, a.data.data() + 1, sizeof rec);
            for (std::uint32_t chunk : rec.chunks) Touch(chunk, kChunkSize);
            ++records;
            break;
        }
        StopCapture(h);
    };
    const std::function<void(HANDLE)> opensOnly = [](HANDLE) {};
    const OpenRaceCase cases[] = {{"both capture", true, true}, {"one closes at once while the other captures", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        records = 0;
        const OpenRace race = RaceOpens(0, 50, c.aCaptures ? captures : opensOnly, c.bCaptures ? captures : opensOnly);
        EXPECT_EQ(race.together, 0) << "tries with two openers at once";
        EXPECT_EQ(race.opened, 100) << "each thread opened the device each time";
        EXPECT_EQ(records, c.aCaptures ? 100 : 50) << "every capture read its chunks";
        ASSERT_TRUE(wdm::faults().empty()) << wdm::faults().front();
    }
}

// The card unplugged while a thread sends requests and the kernel serves field ends: each
// request is served before the stop or refused after it (the device is not ready), and none
// reaches the chip after its window went.
TEST_F(Kvidcap, RequestsDuringAnUnplugEndBeforeTheStopOrAreRefused) {
    KernelThread kernel(clock_);
    const int otherErrors = UnplugWhileRequesting(
        100, [&](HANDLE h) { return Init(h, 0) == kResultOk && Capture(h, Request(64, 16, kModeAlternate)) == kResultOk; },
        [&](HANDLE h) {
            int other = 0;
            for (const Answer& a : {Ioctl(h, KVIDCAP_IOCTL_READRG, Words({0x204}), 8),
                                    Ioctl(h, KVIDCAP_IOCTL_WRITERG, Words({0x2C0, 0x11}), 8),
                                    Ioctl(h, KVIDCAP_IOCTL_OUTLIST, {0}, kOutListBytes),
                                    Ioctl(h, KVIDCAP_IOCTL_GETSTATUS, {}, kStatusBytes)})
                other += !a.ok && a.error != DWORD(ERROR_NOT_READY);
            return other;
        });
    EXPECT_EQ(otherErrors, 0);
}

struct LateCase {
    std::uint8_t mode;
    std::uint32_t lines;
    // The interrupt at the end of a field that starts when the clock's ms modulo `period` is
    // `start` is served `lateMs` after that field began (1 ms steps serve it within 1 ms).
    std::int64_t period, start, lateMs;
    std::uint32_t lost;  // fields of the mode that no buffer got
};

// An interrupt served later than the blanking after its field: the program for the next field
// starts too late and the chip passes fields by. The driver counts them (GETSTATUS) and says so
// in its trace; the frame records' own field numbers show the same gap.
TEST_F(Kvidcap, FieldsMissedByALateInterruptAreCounted) {
    const LateCase cases[] = {
        {kModeAlternate, 288, 20, 0, 23, 2},  // 3 ms into the next field: it and the one after are gone
        {kModeAlternate, 288, 20, 0, 19, 0},  // within the blanking
        {kModeAlternate, 100, 20, 0, 19, 0},  // a short field leaves a long blanking
        {kModeAlternate, 100, 20, 0, 21, 2},
        {kModePair, 288, 40, 20, 23, 2},      // after the even field of a pair: one frame
        {kModeOdd, 288, 40, 0, 23, 0},        // the next odd field is 20 ms further on
        {kModeOdd, 288, 40, 0, 43, 1},
        {kModeEven, 288, 40, 20, 43, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " + std::to_string(c.lines) + " lines, " +
                     std::to_string(c.lateMs) + " ms");
        auto card = std::make_unique<Tw6816Card>(Tw6816Config{.key = 6});
        card->plug();
        HANDLE h = Open(0);
        const std::uint8_t unit = 0;
        ASSERT_EQ(Init(h, unit), kResultOk);
        ASSERT_EQ(Capture(h, Request(64, c.lines, c.mode), unit), kResultOk);
        std::vector<std::uint32_t> fields;  // of each record (the first of a pair)
        auto pump = [&](std::int64_t ms) {
            for (std::int64_t i = 0; i < ms; ++i) {
                Tw6816DriverBench::Run(1, 1);
                while (auto rec = Fetch(h, unit)) {
                    if (c.mode != kModePair || rec->field == 1) fields.push_back(CheckField(*rec, 6));
                    Release(h, static_cast<std::uint8_t>(rec->buffer), unit);
                    if (c.mode == kModePair && rec->field == 0) Release(h, static_cast<std::uint8_t>(rec->buffer + 1), unit);
                }
            }
        };
        pump(200);
        while (clock_.monotonicNs() / 1'000'000 % c.period != c.start) pump(1);
        // The debug output keeps its last thousand lines: what follows the mark is this case's.
        const std::string mark = "-- late test " + std::to_string(clock_.monotonicNs());
        wdm::DbgPrint(mark);
        clock_.advanceMs(c.lateMs);  // the field's end is served only now
        wdm::runPending();
        pump(100);
        const auto lines = wdm::debugMessages();
        const bool said = std::any_of(std::find(lines.begin(), lines.end(), mark), lines.end(),
                                      [](const std::string& l) { return l.find("fields lost") != std::string::npos; });
        EXPECT_EQ(said, c.lost > 0) << "the trace says so";
        pump(100);
        const auto status = Status(h);
        EXPECT_EQ(status[kStatusFieldsMissedWord], c.lost);
        EXPECT_EQ(status[kStatusFieldsDroppedWord], 0u);
        // The gaps in the records' field numbers: consecutive records are a field apart in mode
        // 2, two apart otherwise (each pair holding two fields of the mode, each odd or even
        // field one).
        const std::uint32_t step = c.mode == kModeAlternate ? 1 : 2;
        const std::uint32_t perStep = c.mode == kModePair ? 2 : 1;
        std::uint32_t gaps = 0;
        for (std::size_t i = 1; i < fields.size(); ++i) gaps += ((fields[i] - fields[i - 1]) / step - 1) * perStep;
        EXPECT_EQ(gaps, c.lost) << "fields missing between the records";
        Close(h);
    }
}

}  // namespace
