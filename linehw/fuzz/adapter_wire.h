// The fuzz targets' USB adapter on a wire of their own: a device in the adapters' path namespace
// whose interrupt and bulk reads hand out the fuzz input's bytes, and whose writes take (or
// refuse) what the adapter sends. The adapter opens its pipes there and runs its own worker
// step, so the whole packet loop is fuzzed as the worker runs it: short and long packets split
// across reads, acknowledgements written back, oversized long packets, the bulk stream, the
// state steps of the start sequence and their time-outs, failed writes and the restart after.
//
// Input: byte 0 picks the state the adapter is put in after a fresh start; then records of an
// operation byte and a length byte followed by their bytes; the adapter takes one worker step
// after each record (unless op & 8) and a few more at the end while bytes are left on the wire:
//   op & 3 == 0  one interrupt read of the length's bytes
//   op & 3 == 1  bytes for the bulk pipe (the length times 16 when op & 4)
//   op & 3 == 2  time passes: the length times 10 ms
//   op & 3 == 3  the next write fails; with op & 4 instead a firmware upload of an image of the
//                length's bytes (its answers come from the interrupt reads before it)
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "uRkUsb.h"
#include "uRoot.h"
#include "win/clock.h"
#include "win/devio.h"

namespace qel::linehw::fuzzwire {

inline constexpr const char* kHwId = "fuzz-1";
inline constexpr DWORD kIdleHoldMs = 100;  // an interrupt read with nothing to say

struct Wire {
    std::mutex m;
    std::deque<std::vector<std::uint8_t>> interrupt;  // one device read each
    std::vector<std::uint8_t> bulk;
    std::size_t bulkAt = 0;
    int failWrites = 0;
    std::uint64_t written = 0;  // bytes the adapter wrote, so the writes are not optimised away

    void Clear() {
        std::lock_guard<std::mutex> lk(m);
        interrupt.clear();
        bulk.clear();
        bulkAt = 0;
        failWrites = 0;
    }
    bool Empty() {
        std::lock_guard<std::mutex> lk(m);
        return interrupt.empty() && bulkAt >= bulk.size();
    }
};

inline Wire& TheWire() {
    static Wire w;
    return w;
}

// One endpoint of the device. Every transfer ends at once: an interrupt read with nothing on the
// wire completes empty after the time the device holds such a read (the clock moves by it).
class Endpoint : public devio::DeviceFile {
public:
    explicit Endpoint(std::string name) : name_(std::move(name)) {}
    void read(const std::shared_ptr<devio::IoRequest>& io) override {
        Wire& w = TheWire();
        std::unique_lock<std::mutex> lk(w.m);
        if (name_ == "81" && w.interrupt.empty()) {
            lk.unlock();
            Sleep(kIdleHoldMs);
            io->completeRead({});
            return;
        }
        std::vector<std::uint8_t> out;
        if (name_ == "81" && !w.interrupt.empty()) {  // interrupt in: one device read
            std::vector<std::uint8_t>& front = w.interrupt.front();
            const std::size_t n = std::min<std::size_t>(front.size(), io->length());
            out.assign(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
            if (front.empty()) w.interrupt.pop_front();
        } else if (name_ == "83") {  // bulk in: as much of the bulk bytes as asked for
            const std::size_t n = std::min<std::size_t>(w.bulk.size() - w.bulkAt, io->length());
            out.assign(w.bulk.begin() + static_cast<std::ptrdiff_t>(w.bulkAt),
                       w.bulk.begin() + static_cast<std::ptrdiff_t>(w.bulkAt + n));
            w.bulkAt += n;
        }
        io->completeRead(out);
    }
    void write(const std::shared_ptr<devio::IoRequest>& io) override {
        Wire& w = TheWire();
        std::lock_guard<std::mutex> lk(w.m);
        if (w.failWrites > 0) {
            --w.failWrites;
            io->fail(31);  // a device attached to the system is not functioning
            return;
        }
        for (std::uint8_t b : io->writeData()) w.written += b;
        io->completeWrite(io->length());
    }

private:
    std::string name_;  // 81, 02, 83 or 04
};

// Installs the process's manual clock (sleeps move it) and the device, once.
inline void Install() {
    static ManualClock clock(46000.5, true);
    setClock(&clock);
    devio::registerDeviceNamespace(
        UsbPathPrefix() + kHwId + "#",
        [](const std::string& path, DWORD, DWORD, DWORD& error) -> std::shared_ptr<devio::DeviceFile> {
            // ...#{GUID}\81, \02, \83 or \04
            if (path.size() < 3 || path[path.size() - 3] != '\\') {
                error = 2;
                return nullptr;
            }
            return std::make_shared<Endpoint>(path.substr(path.size() - 2));
        });
}

// Makes an adapter of class T (not started: the fuzz thread is its worker) with channels in the
// given line slots.
template <class T>
T* MakeAdapter(std::initializer_list<int> lines) {
    auto creator = std::make_shared<TObjectCreator>();
    auto classifier = std::make_shared<TClassifier>();
    creator->RegisterClass(BlockClassOf<TVhwRecChannel>());
    TBlockLinks links{classifier, creator, nullptr, 0};
    auto* a = static_cast<T*>(
        TBlock::Make<T>(std::string("CAT=13; INCAT=0; prmDebugMask=0; prmDevHwID=") + kHwId + ";", links));
    for (int k : lines) a->CreateChild(k, "TVhwRecChannel", "", static_cast<std::uint16_t>(k), 4);
    return a;
}

// A firmware upload on the adapter's own pipes, as a host thread starts it (refused outside Work).
inline void Upload(TRkUsb& a, std::size_t length) {
    static std::uint8_t image[256];
    std::uint8_t header[9] = {0xC2, 0x47, 0x05, 0x54, static_cast<std::uint8_t>(length), 0, 0, 0x11, 0x22};
    FirmwareUploadRec rec{header, image, 0, nullptr};
    try {
        a.UploadFirmware(rec);
    } catch (const TStrException&) {
        // A failed transfer: the adapter starts again.
    }
}

// Runs one input against the adapter, which starts afresh (its areas cleared, its pipes opened
// anew) and is then put into one of the given states.
inline void RunInput(TRkUsb& a, const std::int32_t* states, std::size_t stateCount, const std::uint8_t* data,
                     std::size_t size) {
    if (size < 1) return;
    Wire& w = TheWire();
    w.Clear();
    a.ForceState(stReset);
    a.Tick();
    a.ForceState(states[data[0] % stateCount]);
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at];
        std::size_t len = data[at + 1];
        at += 2;
        if ((op & 3) == 1 && (op & 4)) len *= 16;
        switch (op & 3) {
            case 0:
            case 1: {
                len = std::min(len, size - at);
                std::lock_guard<std::mutex> lk(w.m);
                if ((op & 3) == 0) w.interrupt.emplace_back(data + at, data + at + len);
                else w.bulk.insert(w.bulk.end(), data + at, data + at + len);
                at += len;
                break;
            }
            case 2:
                Sleep(static_cast<DWORD>(len * 10));
                break;
            default:
                if (op & 4) {
                    Upload(a, len);
                } else {
                    std::lock_guard<std::mutex> lk(w.m);
                    ++w.failWrites;
                }
                break;
        }
        if (!(op & 8)) a.Tick();
    }
    for (int i = 0; i < 16 && !w.Empty(); ++i) a.Tick();
}

}  // namespace qel::linehw::fuzzwire
