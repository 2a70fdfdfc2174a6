/*
 * Implements the per-kind operations: the channel-argument rule, and DeviceSet's making, numbering
 * and freeing of device objects. Each operation either finds one kind's row with WithKind or
 * visits every row with std::apply, then branches at compile time on the class's kShared. A shared
 * kind keeps one object per kind in shared_, which only DropUnusedShared destroys. Every other
 * kind gets a new object per record, numbered from next_, and Release destroys it.
 */
#include "engine/device_dispatch.h"

#include <new>

namespace qel::sound {

namespace {

template <class D>
void DeleteDevice(void* obj) {
    // The pointer must hold an object made as D by Acquire; deleting null does nothing.
    delete static_cast<D*>(obj);
}

// Guards the indexing of shared_ and next_, which have kSlots entries.
bool InSlots(int kind, int slots) { return kind >= 0 && kind < slots; }

}  // namespace

int ChannelArgument(const RunningDevice& d, int chanIndex, int global) {
    return WithKind(d.kind, [&](const auto& row) {
        using D = typename std::remove_cvref_t<decltype(row)>::Device;
        // The class's kChannelAddress decides which of the two numbers its channel calls receive.
        return D::kChannelAddress == ChannelAddress::LocalIndex ? chanIndex : global;
    });
}

DeviceSet::DeviceSet() { ResetNumbers(); }

// Passing an empty running list destroys every shared object that still exists.
DeviceSet::~DeviceSet() { DropUnusedShared({}); }

void DeviceSet::ResetNumbers() {
    // Each row sets its kind's counter to the row's firstNumber, so Bt878 boards count from 1 and
    // the other kinds from 0.
    std::apply([&](const auto&... row) { ((next_[row.kind] = row.firstNumber), ...); }, kDeviceKinds);
}

void* DeviceSet::Acquire(int kind) {
    if (!InSlots(kind, kSlots)) return nullptr;
    return WithKind(kind, [&](const auto& row) -> void* {
        using D = typename std::remove_cvref_t<decltype(row)>::Device;
        if constexpr (D::kShared) {
            // The object is made on the kind's first Acquire and returned again for every later
            // record. If memory is short it stays null, and the next Acquire tries again.
            if (!shared_[kind]) shared_[kind] = new (std::nothrow) D();
            return shared_[kind];
        } else {
            // With the post-increment, the first object gets firstNumber and the next one
            // firstNumber + 1.
            return new (std::nothrow) D(next_[kind]++);
        }
    });
}

void DeviceSet::Release(const RunningDevice& d) {
    WithKind(d.kind, [&](const auto& row) {
        using D = typename std::remove_cvref_t<decltype(row)>::Device;
        // Shared objects are left in place here.
        if constexpr (!D::kShared) DeleteDevice<D>(d.device);
    });
}

void DeviceSet::DropUnusedShared(const std::vector<RunningDevice>& running) {
    std::apply(
        [&](const auto&... row) {
            auto drop = [&](const auto& r) {
                using D = typename std::remove_cvref_t<decltype(r)>::Device;
                if constexpr (D::kShared) {
                    // Any running device of this kind keeps the shared object alive.
                    for (const RunningDevice& d : running)
                        if (d.kind == r.kind) return;
                    DeleteDevice<D>(shared_[r.kind]);
                    shared_[r.kind] = nullptr;
                }
            };
            (drop(row), ...);
        },
        kDeviceKinds);
}

void DeviceSet::DropUnusedShared(int kind, const std::vector<RunningDevice>& running) {
    if (!InSlots(kind, kSlots)) return;
    WithKind(kind, [&](const auto& row) {
        using D = typename std::remove_cvref_t<decltype(row)>::Device;
        if constexpr (D::kShared) {
            for (const RunningDevice& d : running)
                if (d.kind == kind) return;
            DeleteDevice<D>(shared_[kind]);
            shared_[kind] = nullptr;
        }
    });
}

// A kind outside the slots gives null.
void* DeviceSet::shared(int kind) const { return InSlots(kind, kSlots) ? shared_[kind] : nullptr; }

}  // namespace qel::sound
