// A test bench for a driver of one function of the simulated TW6816 card: the stepped kernel
// with the driver under test loaded by its service name, the card's other function left
// unserved (its driver's allocations would count against the card's fault settings), the
// simulated clock, and the plugged cards and open handles cleaned up after each test. The
// kernel's fault log must stay empty.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/tw6816.h"
#include "wdm/machine.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/sync.h"
#include "win/test_root.h"

namespace qel::test {

// One device-control answer: success, bytes returned, the error and the output buffer (filled
// with 0xEE before the call, so untouched bytes show).
struct IoAnswer {
    bool ok = false;
    DWORD bytes = 0;
    DWORD error = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t word(std::size_t i) const {
        std::uint32_t v = 0;
        std::memcpy(&v, data.data() + 4 * i, 4);
        return v;
    }
};

class Tw6816DriverBench : public ::testing::Test {
protected:
    using EntryPoint = wdm::NTSTATUS (*)(wdm::PDRIVER_OBJECT, const char*);

    // service: the driver under test, served by entry; its devices are "<device><unit>".
    // other: the card's other function, which no driver serves.
    Tw6816DriverBench(std::string service, EntryPoint entry, std::string other, std::string device)
        : service_(std::move(service)), entry_(entry), other_(std::move(other)), device_(std::move(device)) {}

    void SetUp() override {
        wdm::registerDriverModule(service_, entry_);
        wdm::registerDriverModule(other_, &NoDriver);
        wdm::setRunMode(wdm::RunMode::Stepped);
        wdm::clearFaults();
    }
    void TearDown() override {
        for (HANDLE h : handles_) CloseHandle(h);
        cards_.clear();
        EXPECT_TRUE(wdm::faults().empty()) << wdm::faults().front();
        wdm::clearFaults();
    }

    qel::sim::Tw6816Card& AddCard(qel::sim::Tw6816Config c = {}) {
        cards_.push_back(std::make_unique<qel::sim::Tw6816Card>(c));
        cards_.back()->plug();
        return *cards_.back();
    }
    HANDLE Open(int n) {
        const std::string name = "\\\\.\\" + device_ + std::to_string(n);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 1, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
        return h;
    }
    void Close(HANDLE h) {
        CloseHandle(h);
        std::erase(handles_, h);
    }
    IoAnswer Control(HANDLE h, std::uint32_t code, const void* in, std::size_t inSize, DWORD outSize) {
        IoAnswer a;
        a.data.assign(outSize, 0xEE);
        SetLastError(0);
        a.ok = DeviceIoControl(h, code, const_cast<void*>(in), static_cast<DWORD>(inSize), a.data.data(), outSize,
                               &a.bytes, nullptr) != 0;
        a.error = a.ok ? 0 : GetLastError();
        return a;
    }
    // Advances the clock by ms in steps of step ms, serving what falls due after each, as the
    // free-running kernel would.
    void Run(std::int64_t ms, std::int64_t step) {
        for (std::int64_t i = 0; i < ms; i += step) {
            clock_.advanceMs(std::min<std::int64_t>(step, ms - i));
            wdm::runPending();
        }
    }

    qel::test::TempMachineRoot root_;
    qel::ManualClock clock_;
    qel::ScopedClock scoped_{clock_};
    std::vector<std::unique_ptr<qel::sim::Tw6816Card>> cards_;
    std::vector<HANDLE> handles_;

private:
    static wdm::NTSTATUS NoDriver(wdm::PDRIVER_OBJECT, const char*) { return wdm::STATUS_UNSUCCESSFUL; }
    std::string service_;
    EntryPoint entry_;
    std::string other_;
    std::string device_;
};

}  // namespace qel::test
