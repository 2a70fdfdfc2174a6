// The simulated phone-line adapters (analog and, where they share it, ISDN) through the
// platform's device interface enumeration and device files, as the adapter library reaches them.
#include "sim/lineadapter.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/isdnadapter.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/setupapi.h"
#include "win/sync.h"
#include "win/test_audio.h"
#include "win/test_root.h"

namespace qel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> InterfacePaths() {
    std::vector<std::string> out;
    HDEVINFO set = SetupDiGetClassDevsA(&kLineAdapterInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA d{};
        d.cbSize = sizeof d;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kLineAdapterInterface, i, &d)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        DWORD need = 0;
        // The size query is expected to fail with ERROR_INSUFFICIENT_BUFFER and report in need how
        // many bytes the detail structure takes with its path, so the buffer below is sized from
        // that answer.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &need, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<char> mem(need);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(mem.data());
        // cbSize has to be set on the detail structure before the second call, which then fills
        // the path into the same buffer.
        detail->cbSize = 5;
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &d, detail, need, nullptr, nullptr));
        // The path string starts right after the four-byte cbSize field of
        // SP_DEVICE_INTERFACE_DETAIL_DATA_A, so it is read from that offset as a null-terminated
        // string.
        out.emplace_back(mem.data() + 4);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// The endpoint is named by appending the pipe suffix to the device path. Share mode 0 asks for
// exclusive use, and the handle is overlapped, yet Read and Write below pass no OVERLAPPED. These
// tests rely on the simulated device completing such calls at once.
HANDLE Open(const SimUsbAdapter& a, const char* pipe) {
    return CreateFileA((a.devicePath() + pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// An ASSERT inside a void helper only leaves the helper, so the calling test goes on after a
// failed write unless it checks for fatal failures itself.
void Write(HANDLE h, const Bytes& b) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &n, nullptr));
    ASSERT_EQ(n, b.size());
}

// Reads at most max bytes and trims the buffer to the count actually returned, so an endpoint with
// nothing queued gives an empty vector rather than zeros.
Bytes Read(HANDLE h, std::size_t max = 1024) {
    Bytes b(max);
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, b.data(), static_cast<DWORD>(max), &n, nullptr));
    b.resize(n);
    return b;
}

class SimLineAdapterTest : public ::testing::Test {
protected:
    // The adapters see time move only when a test advances this clock. It is declared before
    // scoped, so it is built first and destroyed last, outliving the ScopedClock that refers to
    // it.
    ManualClock clock{46000.5, false};
    ScopedClock scoped{clock};
    SimLineAdapter::Config config;
};

// Plugging makes the adapter's interface appear in a fresh enumeration, and unplugging removes it
// again.
TEST_F(SimLineAdapterTest, AppearsAndDisappearsAmongTheDeviceInterfaces) {
    SimLineAdapter a(config);
    EXPECT_TRUE(InterfacePaths().empty());
    a.plug();
    ASSERT_EQ(InterfacePaths(), std::vector<std::string>{a.devicePath()});
    EXPECT_EQ(a.devicePath(), "\\\\?\\usb#vid_0400&pid_5429#5&1a2b3c&0&1#{0cc25180-67e9-11d5-a3ed-006052059de4}");
    // A set keeps what was present when it was opened.
    HDEVINFO set = SetupDiGetClassDevsA(&kLineAdapterInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // The set was opened before the unplug, so it still enumerates the adapter at index 0
    // afterwards. Only a fresh InterfacePaths call sees it gone.
    a.unplug();
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kLineAdapterInterface, 0, &d));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_TRUE(InterfacePaths().empty());
    // Once unplugged, the endpoints cannot be opened, even though the adapter object still exists.
    EXPECT_EQ(Open(a, "\\81"), INVALID_HANDLE_VALUE);
}

