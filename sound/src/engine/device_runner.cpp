#include "engine/device_runner.h"

#include <algorithm>

#include "engine/device_dispatch.h"
#include "engine/process_state.h"

namespace qel::sound {

DeviceRunner::DeviceRunner() : devices_(std::make_unique<DeviceSet>()) {}

DeviceRunner::~DeviceRunner() { Stop(); }

void DeviceRunner::Start(const cfg::InputList& inputs, const SoundDevOutPar* selectedOut, int slots) {
    TwInputMask.store(0);
    TwReadToken.store(0);
    devices_->ResetNumbers();
    startAttempts_.clear();
    for (std::size_t n = 0; n < inputs.size() && slots > 0; ++n) {
        SoundDevPar* rec = inputs.at(n);
        if (!rec || !cfg::SwitchedOn(rec) || cfg::EnabledChannels(rec) <= 0) continue;
        const int listed = std::min(cfg::EnabledChannels(rec), slots);
        slots -= listed;
        const int kind = cfg::Kind(rec);
        // A half-duplex card that is also the playback card stays for playback.
        if (kind == kKindSoundCard && !cfg::FullDuplex(rec) && selectedOut &&
            cfg::HwIndex(rec) == cfg::OutDeviceId(selectedOut))
            continue;
        RunningDevice entry;
        entry.kind = static_cast<std::uint8_t>(kind);
        entry.rec = rec;
        entry.device = devices_->Acquire(kind);
        if (!entry.device) continue;  // a kind without a class, or memory is short
        startAttempts_.push_back(rec);
        if (WithDevice(entry, [&](auto& d) { return d.Open(rec); }) == 1) {
            running_.push_back(entry);
            if (listed < cfg::EnabledChannels(rec)) SwitchOffUnlisted(entry, listed);
        } else {
            devices_->Release(entry);
            devices_->DropUnusedShared(running_);
        }
    }
    const std::uint32_t mask = TwInputMask.load();
    if (mask != 0) {
        std::uint32_t token = 1;
        while (!(token & mask)) token = (token << 1) | (token >> 31);
        TwReadToken.store(token);
    }
}

void DeviceRunner::SwitchOffUnlisted(const RunningDevice& d, int listed) {
    int enabled = 0;
    for (int i = 0; i < cfg::ChannelCount(d.rec); ++i) {
        if (!cfg::ChanEnabled(d.rec, i) || ++enabled <= listed) continue;
        const int chan = ChannelArgument(d, cfg::ChanIndex(d.rec, i), cfg::ChanNumber(d.rec, i));
        WithDevice(d, [&](auto& dev) { dev.ChannelOff(chan); });
    }
}

void DeviceRunner::Stop() {
    for (const RunningDevice& d : running_) devices_->Release(d);
    running_.clear();
    devices_->DropUnusedShared(running_);
}

const RunningDevice* DeviceRunner::Find(int global, int* chanIndex) const {
    if (global == 0) return nullptr;
    for (const RunningDevice& d : running_) {
        const int channels = cfg::ChannelCount(d.rec);
        for (int i = 0; i < channels; ++i) {
            if (cfg::ChanNumber(d.rec, i) == global) {
                if (chanIndex) *chanIndex = cfg::ChanIndex(d.rec, i);
                return &d;
            }
        }
    }
    return nullptr;
}

}  // namespace qel::sound
