// The engine's one dispatch over the device kinds.
//
// kDeviceKinds is the table of what differs per kind; WithKind finds a kind's row and hands it to
// an operation, WithDevice hands it the concrete device object. A new kind is its class (checked
// against CaptureDevice in its header) and one row here; nothing else in the engine names a kind.
#pragma once
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

#include "devices/bt878.h"
#include "devices/dalmentrix.h"
#include "devices/ipcamera.h"
#include "devices/soundblaster.h"
#include "devices/tw6816.h"
#include "devices/vostrelline.h"
#include "engine/capture_device.h"

namespace qel::sound {

// One row of the kind table; Device is the kind's class.
template <CaptureDevice D>
struct DeviceKindRow {
    using Device = D;
    int kind;             // DevKind of the records and blocks
    const char* name;     // for logs and tests
    int firstNumber;      // the number given to the first object of a kind made per record
};

inline constexpr std::tuple kDeviceKinds{
    DeviceKindRow<TSoundBlaster>{kKindSoundCard, "sound card", 0},
    DeviceKindRow<TVostrelLine>{kKindPhoneLine, "phone-line adapter", 0},
    DeviceKindRow<TDalmentrix>{kKindVoiceRecorder, "voice recorder", 0},
    DeviceKindRow<TBt878>{kKindBt878, "Bt878 board", 1},
    DeviceKindRow<TTw6816>{kKindTw6816, "TW6816 board", 0},
    DeviceKindRow<TIPCamera>{kKindIpCamera, "IP camera", 0},
};

// Calls f(row) with the kind's row and gives its result; a kind without a row gives a
// value-initialised result and calls nothing.
template <class F>
auto WithKind(int kind, F&& f) {
    using R = std::invoke_result_t<F&, const DeviceKindRow<TSoundBlaster>&>;
    return std::apply(
        [&](const auto&... row) {
            if constexpr (std::is_void_v<R>) {
                (void)((row.kind == kind && (f(row), true)) || ...);
            } else {
                R result{};
                (void)((row.kind == kind && (result = f(row), true)) || ...);
                return result;
            }
        },
        kDeviceKinds);
}

// Calls f(device) with the running device's object as its own class.
template <class F>
auto WithDevice(const RunningDevice& d, F&& f) {
    return WithKind(d.kind, [&](const auto& row) {
        using D = typename std::remove_cvref_t<decltype(row)>::Device;
        return f(*static_cast<D*>(d.device));
    });
}

// The channel argument a running device's channel calls take.
int ChannelArgument(const RunningDevice& d, int chanIndex, int global);

// Makes and frees the device objects of one engine start: one object per record for most kinds,
// one object for every record of a shared kind, numbered per kind in start order.
class DeviceSet {
public:
    DeviceSet();
    ~DeviceSet();
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;

    // Restarts the numbering of every kind.
    void ResetNumbers();
    // The object that opens a record of this kind (the shared one where the kind has one); null
    // for an unknown kind or when memory is short.
    void* Acquire(int kind);
    // Gives back an object acquired for a record: per-record objects are destroyed; shared ones
    // stay until DropUnusedShared finds no running device using them.
    void Release(const RunningDevice& d);
    // Destroys each shared object that no running device uses.
    void DropUnusedShared(const std::vector<RunningDevice>& running);
    // The same for one kind only: it touches nothing of the other kinds, so kinds can start side
    // by side.
    void DropUnusedShared(int kind, const std::vector<RunningDevice>& running);
    // The shared object of a kind, or null.
    void* shared(int kind) const;

private:
    static constexpr int kSlots = 8;  // kinds 1..6, with room
    void* shared_[kSlots] = {};
    int next_[kSlots] = {};
};

}  // namespace qel::sound
