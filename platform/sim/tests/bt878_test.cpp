// The simulated Bt878 driver through device files and device-control requests, as the capture
// library reaches it.
#include "sim/bt878.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "win/clock.h"
#include "win/devio.h"
#include "win/sync.h"
#include "win/test_root.h"

namespace qel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the little-endian 32-bit word that starts at byte at of b; the caller keeps at + 4 within
// b, and the answers here put the sample count at 0 and the waiting count or the read size at 4.
std::uint32_t U32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Packs each word as four bytes, lowest first, the order U32 reads them back in; Words({1, 16})
// gives 1 0 0 0 16 0 0 0.
Bytes Words(std::initializer_list<std::uint32_t> w) {
    Bytes b;
    for (std::uint32_t v : w)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// OPEN_EXISTING makes a name no simulated board answers fail with INVALID_HANDLE_VALUE instead of
// creating anything.
HANDLE Open(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 1, nullptr, OPEN_EXISTING, 0, nullptr);
}

// One request; the answer cut to what the device returned. False when the request failed.
bool Ask(HANDLE h, DWORD code, Bytes in, DWORD room, Bytes& answer) {
    // Bytes within the returned count that the device left unwritten read back as 0xEE, not as
    // zeros that could pass for silence.
    answer.assign(room, 0xEE);
    DWORD got = 0xDEAD;
    const BOOL ok = DeviceIoControl(h, code, in.data(), static_cast<DWORD>(in.size()), answer.data(), room, &got, nullptr);
    // A failed request leaves an empty answer, so callers can rely on answer.size() only after a
    // true result.
    answer.resize(ok ? got : 0);
    return ok;
}

// Each test gets its own machine root and a manual clock installed for its length, so the
// simulated boards see time move only at clock.advanceMs.
class Bt878Sim : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root;
    ManualClock clock{46000.5};
    ScopedClock scoped{clock};
};

