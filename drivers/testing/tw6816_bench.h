// A test bench for a driver of one function of the simulated TW6816 card: the stepped kernel
// with the driver under test loaded by its service name, the card's other function left
// unserved (its driver's allocations would count against the card's fault settings), the
// simulated clock, and the plugged cards and open handles cleaned up after each test. The
// kernel's fault log must stay empty.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    // Two threads open device n, use it and close it, `tries` times each (one with useA, the other
    // with useB). A thread whose open is refused waits for the other's close and tries again; a
    // thread whose open stays refused while the other neither holds nor closes the device gives
    // its remaining tries up. Gives how many opens succeeded (2 x tries when the device always
    // opens once it is free) and in how many of them both threads held the device at once. A
    // use reads what the device handed out: an address no longer mapped ends the test.
    struct OpenRace {
        int opened = 0;
        int together = 0;
    };
    OpenRace RaceOpens(int n, int tries, const std::function<void(HANDLE)>& useA,
                       const std::function<void(HANDLE)>& useB) {
        const std::string name = "\\\\.\\" + device_ + std::to_string(n);
        std::mutex m;
        std::condition_variable closed;
        int holders = 0, closing = 0, closes = 0, opened = 0, together = 0;  // under m
        auto run = [&](const std::function<void(HANDLE)>& use) {
            for (int k = 0; k < tries; ++k) {
                HANDLE h = INVALID_HANDLE_VALUE;
                // Refused while the device is free: only in the moment between the other
                // thread's open and its count, never for long.
                for (int refusedWhileFree = 0; refusedWhileFree < 100000;) {
                    std::unique_lock<std::mutex> lk(m);
                    const int seen = closes;
                    lk.unlock();
                    h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 1, nullptr, OPEN_EXISTING, 0, nullptr);
                    lk.lock();
                    if (h != INVALID_HANDLE_VALUE) {
                        ++opened;
                        if (holders++ > 0) ++together;
                        break;
                    }
                    if (holders + closing > 0) {
                        closed.wait(lk, [&] { return closes != seen; });
                    } else {
                        ++refusedWhileFree;
                        lk.unlock();
                        std::this_thread::yield();
                    }
                }
                if (h == INVALID_HANDLE_VALUE) return;
                use(h);
                {
                    std::lock_guard<std::mutex> lk(m);
                    --holders;
                    ++closing;
                }
                CloseHandle(h);
                {
                    std::lock_guard<std::mutex> lk(m);
                    --closing;
                    ++closes;
                }
                closed.notify_all();
            }
        };
        std::thread a(run, std::cref(useA)), b(run, std::cref(useB));
        a.join();
        b.join();
        return {opened, together};
    }
    // `times` times: a card plugged, device 0 opened and readied by prepare(h), then the card
    // unplugged while another thread sends requests (send(h) gives how many of them failed with
    // another error than "not ready"); the kernel's fault log must stay empty. Gives the count of
    // those other errors.
    int UnplugWhileRequesting(int times, const std::function<bool(HANDLE)>& prepare,
                              const std::function<int(HANDLE)>& send) {
        int otherErrors = 0;
        for (int k = 0; k < times; ++k) {
            auto card = std::make_unique<qel::sim::Tw6816Card>(qel::sim::Tw6816Config{.key = 5});
            card->plug();
            HANDLE h = Open(0);
            if (h == INVALID_HANDLE_VALUE || !prepare(h)) {
                ADD_FAILURE() << "unplug " << k << ": the device did not open or get ready";
                break;
            }
            std::atomic<int> sent{0};
            std::atomic<bool> done{false};
            std::thread user([&] {
                while (!done) {
                    otherErrors += send(h);
                    ++sent;
                }
            });
            while (sent < 1 + k % 3) std::this_thread::yield();
            card->unplug();  // stop now, removal at the close
            done = true;
            user.join();
            Close(h);
            card.reset();
            if (!wdm::faults().empty()) {
                ADD_FAILURE() << "unplug " << k << ": " << wdm::faults().front();
                break;
            }
        }
        return otherErrors;
    }

    // Reads one byte of every page of [address, address + bytes): a page that is not mapped ends
    // the test.
    static void Touch(std::uintptr_t address, std::size_t bytes) {
        for (std::size_t at = 0; at < bytes; at += 4096) (void)*reinterpret_cast<const volatile std::uint8_t*>(address + at);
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
