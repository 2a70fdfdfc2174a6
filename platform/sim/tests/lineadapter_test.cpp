// The simulated phone-line adapter through the platform's device interface enumeration and
// device files, as the adapter library reaches it.
#include "sim/lineadapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "win/clock.h"
#include "win/devio.h"
#include "win/setupapi.h"
#include "win/sync.h"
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
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &need, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<char> mem(need);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(mem.data());
        detail->cbSize = 5;
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &d, detail, need, nullptr, nullptr));
        out.emplace_back(mem.data() + 4);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

HANDLE Open(const SimLineAdapter& a, const char* pipe) {
    return CreateFileA((a.devicePath() + pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

void Write(HANDLE h, const Bytes& b) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &n, nullptr));
    ASSERT_EQ(n, b.size());
}

Bytes Read(HANDLE h, std::size_t max = 1024) {
    Bytes b(max);
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, b.data(), static_cast<DWORD>(max), &n, nullptr));
    b.resize(n);
    return b;
}

class SimLineAdapterTest : public ::testing::Test {
protected:
    ManualClock clock{46000.5, false};
    ScopedClock scoped{clock};
    SimLineAdapter::Config config;
};

TEST_F(SimLineAdapterTest, AppearsAndDisappearsAmongTheDeviceInterfaces) {
    SimLineAdapter a(config);
    EXPECT_TRUE(InterfacePaths().empty());
    a.plug();
    ASSERT_EQ(InterfacePaths(), std::vector<std::string>{a.devicePath()});
    EXPECT_EQ(a.devicePath(), "\\\\?\\usb#vid_0400&pid_5429#5&1a2b3c&0&1#{0cc25180-67e9-11d5-a3ed-006052059de4}");
    // A set keeps what was present when it was opened.
    HDEVINFO set = SetupDiGetClassDevsA(&kLineAdapterInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    a.unplug();
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kLineAdapterInterface, 0, &d));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_TRUE(InterfacePaths().empty());
    EXPECT_EQ(Open(a, "\\81"), INVALID_HANDLE_VALUE);
}

TEST_F(SimLineAdapterTest, EndpointsOpenExclusivelyByName) {
    SimLineAdapter a(config);
    a.plug();
    HANDLE in = Open(a, "\\81");
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(a, "\\81"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Open(a, "\\85"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Letter case of the path does not matter.
    std::string upper = a.devicePath() + "\\02";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    HANDLE out = CreateFileA(upper.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    CloseHandle(in);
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
    Write(out, {0xA5, 0x81, 0xFF});
    EXPECT_EQ(Read(in), (Bytes{0xE0, 0x00}));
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
    a.setReply(0x10, SimLineAdapter::Reply::Refuse, 1, 0, 0x42);
    a.setReply(0x11, SimLineAdapter::Reply::RxError, 1);
    a.setReply(0x13, SimLineAdapter::Reply::Silence, 1);
    a.setReply(0x0F, SimLineAdapter::Reply::Delay, 1, 2000);
    Write(out, {0x10, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Write(out, {0x11, 0x82, 0, 1});
    Write(out, {0x13, 0x91, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    Write(out, {0x0F, 0x00});
    EXPECT_EQ(Read(in), (Bytes{0xE8, 0x01, 0x42, 0xEF, 0x00}));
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
    Write(out, {0x10, 0x89, 1, 0, 0x08, 1, 0, 0, 0, 0, 0});  // line 1, device code 1: 60 voice bytes at 3000/s
    Write(out, {0x11, 0x82, 1, 1});
    EXPECT_TRUE(Read(bulk, 4096).empty());
    clock.advanceMs(100);  // 20 ms a packet
    Bytes b = Read(bulk, 65472);
    ASSERT_EQ(b.size(), 5 * 64u);
    for (std::uint32_t k = 0; k < 5; ++k) {
        const std::uint8_t* p = b.data() + 64 * k;
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(p[1], 1);
        EXPECT_EQ(p[2] | p[3] << 8, static_cast<int>(k));
    }
    clock.advanceMs(100);
    a.truncateNextBulkPacket(30);
    EXPECT_EQ(Read(bulk, 65472).size(), 4 * 64u + 30);
    a.flagOverflow(1);
    clock.advanceMs(20);
    b = Read(bulk, 128);
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(b[1], 0x81);
    EXPECT_EQ(a.packetsSent(1), 11u);
    CloseHandle(out);
    CloseHandle(bulk);
}

TEST_F(SimLineAdapterTest, StalledTransferEndsByCancelWithoutTouchingTheBuffer) {
    SimLineAdapter a(config);
    a.plug();
    HANDLE in = Open(a, "\\81");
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
    EXPECT_FALSE(GetOverlappedResult(in, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_TRUE(CancelIo(in));
    EXPECT_FALSE(GetOverlappedResult(in, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    a.stall(SimLineAdapter::IntIn, false);  // the device would answer now: too late for that read
    for (std::uint8_t x : buf) EXPECT_EQ(x, 0xAA);
    EXPECT_EQ(Read(in), (Bytes{0x7E, 0x02, 0, 1}));
    CloseHandle(ov.hEvent);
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
    EXPECT_FALSE(ReadFile(in, buf, sizeof buf, &n, &ov));
    a.unplug();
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
    a.failWrites(SimLineAdapter::IntOut, 1);
    EXPECT_FALSE(WriteFile(out2, cmd, 2, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_TRUE(WriteFile(out2, cmd, 2, &n, nullptr));
    for (HANDLE h : {in, out, out2, ov.hEvent}) CloseHandle(h);
}

TEST_F(SimLineAdapterTest, ReadFromTheMachineDescription) {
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
    EXPECT_EQ(Read(in), (Bytes{0x80, 0x07, 3, 0x04, 0x01, 5, 6, 0xD7, 0x07, 0x80, 0x02, 8, 0}));
    CloseHandle(in);
    CloseHandle(out);
}

TEST_F(SimLineAdapterTest, TheMachineDescriptionsAdaptersAppearByThemselves) {
    qel::test::TempMachineRoot root;
    EXPECT_TRUE(InterfacePaths().empty());
    const auto file = root.path() / kHardwareFileName;
    {
        std::ofstream(file) << "[lineadapter]\nhwid = 9&desc&0&1\nlines = 2\n";
    }
    const std::string path = std::string(kLineAdapterPathPrefix) + "9&desc&0&1#{0cc25180-67e9-11d5-a3ed-006052059de4}";
    ASSERT_EQ(InterfacePaths(), std::vector<std::string>{path});
    HANDLE in = CreateFileA((path + "\\81").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE out = CreateFileA((path + "\\02").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    Write(out, {0x01, 0x00});
    EXPECT_EQ(Read(in), (Bytes{0x80, 0x02, 2, 0}));
    // A changed description replaces the adapters: this one is now unplugged.
    {
        std::ofstream(file) << "[lineadapter]\nhwid = 9&desc&0&1\nplugged = no\n";
    }
    EXPECT_TRUE(InterfacePaths().empty());
    DWORD n = 0;
    const std::uint8_t cmd[2] = {0x01, 0x00};
    EXPECT_FALSE(WriteFile(out, cmd, 2, &n, nullptr));
    CloseHandle(in);
    CloseHandle(out);
}

TEST(SetupApiModule, CanBeMadeUnavailable) {
    EXPECT_NE(setupapi::Load(), nullptr);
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
