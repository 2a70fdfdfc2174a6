#include "engine/device_runner.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "devices/refusal.h"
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
    // Which records start, and how many of their channels the host's table lists, follows the
    // list order alone.
    struct Planned {
        SoundDevPar* rec;
        int kind;
        int listed;
        bool attempted = false;
        RunningDevice running;  // kind 0: not opened
    };
    std::vector<Planned> plan;
    for (std::size_t n = 0; n < inputs.size() && slots > 0; ++n) {
        SoundDevPar* rec = inputs.at(n);
        if (!rec || !cfg::SwitchedOn(rec) || cfg::EnabledChannels(rec) <= 0) continue;
        const int listed = std::min(cfg::EnabledChannels(rec), slots);
        slots -= listed;
        const int kind = cfg::Kind(rec);
        // A half-duplex card that is also the playback card stays for playback.
        if (kind == kKindSoundCard && !cfg::FullDuplex(rec) && selectedOut &&
            cfg::HwIndex(rec) == cfg::OutDeviceId(selectedOut)) {
            SayRefused(DeviceNamed(rec), "not captured: it is half duplex and is the selected playback card");
            continue;
        }
        plan.push_back({rec, kind, listed, false, {}});
    }
    // Each kind opens its records in list order; the kinds open side by side, as a device's
    // opening mostly waits (for a board to settle, an adapter's firmware, a library to load).
    // A lane touches only its own kind's objects.
    auto openKind = [&](int kind) {
        std::vector<RunningDevice> lane;
        for (Planned& p : plan) {
            if (p.kind != kind) continue;
            RunningDevice entry;
            entry.kind = static_cast<std::uint8_t>(kind);
            entry.rec = p.rec;
            entry.device = devices_->Acquire(kind);
            if (!entry.device) continue;  // a kind without a class, or memory is short
            p.attempted = true;
            if (WithDevice(entry, [&](auto& d) { return d.Open(p.rec); }) == 1) {
                lane.push_back(entry);
                p.running = entry;
                if (p.listed < cfg::EnabledChannels(p.rec)) SwitchOffUnlisted(entry, p.listed);
            } else {
                devices_->Release(entry);
                devices_->DropUnusedShared(kind, lane);
            }
        }
    };
    std::vector<int> kinds;
    for (const Planned& p : plan)
        if (std::find(kinds.begin(), kinds.end(), p.kind) == kinds.end()) kinds.push_back(p.kind);
    if (kinds.size() <= 1) {
        for (int kind : kinds) openKind(kind);
    } else {
        std::vector<std::thread> lanes;
        for (int kind : kinds) {
            try {
                lanes.emplace_back(openKind, kind);
            } catch (const std::system_error&) {
                openKind(kind);  // no thread to be had: this kind opens here, after the others started
            }
        }
        for (std::thread& t : lanes) t.join();
    }
    for (const Planned& p : plan) {
        if (p.attempted) startAttempts_.push_back(p.rec);
        if (p.running.kind != 0) running_.push_back(p.running);
    }
    const std::uint32_t mask = TwInputMask.load();
    if (mask != 0) {
        std::uint32_t token = 1;
        while (!(token & mask)) token = (token << 1) | (token >> 31);
        HandTwToken(token);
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