TEST_F(SimLineAdapterTest, EndpointsOpenExclusivelyByName) {
    SimLineAdapter a(config);
    a.plug();
    HANDLE in = Open(a, "\\81");
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    // The endpoint is open without sharing, so a second open fails with a sharing violation. A
    // pipe the adapter lacks fails instead as not found.
    EXPECT_EQ(Open(a, "\\81"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Open(a, "\\85"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Letter case of the path does not matter.
    std::string upper = a.devicePath() + "\\02";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This open passes no FILE_FLAG_OVERLAPPED. It succeeds on the upper-cased path because name
    // matching ignores case.
    HANDLE out = CreateFileA(upper.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    CloseHandle(in);
    // Closing the first handle frees the exclusive claim, so the same endpoint opens again.
    HANDLE again = Open(a, "\\81");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    CloseHandle(out);
}

TEST_F(SimLineAdapterTest, AnswersTheStartSequenceAndRecordsWhatItWasSent) {
    config.lines = 2;
    SimLineAdapter a(config);
    a.plug();
    HANDLE in = Open(a, "\\81"), out = Open(a, "\\02");
    EXPECT_TRUE(Read(in).empty());  // idle reads complete at once, empty
    // A set high bit in the second byte (0x81) asks for an acknowledgement, and E0 00 is that
    // acknowledgement.
    Write(out, {0xA5, 0x81, 0xFF});
    EXPECT_EQ(Read(in), (Bytes{0xE0, 0x00}));
    // None of these four carry the 0x80 flag in their second byte, so they add no acknowledgement.
    // Their answers queue up and come back together in the single Read below.
    Write(out, {0x0F, 0x00});
    Write(out, {0x01, 0x00});
    Write(out, {0x14, 0x01, 0x01});
    Write(out, {0x14, 0x01, 0x05});  // no such line: no answer
    Bytes expect{0x80, 0x07, 1, 2, 0, 3, 4, 0xD5, 0x07, 0x80, 0x02, 2, 0, 0x80, 0x11, 1};
    expect.insert(expect.end(), config.lineMode, config.lineMode + 16);
    EXPECT_EQ(Read(in), expect);
    Write(out, {0x10, 0x89, 1, 0, 0x08, 1, 0, 2, 3, 4, 5});
    Write(out, {0xF5, 0x02, 1, 1});
    Write(out, {0xD6, 0x82, 1, 0x90});
    // Only two acknowledgements come back: 0x89 and 0x82 set the high bit, while 0xF5's 0x02 does
    // not.
    EXPECT_EQ(Read(in), (Bytes{0xE0, 0x00, 0xE0, 0x00}));
    EXPECT_EQ(a.mainChannels(1), (Bytes{0, 0x08, 1, 0, 2, 3, 4, 5}));
    EXPECT_EQ(a.power(1), 1);
    EXPECT_EQ(a.dialled(1), Bytes{0x90});
    EXPECT_EQ(a.commands().size(), 8u);
    EXPECT_EQ(a.commands()[0], (Bytes{0xA5, 0x81, 0xFF}));
    CloseHandle(in);
    CloseHandle(out);
}

TEST_F(SimLineAdapterTest, RepliesAsTold) {
    SimLineAdapter a(config);
    a.plug();
    HANDLE in = Open(a, "\\81"), out = Open(a, "\\02");
    // Each rule applies to one packet of that command. A Refuse answers E8 01 with the given code
    // (0x42) instead of the acknowledgement, RxError answers EF 00, Silence answers nothing, and
    // Delay holds the normal answer for the given milliseconds.
    a.setReply(0x10, SimLineAdapter::Reply::Refuse, 1, 0, 0x42);
    a.setReply(0x11, SimLineAdapter::Reply::RxError, 1);
    a.setReply(0x13, SimLineAdapter::Reply::Silence, 1);
    a.setReply(0x0F, SimLineAdapter::Reply::Delay, 1, 2000);
    Write(out, {0x10, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Write(out, {0x11, 0x82, 0, 1});
    Write(out, {0x13, 0x91, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    Write(out, {0x0F, 0x00});
    // The refusal and the receive error come at once and in write order. The silent command leaves
    // no trace, and the delayed version answer is not yet due.
    EXPECT_EQ(Read(in), (Bytes{0xE8, 0x01, 0x42, 0xEF, 0x00}));
    // The delayed answer appears only when the clock reaches the full 2000 ms. It is the 9-byte
    // version answer: two header bytes plus 7 version bytes.
    clock.advanceMs(1999);
    EXPECT_TRUE(Read(in).empty());
    clock.advanceMs(1);
    EXPECT_EQ(Read(in).size(), 9u);
    Write(out, {0x10, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // the rule was for one packet only
    EXPECT_EQ(Read(in), (Bytes{0xE0, 0x00}));
    a.setInterruptChunk(3);
    a.injectVox(0, 9, 0x1234);
    EXPECT_EQ(Read(in), (Bytes{0x70, 0x04, 0}));
    EXPECT_EQ(Read(in), (Bytes{9, 0x34, 0x12}));
    CloseHandle(in);
    CloseHandle(out);
}

TEST_F(SimLineAdapterTest, StreamsSequenceNumberedVoicePacketsPacedByTheClock) {
    SimLineAdapter a(config);
    a.plug();
    HANDLE out = Open(a, "\\02"), bulk = Open(a, "\\83");
    // Code 1 carries 60 voice bytes a packet at 3000 bytes a second, so one packet falls due every
    // 60 / 3000 = 20 ms.
    Write(out, {0x10, 0x89, 1, 0, 0x08, 1, 0, 0, 0, 0, 0});  // line 1, device code 1: 60 voice bytes at 3000/s
    Write(out, {0x11, 0x82, 1, 1});
    EXPECT_TRUE(Read(bulk, 4096).empty());
    clock.advanceMs(100);  // 20 ms a packet
    // 65472 is 1023 packets of 64 bytes, so one read can take every packet due. After 100 ms
    // exactly 5 are due.
    Bytes b = Read(bulk, 65472);
    ASSERT_EQ(b.size(), 5 * 64u);
    for (std::uint32_t k = 0; k < 5; ++k) {
        const std::uint8_t* p = b.data() + 64 * k;
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(p[1], 1);
        // Byte 0 is the line, byte 1 the format code, and bytes 2 and 3 a sequence number, low
        // byte first, counting from 0.
        EXPECT_EQ(p[2] | p[3] << 8, static_cast<int>(k));
    }
    clock.advanceMs(100);
    // Another 5 packets fall due, but the next one is cut to 30 bytes, so the read returns 4 * 64
    // + 30.
    a.truncateNextBulkPacket(30);
    EXPECT_EQ(Read(bulk, 65472).size(), 4 * 64u + 30);
    a.flagOverflow(1);
    clock.advanceMs(20);
    b = Read(bulk, 128);
    ASSERT_EQ(b.size(), 64u);
    // The overflow flag shows as the high bit of the code byte: 0x80 | 1.
    EXPECT_EQ(b[1], 0x81);
    // 5 + 5 + 1 = 11. The truncated packet still counts as sent.
    EXPECT_EQ(a.packetsSent(1), 11u);
    CloseHandle(out);
    CloseHandle(bulk);
}

TEST_F(SimLineAdapterTest, StalledTransferEndsByCancelWithoutTouchingTheBuffer) {
    SimLineAdapter a(config);
    a.plug();
    HANDLE in = Open(a, "\\81");
    // With the interrupt pipe stalled, the injected packet stays queued and any read on that pipe
    // stays pending.
    a.stall(SimLineAdapter::IntIn, true);
    a.injectPacket(0x7E, {0, 1});
    std::uint8_t buf[16];
    std::memset(buf, 0xAA, sizeof buf);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(in, buf, sizeof buf, &n, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
    // Polling without waiting reports ERROR_IO_INCOMPLETE while the read is still held.
    EXPECT_FALSE(GetOverlappedResult(in, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_TRUE(CancelIo(in));
    EXPECT_FALSE(GetOverlappedResult(in, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    a.stall(SimLineAdapter::IntIn, false);  // the device would answer now: too late for that read
    // The aborted read wrote nothing: every byte still holds the 0xAA fill.
    for (std::uint8_t x : buf) EXPECT_EQ(x, 0xAA);
    // The packet queued during the stall goes to the next read. Its length byte, 0x02, is filled
    // in from the two payload bytes given to injectPacket.
    EXPECT_EQ(Read(in), (Bytes{0x7E, 0x02, 0, 1}));
    CloseHandle(ov.hEvent);
    CloseHandle(in);
}

// The adapter keeps an overlapped interrupt read it has nothing for, as the device does: the
// read ends when a delayed answer falls due on the clock, or at once on a cancel, and an idle
// read is given back empty only after the longest hold.
TEST_F(SimLineAdapterTest, KeepsAnInterruptReadUntilItsDataIsDueOrItIsCancelled) {
    SimLineAdapter a(config);
    a.plug();
    HANDLE in = Open(a, "\\81");
    HANDLE out = Open(a, "\\02");
    std::uint8_t buf[16];
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Each start resets the manual-reset event first, so ended reflects only the read just issued
    // and not one that finished earlier.
    auto start = [&] {
        ResetEvent(ov.hEvent);
        DWORD n = 0;
        EXPECT_FALSE(ReadFile(in, buf, sizeof buf, &n, &ov));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    };
    auto ended = [&](DWORD ms) { return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0; };
    DWORD n = 0;

    // A delayed answer: the read stays pending until the clock reaches it.
    a.setReply(0x0F, SimLineAdapter::Reply::Delay, 1, 30);
    start();
    Write(out, {0x0F, 0x00});
    // The 30 ms delay was armed when the command was written. At 29 ms the kept read must still be
    // pending, and the last millisecond completes it.
    clock.advanceMs(29);
    EXPECT_FALSE(ended(0));
    clock.advanceMs(1);
    ASSERT_TRUE(ended(INFINITE));
    ASSERT_TRUE(GetOverlappedResult(in, &ov, &n, FALSE));
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(buf[0], 0x80);

    // Nothing coming: a cancel ends the kept read at once.
    start();
    EXPECT_FALSE(ended(0));
    EXPECT_TRUE(CancelIo(in));
    EXPECT_FALSE(GetOverlappedResult(in, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // Still nothing: the read comes back empty after the longest hold, not before.
    start();
    // One millisecond short of the hold, the idle read must still be pending. The next millisecond
    // returns it with zero bytes.
    clock.advanceNs(detail::kIdleReadHoldNs - 1'000'000);
    EXPECT_FALSE(ended(0));
    clock.advanceMs(1);
    ASSERT_TRUE(ended(INFINITE));
    ASSERT_TRUE(GetOverlappedResult(in, &ov, &n, FALSE));
    EXPECT_EQ(n, 0u);

    // An injected event ends a kept read at once.
    start();
    // The status report is 4 bytes: the type and length bytes, then the line (2) and the status
    // (3).
    a.injectLineStatus(2, 3);
    ASSERT_TRUE(ended(INFINITE));
    ASSERT_TRUE(GetOverlappedResult(in, &ov, &n, FALSE));
    EXPECT_EQ(n, 4u);

    CloseHandle(ov.hEvent);
    CloseHandle(out);
    CloseHandle(in);
}

TEST_F(SimLineAdapterTest, UnplugFailsOpenEndpointsAndReplugServesNewOpens) {
    SimLineAdapter a(config);
    a.plug();
    HANDLE in = Open(a, "\\81"), out = Open(a, "\\02");
    a.stall(SimLineAdapter::IntIn, true);
    std::uint8_t buf[8];
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    // The stall keeps this read pending, so it is still outstanding when the unplug happens.
    EXPECT_FALSE(ReadFile(in, buf, sizeof buf, &n, &ov));
    a.unplug();
    // Unplugging completes the kept read at once, with ERROR_DEVICE_NOT_CONNECTED rather than an
    // abort.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(in, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    const std::uint8_t cmd[2] = {0x0F, 0};
    EXPECT_FALSE(WriteFile(out, cmd, 2, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    a.plug();
    // The old handles stay dead; the new session opens although they are not closed yet.
    EXPECT_FALSE(WriteFile(out, cmd, 2, &n, nullptr));
    HANDLE out2 = Open(a, "\\02");
    ASSERT_NE(out2, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(out2, cmd, 2, &n, nullptr));
    // Exactly one write on the interrupt-out pipe fails, with ERROR_GEN_FAILURE, and the one after
    // it goes through.
    a.failWrites(SimLineAdapter::IntOut, 1);
    EXPECT_FALSE(WriteFile(out2, cmd, 2, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_TRUE(WriteFile(out2, cmd, 2, &n, nullptr));
    for (HANDLE h : {in, out, out2, ov.hEvent}) CloseHandle(h);
}

TEST_F(SimLineAdapterTest, ReadFromTheMachineDescription) {
    // There are two lineadapter sections, and the soundcard section yields no adapter. The second
    // adapter is built but stays unplugged, so only one interface path shows.
    const auto d = HardwareDescription::parse(
        "[lineadapter]\nhwid = 7&abc&0&2\nlines = 8\nversion = 3.260 5/6/2007\n"
        "[lineadapter]\nhwid = 7&abc&0&3\nplugged = no\n[soundcard]\nname = x\n");
    auto list = SimLineAdapter::fromDescription(d);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0]->plugged());
    EXPECT_FALSE(list[1]->plugged());
    EXPECT_EQ(list[0]->hwId(), "7&abc&0&2");
    ASSERT_EQ(InterfacePaths().size(), 1u);
    HANDLE in = Open(*list[0], "\\81"), out = Open(*list[0], "\\02");
    Write(out, {0x0F, 0x00});
    Write(out, {0x01, 0x00});
    // The answer carries the version field's numbers from the description, with the larger ones
    // written low byte first (260 becomes 0x04, 0x01). The count 8 comes from lines = 8.
    EXPECT_EQ(Read(in), (Bytes{0x80, 0x07, 3, 0x04, 0x01, 5, 6, 0xD7, 0x07, 0x80, 0x02, 8, 0}));
    CloseHandle(in);
    CloseHandle(out);
}

TEST_F(SimLineAdapterTest, TheMachineDescriptionsAdaptersAppearByThemselves) {
    // With a temporary machine root, adapters come only from the hardware file written there, so
    // none are present before it exists.
    qel::test::TempMachineRoot root;
    EXPECT_TRUE(InterfacePaths().empty());
    const auto file = root.path() / kHardwareFileName;
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the adapters are enumerated.
        std::ofstream(file) << "[lineadapter]\nhwid = 9&desc&0&1\nlines = 2\n";
    }
    // The device path is the prefix, then the hwid from the file, then the same interface suffix
    // as in the earlier test.
    const std::string path = std::string(kLineAdapterPathPrefix) + "9&desc&0&1#{0cc25180-67e9-11d5-a3ed-006052059de4}";
    ASSERT_EQ(InterfacePaths(), std::vector<std::string>{path});
    HANDLE in = CreateFileA((path + "\\81").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE out = CreateFileA((path + "\\02").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    Write(out, {0x01, 0x00});
    EXPECT_EQ(Read(in), (Bytes{0x80, 0x02, 2, 0}));
    // A changed description replaces the adapters: this one is now unplugged.
    {
        // Rewriting the file replaces the adapter. Its interface goes away, and the handle opened
        // before the rewrite can no longer write.
        std::ofstream(file) << "[lineadapter]\nhwid = 9&desc&0&1\nplugged = no\n";
    }
    EXPECT_TRUE(InterfacePaths().empty());
    DWORD n = 0;
    const std::uint8_t cmd[2] = {0x01, 0x00};
    EXPECT_FALSE(WriteFile(out, cmd, 2, &n, nullptr));
    CloseHandle(in);
    CloseHandle(out);
}

// A line set to a device format code with its transmission on, read as the adapter library
// reads it: bulk and interrupt endpoints every 20 ms of the clock.
class LineStream {
public:
    // The endpoints are opened in this order and not checked. A failed open leaves an invalid
    // handle that the later reads and writes fail on.
    LineStream(SimLineAdapter& a, ManualClock& clock) : a_(a), clock_(clock) {
        out_ = Open(a, "\\02");
        bulk_ = Open(a, "\\83");
        in_ = Open(a, "\\81");
    }
    ~LineStream() {
        for (HANDLE h : {out_, bulk_, in_}) CloseHandle(h);
    }
    void setCode(int line, int code) {
        // This is the same 0x10 channel command as the streaming test: line at offset 2 and the
        // format code at offset 5, with an acknowledgement asked for.
        Write(out_, {0x10, 0x89, static_cast<std::uint8_t>(line), 0, 0x08, static_cast<std::uint8_t>(code), 0, 0, 0, 0, 0});
    }
    void transmit(int line, bool on) { Write(out_, {0x11, 0x82, static_cast<std::uint8_t>(line), on ? std::uint8_t{1} : std::uint8_t{0}}); }
    // Runs for ms and keeps every bulk packet and interrupt packet read.
    void run(int ms) {
        // Each step advances 20 ms and drains the bulk pipe. Any tail shorter than 64 bytes is
        // dropped, and the interrupt pipe is read until an empty read. For ms = 1000 that is 50
        // steps.
        for (int t = 0; t < ms; t += 20) {
            clock_.advanceMs(20);
            Bytes b = Read(bulk_, 65472);
            for (std::size_t at = 0; at + 64 <= b.size(); at += 64) packets.emplace_back(b.begin() + at, b.begin() + at + 64);
            for (Bytes i = Read(in_); !i.empty(); i = Read(in_)) interrupt.insert(interrupt.end(), i.begin(), i.end());
        }
        Read(out_);  // acknowledgements are not looked at
    }
    std::vector<Bytes> packets;
    Bytes interrupt;

private:
    SimLineAdapter& a_;
    ManualClock& clock_;
    HANDLE out_, bulk_, in_;
};

// A change of a line's format while it streams: the packets already due come in the old
// format, then pacing goes on at the new rate from that moment, with no overflow and no pause.
struct FormatChange {
    int from, to;
};
class SimLineFormatChange : public SimLineAdapterTest, public ::testing::WithParamInterface<FormatChange> {};

// The expected count is the format's byte rate over 62 voice bytes a packet, give or take two.
// Going from code 2 to 5, one second gives about 2000 / 62 ≈ 32 packets before, and about 2 *
// 16000 / 62 ≈ 516 in the two seconds after.
TEST_P(SimLineFormatChange, PacingRestartsAtTheNewRate) {
    const auto c = GetParam();
    SimLineAdapter a(config);
    a.plug();
    LineStream s(a, clock);
    s.setCode(0, c.from);
    s.transmit(0, true);
    s.run(1000);
    const std::size_t before = s.packets.size();
    EXPECT_NEAR(double(before), SimLineFormatRate(c.from) / 62.0, 2.0);
    s.setCode(0, c.to);
    s.run(2000);
    std::size_t after = 0;
    for (std::size_t k = before; k < s.packets.size(); ++k) {
        // Bit 0x80 of the code byte is the overflow flag, and the low five bits are the code. Only
        // packets already in the new code are counted, so old-format packets due at the change are
        // left out of after.
        EXPECT_EQ(s.packets[k][1] & 0x80, 0) << "overflow at packet " << k;
        after += (s.packets[k][1] & 0x1F) == c.to;
    }
    EXPECT_NEAR(double(after), 2.0 * SimLineFormatRate(c.to) / 62.0, 2.0);
    // Still steady another second later.
    s.run(1000);
    // The third second's packets should again match one second at the new rate. This shows the
    // pacing settled and did not just catch up once.
    EXPECT_NEAR(double(s.packets.size() - before - after), SimLineFormatRate(c.to) / 62.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Codes, SimLineFormatChange,
                         ::testing::Values(FormatChange{2, 5},   // 2000 to 16000 bytes a second
                                           FormatChange{5, 2},   // and back
                                           FormatChange{0, 4},   // 4000 to 8000
                                           FormatChange{4, 2}));

// Decodes the voice bytes of a line's packets as the adapter's format code says.
std::vector<std::int16_t> DecodeLine(const std::vector<Bytes>& packets, int code) {
    std::vector<std::int16_t> pcm;
    // Codes 0, 1 and 2 are G.726 at 32, 24 and 16 kbit/s. Code 4 is A-law, and any other code is
    // read as 16-bit linear samples, low byte first.
    const int g726 = code == 0 ? 32000 : code == 1 ? 24000 : code == 2 ? 16000 : 0;
    // One decoder state serves all packets in order, because G.726 adapts from sample to sample. A
    // fresh state per packet would decode differently.
    g726_state_t* dec = g726 ? g726_init(nullptr, g726, G726_ENCODING_LINEAR, G726_PACKING_LEFT) : nullptr;
    // Code 1 packs 60 voice bytes and the others 62, always starting after the two header bytes.
    const std::size_t voice = code == 1 ? 60 : 62;
    for (const Bytes& p : packets) {
        const std::uint8_t* d = p.data() + 2;
        if (dec) {
            std::int16_t out[512];
            // The 512-sample buffer exceeds what 62 bytes can decode to: at 16 kbit/s and 2 bits a
            // sample they give 248 samples.
            const int n = g726_decode(dec, out, d, static_cast<int>(voice));
            pcm.insert(pcm.end(), out, out + n);
        } else if (code == 4) {
            for (std::size_t k = 0; k < voice; ++k) pcm.push_back(alaw_to_linear(d[k]));
        } else {
            for (std::size_t k = 0; k + 1 < voice; k += 2) pcm.push_back(static_cast<std::int16_t>(d[k] | d[k + 1] << 8));
        }
    }
    if (dec) g726_free(dec);
    return pcm;
}

struct SoundCase {
    int code;
    double minSnrDb;  // against the tone the line carries
};
class SimLineSound : public SimLineAdapterTest, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(SimLineSound, CarriesItsSourceCodedInTheLinesFormat) {
    const auto c = GetParam();
    config.sound.resize(2);
    config.sound[1].on = true;
    config.sound[1].source = SignalSource::tone(1000, 50);
    SimLineAdapter a(config);
    a.plug();
    LineStream s(a, clock);
    s.setCode(1, c.code);
    s.transmit(1, true);
    s.run(1000);
    const auto pcm = DecodeLine(s.packets, c.code);
    // One second at 8000 samples a second gives about 8000 samples. 7600 leaves room for packets
    // still in flight.
    ASSERT_GE(pcm.size(), 7600u);
    // Sample for sample the tone from the line's first sample on (the coder needs a moment).
    std::vector<std::int16_t> ref(pcm.size());
    for (std::size_t k = 0; k < ref.size(); ++k) ref[k] = SignalSource::tone(1000, 50).sample(k, 8000);
    // The first 800 samples (100 ms) are skipped while the coder settles. The tone at 50 % should
    // show as about 16383 at 1000 Hz, within 15 %.
    EXPECT_NEAR(test::componentAmplitude(pcm.data() + 800, 6400, 1000, 8000), 16383, 16383 * 0.15);
    // The signal-to-noise ratio is measured over samples 800 to 8000 against a tone computed from
    // sample 0, so the line must carry it in phase, not just at the right frequency.
    EXPECT_GT(test::snrDb(ref.data(), pcm.data(), 800, 7200), c.minSnrDb);
}

INSTANTIATE_TEST_SUITE_P(Codes, SimLineSound,
                         ::testing::Values(SoundCase{0, 15},   // G.726 32 kbit/s
                                           SoundCase{1, 10},   // 24 kbit/s
                                           SoundCase{2, 3},    // 16 kbit/s
                                           SoundCase{4, 30},   // A-law
                                           SoundCase{5, 80})); // 16-bit linear: exact

TEST_F(SimLineAdapterTest, HookScheduleGatesTheSoundAndVoiceActivityReportsItsPeak) {
    config.voxMs = 100;
    config.sound.resize(1);
    config.sound[0].on = true;
    config.sound[0].source = SignalSource::tone(440, 80);
    std::string err;
    // The schedule is given out of time order, yet the statuses come out off-hook at 200 ms and
    // on-hook at 600 ms, so it is applied by time.
    ASSERT_TRUE(SimLineAdapter::parseHook("600 onhook; 200 offhook", config.sound[0].hook, err)) << err;
    SimLineAdapter a(config);
    a.plug();
    LineStream s(a, clock);
    s.setCode(0, 5);
    s.transmit(0, true);
    s.run(1000);
    // Status 3 (off-hook) at 200 ms, status 1 (on-hook) at 600 ms, and a voice-activity report
    // every 100 ms of sound: silent while on-hook, the tone's 80 % while off-hook.
    std::vector<int> status, vox;
    // Each interrupt packet is a type byte, a length in the low five bits of the next byte, then
    // that many payload bytes. Stepping by 2 + len also skips acknowledgements, whose length is 0.
    for (std::size_t at = 0; at + 2 <= s.interrupt.size();) {
        const std::size_t len = s.interrupt[at + 1] & 0x1F;
        const std::uint8_t* d = s.interrupt.data() + at + 2;
        if (s.interrupt[at] == 0x7E) status.push_back(d[1]);
        if (s.interrupt[at] == 0x70) {
            EXPECT_EQ(len, 4u);
            vox.push_back(d[1]);
        }
        at += 2 + len;
    }
    EXPECT_EQ(status, (std::vector<int>{3, 1}));
    ASSERT_GE(vox.size(), 9u);
    // With reports every 100 ms, report 0 covers the on-hook start, reports 3 and 4 (300 to 500
    // ms) fall inside the off-hook window, and report 8 falls after 600 ms.
    EXPECT_EQ(vox[0], 0);
    EXPECT_EQ(vox[3], 80);
    EXPECT_EQ(vox[4], 80);
    EXPECT_EQ(vox[8], 0);
    const auto pcm = DecodeLine(s.packets, 5);
    ASSERT_GE(pcm.size(), 7600u);
    // At 8000 samples a second, 1500 samples end at 187.5 ms, before off-hook. Samples 1700 to
    // 4700 lie between 212 and 588 ms, and samples from 5000 start at 625 ms.
    EXPECT_EQ(test::rms(pcm.data(), 1500), 0.0);
    EXPECT_NEAR(test::componentAmplitude(pcm.data() + 1700, 3000, 440, 8000), 0.8 * 32767, 300);
    EXPECT_EQ(test::rms(pcm.data() + 5000, 2500), 0.0);
}

TEST_F(SimLineAdapterTest, LineSoundsFromTheMachineDescription) {
    qel::test::TempMachineRoot root;
    const auto d = HardwareDescription::parse(
        "[lineadapter]\nhwid = 7&snd&0&1\nlines = 2\nvox = 250\nsource0 = tone 440 50\n"
        "source1 = script 100 tone 800 90; 200 silence\nhook1 = 100 offhook; 5000 onhook\n"
        "[lineadapter]\nhwid = 7&snd&0&2\nsource0 = noise\nhook0 = 10 dance\nplugged = no\n");
    std::vector<std::string> errors;
    // Bad entries do not stop parsing: both adapters are still built. Each rejected key is
    // reported in errors, and here both belong to the second adapter.
    auto list = SimLineAdapter::fromDescription(d, root.path(), &errors);
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("source0"), std::string::npos);
    EXPECT_NE(errors[1].find("hook0"), std::string::npos);
    LineStream s(*list[0], clock);
    s.setCode(0, 4);
    s.transmit(0, true);
    s.run(500);
    const auto pcm = DecodeLine(s.packets, 4);
    ASSERT_GE(pcm.size(), 3800u);
    EXPECT_NEAR(test::componentAmplitude(pcm.data(), 3600, 440, 8000), 16383, 800);
}

// ---- what both kinds of adapter share ----

template <class Adapter>
class SimUsbAdapterKinds : public ::testing::Test {
protected:
    ManualClock clock{46000.5, false};
    ScopedClock scoped{clock};
};
struct KindName {
    template <class T>
    static std::string GetName(int) {
        // This gives readable suffixes to the typed test names instead of type indices.
        return std::is_same_v<T, SimLineAdapter> ? "Analog" : "Isdn";
    }
};
using AdapterKinds = ::testing::Types<SimLineAdapter, SimIsdnAdapter>;
TYPED_TEST_SUITE(SimUsbAdapterKinds, AdapterKinds, KindName);

TYPED_TEST(SimUsbAdapterKinds, RepliesAsToldAndAcknowledgesWhatAsksForIt) {
    using Reply = SimUsbAdapter::Reply;
    const typename TypeParam::Config config;
    // Writing 0x0F with the 0x80 flag asks for the version answer and then an acknowledgement.
    Bytes answer{0x80, 0x07};  // the version, then the acknowledgement the packet asked for
    answer.insert(answer.end(), config.version, config.version + 7);
    Bytes acked = answer;
    acked.insert(acked.end(), {0xE0, 0x00});
    const struct {
        const char* name;
        int command;  // -1: every command; 0: no rule
        Reply reply;
        Bytes now;    // what the host reads at once
        Bytes later;  // and 2 s later
    } cases[] = {
        {"as the firmware does", 0, Reply::Normal, acked, {}},
        {"refused with its code", 0x0F, Reply::Refuse, {0xE8, 0x01, 0x42}, {}},
        {"receive error, a rule for every command", -1, Reply::RxError, {0xEF, 0x00}, {}},
        {"silent", 0x0F, Reply::Silence, {}, {}},
        {"late, acknowledgement included", 0x0F, Reply::Delay, {}, acked},
        {"a rule for another command", 0x01, Reply::Refuse, acked, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TypeParam a(config);
        a.plug();
        HANDLE in = Open(a, "\\81"), out = Open(a, "\\02");
        // Each rule is given a 2000 ms delay and refusal code 0x42. Only the reply kinds that use
        // those values show them.
        if (c.command) a.setReply(c.command, c.reply, 1, 2000, 0x42);
        Write(out, {0x0F, 0x80});
        EXPECT_EQ(Read(in), c.now);
        this->clock.advanceMs(2000);
        // Only the delayed case gets anything after the 2000 ms, and it gets both the version
        // answer and the acknowledgement together.
        EXPECT_EQ(Read(in), c.later);
        // The rule was for one packet only.
        Write(out, {0x0F, 0x00});
        // The rule was spent on the first packet, so an unflagged 0x0F now gets the plain version
        // answer without an acknowledgement.
        EXPECT_EQ(Read(in), answer);
        a.clearReplies();
        CloseHandle(in);
        CloseHandle(out);
    }
}

// 16 lines over hours write millions of packets: the record keeps the newest, in order.
TYPED_TEST(SimUsbAdapterKinds, ALongRunKeepsOnlyTheMostRecentWrites) {
    TypeParam a(typename TypeParam::Config{});
    a.plug();
    HANDLE out = Open(a, "\\02");
    constexpr std::size_t kOlder = 100;
    constexpr std::size_t kTotal = kSimAdapterSentHistory + kOlder;
    // Neither kind answers 0x77, so nothing builds up on the interrupt pipe and no reads are
    // needed during the long loop.
    const auto packet = [](std::size_t k) {  // a command neither kind answers
        return Bytes{0x77, 0x02, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)};
    };
    for (std::size_t k = 0; k < kTotal; ++k) Write(out, packet(k));
    const auto commands = a.commands();
    ASSERT_EQ(commands.size(), kSimAdapterSentHistory);
    // Once the record is full, the oldest entries drop out first. After kOlder extra writes, the
    // first kept entry is packet(kOlder), and order is preserved.
    for (std::size_t i = 0; i < commands.size(); ++i) ASSERT_EQ(commands[i], packet(kOlder + i)) << i;
    const auto sent = a.sent();
    ASSERT_EQ(sent.size(), kSimAdapterSentHistory);
    EXPECT_EQ(sent.back().pipe, SimUsbAdapter::IntOut);
    EXPECT_EQ(sent.back().bytes, packet(kTotal - 1));
    // Clearing the sent record also empties the command list, and recording starts again from the
    // next write.
    a.clearSent();
    EXPECT_TRUE(a.commands().empty());
    Write(out, packet(1));
    EXPECT_EQ(a.commands(), std::vector<Bytes>{packet(1)});
    CloseHandle(out);
}

// The parameter writes kept for tests are bounded as well; the device still answers a read with
// the value last written to the address, however long ago.
TEST_F(SimLineAdapterTest, IsdnParameterRecordIsBoundedButTheValuesStay) {
    SimIsdnAdapter a(SimIsdnAdapter::Config{});
    a.plug();
    HANDLE in = Open(a, "\\81"), out = Open(a, "\\02");
    // This writes 0x5A to the address 9, 9, 9. Each param(k) below starts with 1, so none of the
    // later writes can land on that address.
    Write(out, {0x42, 0x04, 9, 9, 9, 0x5A});
    const auto param = [](std::size_t k) {
        return Bytes{1, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k >> 3)};
    };
    constexpr std::size_t kTotal = kSimAdapterSentHistory + 50;
    for (std::size_t k = 0; k < kTotal; ++k) {
        Bytes w{0x42, 0x04};
        const Bytes p = param(k);
        w.insert(w.end(), p.begin(), p.end());
        Write(out, w);
    }
    // Each of the kTotal + 1 parameter writes gets a 3-byte answer, and all of them are read back
    // in one large read.
    EXPECT_EQ(Read(in, 65536).size(), 3 * (kTotal + 1));  // one 0x80 answer each
    const auto writes = a.paramWrites();
    ASSERT_EQ(writes.size(), kSimAdapterSentHistory);
    EXPECT_EQ(writes.front(), param(50));
    EXPECT_EQ(writes.back(), param(kTotal - 1));
    Write(out, {0x43, 0x03, 9, 9, 9});
    // The write to 9, 9, 9 fell out of the bounded record long ago, but the read still answers its
    // value 0x5A.
    EXPECT_EQ(Read(in), (Bytes{0x80, 0x01, 0x5A}));
    // Clearing the record forgets the values too, as it always did.
    a.clearSent();
    EXPECT_TRUE(a.paramWrites().empty());
    Write(out, {0x43, 0x03, 9, 9, 9});
    // Once cleared, the address reads back 0x00.
    EXPECT_EQ(Read(in), (Bytes{0x80, 0x01, 0x00}));
    CloseHandle(in);
    CloseHandle(out);
}

TEST(SetupApiModule, CanBeMadeUnavailable) {
    EXPECT_NE(setupapi::Load(), nullptr);
    // Level 0 makes Load return nothing at all. Level 1 loads the module without
    // GetDeviceInterfaceDetailA. Level 2 has that function present again, which is where this test
    // leaves the module.
    setupapi::SetAvailability(0);
    EXPECT_EQ(setupapi::Load(), nullptr);
    setupapi::SetAvailability(1);
    ASSERT_NE(setupapi::Load(), nullptr);
    EXPECT_EQ(setupapi::Load()->GetDeviceInterfaceDetailA, nullptr);
    setupapi::SetAvailability(2);
    EXPECT_NE(setupapi::Load()->GetDeviceInterfaceDetailA, nullptr);
}

}  // namespace
}  // namespace qel::sim