TEST_F(Bt878Sim, DescribedBoardsOpenByIndexAndOnlyExpressBoardsHaveVideo) {
    // Two boards are described: index 0, a plain one, and index 3, which is express.
    std::ofstream(root.path() / "hardware.ini") << "[bt878]\nindex = 0\n\n[bt878]\nindex = 3\nexpress = yes\n";
    struct Case {
        std::string name;
        bool opens;
    } cases[] = {
        {"\\\\.\\Bt878AudioDevice0", true},  {"\\\\.\\bt878audiodevice3", true},
        {"\\\\.\\Bt878vNmDevice3", true},    {"\\\\.\\Bt878vNmDevice0", false},  // plain board
        {"\\\\.\\Bt878AudioDevice1", false},  // absent board
        {"\\\\.\\Bt878AudioDevice", false},  {"\\\\.\\Bt878AudioDevice0x3", false},
        {"\\\\.\\Bt878AudioDevice-0", false}, {"\\\\.\\Bt878AudioDevice03x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = Open(c.name);
        // Names are matched without regard to case, the index must be exactly a decimal number of
        // a described board, and only an express board has the vNm device.
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        else EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

// width is the bytes of one raw sample and stride the bytes from one sample carrying the
// capture-rate signal to the next: for plain 16-bit at 8000 Hz, a stride of 32 over a width of 2
// keeps every 16th raw sample.
TEST_F(Bt878Sim, RawStreamIsPacedAndThinsToTheSignal) {
    struct Case {
        bool express;
        std::uint32_t bits, rate, stride, width;
        double scale;  // of the signal in the raw samples
    } cases[] = {
        {false, 16, 8000, 32, 2, 1.0}, {false, 16, 16000, 16, 2, 1.0}, {false, 8, 8000, 16, 1, 1.0 / 256},
        {true, 16, 8000, 24, 2, 0.5},  {true, 8, 16000, 12, 2, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("express " + std::to_string(c.express) + " bits " + std::to_string(c.bits) + " rate " +
                     std::to_string(c.rate));
        Bt878BoardDesc d;
        d.index = 5;
        d.express = c.express;
        d.source = SignalSource::tone(500, 50);
        SimBt878Board board(d);
        HANDLE h = Open("\\\\.\\Bt878AudioDevice5");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        Bytes a;
        // A configuration is six words: express flag, bits, capture rate, then three further
        // values; its 8-byte answer carries the read size in its second word.
        ASSERT_TRUE(Ask(h, kBt878Configure, Words({c.express ? 1u : 0u, c.bits, c.rate, 80, 14, 0}), 80, a));
        ASSERT_EQ(a.size(), 8u);
        const std::uint32_t readSize = U32(a, 4);
        const std::uint32_t rawRate = c.express ? kBt878ExpressRawRate : kBt878PlainRawRate;
        // For example a plain board reading 2-byte samples answers rawRate * 2 / 10 bytes.
        EXPECT_EQ(readSize, rawRate * c.width / 10) << "100 ms of raw stream";
        EXPECT_TRUE(board.streaming());

        // A read answers a count of bytes, a count of bytes still waiting, then the data.
        ASSERT_TRUE(Ask(h, kBt878Read, Words({0}), readSize + 32, a));
        EXPECT_EQ(U32(a, 0), 0u) << "nothing before time moves";
        clock.advanceMs(50);
        ASSERT_TRUE(Ask(h, kBt878Read, Words({0}), readSize + 32, a));
        const std::uint32_t count = U32(a, 0);
        // 50 ms of stream is rawRate / 20 raw samples of width bytes each.
        EXPECT_EQ(count, rawRate / 20 * c.width);
        EXPECT_EQ(U32(a, 4), 0u);
        ASSERT_EQ(a.size(), 8u + count);
        // Every stride-th sample is the tone at the capture rate.
        for (std::uint32_t k = 0; k * c.stride < count; ++k) {
            const std::uint8_t* p = a.data() + 8 + k * c.stride;
            const double got = c.width == 1 ? double(static_cast<std::int8_t>(p[0]))
                                            : double(static_cast<std::int16_t>(p[0] | p[1] << 8));
            // The 500 Hz tone at level 50 is 0.5 of full scale, truncated to a whole 16-bit value
            // and scaled to the raw format; the 1.01 margin allows one step of rounding.
            const double want = std::trunc(0.5 * 32767 * std::sin(2 * std::numbers::pi * 500 * k / c.rate)) * c.scale;
            ASSERT_NEAR(got, want, 1.01) << "sample " << k;
        }
        // A read answers at most the read size; what is left is reported as waiting.
        clock.advanceMs(250);
        ASSERT_TRUE(Ask(h, kBt878Read, Words({0}), readSize + 32, a));
        // 300 ms have passed and 50 ms were read: 250 ms are due, the read gives 100 ms and the
        // other 150 ms are reported as waiting.
        EXPECT_EQ(U32(a, 0), readSize);
        EXPECT_EQ(U32(a, 4), rawRate / 4 * c.width - readSize);
        // ... and never more than the answer room.
        ASSERT_TRUE(Ask(h, kBt878Read, Words({0}), 100, a));
        // A room of 100 bytes leaves 92 after the 8-byte header, cut down to whole samples.
        EXPECT_EQ(U32(a, 0), 92u / c.width * c.width);
        EXPECT_EQ(a.size(), 8u + U32(a, 0));

        ASSERT_TRUE(Ask(h, kBt878Stop, Words({0}), 20, a));
        EXPECT_FALSE(board.streaming());
        clock.advanceMs(100);
        // Time moves after the stop, but the stopped board adds nothing to read.
        ASSERT_TRUE(Ask(h, kBt878Read, Words({0}), readSize + 32, a));
        EXPECT_EQ(U32(a, 0), 0u) << "a stopped board delivers nothing";
        CloseHandle(h);
    }
}

TEST_F(Bt878Sim, LosesWhatIsMoreThanASecondOld) {
    Bt878BoardDesc d;
    d.index = 0;
    // A read size of 1 MiB keeps the read size from capping this read, so only the loss of old
    // samples limits it.
    d.readSize = 1 << 20;
    SimBt878Board board(d);
    HANDLE h = Open("\\\\.\\Bt878AudioDevice0");
    Bytes a;
    ASSERT_TRUE(Ask(h, kBt878Configure, Words({0, 8, 8000, 80, 14, 0}), 80, a));
    clock.advanceMs(3000);
    ASSERT_TRUE(Ask(h, kBt878Read, Words({0}), (1 << 20) + 32, a));
    // After 3 s unread only the last second is answered (8-bit samples, one byte each), yet the
    // board's count covers all three seconds.
    EXPECT_EQ(U32(a, 0), kBt878PlainRawRate);
    EXPECT_EQ(board.samplesDelivered(), 3u * kBt878PlainRawRate);
    CloseHandle(h);
}

TEST_F(Bt878Sim, RecordsRequestsAndAnswersAsTold) {
    Bt878BoardDesc d;
    d.index = 2;
    d.express = true;
    SimBt878Board board(d);
    HANDLE v = Open("\\\\.\\Bt878vNmDevice2");
    HANDLE h = Open("\\\\.\\Bt878AudioDevice2");
    Bytes a;
    // Route words go to the video device and are 6 bytes; the 2-byte one is refused.
    ASSERT_TRUE(Ask(v, kBt878RouteWord, {2, 4, 0x34, 0x01, 0x18, 0x87}, 80, a));
    EXPECT_FALSE(Ask(v, kBt878RouteWord, {2, 4}, 80, a)) << "a route word is 6 bytes";
    EXPECT_FALSE(Ask(h, kBt878Configure, Words({1, 16, 8000}), 80, a)) << "a configuration is 24 bytes";

    // Only the next Configure fails, with ERROR_GEN_FAILURE; the one after it is answered again.
    board.failRequests(kBt878Configure, 1);
    EXPECT_FALSE(Ask(h, kBt878Configure, Words({1, 16, 8000, 80, 14, 0}), 80, a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    board.injectAnswer(kBt878Configure, {1, 2, 3});
    ASSERT_TRUE(Ask(h, kBt878Configure, Words({1, 16, 8000, 80, 14, 0}), 80, a));
    EXPECT_EQ(a, (Bytes{1, 2, 3}));
    // An injected answer longer than the room is cut to the room.
    board.injectAnswer(kBt878Read, Bytes(500, 7));
    ASSERT_TRUE(Ask(h, kBt878Read, Words({0}), 100, a));
    EXPECT_EQ(a, Bytes(100, 7)) << "cut to the answer room";

    const auto r = board.requests();
    // All six requests are kept, the refused and failed ones too; r[2] is the short configuration
    // sent to the audio device.
    ASSERT_EQ(r.size(), 6u);
    EXPECT_TRUE(r[0].video);
    EXPECT_EQ(r[0].code, kBt878RouteWord);
    EXPECT_EQ(r[0].input, (Bytes{2, 4, 0x34, 0x01, 0x18, 0x87}));
    EXPECT_EQ(r[0].answerRoom, 80u);
    EXPECT_FALSE(r[2].video);
    EXPECT_EQ(board.requestCount(kBt878Configure), 3);
    CloseHandle(v);
    CloseHandle(h);
}

TEST_F(Bt878Sim, ALongRunKeepsARecentHistoryAndCountsEveryRequest) {
    // A board read every 80 ms for hours must not keep every request it was sent: the history
    // holds the most recent ones (a board of the machine description none), the counts hold all.
    std::vector<std::string> errors;
    // The board read from the description is the case that keeps no history; the test's own board
    // keeps up to kBt878RequestHistory requests.
    const auto described = readBt878Boards(HardwareDescription::parse("[bt878]\nindex = 0\n"), ".", errors);
    ASSERT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(described.size(), 1u);
    const struct {
        const char* name;
        Bt878BoardDesc desc;
        std::size_t kept;
    } cases[] = {
        {"a test's board", Bt878BoardDesc{}, kBt878RequestHistory},
        {"a board of the machine description", described[0], 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBt878Board board(c.desc);
        HANDLE h = Open("\\\\.\\Bt878AudioDevice0");
        Bytes a;
        ASSERT_TRUE(Ask(h, kBt878Configure, Words({0, 16, 8000, 80, 14, 0}), 80, a));
        constexpr int kReads = 20000;
        // 20000 reads 80 ms apart are about 27 minutes of simulated time.
        for (int i = 0; i < kReads; ++i) {
            clock.advanceMs(80);
            ASSERT_TRUE(Ask(h, kBt878Read, Words({0}), 64, a));
        }
        EXPECT_EQ(board.requestCount(kBt878Read), kReads);
        EXPECT_EQ(board.requestCount(kBt878Configure), 1);
        const auto r = board.requests();
        ASSERT_EQ(r.size(), c.kept);
        if (!r.empty()) {
            EXPECT_EQ(r.back().code, kBt878Read);
            EXPECT_EQ(r.back().atNs, clock.monotonicNs()) << "the newest request is kept";
        }
        // Clearing empties the history and sets the counts back to zero.
        board.clearRequests();
        EXPECT_TRUE(board.requests().empty());
        EXPECT_EQ(board.requestCount(kBt878Read), 0);
        CloseHandle(h);
    }
}

TEST_F(Bt878Sim, DevicesWithoutRequestsRefuseThem) {
    Bt878BoardDesc d;
    SimBt878Board board(d);
    HANDLE h = Open("\\\\.\\Bt878AudioDevice0");
    Bytes a;
    // A code the board has no request for fails with ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(Ask(h, 0x222FFF, Words({0}), 8, a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(h);
    // The handle is closed, so the same value is now refused as an invalid handle.
    EXPECT_FALSE(Ask(h, kBt878Read, Words({0}), 8, a)) << "closed handle";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A request claiming more answer room than any read can fill is refused before the room is made;
// the board answers the next one as before.
TEST_F(Bt878Sim, ARequestClaimingMoreRoomThanAnyReadIsRefused) {
    Bt878BoardDesc d;
    SimBt878Board board(d);
    HANDLE h = Open("\\\\.\\Bt878AudioDevice0");
    Bytes in = Words({0}), room(64, 0);
    DWORD got = 0;
    // Both claims far exceed any read, while the buffer really given is 64 bytes; the refusal
    // comes with ERROR_NOT_ENOUGH_MEMORY.
    for (DWORD claimed : {0xFFFFFFFFu, 0x40000000u}) {
        SCOPED_TRACE(claimed);
        EXPECT_FALSE(DeviceIoControl(h, kBt878Read, in.data(), 4, room.data(), claimed, &got, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
    Bytes a;
    EXPECT_TRUE(Ask(h, kBt878Read, Words({0}), 64, a));
    CloseHandle(h);
}

}  // namespace
}  // namespace qel::sim
