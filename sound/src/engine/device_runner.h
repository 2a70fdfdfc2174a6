// The start and stop of the configured devices, shared by the capture library's engine and the
// settings program's test engine: one device object per switched-on record with an enabled
// channel (shared objects for the kinds that have one), each kind opening its records in list
// order beside the other kinds; the running list and the lookup of a global channel number among
// the running devices.
#pragma once
#include <memory>
#include <vector>

#include "engine/capture_device.h"
#include "engine/config_bridge.h"

namespace qel::sound {

class DeviceSet;

class DeviceRunner {
public:
    DeviceRunner();
    ~DeviceRunner();
    DeviceRunner(const DeviceRunner&) = delete;
    DeviceRunner& operator=(const DeviceRunner&) = delete;

    // Opens every switched-on record that has an enabled channel (each kind in list order, the
    // kinds side by side; the running list in list order), up to `slots` enabled channels in
    // all: a record none of whose channels fits is not started, and one that fits in part
    // records only its first channels. A half-duplex sound card that is also the
    // selected playback card stays for playback. Ends with the TW6816 read token given to the
    // lowest running input.
    void Start(const cfg::InputList& inputs, const SoundDevOutPar* selectedOut, int slots);
    // Releases every running device object.
    void Stop();

    // The running device that has a channel with this global number, and the channel's local
    // index; null when none (or for 0).
    const RunningDevice* Find(int global, int* chanIndex) const;

    const std::vector<RunningDevice>& running() const { return running_; }
    // Records whose device object was created and opened by the last start, opened or not.
    const std::vector<const SoundDevPar*>& startAttempts() const { return startAttempts_; }

private:
    void SwitchOffUnlisted(const RunningDevice& d, int listed);

    std::unique_ptr<DeviceSet> devices_;
    std::vector<RunningDevice> running_;
    std::vector<const SoundDevPar*> startAttempts_;
};

}  // namespace qel::sound
