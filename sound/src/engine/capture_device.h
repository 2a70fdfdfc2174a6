// What every capture device class offers the engine. Device classes are plain classes without
// virtual operations; the engine reaches them through one dispatch over the device kind
// (engine/device_dispatch.h), and each device header checks its class against this concept.
#pragma once
#include <concepts>
#include <cstdint>

#include "block/audio_block_ptr.h"
#include "block/channel_queue.h"
#include "engine/config_bridge.h"

namespace qel::sound {

// How a device's channel calls name a channel.
enum class ChannelAddress {
    LocalIndex,    // the channel's ChanIndex within its device record
    GlobalNumber,  // the channel's global channel number
};

template <class D>
concept CaptureDevice = requires(D& d, SoundDevPar* rec, int chan, QueuedBlock& queued) {
    // 1 when the device runs with the record's settings, 0 when it cannot.
    { d.Open(rec) } -> std::same_as<int>;
    { d.ChannelOn(chan) } -> std::same_as<void>;
    { d.ChannelOff(chan) } -> std::same_as<void>;
    // The channel's oldest queued block, or null.
    { d.PopBlock(chan) } -> std::same_as<AudioBlockPtr>;
    // The settings program's pop: the oldest block with its level and flag word; false when
    // none is given (empty, not recording where the kind asks for it, or held back by the
    // channel's start count).
    { d.PopMarked(chan, queued) } -> std::same_as<bool>;
    // Reads the channel's alarm latch and clears it in the same step.
    { d.TakeAlarm(chan) } -> std::same_as<int>;
    { D::kChannelAddress } -> std::convertible_to<ChannelAddress>;
    // True when one object serves every record of the kind (it is opened once per record).
    { D::kShared } -> std::convertible_to<bool>;
};

// One started device: its kind, its record (in the engine's input list) and its object.
struct RunningDevice {
    std::uint8_t kind = 0;
    SoundDevPar* rec = nullptr;
    void* device = nullptr;  // the object of the kind's class
};

}  // namespace qel::sound
