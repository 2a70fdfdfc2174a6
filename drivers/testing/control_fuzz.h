// Any bytes as a run of device-control requests to one driver of the simulated TW6816 card: the
// driver loaded by the stepped kernel, one card plugged, the device opened afresh for each
// input. The input is read as records {code, input length, output length, clock step, input
// bytes}: the code one of the driver's own, or just past them; the clock step moves the chip
// (and its interrupts) on by up to 255 ms. A fault the kernel logs against the driver (an answer
// longer than its room, a request left uncompleted, a register outside the window ...) stops the
// run; a line cut off for an interrupt nobody enabled is the input's doing (the register codes
// reach the mask) and is not the driver's fault.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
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

class ControlFuzz {
public:
    using EntryPoint = wdm::NTSTATUS (*)(wdm::PDRIVER_OBJECT, const char*);

    ControlFuzz(const char* service, EntryPoint entry, const char* other, std::string device, std::uint32_t firstCode,
                std::uint32_t codes)
        : device_(std::move(device)), firstCode_(firstCode), codes_(codes) {
        wdm::registerDriverModule(service, entry);
        wdm::registerDriverModule(other, &NoDriver);
        wdm::setRunMode(wdm::RunMode::Stepped);
        card_ = std::make_unique<qel::sim::Tw6816Card>(qel::sim::Tw6816Config{});
        card_->plug();
    }

    void Run(const std::uint8_t* data, std::size_t size) {
        const std::string name = "\\\\.\\" + device_;
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 1, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) Fail("the device did not open");
        std::vector<std::uint8_t> out;
        for (std::size_t at = 0; at + 4 <= size;) {
            const std::uint32_t code = firstCode_ + 4 * (data[at] % (codes_ + 1));
            const std::uint32_t in = data[at + 1];
            const std::uint32_t room = data[at + 2] * 2u;
            const std::uint8_t step = data[at + 3];
            at += 4;
            std::vector<std::uint8_t> input(data + at, data + at + std::min<std::size_t>(in, size - at));
            at += input.size();
            out.assign(room, 0xEE);
            DWORD got = 0;
            DeviceIoControl(h, code, input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                            out.empty() ? nullptr : out.data(), room, &got, nullptr);
            if (got > room) Fail("an answer longer than its room");
            if (step) {
                clock_.advanceMs(step);
                wdm::runPending();
            }
        }
        CloseHandle(h);
        for (const auto& f : wdm::faults())
            if (f.find("line cut off") == std::string::npos) Fail(f.c_str());
        wdm::clearFaults();
    }

private:
    static wdm::NTSTATUS NoDriver(wdm::PDRIVER_OBJECT, const char*) { return wdm::STATUS_UNSUCCESSFUL; }
    [[noreturn]] static void Fail(const char* what) {
        std::fprintf(stderr, "driver fault: %s\n", what);
        __builtin_trap();
    }

    qel::test::TempMachineRoot root_;
    qel::ManualClock clock_;
    qel::ScopedClock scoped_{clock_};
    std::unique_ptr<qel::sim::Tw6816Card> card_;
    std::string device_;
    std::uint32_t firstCode_;
    std::uint32_t codes_;
};

}  // namespace qel::test
