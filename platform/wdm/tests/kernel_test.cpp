// The simulated kernel and the class layer, through a small driver ("Echo") on a small bus
// device: names, buffered device control, file requests, plug and play, interrupts and DPCs,
// DMA into a common buffer seen through the user mapping, and the fault log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "wdm/kdf.h"
#include "wdm/machine.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/test_root.h"

namespace {

using namespace qel::kdf;

// Registers of the bus device: 0x00 status (bit 0 timer done; write 1 to clear), 0x04 mask,
// 0x08 timer in microseconds (at its end: DMA of the value register to the address register,
// then status bit 0), 0x0C DMA address, 0x10 DMA value.
class EchoChip : public wdm::BusDevice {
public:
    std::string serviceName() const override { return "Echo"; }
    std::string location() const override { return "echo chip"; }
    ULONG registerWindowLength() const override { return 0x20; }
    ULONG readRegister(ULONG off, int) override {
        std::lock_guard<std::mutex> lk(m_);
        return off < 0x20 ? regs_[off / 4] : 0;
    }
    void writeRegister(ULONG off, int, ULONG v) override {
        std::lock_guard<std::mutex> lk(m_);
        if (off == 0x00) regs_[0] &= ~v;
        else regs_[off / 4] = v;
        if (off == 0x08) fireAt_ = qel::clock().monotonicNs() + std::int64_t(v) * 1000;
    }
    bool interruptAsserted() override {
        bool high;
        {
            std::lock_guard<std::mutex> lk(m_);
            high = (regs_[0] & regs_[1]) != 0 || stuck_;
        }
        // Another thread's turn right after this look at the line.
        if (afterLook_) std::exchange(afterLook_, nullptr)();
        return high;
    }
    std::int64_t advance(std::int64_t until) override {
        std::lock_guard<std::mutex> lk(m_);
        if (fireAt_ < 0 || fireAt_ > until) return until;
        const std::uint32_t value = regs_[4];
        dmaOk_ = wdm::physicalWrite(regs_[3], {reinterpret_cast<const std::uint8_t*>(&value), 4});
        regs_[0] |= 1;
        const std::int64_t t = fireAt_;
        fireAt_ = -1;
        return t;
    }
    std::mutex m_;
    std::uint32_t regs_[8] = {};
    std::int64_t fireAt_ = -1;
    bool dmaOk_ = false;
    bool stuck_ = false;
    std::function<void()> afterLook_;
};

constexpr ULONG kIoctlEcho = wdm::CTL_CODE(wdm::FILE_DEVICE_UNKNOWN, 0x800, wdm::METHOD_BUFFERED, wdm::FILE_ANY_ACCESS);
constexpr ULONG kIoctlOversize = kIoctlEcho + 4;
constexpr ULONG kIoctlArm = kIoctlEcho + 8;  // {delay us, value}: answers {user address, counts}
constexpr ULONG kIoctlPeek = kIoctlEcho + 12;

std::atomic<int> g_creates, g_cleanups, g_closes, g_dpcs, g_isrs, g_unloads, g_controls;
std::atomic<bool> g_claim{true};
ULONG g_breakOnEntry = 7;

class EchoDevice : public PnpDevice {
public:
    EchoDevice(Driver& d, PDEVICE_OBJECT pdo, int unit)
        : PnpDevice(d, pdo, "EchoDevice" + std::to_string(unit), "Echo" + std::to_string(unit), wdm::FILE_DEVICE_UNKNOWN),
          queue_([this](Request r) { StartIo(r); }) {
        if (NT_SUCCESS(dma_.Initialize(Pdo(), 4096))) buffer_.Allocate(dma_, 4096);
    }
    ~EchoDevice() override {
        buffer_.Free();
        dma_.Release();
    }
    NTSTATUS Create(Request r) override {
        ++g_creates;
        user_ = buffer_.MapToUser();
        return r.Complete(STATUS_SUCCESS);
    }
    NTSTATUS CleanUp(Request r) override {
        ++g_cleanups;
        queue_.CleanUp(r.FileObject());
        return r.Complete(STATUS_SUCCESS);
    }
    NTSTATUS Close(Request r) override {
        ++g_closes;
        buffer_.UnmapFromUser();
        return r.Complete(STATUS_SUCCESS);
    }
    NTSTATUS DeviceControl(Request r) override {
        ++g_controls;
        return queue_.QueueIrp(r);
    }
    NTSTATUS OnStartDevice(Request r) override {
        NTSTATUS st = regs_.Initialize(r.Resources(), 0);
        if (!NT_SUCCESS(st)) return st;
        st = irq_.Connect(r.Resources(), 0, [this] { return Isr(); });
        if (!NT_SUCCESS(st)) regs_.Invalidate();
        dpc_.Setup([] { ++g_dpcs; });
        return st;
    }
    NTSTATUS OnStopDevice(Request) override {
        irq_.Disconnect();
        regs_.Invalidate();
        return STATUS_SUCCESS;
    }
    NTSTATUS OnRemoveDevice(Request r) override { return OnStopDevice(r); }

private:
    bool Isr() {
        ++g_isrs;
        if (!g_claim) return false;
        const ULONG st = regs_.ReadU32(0x00) & regs_.ReadU32(0x04);
        regs_.WriteU32(0x00, st);
        dpc_.Request();
        return st != 0;
    }
    void StartIo(Request r) {
        std::uint8_t* b = r.Buffer();
        switch (r.IoctlCode()) {
        case kIoctlEcho: {
            std::reverse(b, b + r.InputLength());
            r.Complete(STATUS_SUCCESS, r.InputLength());
            break;
        }
        case kIoctlOversize: r.Complete(STATUS_SUCCESS, r.OutputLength() + 8); break;
        case kIoctlArm: {
            ULONG in[2];
            std::memcpy(in, b, 8);
            regs_.WriteU32(0x0C, buffer_.LogicalAddress());
            regs_.WriteU32(0x10, in[1]);
            regs_.WriteU32(0x04, 1);
            regs_.WriteU32(0x08, in[0]);
            const std::uint64_t user = reinterpret_cast<std::uintptr_t>(user_);
            std::memcpy(b, &user, 8);
            r.Complete(STATUS_SUCCESS, 8);
            break;
        }
        case kIoctlPeek: regs_.ReadU32(0x40); r.Complete(STATUS_SUCCESS); break;  // past the window
        default: r.Complete(STATUS_INVALID_PARAMETER);
        }
        queue_.StartNext();
    }

    DriverManagedQueue queue_;
    MemoryRange regs_;
    Interrupt irq_;
    Dpc dpc_;
    DmaAdapter dma_;
    CommonBuffer buffer_;
    void* user_ = nullptr;
};

class EchoDriver : public Driver {
public:
    ~EchoDriver() override { ++g_unloads; }
    NTSTATUS DriverEntry(const std::string& path) override {
        g_breakOnEntry = 0;
        RegistryKey(path, "Parameters").QueryValue("BreakOnEntry", g_breakOnEntry);
        return STATUS_SUCCESS;
    }
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override {
        auto* d = new EchoDevice(*this, pdo, units_);
        if (!NT_SUCCESS(d->ConstructorStatus())) {
            delete d;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ++units_;
        return STATUS_SUCCESS;
    }

private:
    int units_ = 0;
};

QEL_DRIVER_MODULE(EchoDriver)

class Kernel : public ::testing::Test {
protected:
    void SetUp() override {
        wdm::registerDriverModule("Echo", &DriverEntry);
        wdm::setRunMode(wdm::RunMode::Stepped);
        wdm::clearFaults();
        g_creates = g_cleanups = g_closes = g_dpcs = g_isrs = g_unloads = 0;
        g_claim = true;
    }
    void TearDown() override {
        wdm::unplugAll();
        EXPECT_TRUE(wdm::faults().empty()) << wdm::faults().front();
        wdm::clearFaults();
    }
    int Plug(std::shared_ptr<EchoChip>* out = nullptr) {
        auto chip = std::make_shared<EchoChip>();
        if (out) *out = chip;
        return wdm::plugDevice(chip);
    }
    HANDLE Open(const char* name) {
        return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    BOOL Control(HANDLE h, ULONG code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& got) {
        return DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &got, nullptr);
    }
    qel::test::TempMachineRoot root_;
    qel::ManualClock clock_;
    qel::ScopedClock scoped_{clock_};
};

TEST_F(Kernel, DevicesAreNamedInReportOrderAndOpenThroughTheirLinks) {
    ASSERT_NE(Plug(), 0);
    ASSERT_NE(Plug(), 0);
    for (const char* name : {"\\\\.\\Echo0", "\\\\.\\echo1"}) {
        HANDLE h = Open(name);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        CloseHandle(h);
    }
    EXPECT_EQ(Open("\\\\.\\Echo2"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(g_creates, 2);
    EXPECT_EQ(g_cleanups, 2);
    EXPECT_EQ(g_closes, 2);
}

TEST_F(Kernel, BufferedControlSharesOneSystemBufferAndRefusesByStatus) {
    ASSERT_NE(Plug(), 0);
    HANDLE h = Open("\\\\.\\Echo0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::uint8_t in[4] = {1, 2, 3, 4};
    std::uint8_t out[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(Control(h, kIoctlEcho, in, 4, out, 8, got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[3], 1);
    EXPECT_FALSE(Control(h, kIoctlEcho + 0x40, in, 4, out, 8, got));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CloseHandle(h);
}

// A buffered request's system buffer is as large as the request claims: one that claims more
// than the kernel gives is refused before anything is allocated and never reaches the driver,
// whatever memory stands behind the caller's pointer (here far less than claimed).
TEST_F(Kernel, ARequestClaimingMoreThanTheLargestSystemBufferIsRefusedBeforeTheDriver) {
    ASSERT_NE(Plug(), 0);
    HANDLE h = Open("\\\\.\\Echo0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    constexpr DWORD kBound = wdm::kMaxSystemBufferBytes;
    std::vector<std::uint8_t> in(kBound, 7), out(kBound, 0);
    enum Kind { ControlIn, ControlOut, Read, Write };
    const struct Case {
        Kind kind;
        DWORD claimed;
        bool refused;
    } cases[] = {
        {ControlOut, 0xFFFFFFFFu, true}, {ControlIn, 0xFFFFFFFFu, true}, {Read, 0xFFFFFFFFu, true},
        {Write, 0xFFFFFFFFu, true},      {ControlOut, kBound + 1, true}, {ControlIn, kBound + 1, true},
        {Read, kBound + 1, true},        {Write, kBound + 1, true},      {ControlOut, kBound, false},
        {ControlIn, kBound, false},      {Read, kBound, false},          {Write, kBound, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", " << c.claimed << " bytes");
        const int before = g_controls;
        DWORD got = 12345;
        SetLastError(0);
        BOOL ok = FALSE;
        switch (c.kind) {
        case ControlIn: ok = Control(h, kIoctlEcho, in.data(), c.claimed, out.data(), c.refused ? 4 : kBound, got); break;
        case ControlOut: ok = Control(h, kIoctlEcho, in.data(), 4, out.data(), c.claimed, got); break;
        case Read: ok = ReadFile(h, out.data(), c.claimed, &got, nullptr); break;
        case Write: ok = WriteFile(h, in.data(), c.claimed, &got, nullptr); break;
        }
        if (c.refused) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(g_controls, before) << "the driver saw it";
        } else if (c.kind == ControlIn || c.kind == ControlOut) {
            // The echo driver answers its input reversed.
            EXPECT_TRUE(ok);
            EXPECT_EQ(got, c.kind == ControlIn ? kBound : 4u);
            EXPECT_EQ(g_controls, before + 1);
        } else {
            // Reaches the driver, which takes no reads or writes.
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
        }
    }
    // The file works on.
    const std::uint8_t four[4] = {1, 2, 3, 4};
    std::uint8_t back[4] = {};
    DWORD got = 0;
    EXPECT_TRUE(Control(h, kIoctlEcho, four, 4, back, 4, got));
    EXPECT_EQ(back[0], 4);
    CloseHandle(h);
}

TEST_F(Kernel, AnAnswerLongerThanTheRoomIsAFaultAndIsCut) {
    ASSERT_NE(Plug(), 0);
    HANDLE h = Open("\\\\.\\Echo0");
    std::uint8_t out[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(Control(h, kIoctlOversize, nullptr, 0, out, 4, got));
    EXPECT_EQ(got, 4u);
    ASSERT_EQ(wdm::faults().size(), 1u);
    EXPECT_NE(wdm::faults()[0].find("12 bytes into 4 bytes"), std::string::npos) << wdm::faults()[0];
    wdm::clearFaults();
    CloseHandle(h);
}

TEST_F(Kernel, InterruptDmaAndDpcRunWhenTheClockReachesThem) {
    ASSERT_NE(Plug(), 0);
    HANDLE h = Open("\\\\.\\Echo0");
    const ULONG arm[2] = {1000, 0xC0FFEE11u};
    std::uint64_t user = 0;
    DWORD got = 0;
    ASSERT_TRUE(Control(h, kIoctlArm, arm, 8, &user, 8, got));
    ASSERT_NE(user, 0u);
    EXPECT_LT(user, 0x100000000ull) << "a user address fits 32 bits";
    clock_.advanceNs(500'000);
    wdm::runPending();
    EXPECT_EQ(g_isrs, 0);
    clock_.advanceNs(500'000);
    wdm::runPending();
    EXPECT_EQ(g_isrs, 1);
    EXPECT_EQ(g_dpcs, 1);
    // The chip wrote into the common buffer; the opener sees it through its own mapping.
    std::uint32_t seen = 0;
    std::memcpy(&seen, reinterpret_cast<void*>(static_cast<std::uintptr_t>(user)), 4);
    EXPECT_EQ(seen, 0xC0FFEE11u);
    CloseHandle(h);
}

TEST_F(Kernel, DriverFaultsGoToTheLog) {
    std::shared_ptr<EchoChip> chip;
    ASSERT_NE(Plug(&chip), 0);
    HANDLE h = Open("\\\\.\\Echo0");
    DWORD got = 0;
    ASSERT_TRUE(Control(h, kIoctlPeek, nullptr, 0, nullptr, 0, got));
    g_claim = false;
    const ULONG arm[2] = {10, 1};
    std::uint64_t user = 0;
    ASSERT_TRUE(Control(h, kIoctlArm, arm, 8, &user, 8, got));
    clock_.advanceMs(1);
    wdm::runPending();
    const auto f = wdm::faults();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NE(f[0].find("outside every register window"), std::string::npos);
    EXPECT_NE(f[1].find("not claimed"), std::string::npos);
    wdm::clearFaults();
    CloseHandle(h);
}

// A driver that masks its interrupt (under the interrupt's lock) just after the kernel saw the
// line high: the ISR rightly leaves it, and the line must stay in service for the next one.
TEST_F(Kernel, AnInterruptMaskedBeforeItsIsrRunsLeavesTheLineInService) {
    std::shared_ptr<EchoChip> chip;
    ASSERT_NE(Plug(&chip), 0);
    HANDLE h = Open("\\\\.\\Echo0");
    const ULONG arm[2] = {10, 1};
    std::uint64_t user = 0;
    DWORD got = 0;
    ASSERT_TRUE(Control(h, kIoctlArm, arm, 8, &user, 8, got));
    chip->afterLook_ = [&] {
        std::lock_guard<std::mutex> lk(chip->m_);
        chip->regs_[1] = 0;
    };
    clock_.advanceMs(1);
    wdm::runPending();
    EXPECT_TRUE(wdm::faults().empty()) << wdm::faults().front();
    const int isrs = g_isrs;

    ASSERT_TRUE(Control(h, kIoctlArm, arm, 8, &user, 8, got));  // unmasks and arms again
    clock_.advanceMs(1);
    wdm::runPending();
    EXPECT_EQ(g_isrs, isrs + 1) << "the line still delivers";
    EXPECT_EQ(g_dpcs, 1);
    CloseHandle(h);
}

TEST_F(Kernel, RemovalWaitsForTheLastFileAndUnloadsTheDriver) {
    const int id = Plug();
    ASSERT_NE(id, 0);
    HANDLE h = Open("\\\\.\\Echo0");
    wdm::unplugDevice(id);
    EXPECT_EQ(g_unloads, 0);
    EXPECT_EQ(Open("\\\\.\\Echo0"), INVALID_HANDLE_VALUE) << "a device on its way out takes no new opener";
    CloseHandle(h);
    EXPECT_EQ(g_unloads, 1);
    // Loaded afresh, the driver numbers from 0 again.
    ASSERT_NE(Plug(), 0);
    HANDLE again = Open("\\\\.\\Echo0");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(Kernel, ServiceParametersAndPerformanceCounter) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Echo\\Parameters", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    RegSetValueExA(k, "BreakOnEntry", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegCloseKey(k);
    ASSERT_NE(Plug(), 0);
    EXPECT_EQ(g_breakOnEntry, 1u);

    std::int64_t freq = 0;
    const std::int64_t a = wdm::KeQueryPerformanceCounter(&freq);
    clock_.advanceMs(20);
    EXPECT_EQ(wdm::KeQueryPerformanceCounter(nullptr) - a, freq / 50);
}

TEST_F(Kernel, AllocationFailuresAreTheDriversToHandle) {
    wdm::failCommonBuffers(1);
    ASSERT_NE(Plug(), 0);  // the device starts without its buffer
    HANDLE h = Open("\\\\.\\Echo0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// A handle closed while another thread still sends requests on it, on a device that is being
// removed: each request is served before the close or refused after it, so the removal that
// follows the close never meets one in the driver.
TEST_F(Kernel, RequestsRacingTheLastCloseNeverReachARemovedDevice) {
    int wrong = 0;
    for (int k = 0; k < 300; ++k) {
        const int id = Plug();
        ASSERT_NE(id, 0);
        HANDLE h = Open("\\\\.\\Echo0");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::atomic<int> sent{0};
        std::thread user([&] {
            const std::uint8_t in[4] = {1, 2, 3, 4};
            std::uint8_t out[4];
            for (;;) {
                DWORD got = 0;
                const bool ok = Control(h, kIoctlEcho, in, 4, out, 4, got);
                if (!ok && GetLastError() == ERROR_INVALID_HANDLE) return;
                wrong += ok ? out[0] != 4 : 1;
                ++sent;
            }
        });
        while (sent < k % 4) std::this_thread::yield();
        wdm::unplugDevice(id);  // stop now, removal at the close
        CloseHandle(h);
        user.join();
        ASSERT_EQ(g_unloads, k + 1) << "removed and unloaded at the close";
    }
    EXPECT_EQ(wrong, 0);
}

// A device whose driver module is nowhere stays on the bus unserved; the process is told so once
// on stderr, as of every module looked for by name and not found, however often such a device
// is plugged.
TEST_F(Kernel, AMissingDriverModuleIsSaidOnceOnStderr) {
    struct Orphan : EchoChip {
        std::string serviceName() const override { return "Nosuchcap"; }
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(wdm::plugDevice(std::make_shared<Orphan>()), 0);
    EXPECT_EQ(wdm::plugDevice(std::make_shared<Orphan>()), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string line = "qel: module Nosuchcap not found";
    const auto first = said.find(line);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "once: " << said;
}

}  // namespace
